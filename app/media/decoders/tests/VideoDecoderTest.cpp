/*
 * Drives the H.264 and H.265 decoders with encoded clips and checks which pictures come out, in
 * what order and with what content. A test makes a clip, pushes its access units, waits on an
 * observer filled by the decoder, then destroys the decoder before it reads the results. That
 * order matters: destruction joins the worker and brings out pictures still held, so the lists no
 * longer change. Pictures are identified twice, by the time stamp given at the push and by a frame
 * counter drawn into the image. VideoToolbox test hooks inject decode errors and count the
 * sessions left alive.
 */
#include "media/decoders/VideoDecoder.h"

#include "Stall.h"
#include "camera_sim/media/MediaEncoder.h"

#include <VideoToolbox/VTTestHooks.h>
#include <VideoToolbox/VideoToolbox.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

using namespace camera_sim::media;
using namespace std::chrono_literals;

namespace {

// NV12 planes of a picture, tightly packed.
struct SPicture
{
    int width = 0, height = 0;
    // Chroma is stored as interleaved pairs at half resolution, rounded up: a picture 321 wide has
    // 322 chroma bytes in a row.
    std::vector<uint8_t> luma, chroma;
    bool operator==(const SPicture& o) const
    {
        return width == o.width && height == o.height && luma == o.luma && chroma == o.chroma;
    }
};

// Copies the picture row by row without the stride padding, so that pictures from buffers with
// different strides can be compared byte for byte. Height 181 gives 91 chroma rows.
SPicture FromPixelBuffer(CVPixelBufferRef buffer)
{
    SPicture p;
    p.width = static_cast<int>(CVPixelBufferGetWidth(buffer));
    p.height = static_cast<int>(CVPixelBufferGetHeight(buffer));
    for (int plane = 0; plane < 2; ++plane) {
        auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
        const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, plane);
        const int rows = plane ? (p.height + 1) / 2 : p.height;
        auto& out = plane ? p.chroma : p.luma;
        for (int r = 0; r < rows; ++r)
            out.insert(out.end(), base + r * stride,
                       base + r * stride + (plane ? (p.width + 1) / 2 * 2 : p.width));
    }
    return p;
}

// Reference: libavcodec on the Annex B access units as they left the encoder, planes interleaved
// by hand.
class CReferenceDecoder
{
public:
    explicit CReferenceDecoder(EVideoCodec codec)
    {
        m_Ctx = avcodec_alloc_context3(
            avcodec_find_decoder(codec == EVideoCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC));
        // Decode fetches at most one picture for each access unit, so the decoder must not hold
        // pictures back for reordering.
        m_Ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        EXPECT_EQ(avcodec_open2(m_Ctx, m_Ctx->codec, nullptr), 0);
        m_Frame = av_frame_alloc();
        m_Packet = av_packet_alloc();
    }
    ~CReferenceDecoder()
    {
        av_packet_free(&m_Packet);
        av_frame_free(&m_Frame);
        avcodec_free_context(&m_Ctx);
    }
    SPicture Decode(const std::vector<uint8_t>& au)
    {
        // libavcodec may read past the end of a packet, so the copy gets zeroed padding behind it.
        // The packet size leaves the padding out.
        std::vector<uint8_t> padded(au);
        padded.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        m_Packet->data = padded.data();
        m_Packet->size = static_cast<int>(au.size());
        EXPECT_EQ(avcodec_send_packet(m_Ctx, m_Packet), 0);
        SPicture p;
        // If no picture comes, the result stays 0 by 0 with empty planes and cannot equal a
        // decoded one.
        if (avcodec_receive_frame(m_Ctx, m_Frame) == 0) {
            p.width = m_Frame->width;
            p.height = m_Frame->height;
            for (int r = 0; r < p.height; ++r)
                p.luma.insert(p.luma.end(), m_Frame->data[0] + r * m_Frame->linesize[0],
                              m_Frame->data[0] + r * m_Frame->linesize[0] + p.width);
            // Halving without rounding up fits only even picture sizes, such as the 320x180 and
            // 640x360 clips compared with this reference.
            for (int r = 0; r < p.height / 2; ++r)
                for (int c = 0; c < p.width / 2; ++c) {
                    p.chroma.push_back(m_Frame->data[1][r * m_Frame->linesize[1] + c]);
                    p.chroma.push_back(m_Frame->data[2][r * m_Frame->linesize[2] + c]);
                }
            av_frame_unref(m_Frame);
        }
        return p;
    }

private:
    AVCodecContext* m_Ctx;
    AVFrame* m_Frame;
    AVPacket* m_Packet;
};

