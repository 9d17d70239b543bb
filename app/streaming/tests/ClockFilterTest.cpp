#include "streaming/ClockFilter.h"

#include <gtest/gtest.h>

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
