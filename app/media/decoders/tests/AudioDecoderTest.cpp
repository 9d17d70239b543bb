/*
 * Runs the AAC decoder on packets of a known tone and checks the PCM that comes back. A test
 * encodes packets, pushes them from its own thread and waits on an observer that collects the
 * decoded frames from the decoder's worker. Where the outcome depends on what is still queued, a
 * stall holds the worker inside its first callback while the test pushes more or starts the
 * destruction. The observer and the stall are declared before the decoder, so they outlive its
 * worker.
 */
#include "media/decoders/AudioDecoder.h"

#include "Stall.h"
#include "camera_sim/media/MediaEncoder.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using camera_sim::media::CAudioEncoder;
using camera_sim::media::SAudioPacket;

namespace {

// Collects decoded frames from the worker thread under a mutex. The start and failure callbacks
// fail the test when called, so refused input has to stay quiet as well as give no frames.
class CObserver : public IAudioDecoderObserver
{
public:
    void audioDecoderOnStarted() override { ADD_FAILURE() << "not called by this decoder"; }
    void audioDecoderFailed(int) override { ADD_FAILURE() << "not called by this decoder"; }
    void audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>& frame) override
    {
        // The hook runs before the lock is taken and before the frame is stored. A worker stalled
        // here therefore holds no mutex, and its frame is counted only once the stall is released.
        if (onDecoded)
            onDecoded();
        std::lock_guard<std::mutex> lock(m_Mutex);
        frames.push_back(frame);
        m_Changed.notify_all();
    }
    // Gives up after 20 seconds and returns false. It is satisfied by n or more frames, so a test
    // that wants an exact number must check the size afterwards.
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, 20s, [&] { return frames.size() >= n; });
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::shared_ptr<CDecodedAudioFrame>> frames;
    std::function<void()> onDecoded;
};

std::shared_ptr<CEncodedFrame> ToFrame(const std::vector<uint8_t>& bytes, uint64_t timestamp)
{
    return std::make_shared<CEncodedFrame>(timestamp, std::make_shared<ByteVector>(bytes), true);
}

// One EncodeNext call can give several packets, so the loop may overshoot; the resize cuts the
// surplus to give exactly count packets.
std::vector<SAudioPacket> TonePackets(CAudioEncoder& encoder, size_t count)
{
    std::vector<SAudioPacket> packets;
    while (packets.size() < count)
        for (auto& p : encoder.EncodeNext())
            packets.push_back(std::move(p));
    packets.resize(count);
    return packets;
}

} // namespace

TEST(AudioDecoderTest, StreamDescriptionFromTheAnnouncedRate)
{
    CObserver observer;
    struct Case
    {
        uint32_t num, den;
        double rate;
    };
    // The rate is a whole-number division: 48001 / 2 gives 24000, not 24000.5.
    for (const Case& c : {Case{48000, 1, 48000.0}, Case{44100, 2, 22050.0}, Case{48001, 2, 24000.0}}) {
        AudioDecoderAAC2PCMIOS decoder(&observer, c.num, c.den, 2, "mic");
        const AudioStreamBasicDescription& d = decoder.GetStreamDescription();
        EXPECT_EQ(d.mSampleRate, c.rate);
        EXPECT_EQ(d.mFormatID, kAudioFormatMPEG4AAC);
        EXPECT_EQ(d.mFramesPerPacket, 1024u);
        EXPECT_EQ(d.mChannelsPerFrame, 2u);
        // The OR is zero only if all five fields are zero.
        EXPECT_EQ(d.mFormatFlags | d.mBytesPerPacket | d.mBytesPerFrame | d.mBitsPerChannel | d.mReserved,
                  0u);
    }
}

