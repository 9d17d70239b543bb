// Decompression sessions on libavcodec's H.264 and HEVC decoders. A 4:2:0 picture is decoded in
// place: its luma straight into the bi-planar pixel buffer it goes out in, its chroma planes beside
// it and interleaved into the buffer when it comes out. Other layouts, and pictures on frame
// threads, are repacked into the pixel buffer with libswscale.
#include <VideoToolbox/VTDecoderThreading.h>
#include <VideoToolbox/VTTestHooks.h>
#include <VideoToolbox/VideoToolbox.h>

#include <CoreMedia/PyxaParameterSets.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

const CFStringRef kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder =
    CFSTR("RequireHardwareAcceleratedVideoDecoder");
const CFStringRef kVTVideoDecoderSpecification_EnableHardwareAcceleratedVideoDecoder =
    CFSTR("EnableHardwareAcceleratedVideoDecoder");

namespace {

std::atomic<OSStatus> g_InjectedStatus{0};
std::atomic<int> g_InjectedCount{0};
std::atomic<int> g_FailCreateCount{0};
std::atomic<int> g_LiveSessions{0};
std::atomic<int> g_ForcedFrameThreads{0};
std::atomic<int64_t> g_Repacked{0};

bool TakeOne(std::atomic<int>& counter)
{
    int n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1))
            return true;
    }
    return false;
}

int DecoderThreads()
{
    unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(n, 1u, 8u));
}

// The largest H.264 picture one thread decodes well inside a 30 fps frame interval: a 4K picture
// takes 25 to 30 ms of one busy core, a 1080p one 8 to 10. An H.265 picture costs about twice as
// much. Larger pictures need that many threads' worth.
constexpr int64_t kOneThreadPixels = 3840 * 2160 / 2;
// Frame threads hold each picture back by one decode call per thread past the first: at most
// two frame intervals here.
constexpr int kMaxFrameThreads = 3;

// Slices of an H.264 picture, from a sample whose length prefixes were checked.
int H264Slices(const uint8_t* data, size_t size)
{
    int slices = 0;
    for (size_t pos = 0; pos + 4 < size;) {
        const size_t n = (size_t(data[pos]) << 24) | (size_t(data[pos + 1]) << 16) |
                         (size_t(data[pos + 2]) << 8) | data[pos + 3];
        const int type = data[pos + 4] & 0x1F;
        slices += type == 1 || type == 5;
        pos += 4 + n;
    }
    return slices;
}

struct SPending
{
    void* refCon;
    CMTime pts;
    CMTime duration;
};

AVPixelFormat PlaneLayoutOf(int format)
{
    // Full-range variants have the same memory layout; the repacking must not rescale values.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        return AV_PIX_FMT_YUV444P;
    default:
        return static_cast<AVPixelFormat>(format);
    }
}

} // namespace

struct OpaqueVTDecompressionSession : pyxa_media::CMObject
{
    CFTypeID typeID() const override
    {
        static const CFTypeID id = pyxa_media::RegisteredTypeID("VTDecompressionSession");
        return id;
    }
    const char* className() const override { return "VTDecompressionSession"; }

    OpaqueVTDecompressionSession() { ++g_LiveSessions; }
    ~OpaqueVTDecompressionSession() override
    {
        Close();
        if (description)
            CFRelease(description);
        --g_LiveSessions;
    }

    bool Open();
    bool OpenCodec(VTDecoderThreading choice);
    void ChooseThreadsFor(const uint8_t* data, size_t size);
    OSStatus Decode(CMSampleBufferRef sample, void* refCon);
    void Drain();
    void FinishDelayed();
    void Deliver(const AVFrame* frame, const SPending& pending);
    bool LendBuffer(AVFrame* frame);
    CVPixelBufferRef DecodedInPlace(const AVFrame* frame);
    void Fail(const SPending& pending, OSStatus status);
    void Close();

