/*
 * Tests a VideoToolbox decompression session end to end for H.264 and H.265, using clips made by
 * the camera's own encoder. A clip's first frame gives the format description through Describe;
 * each access unit is rewritten by LengthPrefixed and handed over by DecodeSample, and the
 * session's callback records what comes back. Pictures are matched to frames by a counter drawn
 * into them and by the per-frame reference. The later tests cover buffer reuse, refused calls and
 * threading, steered by test hooks that TearDown resets. Hooks must be set before the call they
 * affect, and thread counts before the session is created.
 */
#include <VideoToolbox/VTDecoderThreading.h>
#include <VideoToolbox/VTTestHooks.h>
#include <VideoToolbox/VideoToolbox.h>

#include "camera_sim/media/MediaEncoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace camera_sim::media;

namespace {

// A view into the access unit it was split from. It owns nothing, so that vector must stay alive
// and unchanged while the view is in use.
struct SNal
{
    const uint8_t* data;
    size_t size;
};

// Finds the units between Annex B start codes and returns them without the codes. For 00 00 00 01
// 67 the match is at index 1, so the code starts at 0 and the unit at 4. Bytes before the first
// start code are dropped, and input without a start code gives an empty list.
std::vector<SNal> SplitAnnexB(const std::vector<uint8_t>& au)
{
    std::vector<size_t> starts;
    // Where each start code begins, kept apart from where its unit begins, because the previous
    // unit ends at the former.
    std::vector<size_t> codeStarts;
    for (size_t i = 0; i + 3 <= au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            // A zero just before 00 00 01 belongs to the four-byte form of the start code. Without
            // this step it would be counted as the last byte of the previous unit.
            codeStarts.push_back(i > 0 && au[i - 1] == 0 ? i - 1 : i);
            starts.push_back(i + 3);
            // Together with the loop's own increment this moves three bytes on, to the first byte
            // after the code.
            i += 2;
        }
    }
    std::vector<SNal> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? codeStarts[k + 1] : au.size();
        nals.push_back({au.data() + starts[k], end - starts[k]});
    }
    return nals;
}

// Reads the type from the unit's first byte, so the unit must not be empty. H.264 keeps it in the
// low five bits (0x67 gives 7); H.265 keeps it in the six bits above the lowest (0x40 gives 32).
int NalType(EVideoCodec codec, const SNal& n)
{
    return codec == EVideoCodec::H264 ? (n.data[0] & 0x1F) : ((n.data[0] >> 1) & 0x3F);
}

// Converts Annex B to the form the session takes, with a four-byte big-endian length in place of
// each start code. A unit of 300 bytes gets 00 00 01 2C. The width must agree with the length size
// of 4 that Describe passes.
std::vector<uint8_t> LengthPrefixed(const std::vector<uint8_t>& au)
{
    std::vector<uint8_t> out;
    for (const SNal& n : SplitAnnexB(au)) {
        for (int shift : {24, 16, 8, 0})
            out.push_back(static_cast<uint8_t>(n.size >> shift));
        out.insert(out.end(), n.data, n.data + n.size);
    }
    return out;
}

// Builds a format description from the parameter sets inside a key frame. Returns null when
// creation fails, with the reason in status if the caller asked for it. The caller releases the
// result.
CMFormatDescriptionRef Describe(EVideoCodec codec, const std::vector<uint8_t>& keyFrame,
                                OSStatus* status = nullptr)
{
    std::vector<const uint8_t*> ptrs;
    std::vector<size_t> sizes;
    for (const SNal& n : SplitAnnexB(keyFrame)) {
        int t = NalType(codec, n);
        // H.264 needs the sequence (7) and picture (8) parameter sets; H.265 also has a video
        // parameter set, giving 32 to 34. Slices and other units are left out.
        if (codec == EVideoCodec::H264 ? (t == 7 || t == 8) : (t >= 32 && t <= 34)) {
            ptrs.push_back(n.data);
            sizes.push_back(n.size);
        }
    }
    CMFormatDescriptionRef desc = nullptr;
    OSStatus s = codec == EVideoCodec::H264
                     ? CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, ptrs.size(), ptrs.data(),
                                                                           sizes.data(), 4, &desc)
                     : CMVideoFormatDescriptionCreateFromHEVCParameterSets(nullptr, ptrs.size(), ptrs.data(),
                                                                           sizes.data(), 4, nullptr, &desc);
    if (status)
        *status = s;
    return desc;
}

// One callback as the tests see it. The counter and size are copied out during the callback, so a
// record stays usable after its picture is gone.
struct SOutput
{
    OSStatus status;
    // The reference given with the frame in DecodeSample, not the one given when the session was
    // created.
    void* refCon;
    int64_t counter; // read from the picture, -1 without one
    size_t width, height;
    CMTime pts;
};

