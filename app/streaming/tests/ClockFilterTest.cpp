#include "streaming/ClockFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

using namespace streaming;

namespace {

constexpr int64_t c_Ms = 1000000;

// Replies every 100 ms of host time from a camera whose clock equals the host's plus an offset.
class CReplies
{
public:
    explicit CReplies(int64_t startNs = 1000 * c_Ms, int64_t clockBase = 0)
        : m_Now(startNs), m_Base(clockBase)
    {
    }

    CClockFilter::SReplyResult Next(int64_t roundTripNs, CClockFilter& f)
    {
        const int64_t x = (m_Now + roundTripNs / 2 + 5000 * c_Ms) * 3 / 3125;
        auto result = f.OnReply(x, m_Now, m_Now + roundTripNs, m_Base);
        m_Now += 100 * c_Ms;
        return result;
    }
    CClockFilter::SReplyResult Send(int64_t x, int64_t roundTripNs, CClockFilter& f)
    {
        auto result = f.OnReply(x, m_Now, m_Now + roundTripNs, m_Base);
        m_Now += 100 * c_Ms;
        return result;
    }

private:
    int64_t m_Now;
    int64_t m_Base;
};

} // namespace

TEST(ClockFilter, LevelOfARoundTrip)
{
    EXPECT_EQ(CClockFilter::Barrier(0), 12 * c_Ms);
    EXPECT_EQ(CClockFilter::Barrier(4), 750000);
    EXPECT_EQ(CClockFilter::LevelOf(8 * c_Ms, 0, 0), 0u);
    EXPECT_EQ(CClockFilter::LevelOf(1 * c_Ms, 2, 4), 3u);
    EXPECT_EQ(CClockFilter::LevelOf(750000, 2, 4), 4u);
    EXPECT_EQ(CClockFilter::LevelOf(6 * c_Ms, 0, 3), 1u);
}

TEST(ClockFilter, FirstReplyWithinTheBarrierBecomesTheFirstPoint)
{
    CClockFilter f;
    CReplies replies;
    EXPECT_FALSE(f.Mapping().valid);
    const auto r = replies.Next(5 * c_Ms, f);
    EXPECT_TRUE(f.Mapping().valid);
    EXPECT_EQ(r.snapshot.points, 1u);
    EXPECT_EQ(f.Level(), 1u);
    EXPECT_EQ(f.Counters().passed, 1u);
    EXPECT_EQ(f.StoredPoints(), 0u); // 5 ms does not pass the next barrier (3 ms)
}

TEST(ClockFilter, LongRoundTripsAreDiscardedAndNeverQueued)
{
    CClockFilter f;
    CReplies replies;
    replies.Next(5 * c_Ms, f);
    const auto r = replies.Next(13 * c_Ms, f);
    EXPECT_EQ(f.Counters().discarded, 1u);
    EXPECT_EQ(f.QueuedPoints(), 0u);
    EXPECT_EQ(r.snapshot.counters.total, 2u);
    EXPECT_EQ(r.snapshot.points, 1u);
}

TEST(ClockFilter, BarrierRelaxesAfterFourSecondsWithoutAPassingPoint)
{
    CClockFilter f;
    CReplies replies;
    replies.Next(5 * c_Ms, f);
    for (int i = 1; i < 40; ++i)
        replies.Next(8 * c_Ms, f);
    EXPECT_EQ(f.Level(), 1u);
    EXPECT_EQ(f.QueuedPoints(), 39u);
    EXPECT_EQ(f.Counters().passed, 1u);
    replies.Next(8 * c_Ms, f); // 4 s after the passing point
    EXPECT_EQ(f.Level(), 0u);
    EXPECT_EQ(f.QueuedPoints(), 0u);
    EXPECT_EQ(f.Counters().passed, 41u);
    EXPECT_EQ(f.Counters().passedSince, 40u);
    // At level 0 they pass at once.
    replies.Next(8 * c_Ms, f);
    EXPECT_EQ(f.Counters().passed, 42u);
}

TEST(ClockFilter, FirstReplyOfASessionOlderThanFourSecondsRelaxesAtOnce)
{
    // The window starts at 0 after a reset: with a clock base 10 s back, a first reply between
    // 6 and 12 ms gives a point without four seconds of waiting.
    CClockFilter f;
    CReplies replies(10000 * c_Ms, 0);
    replies.Next(8 * c_Ms, f);
    EXPECT_EQ(f.Level(), 0u);
    EXPECT_TRUE(f.Mapping().valid);
}