    std::mutex lock; // decode calls and invalidation are serialised
    bool invalid = false;
    CMFormatDescriptionRef description = nullptr; // retained
    VTDecompressionOutputCallbackRecord callback{};
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    std::vector<uint8_t> input; // sample bytes with the padding libavcodec reads past the end
    std::map<int64_t, SPending> pending;
    std::vector<uint8_t> config; // decoder configuration record
    VTDecoderThreading threading{false, 1};
    bool threadingSettled = false; // an H.264 stream's slices are counted in its first sample
    int64_t nextId = 0;
    // Pictures handed out before, the least recently handed out first.
    std::vector<CVPixelBufferRef> pool;

    CVPixelBufferRef TakeBuffer(int width, int height);
    // The fewest buffers the pool had to spare over the last kTrimWindow takes.
    size_t fewestSpare = SIZE_MAX;
    int takes = 0;
    void Trim(int width, int height, size_t spare);
    bool Repack(const AVFrame* frame, AVPixelFormat layout, CVPixelBufferRef buffer);
    // Pixel buffers the decoder writes pictures into or keeps as references, by their luma's
    // address; each holds a retain until the decoder lets go of the picture.
    std::mutex lentLock;
    std::map<const uint8_t*, CVPixelBufferRef> lent;
    AVBufferPool* chromaPool = nullptr; // planar chroma of pictures decoded in place
    size_t chromaPoolSize = 0;
    int swsWidth = 0, swsHeight = 0;
    AVPixelFormat swsFormat = AV_PIX_FMT_NONE;
    void EmptyPool();
};

namespace {

struct SLent
{
    OpaqueVTDecompressionSession* session;
    CVPixelBufferRef buffer;
};

void ReturnLent(void* opaque, uint8_t* luma)
{
    auto* l = static_cast<SLent*>(opaque);
    {
        std::lock_guard<std::mutex> hold(l->session->lentLock);
        l->session->lent.erase(luma);
    }
    CVPixelBufferRelease(l->buffer);
    delete l;
}

int GetBuffer(AVCodecContext* c, AVFrame* f, int flags)
{
    if (static_cast<OpaqueVTDecompressionSession*>(c->opaque)->LendBuffer(f))
        return 0;
    return avcodec_default_get_buffer2(c, f, flags);
}

} // namespace