TEST(AudioDecoderTest, TonePacketsDecodeInOrderSkippingEmptyAndOversizedOnes)
{
    CAudioEncoder encoder(48000, 2);
    auto packets = TonePackets(encoder, 24);
    CObserver observer;
    AudioDecoderAAC2PCMIOS decoder(&observer, 48000, 1, 2, "mic");
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i == 5)
            decoder.PushFrame(ToFrame({}, 999)); // empty: nothing
        if (i == 6)
            decoder.PushFrame(ToFrame(std::vector<uint8_t>(4097, 0x21), 998)); // too big: skipped
        auto frame = ToFrame(packets[i].data, packets[i].timestamp);
        // The receive time is not derived from the time stamp, so a mix-up of the two on the way
        // through the decoder would show.
        frame->SetReceiveTime(static_cast<int64_t>(i) + 7);
        decoder.PushFrame(frame);
    }
    ASSERT_TRUE(observer.WaitFor(packets.size()));
    // Leaves time for a surplus frame to turn up, since WaitFor already returns at 24.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(observer.frames.size(), packets.size());
    EXPECT_EQ(decoder.GetOversizedPacketCount(), 1u);
    std::vector<float> pcm;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& f = observer.frames[i];
        EXPECT_EQ(f->GetTimestamp(), packets[i].timestamp);
        EXPECT_EQ(f->GetReceiveTime(), static_cast<int64_t>(i) + 7);
        // 1024 samples for two channels of 4-byte floats are 8192 bytes, or 2048 interleaved
        // values.
        ASSERT_EQ(f->GetSize(), 1024u * 2 * sizeof(float));
        const float* s = reinterpret_cast<const float*>(f->GetData());
        pcm.insert(pcm.end(), s, s + 2048);
    }
    // The sound is the tone, one encoder delay (1024 samples) late.
    double err = 0, power = 0;
    // The index counts samples per channel. The first 4096, four packets' worth, are left out, and
    // sample 4096 is compared with tone sample 3072. The squared error may reach 1% of the tone's
    // power.
    for (size_t i = 4096; i < pcm.size() / 2; ++i) {
        const double want = encoder.ToneSample(i - 1024);
        err += std::pow(pcm[2 * i] - want, 2) + std::pow(pcm[2 * i + 1] - want, 2);
        power += 2 * want * want;
    }
    EXPECT_LT(err / power, 0.01);
    EXPECT_EQ(decoder.GetCompletedStreamDescription().mFramesPerPacket, 1024u);
}

TEST(AudioDecoderTest, QueuedFramesAreDroppedOnDestruction)
{
    CAudioEncoder encoder(48000, 1);
    auto packets = TonePackets(encoder, 10);
    CObserver observer;
    CStall stall;
    observer.onDecoded = [&] { stall(); };
    auto decoder = std::make_unique<AudioDecoderAAC2PCMIOS>(&observer, 48000, 1, 1, "mic");
    decoder->PushFrame(ToFrame(packets[0].data, 0));
    ASSERT_TRUE(stall.WaitEntered());
    for (size_t i = 1; i < packets.size(); ++i)
        decoder->PushFrame(ToFrame(packets[i].data, i)); // pushed while the first is being decoded
    // The release must wait for the stop flag, or the worker could go on to the next queued
    // packet. Packet 0 is still recorded after the release, hence one frame.
    CStoppingThread destroy([&] { decoder.reset(); });
    EXPECT_TRUE(destroy.WaitSleeping()); // the stop flag is set while the worker is held
    stall.Release();
    destroy.Join();
    EXPECT_EQ(observer.frames.size(), 1u);
}

TEST(AudioDecoderTest, UnusableDescriptionsAreRefused)
{
    CObserver observer;
    CAudioEncoder encoder(48000, 2);
    auto packets = TonePackets(encoder, 3);
    // Numerator, denominator and channel count, with one of them zero in each row.
    for (auto args : {std::array<uint32_t, 3>{48000, 0, 2}, std::array<uint32_t, 3>{0, 1, 2},
                      std::array<uint32_t, 3>{48000, 1, 0}}) {
        AudioDecoderAAC2PCMIOS decoder(&observer, args[0], args[1], args[2], "mic");
        for (const auto& p : packets)
            decoder.PushFrame(ToFrame(p.data, p.timestamp));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(observer.frames.empty());
}

TEST(AudioDecoderTest, BacklogKeepsTheNewestTwoSeconds)
{
    CAudioEncoder encoder(48000, 1);
    auto packets = TonePackets(encoder, 150);
    CObserver observer;
    CStall stall;
    observer.onDecoded = [&] { stall(); };
    AudioDecoderAAC2PCMIOS decoder(&observer, 48000, 1, 1, "mic");
    decoder.PushFrame(ToFrame(packets[0].data, packets[0].timestamp));
    ASSERT_TRUE(stall.WaitEntered());
    // Packet 0 has already left the queue, so 149 packets compete for 94 places (2 * 48000 / 1024
    // = 93.75, rounded up). Packets 1 to 55 go, and the second decoded frame is packet 56.
    for (size_t i = 1; i < packets.size(); ++i)
        decoder.PushFrame(ToFrame(packets[i].data, packets[i].timestamp));
    stall.Release();
    // 94 packets are two seconds at 48 kHz; the oldest of the rest went.
    ASSERT_TRUE(observer.WaitFor(1 + 94));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(decoder.GetBacklogDropCount(), 149u - 94u);
    ASSERT_EQ(observer.frames.size(), 95u);
    EXPECT_EQ(observer.frames[1]->GetTimestamp(), packets[150 - 94].timestamp);
    EXPECT_EQ(observer.frames.back()->GetTimestamp(), packets.back().timestamp);
}