// The frame counter drawn into a decoded picture.
int64_t CounterOf(CVPixelBufferRef picture)
{
    return ReadFrameCounter(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(picture, 0)),
                            static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(picture, 0)),
                            static_cast<int>(CVPixelBufferGetWidth(picture)),
                            static_cast<int>(CVPixelBufferGetHeight(picture)));
}

// Callback for sessions made with Open: ref is the fixture's output list and frameRef the value
// passed with the frame. A frame reported without a picture is still recorded, with counter -1 and
// size 0 by 0, so tests can count callbacks as well as pictures.
void OnOutput(void* ref, void* frameRef, OSStatus status, VTDecodeInfoFlags, CVImageBufferRef image,
              CMTime pts, CMTime)
{
    auto* outputs = static_cast<std::vector<SOutput>*>(ref);
    SOutput o{status, frameRef, -1, 0, 0, pts};
    if (image) {
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(image), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
        o.width = CVPixelBufferGetWidth(image);
        o.height = CVPixelBufferGetHeight(image);
        o.counter = CounterOf(image);
    }
    outputs->push_back(o);
}

// Wraps one length-prefixed access unit in a sample buffer, decodes it and returns the status of
// the decode call itself. Wrapping errors are reported as test failures but do not stop the call.
// desc may be null, which one test uses to provoke a refusal.
OSStatus DecodeSample(VTDecompressionSessionRef session, CMFormatDescriptionRef desc,
                      std::vector<uint8_t>& bytes, int64_t ts, void* refCon)
{
    CMBlockBufferRef block = nullptr;
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, bytes.data(), bytes.size(), nullptr, nullptr, 0,
                                                 bytes.size(), 0, &block),
              noErr);
    // Only the presentation time is set, in units of 1/30000 second: a ts of 30000 is one second.
    // Duration and decode time are left invalid.
    CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(ts, 30000), kCMTimeInvalid};
    size_t size = bytes.size();
    CMSampleBufferRef sample = nullptr;
    EXPECT_EQ(
        CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, desc, 1, 1, &timing, 1, &size, &sample),
        noErr);
    // Flags of 0 ask for synchronous decoding, so without frame threads the callback has run by
    // the time this returns.
    OSStatus s = VTDecompressionSessionDecodeFrame(session, sample, 0, refCon, nullptr);
    CFRelease(sample);
    CFRelease(block);
    return s;
}

// Shared set-up for the tests run once per codec; GetParam() is the codec.
class DecompressionSessionTest : public ::testing::TestWithParam<EVideoCodec>
{
protected:
    // Hooks are global, so they are reset here to keep a forced thread count or an injected error
    // out of the next test. The live count then shows a session that a test failed to let go.
    void TearDown() override
    {
        VTTestReset();
        EXPECT_EQ(VTTestLiveSessionCount(), 0);
    }

    // Encodes a fresh clip from its first frame, so clip[0] carries the parameter sets Describe
    // needs. With a key interval of 10, clips of more than ten frames also cross a later key
    // frame.
    std::vector<SAccessUnit> Clip(int frames, int width = 320, int height = 180)
    {
        SVideoEncoderConfig config;
        config.codec = GetParam();
        config.width = width;
        config.height = height;
        config.keyInterval = 10;
        CVideoEncoder encoder(config);
        std::vector<SAccessUnit> clip;
        for (int i = 0; i < frames; ++i)
            clip.push_back(encoder.EncodeNext());
        return clip;
    }

    // Creates a session with default settings that reports into m_Outputs. It returns null on
    // failure, so callers check before decoding. The session holds a pointer into the fixture and
    // must be invalidated and released within the test.
    VTDecompressionSessionRef Open(CMFormatDescriptionRef desc)
    {
        VTDecompressionOutputCallbackRecord cb{OnOutput, &m_Outputs};
        VTDecompressionSessionRef session = nullptr;
        EXPECT_EQ(VTDecompressionSessionCreate(nullptr, desc, nullptr, nullptr, &cb, &session), noErr);
        return session;
    }

    // Callbacks in the order they arrived. A test that opens several sessions must clear it
    // between them.
    std::vector<SOutput> m_Outputs;
};

} // namespace

// 180 is not a multiple of 16, so H.264 codes 12 macroblock rows, or 192 lines, and crops the
// rest. The description has to report the cropped height, not the coded one.
TEST_P(DecompressionSessionTest, DescriptionGivesTheCroppedPictureSize)
{
    auto clip = Clip(1, 320, 180);
    CMFormatDescriptionRef desc = Describe(GetParam(), clip[0].data);
    ASSERT_NE(desc, nullptr);
    CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(desc);
    EXPECT_EQ(dims.width, 320);
    EXPECT_EQ(dims.height, 180);
    CFRelease(desc);
}