// Gives the decoder a pixel buffer of the pool to write a picture's luma into, and chroma planes
// of the session's own: a picture is then never copied whole, and the decoder's pictures and
// references are the pool's, not a second set of its own. False leaves the decoder its own
// buffers (the picture is then repacked).
bool OpaqueVTDecompressionSession::LendBuffer(AVFrame* f)
{
    // Frame threads would ask from their own threads.
    if (threading.frameThreads || (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P))
        return false;
    if (ctx->width <= 0 || ctx->height <= 0 || ctx->width > f->width || ctx->height > f->height)
        return false;
    // What the decoder may write and read: whole macroblocks, and a row or two past them.
    int w = f->width, h = f->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(ctx, &w, &h, align);
    CVPixelBufferRef buffer = TakeBuffer(ctx->width, ctx->height);
    if (!buffer)
        return false;
    auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    auto* interleaved = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const size_t bpr = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const size_t chromaBpr = bpr / 2;
    if (!luma || interleaved <= luma || bpr < size_t(w) || align[0] <= 0 || align[1] <= 0 ||
        bpr % size_t(align[0]) != 0 || chromaBpr % size_t(align[1]) != 0 ||
        size_t(interleaved - luma) / bpr < size_t(h)) {
        CVPixelBufferRelease(buffer);
        return false;
    }
    // As libavcodec sizes its own planes: room for its widest reads past the last row.
    const size_t chromaSize = chromaBpr * size_t((h + 1) / 2) + 16 + 64 - 1;
    if (!chromaPool || chromaPoolSize != chromaSize) {
        av_buffer_pool_uninit(&chromaPool); // its planes still in use stay until let go
        chromaPool = av_buffer_pool_init(chromaSize, nullptr);
        chromaPoolSize = chromaPool ? chromaSize : 0;
    }
    AVBufferRef* u = chromaPool ? av_buffer_pool_get(chromaPool) : nullptr;
    AVBufferRef* v = chromaPool ? av_buffer_pool_get(chromaPool) : nullptr;
    auto* l = new (std::nothrow) SLent{this, buffer};
    AVBufferRef* y = l ? av_buffer_create(luma, size_t(interleaved - luma), ReturnLent, l, 0) : nullptr;
    if (!u || !v || !y) {
        av_buffer_unref(&u);
        av_buffer_unref(&v);
        if (y) {
            av_buffer_unref(&y); // releases the buffer
        } else {
            delete l;
            CVPixelBufferRelease(buffer);
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(lentLock);
        lent[luma] = buffer;
    }
    f->buf[0] = y;
    f->buf[1] = u;
    f->buf[2] = v;
    f->data[0] = luma;
    f->data[1] = u->data;
    f->data[2] = v->data;
    f->linesize[0] = int(bpr);
    f->linesize[1] = int(chromaBpr);
    f->linesize[2] = int(chromaBpr);
    f->extended_data = f->data;
    return true;
}

// The pixel buffer a decoded picture's luma is already in, retained; null when the picture was
// decoded into the decoder's own buffers or does not start at the buffer's first pixel (a crop).
CVPixelBufferRef OpaqueVTDecompressionSession::DecodedInPlace(const AVFrame* f)
{
    if (!f->buf[0] || PlaneLayoutOf(f->format) != AV_PIX_FMT_YUV420P)
        return nullptr;
    CVPixelBufferRef buffer = nullptr;
    {
        std::lock_guard<std::mutex> hold(lentLock);
        auto it = lent.find(f->buf[0]->data);
        if (it == lent.end())
            return nullptr;
        buffer = it->second;
    }
    if (f->data[0] != CVPixelBufferGetBaseAddressOfPlane(buffer, 0) ||
        CVPixelBufferGetWidth(buffer) != size_t(f->width) ||
        CVPixelBufferGetHeight(buffer) != size_t(f->height))
        return nullptr;
    return CVPixelBufferRetain(buffer);
}

CVPixelBufferRef OpaqueVTDecompressionSession::TakeBuffer(int width, int height)
{
    // A picture handed out travels on (to the virtual camera's queue, to its clients, in other
    // processes) while the session decodes the next ones: its memory is free again only when no
    // one but the pool holds the buffer here and no one uses its surface anywhere else.
    const auto fits = [&](CVPixelBufferRef b) {
        return CVPixelBufferGetWidth(b) == static_cast<size_t>(width) &&
               CVPixelBufferGetHeight(b) == static_cast<size_t>(height);
    };
    const auto free = [&](CVPixelBufferRef b) {
        return fits(b) && CFGetRetainCount(b) == 1 && IOSurfaceGetUseCount(CVPixelBufferGetIOSurface(b)) <= 1;
    };
    const size_t available = size_t(std::count_if(pool.begin(), pool.end(), free));
    Trim(width, height, available == 0 ? 0 : available - 1);
    for (auto it = pool.begin(); it != pool.end(); ++it) {
        CVPixelBufferRef buffer = *it;
        if (free(buffer)) {
            // The least recently handed out comes first next time.
            pool.erase(it);
            pool.push_back(buffer);
            return CVPixelBufferRetain(buffer);
        }
    }
    CVPixelBufferRef buffer = nullptr;
    if (CVPixelBufferCreate(nullptr, static_cast<size_t>(width), static_cast<size_t>(height),
                            kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
                            &buffer) != kCVReturnSuccess)
        return nullptr;
    // Enough for a second of 30 fps pictures in flight, the longest latency; past it the pool
    // lets go of a buffer of another size, or of the least recently handed out, which lives on
    // with whoever still holds it.
    constexpr size_t kPoolSize = 32;
    if (pool.size() >= kPoolSize) {
        auto victim = std::find_if(pool.begin(), pool.end(), [&](CVPixelBufferRef b) { return !fits(b); });
        if (victim == pool.end())
            victim = pool.begin();
        CVPixelBufferRelease(*victim);
        pool.erase(victim);
    }
    pool.push_back(CVPixelBufferRetain(buffer));
    return buffer;
}

// The pool follows what is in flight: buffers that were never needed over a window of takes (a
// burst that passed, a latency made shorter) go, but one, so that the next burst of a picture more
// finds one without making it. Each takes a picture's worth of shared memory.
void OpaqueVTDecompressionSession::Trim(int width, int height, size_t spare)
{
    constexpr int kTrimWindow = 90; // three seconds of pictures
    fewestSpare = std::min(fewestSpare, spare);
    if (++takes < kTrimWindow)
        return;
    size_t surplus = fewestSpare > 1 ? fewestSpare - 1 : 0;
    takes = 0;
    fewestSpare = SIZE_MAX;
    for (auto it = pool.begin(); surplus > 0 && it != pool.end();) {
        CVPixelBufferRef b = *it;
        if (CVPixelBufferGetWidth(b) == static_cast<size_t>(width) &&
            CVPixelBufferGetHeight(b) == static_cast<size_t>(height) && CFGetRetainCount(b) == 1 &&
            IOSurfaceGetUseCount(CVPixelBufferGetIOSurface(b)) <= 1) {
            CVPixelBufferRelease(b);
            it = pool.erase(it);
            --surplus;
        } else {
            ++it;
        }
    }
}

// Repacks the decoded planes into the pixel buffer, in slices on several threads: at high
// resolutions the copy is a noticeable part of a frame's time.
bool OpaqueVTDecompressionSession::Repack(const AVFrame* f, AVPixelFormat layout, CVPixelBufferRef buffer)
{
    if (!sws || swsWidth != f->width || swsHeight != f->height || swsFormat != layout) {
        sws_freeContext(sws);
        sws = sws_alloc_context();
        if (!sws)
            return false;
        av_opt_set_int(sws, "srcw", f->width, 0);
        av_opt_set_int(sws, "srch", f->height, 0);
        av_opt_set_int(sws, "src_format", layout, 0);
        av_opt_set_int(sws, "dstw", f->width, 0);
        av_opt_set_int(sws, "dsth", f->height, 0);
        av_opt_set_int(sws, "dst_format", AV_PIX_FMT_NV12, 0);
        av_opt_set_int(sws, "sws_flags", SWS_POINT, 0);
        av_opt_set_int(sws, "threads", std::min(4, DecoderThreads()), 0);
        if (sws_init_context(sws, nullptr, nullptr) < 0) {
            sws_freeContext(sws);
            sws = nullptr;
            return false;
        }
        swsWidth = f->width;
        swsHeight = f->height;
        swsFormat = layout;
    }
    AVFrame* src = av_frame_clone(f);
    AVFrame* dst = av_frame_alloc();
    bool ok = src && dst;
    if (ok) {
        src->format = layout;
        dst->format = AV_PIX_FMT_NV12;
        dst->width = f->width;
        dst->height = f->height;
        // The pixel buffer's memory, lent to the frame without ownership.
        dst->buf[0] = av_buffer_create(
            static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer)), CVPixelBufferGetDataSize(buffer),
            [](void*, uint8_t*) {}, nullptr, 0);
        for (int plane = 0; plane < 2; ++plane) {
            dst->data[plane] = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
            dst->linesize[plane] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, plane));
        }
        ok = dst->buf[0] && sws_scale_frame(sws, dst, src) >= 0;
    }
    av_frame_free(&src);
    av_frame_free(&dst);
    return ok;
}

