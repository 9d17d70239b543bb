// The media pipeline in simulated time: the host clock is driven through the host-clock layer's
// test hook, clock-probe replies come from a camera whose clock runs a fixed offset ahead of the
// host's, and decoded pictures and sound are handed in as the decoders would hand them. What
// leaves the pipeline is what the frame observer and the listener get.
#include "streaming/MediaPipeline.h"

#include "media/pvtp/PvtpWire.h"

#include <mach/mach_time_hook.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

using namespace streaming;

namespace {

constexpr int64_t c_Ms = 1000000;
constexpr int64_t c_ClockBase = 1000 * c_Ms;
// The camera's clock, on the 960 kHz line, runs this far ahead of the host's.
constexpr int64_t c_CameraAheadTicks = 5 * c_TicksPerSecond;
constexpr int c_LatencyMs = 200;
constexpr uint32_t c_VideoTickFactor = 32; // 30000/1001 pictures: 960000 / 30000
constexpr uint32_t c_AudioTickFactor = 20; // 48 kHz

std::atomic<uint64_t> g_NowNs{0};
uint64_t SimulatedTicks()
{
    return g_NowNs.load();
}

struct SPicture
{
    int64_t cameraTicks;
    int64_t presentationNs;
};
struct SSound
{
    int64_t sampleTime;
    uint64_t hostTime;
    uint64_t frames;
};

class CRecorder : public IFrameObserver, public CMediaPipeline::IListener
{
public:
    void OnVideoFrame(const std::string& id, CVPixelBufferRef, int64_t timestamp, int64_t presentationNs,
                      uint64_t* dropCount) override
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(id, "Studio");
        pictures.push_back({timestamp, presentationNs});
        *dropCount = driverDrops;
    }
    void OnAudioFrame(const std::string&, int64_t sampleTime, uint64_t hostTime, uint64_t frameCount,
                      const float*, uint64_t byteCount) override
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(byteCount, frameCount * 2 * sizeof(float));
        sounds.push_back({sampleTime, hostTime, frameCount});
    }
    void OnPictureRecords(const MftLensSei&, const Rectf&) override {}
    void OnVideoStatistics(const SVideoSnapshot& s) override
    {
        std::lock_guard<std::mutex> lock(m);
        video.push_back(s);
    }
    void OnAudioStatistics(const SAudioSnapshot& s) override
    {
        std::lock_guard<std::mutex> lock(m);
        audio.push_back(s);
    }
    void OnSyncStatistics(const SSyncSnapshot& s) override
    {
        std::lock_guard<std::mutex> lock(m);
        sync.push_back(s);
    }

    std::mutex m;
    uint64_t driverDrops = 0;
    std::vector<SPicture> pictures;
    std::vector<SSound> sounds;
    std::vector<SVideoSnapshot> video;
    std::vector<SAudioSnapshot> audio;
    std::vector<SSyncSnapshot> sync;
};

class MediaPipelineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_NowNs = 5000 * c_Ms;
        pyxa_mach::SetTickSourceForTest(&SimulatedTicks);
        CMediaPipeline::SConfig config;
        config.name = "Studio";
        config.clockBase = c_ClockBase;
        config.latencyMs = c_LatencyMs;
        config.frames = &m_Recorder;
        config.listener = &m_Recorder;
        m_Pipeline = std::make_unique<CMediaPipeline>(config);
        m_Pipeline->mediaReceiverOnConnect(pvtp::kCodecH264, 30000, 1001, 48000, 1, 2);
    }
    void TearDown() override
    {
        m_Pipeline.reset();
        pyxa_mach::ResetForTest();
    }

    static int64_t Now() { return int64_t(g_NowNs.load()); }
    static void Advance(int64_t ns) { g_NowNs += uint64_t(ns); }
    // The camera's 960 kHz time of a host instant, for a camera `aheadTicks` ahead.
    static int64_t CameraTicksAt(int64_t hostNs, int64_t aheadTicks = c_CameraAheadTicks)
    {
        return HostNsToTicks(hostNs, c_ClockBase) + aheadTicks;
    }
    // A probe reply with a 2 ms round trip that ends now.
    void Reply(int64_t aheadTicks = c_CameraAheadTicks)
    {
        const uint64_t request = uint64_t(Now() - 2 * c_Ms), arrival = uint64_t(Now());
        m_Pipeline->onSynchroPacketReady(0, uint64_t(CameraTicksAt(Now() - c_Ms, aheadTicks)), request,
                                         arrival);
    }
    // A picture captured at host time `captureNs`, decoded now.
    void Picture(int64_t captureNs, int64_t aheadTicks = c_CameraAheadTicks)
    {
        const uint64_t timestamp = uint64_t(CameraTicksAt(captureNs, aheadTicks) / c_VideoTickFactor);
        auto frame = std::make_shared<CDecodedVideoFrameIOS>(timestamp, 30000, 1001, nullptr);
        frame->SetReceiveTime(Now() - 10 * c_Ms);
        m_Pipeline->videoDecoderDidDecodeVideoFrame(frame, {1, 2});
    }
    // The sound's time stamp (48 kHz) of a host instant.
    static uint64_t SoundTimestamp(int64_t hostNs)
    {
        return uint64_t(CameraTicksAt(hostNs) / c_AudioTickFactor);
    }
    // A block of `frames` stereo sample frames with its camera time stamp, decoded now.
    void Sound(uint64_t timestamp, size_t frames)
    {
        auto pcm = std::make_shared<ByteVector>(frames * 2 * sizeof(float));
        auto frame = std::make_shared<CDecodedAudioFrame>(timestamp, pcm);
        frame->SetReceiveTime(Now() - 10 * c_Ms);
        m_Pipeline->audioDecoderDidDecodeAudioFrame(frame);
    }

    // An access unit captured at host time `captureNs`, arriving now.
    void Packet(int64_t captureNs)
    {
        const uint64_t timestamp = uint64_t(CameraTicksAt(captureNs) / c_VideoTickFactor);
        CEncodedFrame frame(timestamp, MakeByteVector(64), false);
        m_Pipeline->mediaReceiverOnVideoPacket(frame, 9);
    }
    // The pipeline's hold thread acts on its own time: wait, generously, for it.
    bool HeldBecomes(size_t frames)
    {
        for (int i = 0; i < 2000; ++i) {
            if (m_Pipeline->State().heldVideoFrames == frames)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    CRecorder m_Recorder;
    std::unique_ptr<CMediaPipeline> m_Pipeline;
};

} // namespace

TEST_F(MediaPipelineTest, PicturesArePlacedOnTheHostTimelineAndLateOnesDropped)
{
    // Nothing can be placed before the clock probe's first reply.
    Picture(Now() - 20 * c_Ms);
    EXPECT_TRUE(m_Recorder.pictures.empty());

    Reply();
    const int64_t capture = Now() - 20 * c_Ms;
    Picture(capture);
    ASSERT_EQ(m_Recorder.pictures.size(), 1u);
    // Its capture instant on the host's clock, plus the latency (to a tick of the 960 kHz line).
    EXPECT_NEAR(double(m_Recorder.pictures[0].presentationNs), double(capture + c_LatencyMs * c_Ms), 1100);
    EXPECT_EQ(m_Recorder.pictures[0].cameraTicks,
              CameraTicksAt(capture) / c_VideoTickFactor * c_VideoTickFactor);
    ASSERT_EQ(m_Recorder.video.size(), 1u);
    EXPECT_NEAR(double(m_Recorder.video[0].hostNs), double(capture), 1100);
    EXPECT_EQ(m_Recorder.video[0].decodeNs, Now());
    EXPECT_EQ(m_Recorder.video[0].decoderQueue, 3);

    // One that would reach the virtual camera less than 5 ms before it is due goes nowhere, and
    // is counted with the next one that is shown.
    Advance(33 * c_Ms);
    Picture(Now() - (c_LatencyMs - 4) * c_Ms);
    EXPECT_EQ(m_Recorder.pictures.size(), 1u);
    Advance(33 * c_Ms);
    Picture(Now() - 20 * c_Ms);
    ASSERT_EQ(m_Recorder.pictures.size(), 2u);
    EXPECT_EQ(m_Recorder.video.back().counters.beforeDriver, 1u);
    EXPECT_EQ(m_Recorder.video.back().counters.validFrames, 4u);

    // A longer latency applies to the next picture.
    m_Pipeline->SetLatency(500);
    Advance(33 * c_Ms);
    const int64_t later = Now() - 20 * c_Ms;
    Picture(later);
    ASSERT_EQ(m_Recorder.pictures.size(), 3u);
    EXPECT_NEAR(double(m_Recorder.pictures[2].presentationNs), double(later + 500 * c_Ms), 1100);
}

