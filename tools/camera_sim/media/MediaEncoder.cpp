/*
 * Produces synthetic camera media with libavcodec: a drawn picture becomes one Annex B access unit
 * per call, and a sine tone becomes raw AAC packets. Both encoders open their codec in the
 * constructor and then reuse one frame and one packet, so calls on one object must not overlap.
 * The picture counter ties the video side together: it is drawn into the luma as black and white
 * blocks, serves as the pts, and comes back from the packet as frame number and time stamp. Lens
 * and crop values are packed into SEI units and spliced into the finished access unit.
 */
#include "camera_sim/media/MediaEncoder.h"

#include "media/nal/AnnexB.h"
#include "media/sei/SeiRecords.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

// libx265 keeps a few of its parameter strings past x265_encoder_close; they are not ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer finds this function by its unmangled name, so linking it in is enough to apply
    // the rule to the whole process.
    return "leak:libx265.so\n";
}

namespace camera_sim {
namespace media {

namespace {

std::string AvError(int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof(text));
    return text;
}

struct CodecDeleter
{
    // The libav free functions take the pointer's address and null it; here that is the deleter's
    // own copy.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter
{
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter
{
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// 30-bit code with the high bits of bytes 0 and 2 set, so that the record never holds 00 00.
void Put30(std::vector<uint8_t>& out, float value)
{
    // Fixed point with 15 fraction bits: 1.5 becomes 49152 (0xC000) and is written 80 01 c0 00.
    // The value must be at least 0 and below 32768, since the mask keeps 30 bits. The last byte
    // may be 00, so whatever follows must not start with 00.
    uint32_t code = static_cast<uint32_t>(std::lround(value * 32768.0)) & 0x3FFFFFFF;
    out.push_back(0x80 | ((code >> 23) & 0x7F));
    out.push_back((code >> 15) & 0xFF);
    out.push_back(0x80 | ((code >> 8) & 0x7F));
    out.push_back(code & 0xFF);
}

// 15-bit code: high bit set for 0 .. 32767/32768; 1.0 is written as 7f ff (code + 1).
void Put15(std::vector<uint8_t>& out, float value)
{
    // 0.75 gives 24576 (0x6000) and is written e0 00. Anything that rounds to 32768 or more is
    // held at 1.0, and negatives become 0.
    long code = std::lround(value * 32768.0);
    if (code >= 32768) {
        out.push_back(0x7F);
        out.push_back(0xFF);
        return;
    }
    if (code < 0)
        code = 0;
    out.push_back(0x80 | ((code >> 8) & 0x7F));
    out.push_back(code & 0xFF);
}

// Wraps a record as one NAL unit. The bytes are copied without emulation prevention, so the body
// must not hold 00 00 followed by 03 or less; the marker bits of Put30 and Put15 see to that.
// payloadSize is written as given and must equal identifier plus body. It has to stay below 255,
// because ff means that more size bytes follow.
std::vector<uint8_t> SeiNal(EVideoCodec codec, const uint8_t* id, const std::vector<uint8_t>& body,
                            uint8_t payloadSize)
{
    std::vector<uint8_t> nal = {0, 0, 0, 1};
    if (codec == EVideoCodec::H264) {
        nal.push_back(0x06);
    } else {
        // The H.265 header has two bytes: type 39 (prefix SEI) in bits 1 to 6 of the first, giving
        // 4e, then 01 for layer 0 and temporal id 0.
        nal.push_back(39 << 1);
        nal.push_back(0x01);
    }
    nal.push_back(sei::c_userDataUnregistered);
    nal.push_back(payloadSize);
    nal.insert(nal.end(), id, id + sei::c_identifierLength);
    nal.insert(nal.end(), body.begin(), body.end());
    nal.push_back(0x80); // rbsp trailing bits
    return nal;
}

// Slices are types 1 to 5 in H.264, held in the low five bits, and 0 to 31 in H.265, held in bits
// 1 to 6. Parameter sets and SEI fall outside both ranges.
bool IsVcl(EVideoCodec codec, const uint8_t* header)
{
    if (codec == EVideoCodec::H264) {
        uint8_t type = header[0] & 0x1F;
        return type >= 1 && type <= 5;
    }
    return ((header[0] >> 1) & 0x3F) < 32;
}

// Offset of the start code in front of the first picture slice, or the size when there is none.
size_t FirstVclStartCode(EVideoCodec codec, const std::vector<uint8_t>& au)
{
    annexb::CNalScanner scanner(au.data(), au.size());
    annexb::SNalUnit unit;
    while (scanner.Next(unit))
        if (IsVcl(codec, &au[unit.header]))
            return unit.startCode.offset;
    return au.size();
}

// Shared by DrawTestPicture and ReadFrameCounter, which also derive block width and band height by
// the same formulas. Change both together, or the counter no longer reads back.
const int kCounterBits = 32;

} // namespace

std::vector<uint8_t> MakeLensSei(EVideoCodec codec, const SLensRecord& lens)
{
    // Nine four-byte values and two single bytes make 38, which c_lensPayloadSize must cover
    // together with the identifier. The readers depend on this order.
    std::vector<uint8_t> body;
    for (float v : lens.focus)
        Put30(body, v);
    for (float v : lens.aperture)
        Put30(body, v);
    for (float v : lens.zoom)
        Put30(body, v);
    // The high bit also keeps a 00 at the end of the last zoom value from meeting another 00.
    body.push_back(0x80);              // byte 54, not read
    body.push_back(0x80 | lens.flags); // flags in the low seven bits
    return SeiNal(codec, sei::c_lensIdentifier, body, sei::c_lensPayloadSize);
}

std::vector<uint8_t> MakeCropSei(EVideoCodec codec, const SCropRecord& crop)
{
    // The order differs from the struct: width, x, height, y. A crop of x 0.25, y 0.125, width 1
    // and height 0.75 is written 7f ff a0 00 e0 00 90 00.
    std::vector<uint8_t> body;
    Put15(body, crop.width);
    Put15(body, crop.x);
    Put15(body, crop.height);
    Put15(body, crop.y);
    return SeiNal(codec, sei::c_cropIdentifier, body, sei::c_cropPayloadSize);
}

void DrawTestPicture(uint32_t counter, int width, int height, uint8_t* y, int yStride, uint8_t* u,
                     int uStride, uint8_t* v, int vStride)
{
    // A 640-column picture gets blocks of 20; one of 160 gets 5 rounded down to 4, so the counter
    // fills 128 columns and the rest of the band stays black. Below 64 columns the minimum of 2
    // pushes the low bits off the right edge, and ReadFrameCounter refuses such a picture.
    const int blockW = std::max(2, (width / kCounterBits) & ~1);
    const int bandH = std::min(height, 16);
    // Moving diagonal ramp with a bright box that crosses the picture.
    const int boxX = static_cast<int>((counter * 8) % std::max(1, width - 32));
    const int boxY = bandH + static_cast<int>((counter * 3) % std::max(1, height - bandH - 32));
    for (int row = 0; row < height; ++row) {
        uint8_t* line = y + static_cast<ptrdiff_t>(row) * yStride;
        for (int col = 0; col < width; ++col) {
            if (row < bandH) {
                int bit = col / blockW;
                // The top bit is leftmost. 235 and 16 are limited-range white and black, far
                // enough apart to survive quantisation.
                line[col] = (bit < kCounterBits && ((counter >> (kCounterBits - 1 - bit)) & 1)) ? 235 : 16;
            } else if (col >= boxX && col < boxX + 32 && row >= boxY && row < boxY + 32) {
                line[col] = 200;
            } else {
                // The mask holds the ramp to 48 to 175, and the counter shifts it by four steps
                // per picture.
                line[col] = static_cast<uint8_t>(48 + ((col + row + counter * 4) & 0x7F));
            }
        }
    }
    for (int row = 0; row < (height + 1) / 2; ++row) {
        for (int col = 0; col < (width + 1) / 2; ++col) {
            // Chroma has half the rows, so row * 2 is the luma row. The band gets neutral chroma,
            // which leaves the counter blocks without colour.
            bool band = row * 2 < bandH;
            u[static_cast<ptrdiff_t>(row) * uStride + col] =
                band ? 128 : static_cast<uint8_t>(96 + ((col * 2 + counter) & 0x3F));
            v[static_cast<ptrdiff_t>(row) * vStride + col] =
                band ? 128 : static_cast<uint8_t>(160 - ((row * 2 + counter) & 0x3F));
        }
    }
}

int64_t ReadFrameCounter(const uint8_t* y, int yStride, int width, int height)
{
    const int blockW = std::max(2, (width / kCounterBits) & ~1);
    const int bandH = std::min(height, 16);
    if (blockW * kCounterBits > width || bandH < 4)
        return -1;
    uint32_t counter = 0;
    for (int bit = 0; bit < kCounterBits; ++bit) {
        int sum = 0, n = 0;
        // Averages the middle half of the block, away from edges that coding blurs. With 20-column
        // blocks and a 16-row band that is columns 5 to 14 and rows 4 to 11, 80 samples.
        for (int row = bandH / 4; row < bandH - bandH / 4; ++row) {
            for (int col = bit * blockW + blockW / 4; col < (bit + 1) * blockW - blockW / 4; ++col) {
                sum += y[static_cast<ptrdiff_t>(row) * yStride + col];
                ++n;
            }
        }
        if (n == 0)
            return -1;
        int mean = sum / n;
        if (mean > 90 && mean < 160)
            return -1; // neither black nor white
        // The top bit is read first, so each new bit shifts the earlier ones up. A mean of 90 or
        // less counts as 0.
        counter = (counter << 1) | (mean >= 160 ? 1u : 0u);
    }
    // The 64-bit result keeps -1 distinct from counter ffffffff.
    return counter;
}

struct CVideoEncoder::Impl
{
    std::unique_ptr<AVCodecContext, CodecDeleter> ctx;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
};

CVideoEncoder::CVideoEncoder(const SVideoEncoderConfig& config) : m_Impl(new Impl), m_Config(config)
{
    // OR-ing the sizes tests both for oddness at once; 4:2:0 chroma halves each dimension, so both
    // must be even. A throw from the constructor body still frees what m_Impl holds, because that
    // member is already constructed.
    if (config.width <= 0 || config.height <= 0 || (config.width | config.height) & 1 ||
        config.rateNumerator == 0 || config.rateDenominator == 0 || config.keyInterval <= 0)
        throw std::invalid_argument("bad video encoder configuration");
    av_log_set_level(AV_LOG_ERROR);
    const bool h264 = config.codec == EVideoCodec::H264;
    const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
    if (!codec)
        throw std::runtime_error(std::string("encoder not available: ") + (h264 ? "libx264" : "libx265"));
    m_Impl->ctx.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = m_Impl->ctx.get();
    c->width = config.width;
    c->height = config.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one picture, so the counter serves as pts unchanged.
    c->time_base =
        AVRational{static_cast<int>(config.rateDenominator), static_cast<int>(config.rateNumerator)};
    c->framerate =
        AVRational{static_cast<int>(config.rateNumerator), static_cast<int>(config.rateDenominator)};
    c->gop_size = config.keyInterval;
    c->max_b_frames = 0;
    c->bit_rate = config.bitRate;
    c->thread_count = config.threads;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", h264 ? "veryfast" : "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    std::string keyint = std::to_string(config.keyInterval);
    // repeat-headers puts the parameter sets into the stream at key frames, so a client can join
    // there. scenecut=0 stops the encoder from adding key frames outside the keyint rhythm. No
    // B-frames and the zerolatency tune are what let EncodeNext expect its packet at once.
    if (h264) {
        av_dict_set(&opts, "x264-params", ("repeat-headers=1:bframes=0:scenecut=0:keyint=" + keyint).c_str(),
                    0);
    } else {
        // min-keyint equal to keyint fixes the spacing, and a single frame thread avoids the delay
        // of coding pictures in parallel. x265 does its own logging, hence a log level here
        // besides the libavutil one.
        av_dict_set(&opts, "x265-params",
                    ("log-level=error:repeat-headers=1:bframes=0:scenecut=0:keyint=" + keyint +
                     ":min-keyint=" + keyint + ":frame-threads=1:pools=" + std::to_string(config.threads))
                        .c_str(),
                    0);
    }
    int err = avcodec_open2(c, codec, &opts);
    // avcodec_open2 leaves unused options in the dictionary, so it is freed before the error check
    // can throw.
    av_dict_free(&opts);
    if (err < 0)
        throw std::runtime_error("cannot open video encoder: " + AvError(err));
    m_Impl->frame.reset(av_frame_alloc());
    m_Impl->packet.reset(av_packet_alloc());
    AVFrame* f = m_Impl->frame.get();
    // Format and size must be set first: av_frame_get_buffer works out the planes from them.
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    if (av_frame_get_buffer(f, 0) < 0)
        throw std::runtime_error("cannot allocate picture");
}

CVideoEncoder::~CVideoEncoder() = default;

SAccessUnit CVideoEncoder::EncodeNext()
{
    AVCodecContext* c = m_Impl->ctx.get();
    AVFrame* f = m_Impl->frame.get();
    // The encoder may still hold a reference to the previous picture's buffer. The frame then gets
    // a new one, so plane pointers must be read after this call.
    if (av_frame_make_writable(f) < 0)
        throw std::runtime_error("picture not writable");
    // Advanced before encoding, so a picture that fails still uses up its number.
    const uint32_t counter = m_Counter++;
    DrawTestPicture(counter, c->width, c->height, f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                    f->data[2], f->linesize[2]);
    f->pts = counter;
    // A request covers one picture; NONE leaves the type to the encoder.
    f->pict_type = m_ForceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    f->key_frame = m_ForceKey ? 1 : 0;
    m_ForceKey = false;
    int err = avcodec_send_frame(c, f);
    if (err < 0)
        throw std::runtime_error("encode failed: " + AvError(err));
    AVPacket* p = m_Impl->packet.get();
    err = avcodec_receive_packet(c, p);
    if (err < 0) // zero-latency settings give one access unit per picture
        throw std::runtime_error("encoder gave no access unit: " + AvError(err));

    SAccessUnit au;
    au.keyFrame = (p->flags & AV_PKT_FLAG_KEY) != 0;
    // The packet's pts is the counter the picture was sent with. At 30000/1001, picture 30 gets
    // time stamp 30030, which is 1.001 s.
    au.frameCounter = static_cast<uint32_t>(p->pts);
    au.timestamp = static_cast<uint64_t>(p->pts) * m_Config.rateDenominator;
    // Copied before av_packet_unref, which gives up the packet's hold on these bytes.
    au.data.assign(p->data, p->data + p->size);
    av_packet_unref(p);

    std::vector<uint8_t> sei;
    if (m_Config.lensSei) {
        auto lens = MakeLensSei(m_Config.codec, m_Lens);
        sei.insert(sei.end(), lens.begin(), lens.end());
    }
    if (m_Config.cropSei) {
        auto crop = MakeCropSei(m_Config.codec, m_Crop);
        sei.insert(sei.end(), crop.begin(), crop.end());
    }
    if (!sei.empty()) {
        // The records belong after the parameter sets and before the slices, so they go in at the
        // first slice's start code, lens first. Without a slice they are appended.
        size_t at = FirstVclStartCode(m_Config.codec, au.data);
        au.data.insert(au.data.begin() + static_cast<ptrdiff_t>(at), sei.begin(), sei.end());
    }
    return au;
}

struct CAudioEncoder::Impl
{
    std::unique_ptr<AVCodecContext, CodecDeleter> ctx;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    uint64_t packetsOut = 0;
};

CAudioEncoder::CAudioEncoder(int sampleRate, int channels, double toneHz, int bitRate)
    : m_Impl(new Impl), m_SampleRate(sampleRate), m_Channels(channels), m_ToneHz(toneHz)
{
    if (sampleRate <= 0 || channels <= 0 || channels > 2)
        throw std::invalid_argument("bad audio encoder configuration");
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
        throw std::runtime_error("encoder not available: aac");
    m_Impl->ctx.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = m_Impl->ctx.get();
    c->sample_rate = sampleRate;
    // Planar floats: each channel has a plane of its own, which EncodeNext fills through data[ch].
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&c->ch_layout, channels);
    c->bit_rate = bitRate;
    c->time_base = AVRational{1, sampleRate};
    int err = avcodec_open2(c, codec, nullptr);
    if (err < 0)
        throw std::runtime_error("cannot open audio encoder: " + AvError(err));
    m_Impl->frame.reset(av_frame_alloc());
    m_Impl->packet.reset(av_packet_alloc());
    AVFrame* f = m_Impl->frame.get();
    f->format = c->sample_fmt;
    // frame_size is set by avcodec_open2, so the frame can be laid out only after the codec is
    // open.
    f->nb_samples = c->frame_size;
    av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    if (av_frame_get_buffer(f, 0) < 0)
        throw std::runtime_error("cannot allocate audio frame");
}

CAudioEncoder::~CAudioEncoder() = default;

float CAudioEncoder::ToneSample(uint64_t index) const
{
    // The phase comes from the index, not a running sum, so any sample can be recomputed on its
    // own. At 48000 Hz a 440 Hz period is about 109 samples.
    return static_cast<float>(0.25 *
                              std::sin(2.0 * M_PI * m_ToneHz * static_cast<double>(index) / m_SampleRate));
}

std::vector<SAudioPacket> CAudioEncoder::EncodeNext()
{
    AVCodecContext* c = m_Impl->ctx.get();
    AVFrame* f = m_Impl->frame.get();
    if (av_frame_make_writable(f) < 0)
        throw std::runtime_error("audio frame not writable");
    const uint64_t delay = Delay();
    for (int i = 0; i < f->nb_samples; ++i) {
        // The callback is asked in packet time, Delay() ahead of the fed index: with a delay of
        // 1024, sample 5000 is asked about as 6024. The tone keeps the fed index, so it resumes in
        // phase after a silence.
        const float s = m_Silent && m_Silent(m_Samples + i + delay) ? 0.0f : ToneSample(m_Samples + i);
        for (int ch = 0; ch < m_Channels; ++ch)
            reinterpret_cast<float*>(f->data[ch])[i] = s;
    }
    f->pts = static_cast<int64_t>(m_Samples);
    m_Samples += f->nb_samples;
    int err = avcodec_send_frame(c, f);
    if (err < 0)
        throw std::runtime_error("audio encode failed: " + AvError(err));
    std::vector<SAudioPacket> out;
    AVPacket* p = m_Impl->packet.get();
    // A frame may yield no packet or several, so the encoder is drained until it returns non-zero,
    // normally EAGAIN for more input.
    while (avcodec_receive_packet(c, p) == 0) {
        SAudioPacket packet;
        packet.data.assign(p->data, p->data + p->size);
        // Stamps count packets from 0 and do not use the encoder's pts; Delay() relates them to
        // the samples fed.
        packet.timestamp = m_Impl->packetsOut++ * static_cast<uint64_t>(c->frame_size);
        out.push_back(std::move(packet));
        av_packet_unref(p);
    }
    return out;
}

uint64_t CAudioEncoder::Delay() const
{
    // Packets are counted from the first one out, which holds the look-ahead's silence.
    return uint64_t(std::max(0, m_Impl->ctx->initial_padding));
}

std::vector<uint8_t> CAudioEncoder::AudioSpecificConfig() const
{
    const AVCodecContext* c = m_Impl->ctx.get();
    if (c->extradata_size >= 2) // the core config; the encoder appends a sync extension
        return std::vector<uint8_t>(c->extradata, c->extradata + 2);
    // Too little extradata gives an empty vector, not an exception.
    return {};
}

} // namespace media
} // namespace camera_sim