void OpaqueVTDecompressionSession::EmptyPool()
{
    for (CVPixelBufferRef buffer : pool)
        CVPixelBufferRelease(buffer);
    pool.clear();
}

bool OpaqueVTDecompressionSession::Open()
{
    const bool h264 = CMFormatDescriptionGetMediaSubType(description) == kCMVideoCodecType_H264;
    size_t count = 0;
    int headerLength = 0;
    auto getSet = h264 ? CMVideoFormatDescriptionGetH264ParameterSetAtIndex
                       : CMVideoFormatDescriptionGetHEVCParameterSetAtIndex;
    if (getSet(description, 0, nullptr, nullptr, &count, &headerLength) != noErr || headerLength != 4)
        return false;
    std::vector<std::pair<const uint8_t*, size_t>> sets;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = nullptr;
        size_t n = 0;
        if (getSet(description, i, &p, &n, nullptr, nullptr) != noErr)
            return false;
        sets.emplace_back(p, n);
    }

    // Decoder configuration record (avcC / hvcC) with 4-byte NAL unit lengths.
    config.clear();
    auto put16 = [&](size_t v) {
        config.push_back(static_cast<uint8_t>(v >> 8));
        config.push_back(static_cast<uint8_t>(v));
    };
    if (h264) {
        const uint8_t* sps = nullptr;
        for (auto& s : sets)
            if ((s.first[0] & 0x1F) == 7 && s.second >= 4 && !sps)
                sps = s.first;
        if (!sps)
            return false;
        config = {1, sps[1], sps[2], sps[3], 0xFF};
        for (int type : {7, 8}) {
            std::vector<std::pair<const uint8_t*, size_t>> ofType;
            for (auto& s : sets)
                if ((s.first[0] & 0x1F) == type)
                    ofType.push_back(s);
            config.push_back(static_cast<uint8_t>(type == 7 ? (0xE0 | ofType.size()) : ofType.size()));
            for (auto& s : ofType) {
                put16(s.second);
                config.insert(config.end(), s.first, s.first + s.second);
            }
        }
    } else {
        config.assign(23, 0);
        config[0] = 1;     // configurationVersion; the profile fields are read from the sets
        config[21] = 0x0F; // lengthSizeMinusOne = 3
        config[22] = static_cast<uint8_t>(sets.size());
        for (auto& s : sets) {
            config.push_back(static_cast<uint8_t>(0x80 | ((s.first[0] >> 1) & 0x3F)));
            put16(1);
            put16(s.second);
            config.insert(config.end(), s.first, s.first + s.second);
        }
    }

    const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(description);
    const unsigned cores = std::thread::hardware_concurrency();
    VTDecoderThreading choice{false, DecoderThreads()};
    if (g_ForcedFrameThreads > 0) {
        choice = {true, g_ForcedFrameThreads.load()};
        threadingSettled = true;
    } else if (!h264) {
        // Wavefront rows (one per 64 lines at least) are the only parts of an HEVC picture that
        // libavcodec shares among slice threads.
        bool wavefront = false;
        for (auto& s : sets)
            wavefront = wavefront || pyxa_media::HevcPpsWavefrontRows(s.first, s.second);
        choice = VTChooseDecoderThreading(kCMVideoCodecType_HEVC, dims.width, dims.height,
                                          wavefront ? (dims.height + 63) / 64 : 1, cores);
        threadingSettled = true;
    } else {
        // The first sample's slices tell how many threads share a picture, or whether a large
        // one needs frame threads.
        threadingSettled = false;
    }
    return OpenCodec(choice);
}