TEST_P(DecompressionSessionTest, EveryFrameComesBackOnceInOrderWithItsPicture)
{
    auto clip = Clip(25);
    CMFormatDescriptionRef desc = Describe(GetParam(), clip[0].data);
    VTDecompressionSessionRef session = Open(desc);
    ASSERT_NE(session, nullptr);
    for (size_t i = 0; i < clip.size(); ++i) {
        auto bytes = LengthPrefixed(clip[i].data);
        // The reference is i + 1 so that frame 0 gets a non-null value and cannot be confused with
        // a reference that was never passed on.
        ASSERT_EQ(DecodeSample(session, desc, bytes, static_cast<int64_t>(clip[i].timestamp),
                               reinterpret_cast<void*>(i + 1)),
                  noErr);
        ASSERT_EQ(m_Outputs.size(), i + 1) << "picture delivered before the decode call returns";
        EXPECT_EQ(m_Outputs[i].status, noErr);
        EXPECT_EQ(m_Outputs[i].refCon, reinterpret_cast<void*>(i + 1));
        EXPECT_EQ(m_Outputs[i].counter, static_cast<int64_t>(clip[i].frameCounter));
        EXPECT_EQ(m_Outputs[i].width, 320u);
        EXPECT_EQ(m_Outputs[i].height, 180u);
        EXPECT_EQ(m_Outputs[i].pts.value, static_cast<int64_t>(clip[i].timestamp));
        EXPECT_EQ(m_Outputs[i].pts.timescale, 30000);
    }
    VTDecompressionSessionInvalidate(session);
    // The session is invalidated but not yet released, so the pointer is still good and the call
    // must fail with a status. Even a key frame is refused.
    auto bytes = LengthPrefixed(clip[0].data);
    EXPECT_EQ(DecodeSample(session, desc, bytes, 0, nullptr), kVTInvalidSessionErr);
    CFRelease(session);
    CFRelease(desc);
}

// Pictures are decoded straight into the buffers they go out in, and those are the decoder's
// references; on frame threads they are copied. Either way every picture, held until the end, is
// byte for byte what libavcodec decodes on its own buffers (luma, and chroma interleaved), also at
// a size whose coded rows pass its last row.
TEST_P(DecompressionSessionTest, PicturesAreWhatTheDecoderMakesOnItsOwnBuffers)
{
    const struct
    {
        // frameThreads is the count forced through the hook, and inPlace says whether pictures are
        // expected to go out without a copy. 720 is a multiple of 16 and 180 is not, so the sizes
        // cover coded rows with and without a cropped part.
        int width, height, frameThreads;
        bool inPlace;
    } cases[] = {{320, 180, 0, true}, {1280, 720, 0, true}, {320, 180, 2, false}};
    for (const auto& c : cases) {
        const int width = c.width, height = c.height;
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", frame threads " +
                     std::to_string(c.frameThreads));
        // Each case starts from reset hooks, because the number of repacked pictures checked below
        // is meant for this case alone.
        VTTestReset();
        VTTestForceFrameThreads(c.frameThreads);
        auto clip = Clip(24, width, height);
        struct SHeld
        {
            std::vector<CVPixelBufferRef> pictures;
        } held;
        // The lambda captures nothing, since it must convert to a plain C callback; its state
        // comes in through ref. The retain keeps the picture past the callback. A failed ASSERT
        // here leaves only the lambda, and the picture count checked after decoding then catches
        // the gap.
        const auto onOutput = [](void* ref, void*, OSStatus status, VTDecodeInfoFlags, CVImageBufferRef image,
                                 CMTime, CMTime) {
            ASSERT_EQ(status, noErr);
            static_cast<SHeld*>(ref)->pictures.push_back(CVPixelBufferRetain(image));
        };
        CMFormatDescriptionRef desc = Describe(GetParam(), clip[0].data);
        VTDecompressionOutputCallbackRecord cb{onOutput, &held};
        VTDecompressionSessionRef session = nullptr;
        ASSERT_EQ(VTDecompressionSessionCreate(nullptr, desc, nullptr, nullptr, &cb, &session), noErr);
        for (const SAccessUnit& au : clip) {
            auto bytes = LengthPrefixed(au.data);
            ASSERT_EQ(DecodeSample(session, desc, bytes, int64_t(au.timestamp), nullptr), noErr);
        }
        // Frame threads hold the last pictures back until the stream ends.
        ASSERT_EQ(VTDecompressionSessionFinishDelayedFrames(session), noErr);
        // In place means no picture was copied; on frame threads all 24 are.
        EXPECT_EQ(VTTestRepackedPictures(), c.inPlace ? 0 : int64_t(clip.size()));
        VTDecompressionSessionInvalidate(session);
        // The session goes before the comparison, so the pictures have to stay intact on the
        // retains taken in the callback alone.
        CFRelease(session);
        CFRelease(desc);
        ASSERT_EQ(held.pictures.size(), clip.size());

        // The reference decoder. It gets the clip's Annex B bytes unchanged and finds the
        // parameter sets in the stream, so it needs no format description.
        const AVCodec* codec =
            avcodec_find_decoder(GetParam() == EVideoCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        size_t n = 0;
        // Takes all the frames the decoder has ready, which may be none or several per packet. n
        // runs on across calls, so the n-th decoded frame is compared with the n-th held picture.
        const auto compare = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                ASSERT_LT(n, held.pictures.size());
                CVPixelBufferRef p = held.pictures[n];
                const auto* y = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(p, 0));
                const auto* uv = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(p, 1));
                // Rows may be padded, and the two decoders may pad differently, so each side is
                // stepped by its own row length and only the visible width is compared.
                const size_t yBpr = CVPixelBufferGetBytesPerRowOfPlane(p, 0);
                const size_t uvBpr = CVPixelBufferGetBytesPerRowOfPlane(p, 1);
                size_t lumaDiffs = 0, chromaDiffs = 0;
                for (int row = 0; row < height; ++row)
                    for (int x = 0; x < width; ++x)
                        lumaDiffs +=
                            y[size_t(row) * yBpr + x] != frame->data[0][row * frame->linesize[0] + x];
                // Chroma is half size both ways: a 320x180 picture has 90 rows of 160 pairs. The
                // held picture stores U at 2x and V at 2x + 1 in one plane, while libavcodec has
                // them in planes 1 and 2.
                for (int row = 0; row < height / 2; ++row)
                    for (int x = 0; x < width / 2; ++x) {
                        chromaDiffs +=
                            uv[size_t(row) * uvBpr + 2 * x] != frame->data[1][row * frame->linesize[1] + x];
                        chromaDiffs += uv[size_t(row) * uvBpr + 2 * x + 1] !=
                                       frame->data[2][row * frame->linesize[2] + x];
                    }
                EXPECT_EQ(lumaDiffs, 0u) << "picture " << n;
                EXPECT_EQ(chromaDiffs, 0u) << "picture " << n;
                av_frame_unref(frame);
                ++n;
            }
        };
        for (SAccessUnit& au : clip) {
            // The packet borrows the clip's memory, so freeing the packet later does not free
            // these bytes.
            packet->data = au.data.data();
            packet->size = int(au.data.size());
            ASSERT_EQ(avcodec_send_packet(ctx, packet), 0);
            compare();
        }
        // A null packet marks the end of the stream and makes the decoder give up the pictures it
        // still holds. Without it n could stay below the clip's size.
        avcodec_send_packet(ctx, nullptr);
        compare();
        EXPECT_EQ(n, clip.size());
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
        for (CVPixelBufferRef p : held.pictures)
            CVPixelBufferRelease(p);
    }
}

