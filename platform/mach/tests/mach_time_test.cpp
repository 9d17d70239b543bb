/*
 * Checks host time first on the real clock, then with a fixed tick source and an uneven timebase.
 * The first test brackets readings between earlier ones and a one-second margin, and relies on the
 * default hook state.
 */
#include <mach/mach_time.h>
#include <mach/mach_time_hook.h>

#include <gtest/gtest.h>
#include <time.h>

namespace {
uint64_t FixedTicks()
{
    return 12345;
}

TEST(MachTime, MonotonicNanosecondsWithUnitTimebase)
{
    mach_timebase_info_data_t info{};
    ASSERT_EQ(mach_timebase_info(&info), KERN_SUCCESS);
    EXPECT_EQ(info.numer, 1u);
    EXPECT_EQ(info.denom, 1u);

    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t before = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
    const uint64_t a = mach_absolute_time();
    const uint64_t b = mach_absolute_time();
    EXPECT_GE(a, before);
    EXPECT_GE(b, a);
    EXPECT_LT(a - before, 1000000000ull);
    // The uptime clock is host time in nanoseconds.
    const uint64_t uptime = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
    EXPECT_GE(uptime, b);
    EXPECT_LT(uptime - b, 1000000000ull);
    EXPECT_GT(clock_gettime_nsec_np(CLOCK_MONOTONIC), 0u);
}

TEST(MachTime, HookSetsTimebaseAndTicks)
{
    pyxa_mach::SetTimebaseForTest(125, 3);
    pyxa_mach::SetTickSourceForTest(&FixedTicks);
    mach_timebase_info_data_t info{};
    mach_timebase_info(&info);
    EXPECT_EQ(info.numer, 125u);
    EXPECT_EQ(info.denom, 3u);
    EXPECT_EQ(mach_absolute_time(), 12345u);

    // 12345 * 125 is 1543125, and a third of that is 514375; multiplying before dividing keeps the
    // result exact.
    EXPECT_EQ(clock_gettime_nsec_np(CLOCK_UPTIME_RAW), 12345u * 125u / 3u);

    // The hooks outlive the test body, so they are reset here for whatever runs next in the
    // process.
    pyxa_mach::ResetForTest();
    mach_timebase_info(&info);
    EXPECT_EQ(info.numer, 1u);
    EXPECT_NE(mach_absolute_time(), 12345u);
    EXPECT_EQ(mach_timebase_info(nullptr), KERN_INVALID_ARGUMENT);
}
} // namespace