bool OpaqueVTDecompressionSession::OpenCodec(VTDecoderThreading choice)
{
    avcodec_free_context(&ctx);
    const bool h264 = CMFormatDescriptionGetMediaSubType(description) == kCMVideoCodecType_H264;
    const AVCodec* codec = avcodec_find_decoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (!codec)
        return false;
    ctx = avcodec_alloc_context3(codec);
    if (!packet)
        packet = av_packet_alloc();
    if (!frame)
        frame = av_frame_alloc();
    if (!ctx || !packet || !frame)
        return false;
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata)
        return false;
    std::memcpy(ctx->extradata, config.data(), config.size());
    ctx->extradata_size = static_cast<int>(config.size());
    // Low delay would turn frame threads off; without B-frames, pictures come out as they decode.
    if (!choice.frameThreads)
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_type = choice.frameThreads ? FF_THREAD_FRAME : FF_THREAD_SLICE;
    ctx->thread_count = choice.threadCount;
    threading = choice;
    ctx->opaque = this;
    ctx->get_buffer2 = GetBuffer;
    if (avcodec_open2(ctx, codec, nullptr) == 0)
        return true;
    avcodec_free_context(&ctx);
    return false;
}

// Counts the slices of the first H.264 sample that has some, and moves a large one-slice stream
// to frame threads before anything was decoded.
void OpaqueVTDecompressionSession::ChooseThreadsFor(const uint8_t* data, size_t size)
{
    const int slices = H264Slices(data, size);
    if (slices == 0)
        return;
    threadingSettled = true;
    const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(description);
    const VTDecoderThreading choice = VTChooseDecoderThreading(
        kCMVideoCodecType_H264, dims.width, dims.height, slices, std::thread::hardware_concurrency());
    if (choice.frameThreads == threading.frameThreads && choice.threadCount == threading.threadCount)
        return;
    // Should frame threads not start, slice threads still decode, if slowly.
    if (!OpenCodec(choice))
        OpenCodec({false, DecoderThreads()});
}