TEST_F(MediaPipelineTest, SoundIsPlacedOnTheOutputSampleLineAtItsHostTime)
{
    Sound(SoundTimestamp(Now() - 30 * c_Ms), 1024);
    EXPECT_TRUE(m_Recorder.sounds.empty());

    Advance(100 * c_Ms);
    Reply();
    const int64_t capture = Now() - 30 * c_Ms;
    Sound(SoundTimestamp(capture), 1024);
    ASSERT_EQ(m_Recorder.sounds.size(), 1u);
    const SSound first = m_Recorder.sounds[0];
    EXPECT_EQ(first.frames, 1024u);
    // Host ticks are nanoseconds here; the block starts on the sample its capture instant falls in.
    EXPECT_NEAR(double(first.hostTime), double(capture), 21000);
    const int64_t position = HostNsToTicks(capture, c_ClockBase) / c_AudioTickFactor;
    EXPECT_NEAR(double(first.sampleTime), double(position + c_LatencyMs * 48), 1);

    // The next block in line follows without a gap on both lines.
    Advance(21 * c_Ms);
    Sound(SoundTimestamp(capture) + 1024, 1024);
    ASSERT_EQ(m_Recorder.sounds.size(), 2u);
    EXPECT_EQ(m_Recorder.sounds[1].sampleTime, first.sampleTime + 1024);
    EXPECT_NEAR(double(m_Recorder.sounds[1].hostTime), double(first.hostTime) + 1024 * 1e9 / 48000, 2);
    ASSERT_EQ(m_Recorder.audio.size(), 2u);
    // The block before the first reply is counted too.
    EXPECT_EQ(m_Recorder.audio[1].counters.validSamples, 3 * 1024u);
}

TEST_F(MediaPipelineTest, ClockRepliesFeedTheMappingUntilTheProbeIsLost)
{
    Reply();
    ASSERT_EQ(m_Recorder.sync.size(), 1u);
    EXPECT_EQ(m_Recorder.sync[0].nowNs, Now());
    EXPECT_EQ(m_Recorder.sync[0].counters.passed, 1u);
    Picture(Now() - 20 * c_Ms);
    ASSERT_EQ(m_Recorder.pictures.size(), 1u);

    // Without the probe the model is gone: nothing is placed until replies come again, and then
    // by the clock they describe (here one 100 ms further ahead).
    m_Pipeline->onSynchroInputDisconnected(0);
    Advance(33 * c_Ms);
    Picture(Now() - 20 * c_Ms);
    EXPECT_EQ(m_Recorder.pictures.size(), 1u);
    EXPECT_EQ(m_Pipeline->State().sync.passedSince, 0u);

    const int64_t ahead = c_CameraAheadTicks + c_TicksPerSecond / 10;
    Advance(100 * c_Ms);
    Reply(ahead);
    const int64_t capture = Now() - 20 * c_Ms;
    Picture(capture, ahead);
    ASSERT_EQ(m_Recorder.pictures.size(), 2u);
    EXPECT_NEAR(double(m_Recorder.pictures[1].presentationNs), double(capture + c_LatencyMs * c_Ms), 1100);
}

