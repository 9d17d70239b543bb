// decoder_bench: the video decoder layer (VideoToolbox layer over libavcodec) side by side with
// plain libavcodec in the same process, decoding the same clips to the same NV12 pictures:
//   - "libavcodec, same threading": the threading the layer's sessions choose for the clip (slice
//     threads, or a few frame threads for a large picture with too few slices), so the ratio
//     shows the layer's own cost;
//   - "libavcodec, N frame threads" for each N of --frame-threads (default: as many as slice
//     threads, as the ffmpeg command line decodes), for reference: faster on one-slice streams,
//     but each picture comes out one frame later per thread past the first.
// Clips as cameras send them (one slice per frame; H.265 without wavefront rows) and multi-slice
// ones, at 1080p and 4K, by one camera or several at once (one decoder per camera). Printed per
// row: frames per second and per camera (decoding as fast as it goes), CPU per frame, and the
// per-frame latency p50/p99 when each camera sends 30 frames per second (from the second second
// on; the first picture, whose frame also opens the decoder, apart). Every figure is the
// median (min–max) over --runs runs, the decoders taking turns within each run.
//
//   decoder_bench [--runs 3] [--cameras 1,3] [--sizes 1080p,4k] [--only TEXT] [--frame-threads 8]
//                 [--trace on]
//
// The clips are encoded first (not timed). Run by hand; nothing here is a test.
#include "media/decoders/VideoDecoder.h"

#include "camera_sim/media/MediaEncoder.h"
#include "common/SeedSummary.h"

#include <VideoToolbox/VTDecoderThreading.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using bench::CSeedSummary;