void OpaqueVTDecompressionSession::Close()
{
    EmptyPool();
    sws_freeContext(sws);
    sws = nullptr;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    av_buffer_pool_uninit(&chromaPool);
    chromaPoolSize = 0;
}

void OpaqueVTDecompressionSession::Fail(const SPending& p, OSStatus status)
{
    callback.decompressionOutputCallback(callback.decompressionOutputRefCon, p.refCon, status,
                                         kVTDecodeInfo_FrameDropped, nullptr, p.pts, p.duration);
}

void OpaqueVTDecompressionSession::Deliver(const AVFrame* f, const SPending& p)
{
    if (CVPixelBufferRef buffer = DecodedInPlace(f)) {
        // Only the chroma is left to interleave; the decoder keeps reading the luma as a reference
        // and never writes to it again.
        auto* uv = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
        const size_t uvBpr = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
        const size_t cw = CVPixelBufferGetWidthOfPlane(buffer, 1);
        const size_t ch = CVPixelBufferGetHeightOfPlane(buffer, 1);
        for (size_t row = 0; row < ch; ++row) {
            const uint8_t* u = f->data[1] + row * size_t(f->linesize[1]);
            const uint8_t* v = f->data[2] + row * size_t(f->linesize[2]);
            uint8_t* out = uv + row * uvBpr;
            for (size_t x = 0; x < cw; ++x) {
                out[2 * x] = u[x];
                out[2 * x + 1] = v[x];
            }
        }
        callback.decompressionOutputCallback(callback.decompressionOutputRefCon, p.refCon, noErr, 0, buffer,
                                             p.pts, p.duration);
        CVPixelBufferRelease(buffer);
        return;
    }
    ++g_Repacked;
    const AVPixelFormat layout = PlaneLayoutOf(f->format);
    CVPixelBufferRef buffer = TakeBuffer(f->width, f->height);
    if (!buffer) {
        Fail(p, kVTAllocationFailedErr);
        return;
    }
    if (!Repack(f, layout, buffer)) {
        CVPixelBufferRelease(buffer);
        Fail(p, kVTPixelTransferNotSupportedErr);
        return;
    }
    callback.decompressionOutputCallback(callback.decompressionOutputRefCon, p.refCon, noErr, 0, buffer,
                                         p.pts, p.duration);
    CVPixelBufferRelease(buffer);
}

void OpaqueVTDecompressionSession::Drain()
{
    while (avcodec_receive_frame(ctx, frame) == 0) {
        auto it = pending.find(frame->pts);
        if (it != pending.end()) {
            // In decode order, frames the decoder passed over without a picture (missing
            // references) end here. With reordering an older frame may still be held back.
            if (ctx->has_b_frames == 0) {
                for (auto older = pending.begin(); older != it;) {
                    SPending lost = older->second;
                    older = pending.erase(older);
                    Fail(lost, kVTVideoDecoderBadDataErr);
                }
            }
            SPending p = it->second;
            pending.erase(it);
            Deliver(frame, p);
        }
        av_frame_unref(frame);
    }
    // The decoder holds back at most as many pictures as the stream reorders (none without
    // B-frames), and one more per frame thread past the first; beyond those, the oldest frames
    // gave no picture and never will.
    const size_t held = static_cast<size_t>(std::max(ctx->has_b_frames, 0)) +
                        (threading.frameThreads ? static_cast<size_t>(threading.threadCount - 1) : 0);
    while (pending.size() > held) {
        SPending lost = pending.begin()->second;
        pending.erase(pending.begin());
        Fail(lost, kVTVideoDecoderBadDataErr);
    }
}