// Pictures travel on to other processes, which map their surfaces and hold them while queued:
// the session must not paint a later picture into memory still used there.
TEST_P(DecompressionSessionTest, APictureStillUsedInAnotherProcessIsNotOverwritten)
{
    // A picture held in another process: mapped there (read-only), and counted here as one use
    // that the message layer holds for that process until it lets the picture go.
    struct SHeld
    {
        // Pixel buffers over a second mapping of each surface, so they show whatever the session
        // later writes into that memory.
        std::vector<CVPixelBufferRef> views;
        std::vector<IOSurfaceRef> surfaces; // the use held here for each
        // Read when the picture arrived. A different value read from the same view later means the
        // memory was painted over.
        std::vector<int64_t> counters;
    } held;
    const auto onOutput = [](void* ref, void*, OSStatus status, VTDecodeInfoFlags, CVImageBufferRef image,
                             CMTime, CMTime) {
        ASSERT_EQ(status, noErr);
        auto* h = static_cast<SHeld*>(ref);
        IOSurfaceRef surface = CVPixelBufferGetIOSurface(image);
        // Mapped again through the file descriptor, as a receiving process would do, instead of
        // reusing the session's own surface object.
        IOSurfaceRef mapped =
            IOSurfaceCreateFromFileDescriptor(IOSurfaceGetFileDescriptor(surface), IOSurfaceGetWidth(surface),
                                              IOSurfaceGetHeight(surface), IOSurfaceGetPixelFormat(surface));
        ASSERT_NE(mapped, nullptr);
        CVPixelBufferRef view = nullptr;
        ASSERT_EQ(CVPixelBufferCreateWithIOSurface(nullptr, mapped, nullptr, &view), kCVReturnSuccess);
        CFRelease(mapped);
        // The retain keeps the surface object alive for letGo; the use count is what marks its
        // memory as busy.
        CFRetain(surface);
        IOSurfaceIncrementUseCount(surface);
        h->views.push_back(view);
        h->surfaces.push_back(surface);
        h->counters.push_back(CounterOf(view));
    };
    // Undoes what the callback took for picture i and must run once per picture. The use count is
    // lowered before the release, while the surface is surely alive. Entries are not erased, so
    // indexes stay equal to frame numbers.
    const auto letGo = [&](size_t i) {
        CVPixelBufferRelease(held.views[i]);
        IOSurfaceDecrementUseCount(held.surfaces[i]);
        CFRelease(held.surfaces[i]);
        held.views[i] = nullptr;
    };
    auto clip = Clip(40);
    CMFormatDescriptionRef desc = Describe(GetParam(), clip[0].data);
    VTDecompressionOutputCallbackRecord cb{onOutput, &held};
    VTDecompressionSessionRef session = nullptr;
    ASSERT_EQ(VTDecompressionSessionCreate(nullptr, desc, nullptr, nullptr, &cb, &session), noErr);
    // After the ninth picture the first is let go, and so on: the last pass lets go of index 31,
    // which leaves 32 to 39 held.
    for (size_t i = 0; i < clip.size(); ++i) {
        auto bytes = LengthPrefixed(clip[i].data);
        ASSERT_EQ(DecodeSample(session, desc, bytes, static_cast<int64_t>(clip[i].timestamp), nullptr),
                  noErr);
        // Eight pictures stay queued elsewhere; older ones are let go and may be reused.
        if (held.views.size() > 8)
            letGo(held.views.size() - 9);
    }
    ASSERT_EQ(held.views.size(), clip.size());
    // The eight still held must show the counters they arrived with.
    for (size_t i = clip.size() - 8; i < clip.size(); ++i) {
        EXPECT_EQ(CounterOf(held.views[i]), held.counters[i]) << "picture " << i;
        letGo(i);
    }
    VTDecompressionSessionInvalidate(session);
    CFRelease(session);
    CFRelease(desc);
}

