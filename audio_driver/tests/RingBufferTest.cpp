// The ring between the devices of a pair, and the pair's clock.
#include "CRingBuffer.h"

#include <mach/mach_time_hook.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

AudioServerPlugInIOCycleInfo At(UInt64 counter, SInt64 sample)
{
    AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = counter;
    info.mCurrentTime.mSampleTime = static_cast<Float64>(sample);
    info.mOutputTime.mSampleTime = static_cast<Float64>(sample);
    return info;
}

// Frames whose left channel carries their sample time, so a read shows where data came from.
std::vector<float> Block(SInt64 start, SInt64 frames)
{
    std::vector<float> b(static_cast<size_t>(frames) * 2);
    for (SInt64 f = 0; f < frames; ++f) {
        b[static_cast<size_t>(2 * f)] = static_cast<float>(start + f);
        b[static_cast<size_t>(2 * f + 1)] = -1.0f;
    }
    return b;
}

void Write(CRingBuffer& ring, UInt64 counter, SInt64 start, SInt64 frames)
{
    const std::vector<float> block = Block(start, frames);
    const AudioServerPlugInIOCycleInfo info = At(counter, start);
    EXPECT_EQ(ring.Write(static_cast<UInt32>(frames), &info, block.data(), nullptr), 0);
}

struct ReadResult
{
    std::vector<float> data;
    UInt32 lost, missing;
    SInt64 reserve;
};

ReadResult Read(CRingBuffer& ring, SInt64 start, SInt64 frames)
{
    ReadResult r{std::vector<float>(static_cast<size_t>(frames) * 2, 99.0f), 0, 0, 0};
    const AudioServerPlugInIOCycleInfo info = At(2, start);
    ring.Read(static_cast<UInt32>(frames), &info, r.data.data(), nullptr, &r.lost, &r.missing, &r.reserve);
    return r;
}

// Frame `i` of a read holds sample time `t`, or silence when `t` is negative.
void ExpectFrame(const ReadResult& r, SInt64 i, SInt64 t)
{
    const auto k = static_cast<size_t>(2 * i);
    if (t < 0) {
        EXPECT_EQ(r.data[k], 0.0f) << "frame " << i;
        EXPECT_EQ(r.data[k + 1], 0.0f) << "frame " << i;
    } else {
        EXPECT_EQ(r.data[k], static_cast<float>(t)) << "frame " << i;
        EXPECT_EQ(r.data[k + 1], -1.0f) << "frame " << i;
    }
}

TEST(RingBuffer, WritesKeepTheirPlaceAndGapsBecomeSilence)
{
    CRingBuffer ring(0);
    Write(ring, 1, 10000, 512);
    ReadResult r = Read(ring, 10000, 512);
    EXPECT_EQ(r.lost, 0u);
    EXPECT_EQ(r.missing, 0u);
    EXPECT_EQ(r.reserve, 0);
    ExpectFrame(r, 0, 10000);
    ExpectFrame(r, 511, 10511);

    // A block before the write end is dropped whole.
    Write(ring, 2, 10400, 512);
    r = Read(ring, 10400, 112);
    ExpectFrame(r, 0, 10400);
    EXPECT_EQ(Read(ring, 10512, 1).missing, 1u);

    // A block after a gap: the gap is silence.
    Write(ring, 3, 11024, 512);
    r = Read(ring, 10500, 600);
    ExpectFrame(r, 11, 10511);
    ExpectFrame(r, 12, -1);
    ExpectFrame(r, 523, -1);
    ExpectFrame(r, 524, 11024);
    EXPECT_EQ(r.reserve, 11536 - 11100);

    // A read across the write end: data, then missing frames.
    r = Read(ring, 11436, 512);
    EXPECT_EQ(r.missing, 412u);
    EXPECT_EQ(r.reserve, -412);
    ExpectFrame(r, 99, 11535);
    ExpectFrame(r, 100, -1);
}

TEST(RingBuffer, TheMixIsFiledAtTheTimeItIsPlayedFor)
{
    // An output cycle runs a cycle ahead of what it plays: its output time is its current time
    // plus the cycle, and the host filled the mix for that output time.
    CRingBuffer ring(0);
    const std::vector<float> block = Block(10512, 512);
    AudioServerPlugInIOCycleInfo info = At(1, 10512);
    info.mCurrentTime.mSampleTime = 10000;
    info.mInputTime.mSampleTime = 9488;
    ASSERT_EQ(ring.Write(512, &info, block.data(), nullptr), 0);
    const ReadResult r = Read(ring, 10512, 512);
    EXPECT_EQ(r.missing, 0u);
    EXPECT_EQ(r.reserve, 0);
    ExpectFrame(r, 0, 10512);
    ExpectFrame(r, 511, 11023);
}