// The time stamp tells which pushed frame a picture is reported for, the counter which picture it
// really shows. Comparing both catches pictures delivered under the wrong time stamp.
struct SDecoded
{
    uint64_t timestamp;
    int64_t counter;
    SPicture picture;
    std::pair<int64_t, int64_t> counts;
};

class CObserver : public IVideoDecoderObserver
{
public:
    void videoDecoderOnStarted(int32_t width, int32_t height, int32_t latency, int32_t reserved) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        started.emplace_back(width, height);
        EXPECT_EQ(latency, 0);
        EXPECT_EQ(reserved, 0);
        m_Changed.notify_all();
    }
    void videoDecoderDidDecodeVideoFrame(const std::shared_ptr<CDecodedVideoFrameIOS>& frame,
                                         const std::pair<int64_t, int64_t>& counts) override
    {
        // Runs before the lock and before the picture is stored, so a stalled worker does not
        // block the test's waits, and its picture is recorded after the release.
        if (onDecoded)
            onDecoded();
        SDecoded d{frame->GetTimestamp(), -1, FromPixelBuffer(frame->GetPixelBuffer()), counts};
        d.counter =
            ReadFrameCounter(d.picture.luma.data(), d.picture.width, d.picture.width, d.picture.height);
        // The timescale is the numerator of the 30000/1001 frame rate, so consecutive frames are
        // 1001 units apart.
        EXPECT_EQ(frame->GetTimescale(), 30000);
        std::lock_guard<std::mutex> lock(m_Mutex);
        decoded.push_back(std::move(d));
        m_Changed.notify_all();
    }
    void videoDecoderDidDropFrame(int64_t timestamp) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        dropped.push_back(timestamp);
        m_Changed.notify_all();
    }
    void videoDecoderFailed() override { ADD_FAILURE() << "no decoder reports failure"; }

    // Waits (bounded) until the decoded and dropped lists together hold n entries.
    bool WaitForEvents(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, 20s, [&] { return decoded.size() + dropped.size() >= n; });
    }
    // For runs where the number of events is not known beforehand, as after an injected error.
    // Returns false after 20 seconds.
    bool WaitForTimestamp(uint64_t timestamp)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, 20s, [&] {
            for (const auto& d : decoded)
                if (d.timestamp == timestamp)
                    return true;
            return false;
        });
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::pair<int32_t, int32_t>> started;
    std::vector<SDecoded> decoded;
    std::vector<int64_t> dropped;
    std::function<void()> onDecoded;
};

// The caller's time stamp replaces the one in the access unit, which lets a test shift frames in
// time or send them late.
std::shared_ptr<CEncodedFrame> ToFrame(const SAccessUnit& au, uint64_t timestamp)
{
    return std::make_shared<CEncodedFrame>(timestamp, std::make_shared<ByteVector>(au.data), au.keyFrame);
}