// The pool keeps what is in flight and a picture more: after a while with eight pictures held
// elsewhere, a reader that lets each go at once leaves the session the pictures the decoder keeps
// as references (one in the H.264 clip, three in the H.265 decoder's), the one it decodes into and
// the spare, not ten.
TEST_P(DecompressionSessionTest, ThePoolShrinksToWhatIsInFlight)
{
    struct SHeld
    {
        // How many of the newest pictures the callback keeps. The test lowers it to 0 midway to
        // play a reader that lets go at once.
        size_t keep = 8;
        std::vector<CVPixelBufferRef> pictures;
        // Compared only by address to count different surfaces. They are not retained, so they
        // must not be dereferenced later.
        std::vector<IOSurfaceRef> surfaces; // of each picture, in order
    } held;
    const auto onOutput = [](void* ref, void*, OSStatus status, VTDecodeInfoFlags, CVImageBufferRef image,
                             CMTime, CMTime) {
        ASSERT_EQ(status, noErr);
        auto* h = static_cast<SHeld*>(ref);
        h->surfaces.push_back(CVPixelBufferGetIOSurface(image));
        h->pictures.push_back(CVPixelBufferRetain(image));
        // A loop, because keep drops from 8 to 0 between two callbacks: the next one then has nine
        // pictures to release.
        while (h->pictures.size() > h->keep) {
            CVPixelBufferRelease(h->pictures.front());
            h->pictures.erase(h->pictures.begin());
        }
    };
    // Ten frames equal the key interval, so the clip can be repeated: each round starts again at a
    // key frame.
    auto clip = Clip(10);
    CMFormatDescriptionRef desc = Describe(GetParam(), clip[0].data);
    VTDecompressionOutputCallbackRecord cb{onOutput, &held};
    VTDecompressionSessionRef session = nullptr;
    ASSERT_EQ(VTDecompressionSessionCreate(nullptr, desc, nullptr, nullptr, &cb, &session), noErr);
    // Repeats the clip as often as needed. The time is taken from the number of pictures delivered
    // so far, so it keeps rising across rounds and across calls, where the clip's own timestamps
    // would jump back.
    auto decode = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto bytes = LengthPrefixed(clip[size_t(i) % clip.size()].data);
            ASSERT_EQ(DecodeSample(session, desc, bytes, int64_t(held.surfaces.size()) * 1001, nullptr),
                      noErr);
        }
    };
    // Number of different surfaces among the last n pictures. n must not exceed the number
    // delivered.
    const auto distinctOfLast = [&](size_t n) {
        std::set<IOSurfaceRef> distinct(held.surfaces.end() - long(n), held.surfaces.end());
        return distinct.size();
    };
    decode(30);
    EXPECT_EQ(distinctOfLast(20), 9u); // eight held (the newest is the reference), one being painted
    held.keep = 0;
    // The pool may shrink gradually, so 200 frames are decoded and only the last 50 judged. The
    // limits are upper bounds: 1 + 1 + 1 for H.264 and 3 + 1 + 1 for H.265.
    decode(200);
    EXPECT_LE(distinctOfLast(50), GetParam() == EVideoCodec::H264 ? 3u : 5u);
    VTDecompressionSessionInvalidate(session);
    CFRelease(session);
    CFRelease(desc);
}