void OpaqueVTDecompressionSession::FinishDelayed()
{
    if (!ctx)
        return;
    // End of stream: the decoder gives up every picture it holds, in display order.
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) {
        auto it = pending.find(frame->pts);
        if (it != pending.end()) {
            const SPending p = it->second;
            pending.erase(it);
            Deliver(frame, p);
        }
        av_frame_unref(frame);
    }
    // What is still pending gave no picture and never will.
    for (auto& entry : pending)
        Fail(entry.second, kVTVideoDecoderBadDataErr);
    pending.clear();
    // Ready for a new stream; its references are gone.
    avcodec_flush_buffers(ctx);
}

OSStatus OpaqueVTDecompressionSession::Decode(CMSampleBufferRef sample, void* refCon)
{
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
    char* data = nullptr;
    size_t size = 0;
    if (!block || CMBlockBufferGetDataPointer(block, 0, nullptr, &size, &data) != noErr || size == 0)
        return kVTParameterErr;
    // Samples decode with the session's parameter sets; a sample without a description is refused.
    if (!CMSampleBufferGetFormatDescription(sample))
        return kVTParameterErr;
    // Every length prefix must stay inside the sample.
    for (size_t pos = 0; pos < size;) {
        if (size - pos < 4)
            return kVTVideoDecoderBadDataErr;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data) + pos;
        const size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
        if (n == 0 || n > size - pos - 4)
            return kVTVideoDecoderBadDataErr;
        pos += 4 + n;
    }
    if (size > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return kVTVideoDecoderBadDataErr;
    if (!threadingSettled)
        ChooseThreadsFor(reinterpret_cast<const uint8_t*>(data), size);
    if (!ctx)
        return kVTVideoDecoderMalfunctionErr;
    input.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(input.data(), data, size);
    std::memset(input.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);

    av_packet_unref(packet);
    packet->data = input.data();
    packet->size = static_cast<int>(size);
    const int64_t id = nextId++;
    packet->pts = id;
    packet->dts = id;
    pending[id] =
        SPending{refCon, CMSampleBufferGetPresentationTimeStamp(sample), CMSampleBufferGetDuration(sample)};
    const int sent = avcodec_send_packet(ctx, packet);
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0 && !threading.frameThreads) {
        pending.erase(id);
        return kVTVideoDecoderBadDataErr;
    }
    // With frame threads the sample went to a thread, and the error is that of an earlier frame,
    // which Drain reports.
    Drain();
    return noErr;
}

Boolean VTIsHardwareDecodeSupported(CMVideoCodecType)
{
    return false;
}

OSStatus VTDecompressionSessionCreate(CFAllocatorRef, CMVideoFormatDescriptionRef videoFormatDescription,
                                      CFDictionaryRef videoDecoderSpecification, CFDictionaryRef,
                                      const VTDecompressionOutputCallbackRecord* outputCallback,
                                      VTDecompressionSessionRef* decompressionSessionOut)
{
    if (!decompressionSessionOut)
        return kVTParameterErr;
    *decompressionSessionOut = nullptr;
    if (!videoFormatDescription || !outputCallback || !outputCallback->decompressionOutputCallback)
        return kVTParameterErr;
    const FourCharCode codec = CMFormatDescriptionGetMediaSubType(videoFormatDescription);
    if (CMFormatDescriptionGetMediaType(videoFormatDescription) != kCMMediaType_Video ||
        (codec != kCMVideoCodecType_H264 && codec != kCMVideoCodecType_HEVC))
        return kVTVideoDecoderUnsupportedDataFormatErr;
    if (videoDecoderSpecification) {
        auto required = static_cast<CFBooleanRef>(CFDictionaryGetValue(
            videoDecoderSpecification, kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder));
        if (required && CFGetTypeID(required) == CFBooleanGetTypeID() && CFBooleanGetValue(required))
            return kVTCouldNotFindVideoDecoderErr;
    }
    if (TakeOne(g_FailCreateCount))
        return kVTCouldNotCreateInstanceErr;
    av_log_set_level(AV_LOG_FATAL);
    auto* session = new (std::nothrow) OpaqueVTDecompressionSession;
    if (!session)
        return kVTAllocationFailedErr;
    session->description = static_cast<CMFormatDescriptionRef>(CFRetain(videoFormatDescription));
    session->callback = *outputCallback;
    if (!session->Open()) {
        CFRelease(session);
        return kVTCouldNotCreateInstanceErr;
    }
    *decompressionSessionOut = session;
    return noErr;
}