// Streams the camera's own encoder never makes (B-frames, 4:4:4 pictures of odd size), made with
// libavcodec directly: access units in decode order, time stamps from the display order.
std::vector<SAccessUnit> EncodeClip(EVideoCodec codec, int width, int height, AVPixelFormat format,
                                    int bFrames, int frames)
{
    const bool h264 = codec == EVideoCodec::H264;
    const AVCodec* encoder = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
    AVCodecContext* c = avcodec_alloc_context3(encoder);
    c->width = width;
    c->height = height;
    c->pix_fmt = format;
    // One tick is one frame, so a picture's index serves as its pts.
    c->time_base = AVRational{1001, 30000};
    c->framerate = AVRational{30000, 1001};
    // Only the first picture is meant to be a key frame: the group spans the whole clip, and scene
    // cut detection is switched off below.
    c->gop_size = frames;
    c->max_b_frames = bFrames;
    c->thread_count = 1;
    // Repeated headers put the parameter sets into the stream itself, in front of the key frame,
    // which is where the decoder looks for them.
    const std::string params = "repeat-headers=1:scenecut=0:bframes=" + std::to_string(bFrames) +
                               (h264 ? "" : ":log-level=error:frame-threads=1:pools=1");
    av_opt_set(c->priv_data, h264 ? "x264-params" : "x265-params", params.c_str(), 0);
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    EXPECT_EQ(avcodec_open2(c, encoder, nullptr), 0);
    AVFrame* f = av_frame_alloc();
    f->format = format;
    f->width = width;
    f->height = height;
    EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    AVPacket* packet = av_packet_alloc();
    std::vector<uint8_t> u((width + 1) / 2 * ((height + 1) / 2)), v(u.size());
    std::vector<SAccessUnit> clip;
    // With B-frames one picture sent may give no packet or several, so this takes whatever is
    // ready.
    auto collect = [&] {
        while (avcodec_receive_packet(c, packet) == 0) {
            SAccessUnit au;
            au.data.assign(packet->data, packet->data + packet->size);
            au.keyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            // The pts follows display order while the packets arrive in decode order. Picture 3
            // gets 3003 wherever it stands in the clip.
            au.timestamp = static_cast<uint64_t>(packet->pts) * 1001;
            clip.push_back(std::move(au));
            av_packet_unref(packet);
        }
    };
    for (int i = 0; i < frames; ++i) {
        // The encoder may still refer to the picture sent before. Drawing into the same buffer
        // without this could change a picture that is not coded yet.
        EXPECT_EQ(av_frame_make_writable(f), 0);
        const bool planar420 = format == AV_PIX_FMT_YUV420P;
        // The test picture is drawn with 4:2:0 chroma. For 4:4:4 that chroma goes to the scratch
        // planes u and v and is not used; the frame's full-size chroma planes are filled with
        // neutral 128 instead.
        DrawTestPicture(static_cast<uint32_t>(i), width, height, f->data[0], f->linesize[0],
                        planar420 ? f->data[1] : u.data(), planar420 ? f->linesize[1] : (width + 1) / 2,
                        planar420 ? f->data[2] : v.data(), planar420 ? f->linesize[2] : (width + 1) / 2);
        if (!planar420)
            for (int plane : {1, 2})
                for (int row = 0; row < height; ++row)
                    std::memset(f->data[plane] + row * f->linesize[plane], 128, static_cast<size_t>(width));
        f->pts = i;
        EXPECT_EQ(avcodec_send_frame(c, f), 0);
        collect();
    }
    // A null frame ends the input. The packets the encoder has held back come out in the last
    // collect; without it the clip would be short.
    avcodec_send_frame(c, nullptr);
    collect();
    av_packet_free(&packet);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return clip;
}

// The NAL units of an Annex B access unit without its parameter sets.
std::vector<uint8_t> WithoutParameterSets(const std::vector<uint8_t>& au, EVideoCodec codec)
{
    // Copies unit by unit and writes a 3-byte code before each kept one. The extra zero of a
    // 4-byte code counts as the tail of the unit before it and is kept or dropped with that unit.
    // For 00 00 00 01 SPS 00 00 00 01 IDR the first zero stays, the SPS goes with the zero behind
    // it, and 00 00 00 01 IDR is left.
    std::vector<uint8_t> out;
    bool keep = true;
    for (size_t i = 0; i < au.size(); ++i) {
        if (i + 3 < au.size() && au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            // The H.264 type is the low five bits of the header: 0x67 gives 7 and 0x68 gives 8.
            // The H.265 type is the six bits below the top one: 0x40, 0x42 and 0x44 give 32, 33
            // and 34.
            const int type = codec == EVideoCodec::H264 ? (au[i + 3] & 0x1F) : ((au[i + 3] >> 1) & 0x3F);
            keep = codec == EVideoCodec::H264 ? (type != 7 && type != 8) : (type < 32 || type > 34);
            if (keep)
                out.insert(out.end(), {0, 0, 1});
            // Together with the loop's own step this lands on the unit's header byte, which is
            // then copied or dropped like the rest of the unit.
            i += 2;
            continue;
        }
        if (keep)
            out.push_back(au[i]);
    }
    return out;
}