// A call that returns an error must not also call back, or the caller would account for the frame
// twice. The session has to survive each refusal.
TEST_P(DecompressionSessionTest, RefusedCallsMakeNoCallback)
{
    auto clip = Clip(2);
    CMFormatDescriptionRef desc = Describe(GetParam(), clip[0].data);
    VTDecompressionSessionRef session = Open(desc);
    ASSERT_NE(session, nullptr);

    // A key frame, so it decodes by itself however often it is sent and whatever failed before.
    auto key = LengthPrefixed(clip[0].data);
    for (OSStatus injected : {kVTVideoDecoderMalfunctionErr, kVTInvalidSessionErr, kVTParameterErr}) {
        VTTestInjectDecodeStatus(injected, 1);
        EXPECT_EQ(DecodeSample(session, desc, key, 0, nullptr), injected);
    }
    auto broken = key;
    // Index 3 is the lowest byte of the first length. If another unit follows, its length is now
    // read one byte late: 00 00 00 08 before 68 is taken as 00 00 08 68, or 2152 bytes.
    broken[3] += 1; // first unit claims one byte more than the sample holds
    broken.resize(broken.size() - 1);
    EXPECT_EQ(DecodeSample(session, desc, broken, 0, nullptr), kVTVideoDecoderBadDataErr);
    EXPECT_EQ(DecodeSample(session, nullptr, key, 0, nullptr), kVTParameterErr); // no description
    EXPECT_TRUE(m_Outputs.empty());

    // The injected errors applied to one call each, so even after an injected invalid-session
    // status the session still decodes.
    EXPECT_EQ(DecodeSample(session, desc, key, 0, nullptr), noErr); // still usable
    EXPECT_EQ(m_Outputs.size(), 1u);
    VTDecompressionSessionInvalidate(session);
    CFRelease(session);
    CFRelease(desc);
}

TEST_P(DecompressionSessionTest, AcceptsOnlyTheSameCodecAndSize)
{
    CMFormatDescriptionRef small = Describe(GetParam(), Clip(1, 320, 180)[0].data);
    // Comes from a separate encoder and is a separate object, so accepting it takes a comparison
    // of content, not of pointers.
    CMFormatDescriptionRef same = Describe(GetParam(), Clip(1, 320, 180)[0].data);
    CMFormatDescriptionRef large = Describe(GetParam(), Clip(1, 640, 360)[0].data);
    VTDecompressionSessionRef session = Open(small);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(VTDecompressionSessionCanAcceptFormatDescription(session, same));
    EXPECT_FALSE(VTDecompressionSessionCanAcceptFormatDescription(session, large));
    VTDecompressionSessionInvalidate(session);
    CFRelease(session);
    for (auto d : {small, same, large})
        CFRelease(d);
}