OSStatus VTDecompressionSessionDecodeFrame(VTDecompressionSessionRef session, CMSampleBufferRef sampleBuffer,
                                           VTDecodeFrameFlags, void* sourceFrameRefCon,
                                           VTDecodeInfoFlags* infoFlagsOut)
{
    if (infoFlagsOut)
        *infoFlagsOut = 0;
    if (!session)
        return kVTInvalidSessionErr;
    if (TakeOne(g_InjectedCount))
        return g_InjectedStatus.load();
    if (!sampleBuffer)
        return kVTParameterErr;
    std::lock_guard<std::mutex> guard(session->lock);
    if (session->invalid)
        return kVTInvalidSessionErr;
    return session->Decode(sampleBuffer, sourceFrameRefCon);
}

Boolean VTDecompressionSessionCanAcceptFormatDescription(VTDecompressionSessionRef session,
                                                         CMFormatDescriptionRef newFormatDesc)
{
    if (!session || !newFormatDesc)
        return false;
    std::lock_guard<std::mutex> guard(session->lock);
    if (session->invalid)
        return false;
    const CMVideoDimensions a = CMVideoFormatDescriptionGetDimensions(session->description);
    const CMVideoDimensions b = CMVideoFormatDescriptionGetDimensions(newFormatDesc);
    return CMFormatDescriptionGetMediaSubType(session->description) ==
               CMFormatDescriptionGetMediaSubType(newFormatDesc) &&
           a.width == b.width && a.height == b.height;
}

OSStatus VTDecompressionSessionFinishDelayedFrames(VTDecompressionSessionRef session)
{
    if (!session)
        return kVTInvalidSessionErr;
    std::lock_guard<std::mutex> guard(session->lock);
    if (session->invalid)
        return kVTInvalidSessionErr;
    session->FinishDelayed();
    return noErr;
}

OSStatus VTDecompressionSessionWaitForAsynchronousFrames(VTDecompressionSessionRef session)
{
    return session ? OSStatus(noErr) : OSStatus(kVTInvalidSessionErr);
}

void VTDecompressionSessionInvalidate(VTDecompressionSessionRef session)
{
    if (!session)
        return;
    std::lock_guard<std::mutex> guard(session->lock);
    if (session->invalid)
        return;
    session->invalid = true;
    for (auto& entry : session->pending)
        session->Fail(entry.second, kVTInvalidSessionErr);
    session->pending.clear();
    session->Close();
}

void VTTestInjectDecodeStatus(OSStatus status, int count)
{
    g_InjectedStatus = status;
    g_InjectedCount = count;
}

void VTTestFailSessionCreate(int count)
{
    g_FailCreateCount = count;
}

int VTTestLiveSessionCount()
{
    return g_LiveSessions.load();
}

void VTTestForceFrameThreads(int count)
{
    g_ForcedFrameThreads = std::max(count, 0);
}

int64_t VTTestRepackedPictures()
{
    return g_Repacked.load();
}

void VTTestReset()
{
    g_Repacked = 0;
    g_InjectedCount = 0;
    g_FailCreateCount = 0;
    g_ForcedFrameThreads = 0;
}

VTDecoderThreading VTChooseDecoderThreading(CMVideoCodecType codec, int32_t width, int32_t height,
                                            int parallelParts, unsigned cores)
{
    // Slice threads beyond the parts of a picture would only idle, each with its own tables.
    const unsigned parts = static_cast<unsigned>(std::max(parallelParts, 1));
    const VTDecoderThreading slices{false, static_cast<int>(std::clamp(std::min(cores, parts), 1u, 8u))};
    const int64_t pixels =
        int64_t(std::max(width, 0)) * std::max(height, 0) * (codec == kCMVideoCodecType_HEVC ? 2 : 1);
    const int64_t needed = (pixels + kOneThreadPixels - 1) / kOneThreadPixels;
    const int frames = static_cast<int>(std::min<int64_t>({needed, kMaxFrameThreads, int64_t(cores)}));
    if (needed > parallelParts && frames > std::max(parallelParts, 1))
        return {true, frames};
    return slices;
}