class VideoDecoderTest : public ::testing::TestWithParam<EVideoCodec>
{
protected:
    void TearDown() override
    {
        // Clears injected errors before the next test. The decoder is local to the test body and
        // gone by now, so a session still counted here was never released.
        VTTestReset();
        EXPECT_EQ(VTTestLiveSessionCount(), 0);
    }

    std::unique_ptr<IVideoDecoder> MakeDecoder()
    {
        if (GetParam() == EVideoCodec::H264)
            return std::make_unique<CVideoDecoderH264IOS>(&m_Observer, 30000, 1001);
        return std::make_unique<CVideoDecoderH265IOS>(&m_Observer, 30000, 1001);
    }

    // A new encoder for each call, so frame counters start again at 0. With the default interval
    // the key frames are 0, 10, 20 and so on; several tests rely on those positions.
    std::vector<SAccessUnit> Clip(int frames, int width = 320, int height = 180, int keyInterval = 10)
    {
        SVideoEncoderConfig config;
        config.codec = GetParam();
        config.width = width;
        config.height = height;
        config.keyInterval = keyInterval;
        CVideoEncoder encoder(config);
        std::vector<SAccessUnit> clip;
        for (int i = 0; i < frames; ++i)
            clip.push_back(encoder.EncodeNext());
        return clip;
    }

    // Belongs to the fixture and so outlives the decoders made in the test bodies, whose workers
    // call it until they are joined.
    CObserver m_Observer;
};

} // namespace

TEST_P(VideoDecoderTest, DecodesToTheReferencePicturesAcrossAResolutionChange)
{
    auto first = Clip(20, 320, 180);
    auto second = Clip(12, 640, 360);
    CReferenceDecoder reference(GetParam());
    std::vector<SPicture> expected;
    for (const auto& au : first)
        expected.push_back(reference.Decode(au.data));
    // The second clip gets a reference decoder of its own, so its expected pictures do not depend
    // on how libavcodec handles the size change.
    CReferenceDecoder reference2(GetParam());
    for (const auto& au : second)
        expected.push_back(reference2.Decode(au.data));

    auto decoder = MakeDecoder();
    // Time stamps run on across both clips, while the counter starts again: picture 20 has time
    // stamp 20020 and counter 0.
    uint64_t ts = 0;
    for (const auto* clip : {&first, &second})
        for (const auto& au : *clip) {
            decoder->PushFrame(ToFrame(au, ts));
            ts += 1001;
        }
    ASSERT_TRUE(m_Observer.WaitForEvents(expected.size()));
    decoder.reset();

    ASSERT_EQ(m_Observer.decoded.size(), expected.size());
    EXPECT_TRUE(m_Observer.dropped.empty());
    for (size_t i = 0; i < expected.size(); ++i) {
        const SDecoded& d = m_Observer.decoded[i];
        EXPECT_EQ(d.timestamp, i * 1001);
        EXPECT_EQ(d.counter, static_cast<int64_t>(i < first.size() ? i : i - first.size()));
        EXPECT_TRUE(d.picture == expected[i]) << "picture " << i << " differs from the reference";
        EXPECT_EQ(d.counts.second, 0) << "decoded synchronously, nothing left in flight";
    }
    EXPECT_EQ(m_Observer.started,
              (std::vector<std::pair<int32_t, int32_t>>{{320, 180}, {640, 360}})); // each size once
}