TEST_F(MediaPipelineTest, CountersAndTheirReset)
{
    Reply();
    m_Pipeline->videoDecoderDidDropFrame(0);
    m_Pipeline->videoDecoderDidDropFrame(0);
    MediaReceiverStatistics lost;
    lost.videoFramesLost = 7;
    m_Pipeline->mediaReceiverOnStatistics(&lost);
    m_Recorder.driverDrops = 3;
    Picture(Now() - 20 * c_Ms);
    Advance(33 * c_Ms);
    Picture(Now() - 20 * c_Ms);
    ASSERT_EQ(m_Recorder.video.size(), 2u);
    const SVideoSnapshot& before = m_Recorder.video.back();
    EXPECT_EQ(before.counters.onDecoder, 2u);
    EXPECT_EQ(before.onPvtp, 7u);
    EXPECT_EQ(before.onDriver, 3u); // as the frame observer wrote it
    EXPECT_EQ(before.counters.validFrames, 2u);
    EXPECT_EQ(before.counters.receiveDelayNs.count, 2u);
    const int64_t initial = before.counters.initial;
    EXPECT_GT(initial, 0);

    // The debug window's reset clears all but the pictures before the first.
    m_Pipeline->ResetCounters();
    EXPECT_EQ(m_Pipeline->State().sync.total, 0u);
    Advance(33 * c_Ms);
    Picture(Now() - 20 * c_Ms);
    const SVideoSnapshot& after = m_Recorder.video.back();
    EXPECT_EQ(after.counters.onDecoder, 0u);
    EXPECT_EQ(after.onPvtp, 0u);
    EXPECT_EQ(after.counters.validFrames, 1u);
    EXPECT_EQ(after.counters.initial, initial);

    // Stopped: no picture is expected and the clock model is cleared.
    m_Pipeline->Stop();
    const auto state = m_Pipeline->State();
    EXPECT_FALSE(state.videoDecoder || state.audioDecoder || state.receiver);
    Picture(Now() - 20 * c_Ms);
    EXPECT_EQ(m_Recorder.video.size(), 3u);
}

TEST_F(MediaPipelineTest, VideoFramesWaitEncodedUntilALeadBeforeTheyAreDue)
{
    // Without a clock model a frame goes to the decoder as it arrives.
    Packet(Now() - 20 * c_Ms);
    EXPECT_EQ(m_Pipeline->State().heldVideoFrames, 0u);

    Reply();
    const int64_t frameNs = 1001 * c_Ms / 30;
    const int64_t lead = CMediaPipeline::c_DecodeLeadPeriods * frameNs;
    const int64_t first = Now() - 20 * c_Ms;
    Packet(first);
    Advance(frameNs);
    Packet(first + frameNs);
    EXPECT_EQ(m_Pipeline->State().heldVideoFrames, 2u);

    // Due at capture + latency; handed on a lead before that, not earlier, oldest first.
    g_NowNs = uint64_t(first + c_LatencyMs * c_Ms - lead - 2 * c_Ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_Pipeline->State().heldVideoFrames, 2u);
    g_NowNs = uint64_t(first + c_LatencyMs * c_Ms - lead + 2 * c_Ms);
    EXPECT_TRUE(HeldBecomes(1u));
    g_NowNs = uint64_t(first + frameNs + c_LatencyMs * c_Ms - lead + 2 * c_Ms);
    EXPECT_TRUE(HeldBecomes(0u));

    // One that is already late goes at once, with the one held before it.
    Packet(Now() - 20 * c_Ms);
    EXPECT_EQ(m_Pipeline->State().heldVideoFrames, 1u);
    Packet(Now() - c_LatencyMs * c_Ms);
    EXPECT_EQ(m_Pipeline->State().heldVideoFrames, 0u);

    // A longer latency holds longer; a stop drops what is held, with the decoder it was meant for.
    m_Pipeline->SetLatency(500);
    Packet(Now() - 20 * c_Ms);
    g_NowNs = uint64_t(Now() + 300 * c_Ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_Pipeline->State().heldVideoFrames, 1u);
    m_Pipeline->Stop();
    EXPECT_EQ(m_Pipeline->State().heldVideoFrames, 0u);
}