constexpr int64_t kIntervalNs = 1000000000ll * 1001 / 30000; // 29.97 frames per second
constexpr size_t kLatencyFrames = 90;                        // 3 s paced per latency measurement
constexpr size_t kSettledFrames = 30;                        // latency counts from the second second on
bool g_Trace = false;                                        // --trace on: per-picture latencies to stderr

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t CpuNs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (int64_t(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000ll +
           (int64_t(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000ll;
}

// Slice threads as the layer counts them; the sessions choose frame threads for large pictures
// with too few slices.
int Threads()
{
    return int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

// ---- the clips ----

struct SClipSpec
{
    const char* name;
    bool h264;
    int slices;     // per frame
    bool wavefront; // H.265 entropy rows
};

struct SClip
{
    std::string name;
    bool h264 = true;
    int width = 0, height = 0;
    int parallelParts = 1;    // parts of a picture that slice threads share
    std::vector<Bytes> units; // Annex B access units
    std::vector<bool> key;
    double megabitsPerSecond = 0;
};

// The simulated camera's test picture with seeded grain on top, so that the encoder spends its
// whole rate as it does on a camera's picture.
SClip Encode(const SClipSpec& spec, int width, int height, size_t frames, int bitRate)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(spec.h264 ? "libx264" : "libx265");
    if (!codec)
        throw std::runtime_error("encoder missing");
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1001, 30000};
    c->framerate = AVRational{30000, 1001};
    c->gop_size = 60;
    c->max_b_frames = 0;
    c->bit_rate = bitRate;
    c->rc_max_rate = bitRate;
    c->rc_buffer_size = bitRate / 2;
    c->thread_count = 4;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", "veryfast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    const std::string slices = std::to_string(spec.slices);
    if (spec.h264)
        av_dict_set(
            &opts, "x264-params",
            ("repeat-headers=1:bframes=0:scenecut=0:keyint=60:sliced-threads=0:slices=" + slices).c_str(), 0);
    else
        av_dict_set(&opts, "x265-params",
                    ("log-level=error:repeat-headers=1:bframes=0:scenecut=0:keyint=60:min-keyint=60:slices=" +
                     slices + ":wpp=" + (spec.wavefront ? "1" : "0"))
                        .c_str(),
                    0);
    if (avcodec_open2(c, codec, &opts) < 0)
        throw std::runtime_error("cannot open encoder");
    av_dict_free(&opts);
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = width;
    f->height = height;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    SClip clip;
    clip.name = spec.name;
    clip.h264 = spec.h264;
    clip.width = width;
    clip.height = height;
    // libavcodec shares H.264 slices and H.265 wavefront rows among slice threads, not H.265 slices.
    clip.parallelParts = spec.h264 ? spec.slices : (spec.wavefront ? (height + 63) / 64 : 1);
    std::mt19937 rng(7);
    size_t bytes = 0;
    const auto drain = [&] {
        while (avcodec_receive_packet(c, p) == 0) {
            clip.units.emplace_back(p->data, p->data + p->size);
            clip.key.push_back(p->flags & AV_PKT_FLAG_KEY);
            bytes += size_t(p->size);
            av_packet_unref(p);
        }
    };
    for (size_t i = 0; i < frames; ++i) {
        av_frame_make_writable(f);
        camera_sim::media::DrawTestPicture(uint32_t(i), width, height, f->data[0], f->linesize[0], f->data[1],
                                           f->linesize[1], f->data[2], f->linesize[2]);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = f->data[0] + size_t(y) * size_t(f->linesize[0]);
            for (int x = 0; x < width; x += 4) {
                const uint32_t r = rng();
                for (int k = 0; k < 4 && x + k < width; ++k)
                    row[x + k] = uint8_t(std::clamp(int(row[x + k]) + int((r >> (8 * k)) & 15) - 8, 0, 255));
            }
        }
        f->pts = int64_t(i);
        avcodec_send_frame(c, f);
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    clip.megabitsPerSecond =
        clip.units.empty() ? 0 : 8.0 * double(bytes) / 1e6 / (double(clip.units.size()) / 29.97);
    return clip;
}

// What the layer's sessions choose for the clip.
VTDecoderThreading LayerThreading(const SClip& clip)
{
    return VTChooseDecoderThreading(clip.h264 ? kCMVideoCodecType_H264 : kCMVideoCodecType_HEVC, clip.width,
                                    clip.height, clip.parallelParts, std::thread::hardware_concurrency());
}

// ---- one camera's decoder, whichever kind ----

struct SStreamFigures
{
    size_t pictures = 0;
    double firstMs = NAN;          // the first picture, whose frame also opens the decoder
    std::vector<double> latencyMs; // the others
};

class IStreamDecoder
{
public:
    virtual ~IStreamDecoder() = default;
    // Decodes units [0, count) of the clip; paced: one every frame interval, else as fast as it
    // goes (with a few frames in flight).
    virtual SStreamFigures Run(const SClip& clip, size_t count, bool paced) = 0;
};

class CLayerObserver : public IVideoDecoderObserver
{
public:
    void videoDecoderOnStarted(int32_t, int32_t, int32_t, int32_t) override {}
    void videoDecoderDidDecodeVideoFrame(const std::shared_ptr<CDecodedVideoFrameIOS>& frame,
                                         const std::pair<int64_t, int64_t>&) override
    {
        const double ms = double(NowNs() - frame->GetReceiveTime()) / 1e6;
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (frame->GetTimestamp() == 0)
            m_Figures.firstMs = ms;
        else if (frame->GetTimestamp() >= kSettledFrames * 1001)
            m_Figures.latencyMs.push_back(ms);
        ++m_Figures.pictures;
        ++m_Answered;
        m_Changed.notify_all();
    }
    void videoDecoderDidDropFrame(int64_t) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Answered;
        m_Changed.notify_all();
    }
    void videoDecoderFailed() override {}

    bool WaitAnswered(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_Answered >= count; });
    }
    SStreamFigures Figures()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Figures;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    size_t m_Answered = 0;
    SStreamFigures m_Figures;
};