TEST_P(VideoDecoderTest, NothingDecodesBeforeAUsableKeyFrame)
{
    auto clip = Clip(12);
    auto decoder = MakeDecoder();
    for (int i = 1; i < 10; ++i)
        decoder->PushFrame(ToFrame(clip[i], i * 1001)); // non-key frames first
    // A key frame whose picture parameter set is missing: no session.
    std::vector<uint8_t> noPps = clip[0].data;
    const int ppsType = GetParam() == EVideoCodec::H264 ? 8 : 34;
    // Only the header byte is changed, so the unit keeps its place and length. Its type becomes 12
    // for H.264 or 50 for H.265 instead of 8 or 34, and the search no longer finds a picture
    // parameter set.
    for (size_t i = 0; i + 4 < noPps.size(); ++i) {
        if (noPps[i] == 0 && noPps[i + 1] == 0 && noPps[i + 2] == 1) {
            int type = GetParam() == EVideoCodec::H264 ? (noPps[i + 3] & 0x1F) : ((noPps[i + 3] >> 1) & 0x3F);
            if (type == ppsType)
                noPps[i + 3] = GetParam() == EVideoCodec::H264 ? 0x6C : (50 << 1); // reserved type
        }
    }
    decoder->PushFrame(std::make_shared<CEncodedFrame>(0, std::make_shared<ByteVector>(noPps), true));
    decoder->PushFrame(ToFrame(clip[10], 10 * 1001)); // the next real key frame
    // One event is enough: frames that arrive while there is no session are neither decoded nor
    // reported, which leaves frame 10 alone.
    ASSERT_TRUE(m_Observer.WaitForEvents(1));
    decoder.reset();
    ASSERT_EQ(m_Observer.decoded.size(), 1u);
    EXPECT_EQ(m_Observer.decoded[0].counter, 10);
    EXPECT_TRUE(m_Observer.dropped.empty());
    EXPECT_EQ(m_Observer.started.size(), 1u);
}

TEST_P(VideoDecoderTest, InjectedDecodeErrorsAreRecoveredFrom)
{
    struct Case
    {
        OSStatus status;
        bool h265Only;
    };
    for (const Case& c : {Case{kVTVideoDecoderMalfunctionErr, false}, Case{kVTInvalidSessionErr, false},
                          Case{kVTParameterErr, true}}) {
        if (c.h265Only && GetParam() != EVideoCodec::H265)
            continue;
        // A fresh observer for each case, so that counts and lists start empty.
        CObserver observer;
        auto clip = Clip(25);
        auto decoder = GetParam() == EVideoCodec::H264
                           ? std::unique_ptr<IVideoDecoder>(new CVideoDecoderH264IOS(&observer, 30000, 1001))
                           : std::unique_ptr<IVideoDecoder>(new CVideoDecoderH265IOS(&observer, 30000, 1001));
        for (int i = 0; i < 5; ++i)
            decoder->PushFrame(ToFrame(clip[i], i * 1001));
        // The first five frames must be finished before the error is armed, or it could hit one of
        // them instead of frame 5.
        ASSERT_TRUE(observer.WaitForEvents(5));
        VTTestInjectDecodeStatus(c.status, 1); // frame 5 fails in the decode call
        for (int i = 5; i < 25; ++i)
            decoder->PushFrame(ToFrame(clip[i], i * 1001));
        // Frames from the next key frame on decode again; the failed one is neither decoded nor
        // reported as dropped.
        ASSERT_TRUE(observer.WaitForTimestamp(24 * 1001)) << c.status;
        decoder.reset();
        std::vector<int64_t> counters;
        for (const auto& d : observer.decoded) {
            // Frames 6 to 9 lie between the failure and the next key frame, and the test leaves
            // open what becomes of them. From frame 10 on the sequence must have no gap.
            if (d.timestamp >= 10 * 1001)
                counters.push_back(d.counter);
            EXPECT_EQ(d.counts.second, 0) << "in-flight count undone after the failed call";
            EXPECT_NE(d.timestamp, 5u * 1001);
        }
        std::vector<int64_t> want;
        for (int i = 10; i < 25; ++i)
            want.push_back(i);
        EXPECT_EQ(counters, want) << c.status;
        // Recovery at the same picture size brings no second start report.
        EXPECT_EQ(observer.started.size(), 1u) << c.status;
    }
}

TEST_P(VideoDecoderTest, KeyFrameWithoutParameterSetsDecodesWithTheSessions)
{
    auto clip = Clip(20);
    auto decoder = MakeDecoder();
    for (int i = 0; i < 20; ++i) {
        if (i == 10) {
            // The frame is still flagged as a key frame but brings no parameter sets, so it can
            // decode only with those the session already has. The size check makes sure that
            // something was really removed.
            const auto bare = WithoutParameterSets(clip[i].data, GetParam());
            ASSERT_LT(bare.size(), clip[i].data.size());
            decoder->PushFrame(
                std::make_shared<CEncodedFrame>(i * 1001, std::make_shared<ByteVector>(bare), true));
        } else {
            decoder->PushFrame(ToFrame(clip[i], i * 1001));
        }
    }
    ASSERT_TRUE(m_Observer.WaitForEvents(20));
    decoder.reset();
    EXPECT_TRUE(m_Observer.dropped.empty());
    ASSERT_EQ(m_Observer.decoded.size(), 20u);
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ(m_Observer.decoded[i].counter, static_cast<int64_t>(i));
    EXPECT_EQ(m_Observer.started.size(), 1u);
}