TEST(RingBuffer, ReadsOutsideWhatIsHeldAreSilentAndCounted)
{
    CRingBuffer ring(0);
    Write(ring, 1, 0, 16384);
    Write(ring, 2, 16384, 16384); // the ring now holds 16384 .. 32767
    ReadResult r = Read(ring, 16384 - 512, 512);
    EXPECT_EQ(r.lost, 512u);
    ExpectFrame(r, 0, -1);
    r = Read(ring, 16384 - 100, 512); // straddles the oldest frame
    EXPECT_EQ(r.lost, 100u);
    ExpectFrame(r, 99, -1);
    ExpectFrame(r, 100, 16384);
    r = Read(ring, 32768, 512);
    EXPECT_EQ(r.missing, 512u);
    ExpectFrame(r, 511, -1);
    // A read longer than the ring reports both and fills everything.
    std::vector<float> big(2 * 40000, 99.0f);
    UInt32 lost = 0, missing = 0;
    SInt64 reserve = 0;
    const AudioServerPlugInIOCycleInfo info = At(3, 0);
    ring.Read(40000, &info, big.data(), nullptr, &lost, &missing, &reserve);
    EXPECT_EQ(lost + missing + 16384u, 40000u);
    EXPECT_EQ(big[2 * 16384], 16384.0f);
    EXPECT_EQ(big.back(), 0.0f);
}

TEST(RingBuffer, OverlongBlockKeepsItsNewestFramesAndFreshStartMovesTheEnd)
{
    CRingBuffer ring(0);
    Write(ring, 1, 0, 20000);
    ReadResult r = Read(ring, 20000 - 16384, 16384);
    EXPECT_EQ(r.lost, 0u);
    EXPECT_EQ(r.missing, 0u);
    ExpectFrame(r, 0, 20000 - 16384);
    ExpectFrame(r, 16383, 19999);
    EXPECT_EQ(Read(ring, 0, 16).lost, 16u);

    // Cycle 1 after a restart may put the end anywhere, also backwards.
    Write(ring, 1, 5000, 512);
    r = Read(ring, 5000, 512);
    EXPECT_EQ(r.missing, 0u);
    ExpectFrame(r, 0, 5000);
    // Negative sample times stay inside the ring (and read as lost: nothing precedes time 0).
    Write(ring, 1, -700, 512);
    EXPECT_EQ(Read(ring, -700, 512).lost, 512u);
}

// The host clock driven by the test.
std::atomic<uint64_t> g_Now{0};
uint64_t TestClock()
{
    return g_Now.load();
}

class RingClock : public ::testing::Test
{
protected:
    void SetUp() override { pyxa_mach::SetTickSourceForTest(TestClock); }
    void TearDown() override { pyxa_mach::ResetForTest(); }

    static std::pair<Float64, UInt64> Zero(CRingBuffer& ring)
    {
        Float64 sample = -1;
        UInt64 host = 0, seed = 0;
        EXPECT_EQ(ring.GetZeroTimeStamp(0, &sample, &host, &seed), 0);
        EXPECT_EQ(seed, 1u);
        return {sample, host};
    }
};

TEST_F(RingClock, ZeroTimeStampsAreRecentAndNeverGoBack)
{
    const double period = CRingBuffer::GetHostTicksPerRingBuf();
    EXPECT_NEAR(period, 16384.0 / 48000.0 * 1e9, 1.0);
    const uint64_t anchor = 1000000000;
    g_Now = anchor;
    CRingBuffer ring(anchor);
    EXPECT_EQ(Zero(ring), std::make_pair(0.0, anchor));

    // Started ten periods and a bit after the pair was made: the first stamp is the current period.
    g_Now = anchor + static_cast<uint64_t>(10.5 * period);
    ring.StartIO(2);
    const auto first = Zero(ring);
    EXPECT_EQ(first.first, 10.0 * 16384);
    EXPECT_EQ(first.second, anchor + static_cast<uint64_t>(10 * period));

    // It advances by a period when one has passed.
    g_Now = anchor + static_cast<uint64_t>(11.2 * period);
    EXPECT_EQ(Zero(ring).first, 11.0 * 16384);
    EXPECT_EQ(Zero(ring).first, 11.0 * 16384);

    // The other device of the pair starting does not move the running device's clock back.
    ring.StartIO(1);
    EXPECT_EQ(Zero(ring).first, 11.0 * 16384);
    ring.StopIO(1);
    ring.StopIO(2);

    // A restart much later resumes at that later period.
    g_Now = anchor + static_cast<uint64_t>(100.7 * period);
    ring.StartIO(1);
    EXPECT_EQ(Zero(ring).first, 100.0 * 16384);
    SInt64 start = 0, anchorOut = 0;
    ring.GetSyncTimes(&start, &anchorOut);
    EXPECT_EQ(start, static_cast<SInt64>(g_Now.load()));
    EXPECT_EQ(anchorOut, static_cast<SInt64>(anchor));
    ring.StopIO(1);
    ring.GetSyncTimes(&start, nullptr);
    EXPECT_EQ(start, -1);
}

TEST_F(RingClock, ClockFollowsTheTimebase)
{
    pyxa_mach::SetTimebaseForTest(125, 3); // ticks of 41.67 ns
    const double period = CRingBuffer::GetHostTicksPerRingBuf();
    EXPECT_NEAR(period, 16384.0 / 48000.0 * 1e9 * 3 / 125, 1.0);
    g_Now = 5000;
    CRingBuffer ring(5000);
    g_Now = 5000 + static_cast<uint64_t>(3.5 * period);
    ring.StartIO(1);
    EXPECT_EQ(Zero(ring).first, 3.0 * 16384);
}

} // namespace