class CLayerStream : public IStreamDecoder
{
public:
    SStreamFigures Run(const SClip& clip, size_t count, bool paced) override
    {
        CLayerObserver observer;
        std::unique_ptr<IVideoDecoder> decoder;
        if (clip.h264)
            decoder = std::make_unique<CVideoDecoderH264IOS>(&observer, 30000, 1001);
        else
            decoder = std::make_unique<CVideoDecoderH265IOS>(&observer, 30000, 1001);
        // Frame threads hand a picture out when later frames come, as they do from a live camera:
        // the clip goes on from its start for as many frames, which are not counted.
        const VTDecoderThreading threading = LayerThreading(clip);
        const size_t total = count + (threading.frameThreads ? size_t(threading.threadCount - 1) : 0);
        // The H.264 decoder rewrites payloads in place: fresh copies, made before the clock runs.
        std::vector<std::shared_ptr<CEncodedFrame>> frames;
        for (size_t i = 0; i < total; ++i)
            frames.push_back(std::make_shared<CEncodedFrame>(
                uint64_t(i) * 1001, std::make_shared<ByteVector>(clip.units[i % count]),
                clip.key[i % count]));
        int64_t next = NowNs();
        for (size_t i = 0; i < total; ++i) {
            int64_t arrival = 0; // paced, the frame's time on the schedule
            if (paced) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(next - NowNs()));
                arrival = next;
                next += kIntervalNs;
            } else if (i >= 4) {
                observer.WaitAnswered(i - 4);
            }
            frames[i]->SetReceiveTime(paced ? arrival : NowNs());
            decoder->PushFrame(frames[i]);
        }
        observer.WaitAnswered(count);
        decoder.reset();
        return observer.Figures();
    }
};

// Plain libavcodec and the same conversion to NV12 that the layer makes.
class CReferenceStream : public IStreamDecoder
{
public:
    explicit CReferenceStream(VTDecoderThreading threading) : m_Threading(threading) {}

    SStreamFigures Run(const SClip& clip, size_t count, bool paced) override
    {
        // The layer opens its decoder when the first frame comes: so does the first frame's time here.
        std::vector<int64_t> pushed(count, 0);
        int64_t next = NowNs();
        if (paced) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(next - NowNs()));
            next += kIntervalNs;
        }
        pushed[0] = NowNs();
        const AVCodec* codec = avcodec_find_decoder(clip.h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->thread_type = m_Threading.frameThreads ? FF_THREAD_FRAME : FF_THREAD_SLICE;
        ctx->thread_count = m_Threading.threadCount;
        if (!m_Threading.frameThreads)
            ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        SStreamFigures figures;
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            avcodec_free_context(&ctx);
            return figures;
        }
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        SwsContext* sws = nullptr;
        Bytes nv12(size_t(clip.width) * size_t(clip.height) * 3 / 2);
        const auto take = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                if (!sws) {
                    sws = sws_alloc_context();
                    av_opt_set_int(sws, "srcw", frame->width, 0);
                    av_opt_set_int(sws, "srch", frame->height, 0);
                    av_opt_set_int(sws, "src_format", frame->format, 0);
                    av_opt_set_int(sws, "dstw", frame->width, 0);
                    av_opt_set_int(sws, "dsth", frame->height, 0);
                    av_opt_set_int(sws, "dst_format", AV_PIX_FMT_NV12, 0);
                    av_opt_set_int(sws, "sws_flags", SWS_POINT, 0);
                    av_opt_set_int(sws, "threads", std::min(4, Threads()), 0);
                    if (sws_init_context(sws, nullptr, nullptr) < 0)
                        throw std::runtime_error("cannot convert to NV12");
                }
                uint8_t* planes[4] = {nv12.data(), nv12.data() + size_t(clip.width) * size_t(clip.height)};
                int strides[4] = {clip.width, clip.width};
                sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
                const int64_t index = frame->best_effort_timestamp;
                if (index >= 0 && size_t(index) < count) {
                    const double ms = double(NowNs() - pushed[size_t(index)]) / 1e6;
                    if (index == 0)
                        figures.firstMs = ms;
                    else if (size_t(index) >= kSettledFrames)
                        figures.latencyMs.push_back(ms);
                }
                ++figures.pictures;
                av_frame_unref(frame);
            }
        };
        for (size_t i = 0; i < count; ++i) {
            // Paced, a frame arrives on its schedule whether or not this loop is ready for it.
            if (paced && i > 0) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(next - NowNs()));
                pushed[i] = next;
                next += kIntervalNs;
            } else if (i > 0) {
                pushed[i] = NowNs();
            }
            av_new_packet(packet, int(clip.units[i].size()));
            std::memcpy(packet->data, clip.units[i].data(), clip.units[i].size());
            packet->pts = int64_t(i);
            if (clip.key[i])
                packet->flags |= AV_PKT_FLAG_KEY;
            avcodec_send_packet(ctx, packet);
            av_packet_unref(packet);
            take();
        }
        avcodec_send_packet(ctx, nullptr);
        take();
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
        return figures;
    }