TEST_P(VideoDecoderTest, OddPictureSizesDecodeWhole)
{
    // 4:4:4 allows any size; the camera's own 4:2:0 streams are always even.
    auto clip = EncodeClip(GetParam(), 321, 181, AV_PIX_FMT_YUV444P, 0, 5);
    ASSERT_EQ(clip.size(), 5u);
    auto decoder = MakeDecoder();
    for (const auto& au : clip)
        decoder->PushFrame(ToFrame(au, au.timestamp));
    ASSERT_TRUE(m_Observer.WaitForEvents(clip.size()));
    decoder.reset();
    EXPECT_TRUE(m_Observer.dropped.empty());
    ASSERT_EQ(m_Observer.decoded.size(), clip.size());
    // The odd size must be reported as it is, not rounded up to 322x182.
    EXPECT_EQ(m_Observer.started, (std::vector<std::pair<int32_t, int32_t>>{{321, 181}}));
    for (size_t i = 0; i < clip.size(); ++i) {
        EXPECT_EQ(m_Observer.decoded[i].picture.width, 321);
        EXPECT_EQ(m_Observer.decoded[i].picture.height, 181);
        EXPECT_EQ(m_Observer.decoded[i].counter, static_cast<int64_t>(i));
    }
}

TEST_P(VideoDecoderTest, BFramesComeInDisplayOrderAndEveryPictureComesOut)
{
    // A live camera sends no B-frames; a stream that has them still gives every picture, later by
    // the reordering delay it announces. The pictures the decoder still holds come out when its
    // session ends: at a change of picture size and when the decoder goes.
    const auto first = EncodeClip(GetParam(), 320, 180, AV_PIX_FMT_YUV420P, 2, 30);
    const auto second = EncodeClip(GetParam(), 640, 360, AV_PIX_FMT_YUV420P, 2, 12);
    ASSERT_EQ(first.size(), 30u);
    ASSERT_EQ(second.size(), 12u);
    auto decoder = MakeDecoder();
    for (const auto& au : first)
        decoder->PushFrame(ToFrame(au, au.timestamp));
    // The second clip's time stamps start at 0 again; the shift of 30 * 1001 places them right
    // behind the first clip's.
    for (const auto& au : second)
        decoder->PushFrame(ToFrame(au, au.timestamp + first.size() * 1001));
    // The last pictures stay inside the decoder, waiting for frames that would follow them.
    ASSERT_TRUE(m_Observer.WaitForEvents(first.size() + second.size() - 2));
    decoder.reset();
    EXPECT_TRUE(m_Observer.dropped.empty());
    ASSERT_EQ(m_Observer.decoded.size(), first.size() + second.size());
    EXPECT_EQ(m_Observer.started, (std::vector<std::pair<int32_t, int32_t>>{{320, 180}, {640, 360}}));
    for (size_t i = 0; i < m_Observer.decoded.size(); ++i) {
        const SDecoded& d = m_Observer.decoded[i];
        EXPECT_EQ(d.timestamp, i * 1001) << "picture " << i << " out of display order";
        EXPECT_EQ(d.counter, static_cast<int64_t>(i < first.size() ? i : i - first.size()))
            << "picture " << i;
        EXPECT_EQ(d.picture.width, i < first.size() ? 320 : 640) << "picture " << i;
    }
}

using H265VideoDecoderTest = VideoDecoderTest;

