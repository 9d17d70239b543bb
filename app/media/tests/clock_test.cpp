/*
 * Checks CMachClock's conversions with a scripted tick counter and timebase. The hooks are global,
 * so the fixture resets them after each test. The timebase has to be set before a clock is
 * constructed, as a clock keeps the one it found then.
 */
#include "media/MachClock.h"

#include <mach/mach_time_hook.h>

#include <gtest/gtest.h>

namespace {

uint64_t g_ticks = 0;
uint64_t ScriptedTicks()
{
    return g_ticks;
}

struct ClockHook : ::testing::Test
{
    ~ClockHook() override { pyxa_mach::ResetForTest(); }
};

TEST_F(ClockHook, UnitTimebaseIsIdentity)
{
    pyxa_mach::SetTickSourceForTest(&ScriptedTicks);
    CMachClock clock;
    for (uint64_t ticks : {0ull, 1ull, 123456789ull, 0x7fffffffffffffffull}) {
        g_ticks = ticks;
        EXPECT_EQ(clock.NowNs(), ticks);
    }
    EXPECT_EQ(clock.NsToTicks(-987654321), -987654321);
    EXPECT_EQ(clock.NsToTicks(42), 42);
}

TEST_F(ClockHook, DividesBeforeMultiplying)
{
    pyxa_mach::SetTimebaseForTest(125, 3);
    pyxa_mach::SetTickSourceForTest(&ScriptedTicks);
    CMachClock clock;

    // ticks / 3 * 125, remainder dropped.
    const struct
    {
        uint64_t ticks;
        uint64_t ns;
    } now[] = {{0, 0}, {2, 0}, {3, 125}, {5, 125}, {3000, 125000}, {3001, 125000}};
    // 5 ticks give 5 / 3 = 1, times 125 = 125; multiplying first would give 208.
    for (const auto& c : now) {
        g_ticks = c.ticks;
        EXPECT_EQ(clock.NowNs(), c.ns) << c.ticks;
        EXPECT_EQ(clock.NowNs() % 125, 0u);
    }

    // ns / 125 * 3, truncated toward zero on both sides.
    const struct
    {
        int64_t ns;
        int64_t ticks;
    } toTicks[] = {{1000, 24}, {-1000, -24}, {124, 0}, {-124, 0}, {125, 3}, {249, 3}};
    // -124 / 125 is 0 in C++, where rounding down would give -3 ticks.
    for (const auto& c : toTicks)
        EXPECT_EQ(clock.NsToTicks(c.ns), c.ticks) << c.ns;
}

TEST_F(ClockHook, TimebaseIsReadOnceAtConstruction)
{
    CMachClock unit;
    pyxa_mach::SetTimebaseForTest(125, 3);
    EXPECT_EQ(unit.GetNumerator(), 1u);
    EXPECT_EQ(unit.NsToTicks(1000), 1000);
    // Built after the change, this clock sees 125/3, while unit still counts 1:1.
    CMachClock other;
    EXPECT_EQ(other.GetNumerator(), 125u);
    EXPECT_EQ(other.GetDenominator(), 3u);
}

} // namespace