private:
    VTDecoderThreading m_Threading;
};

struct SDecoderKind
{
    std::string name;
    std::function<std::unique_ptr<IStreamDecoder>()> make;
};

// The layer, libavcodec with the layer's threading for the clip, and libavcodec on each of the
// given numbers of frame threads.
std::vector<SDecoderKind> Kinds(const SClip& clip, const std::vector<unsigned>& frameThreads)
{
    const VTDecoderThreading same = LayerThreading(clip);
    std::vector<SDecoderKind> kinds = {
        {"layer", [] { return std::make_unique<CLayerStream>(); }},
        {std::string("libavcodec, same threading (") + std::to_string(same.threadCount) +
             (same.frameThreads ? " frame" : " slice") + " threads)",
         [same] { return std::make_unique<CReferenceStream>(same); }},
    };
    for (unsigned n : frameThreads)
        kinds.push_back({"libavcodec, " + std::to_string(n) + (n == 1 ? " thread" : " frame threads"), [n] {
                             return std::make_unique<CReferenceStream>(VTDecoderThreading{true, int(n)});
                         }});
    return kinds;
}

struct SRunFigures
{
    double fpsPerCamera = 0, cpuMsPerFrame = 0;
    std::vector<double> firstMs, latencyMs;
    bool complete = true; // every frame came out
};

// `cameras` decoders at once, each on a thread of its own, on the same clip.
SRunFigures RunCameras(const SDecoderKind& kind, const SClip& clip, unsigned cameras)
{
    SRunFigures r;
    std::vector<SStreamFigures> results(cameras);
    const auto all = [&](size_t count, bool paced) {
        std::vector<std::thread> threads;
        for (unsigned k = 0; k < cameras; ++k)
            threads.emplace_back([&, k] { results[k] = kind.make()->Run(clip, count, paced); });
        for (auto& t : threads)
            t.join();
        size_t pictures = 0;
        for (const auto& s : results) {
            pictures += s.pictures;
            r.complete = r.complete && s.pictures == count;
        }
        return pictures;
    };
    const int64_t cpu0 = CpuNs(), wall0 = NowNs();
    const size_t pictures = all(clip.units.size(), false);
    const double seconds = double(NowNs() - wall0) / 1e9;
    r.fpsPerCamera = double(pictures) / cameras / seconds;
    r.cpuMsPerFrame = double(CpuNs() - cpu0) / 1e6 / double(std::max<size_t>(1, pictures));
    all(std::min(kLatencyFrames, clip.units.size()), true);
    for (const auto& s : results) {
        if (g_Trace) {
            // Each paced picture's latency in turn: a standing queue shows as a long run of high values.
            std::fprintf(stderr, "%s: first %.0f ms, then", kind.name.c_str(), s.firstMs);
            for (double ms : s.latencyMs)
                std::fprintf(stderr, " %.0f", ms);
            std::fprintf(stderr, "\n");
        }
        r.firstMs.push_back(s.firstMs);
        r.latencyMs.insert(r.latencyMs.end(), s.latencyMs.begin(), s.latencyMs.end());
    }
    return r;
}