// Creation can fail because no decoder fits the request or because the instance cannot be made.
// Both must give their own status and leave the session pointer null.
TEST_P(DecompressionSessionTest, CreationFailures)
{
    CMFormatDescriptionRef desc = Describe(GetParam(), Clip(1)[0].data);
    VTDecompressionOutputCallbackRecord cb{OnOutput, &m_Outputs};
    VTDecompressionSessionRef session = nullptr;

    // No hardware decoder on this machine.
    const void* keys[] = {kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder};
    const void* values[] = {kCFBooleanTrue};
    CFDictionaryRef hardwareOnly = CFDictionaryCreate(
        nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    EXPECT_EQ(VTDecompressionSessionCreate(nullptr, desc, hardwareOnly, nullptr, &cb, &session),
              kVTCouldNotFindVideoDecoderErr);
    CFRelease(hardwareOnly);

    // Fails the next creation only, so the same call succeeds the second time.
    VTTestFailSessionCreate(1);
    EXPECT_EQ(VTDecompressionSessionCreate(nullptr, desc, nullptr, nullptr, &cb, &session),
              kVTCouldNotCreateInstanceErr);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(VTDecompressionSessionCreate(nullptr, desc, nullptr, nullptr, &cb, &session), noErr);
    VTDecompressionSessionInvalidate(session);
    CFRelease(session);
    CFRelease(desc);
}

// With N frame threads, N - 1 pictures stay inside the decoder. Both counts are run with both
// endings, finishing and plain invalidation, and each frame must be reported once either way.
TEST_P(DecompressionSessionTest, FrameThreadsHoldEachPictureBackOneCallPerThreadAndAccountForEveryFrame)
{
    auto clip = Clip(25);
    CMFormatDescriptionRef desc = Describe(GetParam(), clip[0].data);
    for (const bool finish : {false, true})
        for (size_t threads : {2u, 3u}) {
            SCOPED_TRACE(threads);
            SCOPED_TRACE(finish ? "finished" : "invalidated");
            m_Outputs.clear();
            VTTestForceFrameThreads(static_cast<int>(threads));
            VTDecompressionSessionRef session = Open(desc);
            ASSERT_NE(session, nullptr);
            for (size_t i = 0; i < clip.size(); ++i) {
                auto bytes = LengthPrefixed(clip[i].data);
                ASSERT_EQ(DecodeSample(session, desc, bytes, static_cast<int64_t>(clip[i].timestamp),
                                       reinterpret_cast<void*>(i + 1)),
                          noErr);
                // With 3 threads the counts after the first frames are 0, 0, 1, 2. The condition
                // keeps the unsigned subtraction from wrapping: for frame 0 it would be 0 + 2 - 3.
                ASSERT_EQ(m_Outputs.size(), i + 1 >= threads - 1 ? i + 2 - threads : 0)
                    << "after frame " << i;
            }
            // The pictures still inside the decoder come out when it is told to finish; on
            // invalidation they are reported, not lost.
            if (finish) {
                EXPECT_EQ(VTDecompressionSessionFinishDelayedFrames(session), noErr);
            }
            // Reports what is still held, which is nothing after a finish. The total must
            // therefore be 25 in both cases, with no frame reported twice.
            VTDecompressionSessionInvalidate(session);
            ASSERT_EQ(m_Outputs.size(), clip.size());
            for (size_t i = 0; i < m_Outputs.size(); ++i) {
                // The last threads - 1 frames: with 3 threads and 25 frames, those from 23 on.
                // Without a finish they carry the invalid-session status and no picture, so their
                // counter is not checked.
                const bool held = i >= clip.size() - (threads - 1);
                EXPECT_EQ(m_Outputs[i].status,
                          held && !finish ? OSStatus(kVTInvalidSessionErr) : OSStatus(noErr))
                    << i;
                EXPECT_EQ(m_Outputs[i].refCon, reinterpret_cast<void*>(i + 1));
                if (!held || finish) {
                    EXPECT_EQ(m_Outputs[i].counter, static_cast<int64_t>(clip[i].frameCounter));
                }
            }
            CFRelease(session);
        }
    CFRelease(desc);
}

// A frame whose slices were lost gives no picture: on slice threads the call may refuse it, on
// frame threads its error shows during a later call. Either way each accepted frame gets one
// callback, a refused one none, and the frames around it are still accepted.
TEST_P(DecompressionSessionTest, FramesWithoutSlicesAreAccountedForOnceWithEitherThreading)
{
    auto clip = Clip(30);
    CMFormatDescriptionRef desc = Describe(GetParam(), clip[0].data);
    for (int frameThreads : {0, 2}) {
        SCOPED_TRACE(frameThreads);
        m_Outputs.clear();
        VTTestForceFrameThreads(frameThreads);
        VTDecompressionSessionRef session = Open(desc);
        ASSERT_NE(session, nullptr);
        std::vector<OSStatus> returned;
        for (size_t i = 0; i < clip.size(); ++i) {
            auto bytes = LengthPrefixed(clip[i].data);
            // Picks frames 2, 6, 14 and so on. Key frames are spared so that decoding can recover
            // at each of them.
            if (i % 4 == 2 && !clip[i].keyFrame) {
                // Only the SEI records remain.
                std::vector<uint8_t> rest;
                for (const SNal& n : SplitAnnexB(clip[i].data)) {
                    const int type = NalType(GetParam(), n);
                    // Type 6 in H.264 and 39 in H.265 are the SEI units.
                    if (GetParam() == EVideoCodec::H264 ? type == 6 : type == 39) {
                        for (int shift : {24, 16, 8, 0})
                            rest.push_back(static_cast<uint8_t>(n.size >> shift));
                        rest.insert(rest.end(), n.data, n.data + n.size);
                    }
                }
                // The test relies on the encoder putting an SEI unit in each of these frames;
                // otherwise the sample would be empty and test something else.
                ASSERT_FALSE(rest.empty());
                bytes = rest;
            }
            // Collected, not asserted, because a frame without slices may be either refused or
            // accepted.
            returned.push_back(DecodeSample(session, desc, bytes, static_cast<int64_t>(clip[i].timestamp),
                                            reinterpret_cast<void*>(i + 1)));
        }
        // Must come before the counting: the frame threads still hold a frame, which is reported
        // only now.
        VTDecompressionSessionInvalidate(session);
        // Grouped by frame reference, since an error may arrive during a later frame's call. A
        // frame without a callback gives an empty list on lookup, which counts as zero.
        std::map<void*, std::vector<OSStatus>> calls;
        for (const SOutput& o : m_Outputs)
            calls[o.refCon].push_back(o.status);
        for (size_t i = 0; i < clip.size(); ++i) {
            const auto& c = calls[reinterpret_cast<void*>(i + 1)];
            if (i % 4 == 2 && !clip[i].keyFrame) {
                EXPECT_EQ(c.size(), returned[i] == noErr ? 1u : 0u) << "frame " << i;
                EXPECT_TRUE(c.empty() || c[0] != noErr) << "frame " << i;
            } else {
                EXPECT_EQ(returned[i], noErr) << "frame " << i;
                // The status is left open: with two frame threads the last frame is still inside
                // at invalidation and is reported with an error.
                EXPECT_EQ(c.size(), 1u) << "frame " << i;
            }
        }
        CFRelease(session);
    }
    CFRelease(desc);
}

// A picture larger than one thread decodes in time: H.264 from the camera has one slice and goes
// to frame threads, one call late; H.265 from the camera has wavefront rows and stays on slice
// threads.
TEST_P(DecompressionSessionTest, LargeOneSlicePicturesDecodeOnFrameThreads)
{
    // A result of 0, meaning the count is unknown, also skips the test.
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one processor: no frame threads";
    // Two threads' worth of H.264; of H.265 too, but the camera's has wavefront rows.
    auto clip = GetParam() == EVideoCodec::H264 ? Clip(3, 2880, 1620) : Clip(1, 1920, 1200);
    CMFormatDescriptionRef desc = Describe(GetParam(), clip[0].data);
    // No thread count is forced, so this runs on the session's own choice for the picture size and
    // slices.
    VTDecompressionSessionRef session = Open(desc);
    ASSERT_NE(session, nullptr);
    const size_t late = GetParam() == EVideoCodec::H264 ? 1 : 0;
    for (size_t i = 0; i < clip.size(); ++i) {
        auto bytes = LengthPrefixed(clip[i].data);
        ASSERT_EQ(DecodeSample(session, desc, bytes, static_cast<int64_t>(clip[i].timestamp), nullptr),
                  noErr);
        // For H.264 the counts are 0, 1, 2 after the three calls; for H.265 the one picture is
        // there at once.
        EXPECT_EQ(m_Outputs.size(), i + 1 - std::min(late, i + 1));
    }
    // Checked before the invalidation, which would add the H.264 picture still inside the decoder
    // with an error status.
    for (const SOutput& o : m_Outputs) {
        EXPECT_EQ(o.status, noErr);
        EXPECT_EQ(o.width, GetParam() == EVideoCodec::H264 ? 2880u : 1920u);
    }
    VTDecompressionSessionInvalidate(session);
    CFRelease(session);
    CFRelease(desc);
}

// Checks the choice between slice and frame threads as a plain function of its inputs, without a
// session. In the rows without frame threads the count is the number of parts, limited by the
// processors and by 8, and at least 1.
TEST(DecoderThreadingTest, FrameThreadsOnlyForLargePicturesWithTooFewParts)
{
    const CMVideoCodecType h264 = kCMVideoCodecType_H264, hevc = kCMVideoCodecType_HEVC;
    struct
    {
        CMVideoCodecType codec;
        int32_t width, height;
        // Pieces of a picture that can be decoded side by side: slices or wavefront rows. The 34
        // below fits 2160 lines in blocks of 64, which is 33.75 rounded up. 0 is treated like 1.
        int parts;
        unsigned cores;
        // Frame threads cost delay, one call for each thread beyond the first, so the table never
        // expects more than three.
        bool frameThreads;
        int threads;
    } cases[] = {
        {h264, 1920, 1080, 1, 8, false, 1},  // one thread decodes it in time; one slice, one thread
        {h264, 1920, 1080, 4, 8, false, 4},  // a thread per slice
        {h264, 2560, 1440, 1, 8, false, 1},  //
        {h264, 1280, 720, 16, 32, false, 8}, // slice threads bounded as before
        {h264, 3840, 2160, 1, 8, true, 2},   // two threads' worth: one call late
        {h264, 3840, 2160, 2, 8, false, 2},  // two slices share it
        {h264, 7680, 4320, 1, 16, true, 3},  // bounded: two calls late at most
        {h264, 7680, 4320, 2, 16, true, 3},  // two slices are not enough
        {h264, 7680, 4320, 4, 16, false, 4}, // four are
        {h264, 3840, 2160, 1, 1, false, 1},  // one processor: nothing to gain
        {h264, 1920, 1080, 0, 8, false, 1},  //
        {hevc, 1920, 1080, 1, 8, false, 1},  //
        {hevc, 2560, 1440, 1, 8, true, 2},   //
        {hevc, 3840, 2160, 1, 8, true, 3},   //
        {hevc, 3840, 2160, 1, 2, true, 2},   // no more frame threads than processors
        {hevc, 3840, 2160, 34, 8, false, 8}, // wavefront rows
        {hevc, 0, 0, 1, 8, false, 1},        //
    };
    for (const auto& c : cases) {
        const VTDecoderThreading t = VTChooseDecoderThreading(c.codec, c.width, c.height, c.parts, c.cores);
        const std::string what = std::string(c.codec == h264 ? "H.264 " : "H.265 ") +
                                 std::to_string(c.width) + "x" + std::to_string(c.height) + ", " +
                                 std::to_string(c.parts) + " parts, " + std::to_string(c.cores) + " cores";
        EXPECT_EQ(t.frameThreads, c.frameThreads) << what;
        EXPECT_EQ(t.threadCount, c.threads) << what;
    }
}

// Runs each parameterized test once per codec. The names have no dot because GoogleTest allows
// only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Codecs, DecompressionSessionTest,
                         ::testing::Values(EVideoCodec::H264, EVideoCodec::H265),
                         [](const auto& info) { return info.param == EVideoCodec::H264 ? "H264" : "H265"; });