TEST(ClockFilter, BarrierTightensAfterEightSecondsOfReplesPassingTheNextOne)
{
    CClockFilter f;
    CReplies replies;
    const uint64_t resets = f.Counters().timescaleResets;
    for (int i = 0; i <= 80; ++i) // 1 ms: level 3, stored
        replies.Next(1 * c_Ms, f);
    EXPECT_EQ(f.Level(), 1u);
    EXPECT_EQ(f.StoredPoints(), 81u);
    replies.Next(1 * c_Ms, f); // more than 8 s after the run began
    EXPECT_EQ(f.Level(), 3u);
    EXPECT_EQ(f.Counters().timescaleResets, resets + 1);
    EXPECT_EQ(f.Counters().passedSince, 82u); // the stored run, fed again, and this one
    EXPECT_EQ(f.StoredPoints(), 0u);          // none above level 3 to keep
    EXPECT_TRUE(f.Mapping().valid);

    // A pause of a third of a second starts a new run instead.
    CClockFilter g;
    CReplies paused;
    for (int i = 0; i < 50; ++i)
        paused.Next(1 * c_Ms, g);
    for (int i = 0; i < 4; ++i)
        paused.Next(4 * c_Ms, g); // pass level 1, not level 2
    for (int i = 0; i < 50; ++i)
        paused.Next(1 * c_Ms, g);
    EXPECT_EQ(g.Level(), 1u);
    EXPECT_EQ(g.StoredPoints(), 50u);
}

TEST(ClockFilter, CameraTimeGoingBackwardsResetsTheModel)
{
    CClockFilter f;
    CReplies replies;
    replies.Send(2000000, 2 * c_Ms, f);
    replies.Send(2096000, 2 * c_Ms, f);
    const uint64_t resets = f.Counters().timescaleResets;
    const auto r = replies.Send(1000, 5 * c_Ms, f);
    EXPECT_TRUE(r.wentBackwards);
    EXPECT_EQ(r.previousCameraTicks, 2096000);
    EXPECT_EQ(f.Counters().timescaleResets, resets + 1);
    EXPECT_EQ(r.snapshot.points, 1u); // handled as the first reply
    EXPECT_EQ(f.Mapping().x0, 1000u);
}

TEST(ClockFilter, ImpossibleCameraTimesAreNotPoints)
{
    CClockFilter f;
    CReplies replies;
    replies.Send(int64_t(1) << 62, 2 * c_Ms, f);
    replies.Send(-5, 2 * c_Ms, f);
    EXPECT_FALSE(f.Mapping().valid);
    EXPECT_EQ(f.Counters().discarded, 2u);
}

// What a loaded machine does to the probe: mostly short round trips, some long and some beyond the
// widest barrier, stalls that break the stored runs, and stretches of long ones only, so that the
// barrier relaxes, tightens and rebuilds the model again and again, on a drifting camera clock read
// anywhere within the round trip. Pictures are placed by whatever mapping holds between two
// replies: it must never move a picture by more than half the widest barrier, or pictures a period
// apart could swap places on the host's time line.
TEST(ClockFilter, MappingStaysSteadyThroughTheBarriersChangesOnALoadedMachine)
{
    constexpr long double c_Drift = 200e-6;
    constexpr int64_t c_Offset = 7000 * c_Ms;
    constexpr int64_t c_HalfWidest = CClockFilter::c_WidestBarrierNs / 2 * 3 / 3125; // ticks
    std::mt19937 random(5);
    const auto below = [&random](uint32_t n) { return int64_t(random() % n); };
    CClockFilter f;
    int64_t now = 3000 * c_Ms;
    const uint64_t resets = f.Counters().timescaleResets;
    uint32_t lowest = 4, highest = 0;
    int64_t worstStep = 0, worstError = 0;
    for (int i = 0; i < 3000; ++i) {
        int64_t roundTrip;
        const int64_t phase = i % 600;
        if (phase >= 300 && phase < 360)
            roundTrip = 7 * c_Ms + below(5 * c_Ms); // six seconds of long ones only
        else if (below(100) < 70)
            roundTrip = 300000 + below(1200000);
        else if (below(100) < 60)
            roundTrip = 1500000 + below(4500000);
        else
            roundTrip = 6 * c_Ms + below(10 * c_Ms); // some beyond the widest barrier
        const int64_t readNs = now + below(uint32_t(roundTrip) + 1);
        const int64_t truth = HostNsToTicks(readNs, 0);
        const int64_t x = int64_t((readNs + c_Offset) * (1 + c_Drift)) * 3 / 3125;
        const SClockMapping before = f.Mapping();
        f.OnReply(x, now, now + roundTrip, 0);
        const SClockMapping after = f.Mapping();
        ASSERT_TRUE(after.valid) << i;
        if (before.valid)
            worstStep = std::max<int64_t>(worstStep,
                                          std::llabs(MapCameraTicks(after, x) - MapCameraTicks(before, x)));
        worstError = std::max<int64_t>(worstError, std::llabs(MapCameraTicks(after, x) - truth));
        lowest = std::min(lowest, f.Level());
        highest = std::max(highest, f.Level());
        // Now and then the probe's thread is held back for half a second.
        now += below(100) < 3 ? 500 * c_Ms : 100 * c_Ms;
    }
    // The barrier did move both ways, and the model was rebuilt on the way.
    EXPECT_EQ(lowest, 0u);
    EXPECT_GE(highest, 2u);
    EXPECT_GT(f.Counters().timescaleResets, resets + 2);
    EXPECT_LE(worstStep, c_HalfWidest);
    EXPECT_LE(worstError, c_HalfWidest);
}