// Key frames are 0 and 3. A non-key frame older than the last decoded one is dropped, but an older
// key frame is taken, so a stream whose clock jumps back can go on.
TEST_P(H265VideoDecoderTest, LateFramesAreDroppedOnlyWithASession)
{
    auto clip = Clip(6, 320, 180, 3);
    auto decoder = MakeDecoder();
    decoder->PushFrame(ToFrame(clip[1], 100)); // late-looking but no session yet: silent
    decoder->PushFrame(ToFrame(clip[0], 5000));
    // The time stamp 5000 must count as last decoded before 4999 is pushed, or that frame would
    // not be late.
    ASSERT_TRUE(m_Observer.WaitForEvents(1));
    decoder->PushFrame(ToFrame(clip[1], 4999)); // older non-key: dropped and reported
    decoder->PushFrame(ToFrame(clip[1], 5000)); // equal: decoded
    decoder->PushFrame(ToFrame(clip[3], 10));   // older key frame: decoded
    // Four events: 5000 twice and 10 decoded, 4999 dropped. The frame pushed first, at 100, leaves
    // no trace.
    ASSERT_TRUE(m_Observer.WaitForEvents(4));
    decoder.reset();
    EXPECT_EQ(m_Observer.dropped, std::vector<int64_t>{4999});
    ASSERT_EQ(m_Observer.decoded.size(), 3u);
    EXPECT_EQ(m_Observer.decoded[1].timestamp, 5000u);
    EXPECT_EQ(m_Observer.decoded[2].timestamp, 10u);
}

TEST_P(VideoDecoderTest, BacklogIsBoundedAndResumesAtAKeyFrame)
{
    auto clip = Clip(100);
    CStall stall; // the worker stalls on the first picture
    m_Observer.onDecoded = [&] { stall(); };
    auto decoder = MakeDecoder();
    decoder->PushFrame(ToFrame(clip[0], 0));
    // Frame 0 has left the queue once the stall is entered, so the following frames alone fill it
    // and the counts are exact.
    ASSERT_TRUE(stall.WaitEntered());
    for (int i = 1; i < 100; ++i)
        decoder->PushFrame(ToFrame(clip[i], i * 1001));
    stall.Release();
    // 58 frames fit (two seconds); the backlog then goes, and so does everything up to the key
    // frame at 60. Frames 60..99 decode.
    ASSERT_TRUE(m_Observer.WaitForEvents(100));
    decoder.reset();
    // Frames 1 to 58 fill the queue. Frame 59 finds it full and is lost with them, which makes 59
    // reports. Frame 60 is a key frame and is taken; with frame 0 and frames 60 to 99, 41 pictures
    // decode.
    EXPECT_EQ(m_Observer.dropped.size(), 59u);
    ASSERT_EQ(m_Observer.decoded.size(), 41u);
    EXPECT_EQ(m_Observer.decoded[1].counter, 60);
    EXPECT_EQ(m_Observer.decoded.back().counter, 99);
}

TEST_P(VideoDecoderTest, DestructionDropsQueuedFramesSilently)
{
    auto clip = Clip(10);
    CStall stall;
    m_Observer.onDecoded = [&] { stall(); };
    auto decoder = MakeDecoder();
    decoder->PushFrame(ToFrame(clip[0], 0));
    ASSERT_TRUE(stall.WaitEntered());
    for (int i = 1; i < 10; ++i)
        decoder->PushFrame(ToFrame(clip[i], i * 1001));
    // The reset blocks until the worker is joined, and the worker is stalled, so it needs a thread
    // of its own. Releasing only after that thread sleeps keeps the worker from taking another
    // queued frame.
    CStoppingThread destroy([&] { decoder.reset(); });
    EXPECT_TRUE(destroy.WaitSleeping()); // the stop flag is set while the worker is held
    stall.Release();
    destroy.Join();
    // Frame 0 was already being delivered and is recorded after the release. The nine queued
    // frames are neither decoded nor reported.
    EXPECT_EQ(m_Observer.decoded.size(), 1u);
    EXPECT_TRUE(m_Observer.dropped.empty());
}

// The parameter selects encoder, decoder and reference together, so each test of this suite runs
// once per codec.
INSTANTIATE_TEST_SUITE_P(Codecs, VideoDecoderTest, ::testing::Values(EVideoCodec::H264, EVideoCodec::H265),
                         [](const auto& info) { return info.param == EVideoCodec::H264 ? "H264" : "H265"; });
INSTANTIATE_TEST_SUITE_P(Codecs, H265VideoDecoderTest, ::testing::Values(EVideoCodec::H265),
                         [](const auto&) { return "H265"; });