std::vector<unsigned> ParseList(const char* text)
{
    std::vector<unsigned> v;
    for (const char* p = text; *p;) {
        v.push_back(unsigned(std::strtoul(p, const_cast<char**>(&p), 10)));
        if (*p == ',')
            ++p;
        else if (*p)
            break;
    }
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned runs = 3;
    std::vector<unsigned> cameras = {1, 3};
    std::vector<unsigned> frameThreads = {unsigned(Threads())};
    std::string sizes = "1080p,4k", only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--runs")
            runs = unsigned(std::max(1, std::atoi(argv[i + 1])));
        else if (k == "--cameras")
            cameras = ParseList(argv[i + 1]);
        else if (k == "--trace")
            g_Trace = std::string(argv[i + 1]) == "on";
        else if (k == "--frame-threads")
            frameThreads = ParseList(argv[i + 1]);
        else if (k == "--sizes")
            sizes = argv[i + 1];
        else if (k == "--only")
            only = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown argument %s\n", k.c_str());
            return 2;
        }
    }
    av_log_set_level(AV_LOG_ERROR);
    const SClipSpec specs[] = {
        {"H.264, 1 slice", true, 1, false},
        {"H.264, 4 slices", true, 4, false},
        {"H.265, 1 slice, no wavefront", false, 1, false},
        {"H.265, 1 slice, wavefront rows", false, 1, true},
    };
    struct SSize
    {
        const char* name;
        int width, height, bitRate;
        size_t frames;
    };
    const SSize allSizes[] = {{"1080p", 1920, 1080, 10000000, 240}, {"4k", 3840, 2160, 25000000, 120}};
    std::printf("%u threads per decoder (slice or frame), %u runs; cells: median (min–max) over the runs; "
                "latency while each camera sends 30 frames/s (%zu frames)\n",
                unsigned(Threads()), runs, kLatencyFrames);
    for (const SSize& size : allSizes) {
        if (sizes.find(size.name) == std::string::npos)
            continue;
        for (const SClipSpec& spec : specs) {
            if (!only.empty() && std::string(spec.name).find(only) == std::string::npos)
                continue;
            const SClip clip = Encode(spec, size.width, size.height, size.frames, size.bitRate);
            std::printf("\n### %s %s, %.1f Mbit/s, %zu frames\n\n", size.name, spec.name,
                        clip.megabitsPerSecond, clip.units.size());
            std::printf(
                "| cameras | decoder | fps per camera | × same-threading libavcodec | CPU ms/frame | "
                "latency p50 ms | latency p99 ms | first picture ms |\n|---|---|---|---|---|---|---|---|\n");
            for (unsigned k : cameras) {
                const std::vector<SDecoderKind> kinds = Kinds(clip, frameThreads);
                std::vector<std::vector<SRunFigures>> byKind(kinds.size());
                for (unsigned run = 0; run < runs; ++run)
                    for (size_t d = 0; d < kinds.size(); ++d)
                        byKind[d].push_back(RunCameras(kinds[d], clip, k));
                for (size_t d = 0; d < kinds.size(); ++d) {
                    CSeedSummary fps, ratio, cpu, p50, p99, first;
                    bool complete = true;
                    for (unsigned run = 0; run < runs; ++run) {
                        const SRunFigures& f = byKind[d][run];
                        fps.Add(f.fpsPerCamera);
                        ratio.Add(f.fpsPerCamera / byKind[1][run].fpsPerCamera);
                        cpu.Add(f.cpuMsPerFrame);
                        p50.Add(bench::Percentile(f.latencyMs, 0.5));
                        p99.Add(bench::Percentile(f.latencyMs, 0.99));
                        first.Add(bench::Percentile(f.firstMs, 1.0));
                        complete = complete && f.complete;
                    }
                    std::printf("| %u | %s%s | %s | %s | %s | %s | %s | %s |\n", k, kinds[d].name.c_str(),
                                complete ? "" : " (frames missing)", fps.Format(1).c_str(),
                                ratio.Format(2).c_str(), cpu.Format(2).c_str(), p50.Format(1).c_str(),
                                p99.Format(1).c_str(), first.Format(1).c_str());
                    std::fflush(stdout);
                }
            }
        }
    }
    return 0;
}
