/*
 * Supplies host time as a tick count plus the fraction that converts ticks to nanoseconds. Ticks
 * come from the monotonic clock unless a test has installed a source, and the uptime clock is
 * derived from those same ticks, so it follows both hooks. The hook state is process-wide and held
 * in atomics, starting at 1/1 with no source.
 */
#include <mach/mach_time.h>
#include <mach/mach_time_hook.h>

#include <atomic>
#include <time.h>

namespace {
std::atomic<uint32_t> g_numer{1};
std::atomic<uint32_t> g_denom{1};
std::atomic<pyxa_mach::TickSource> g_source{nullptr};

uint64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
} // namespace

extern "C" uint64_t mach_absolute_time(void)
{
    if (pyxa_mach::TickSource source = g_source.load(std::memory_order_acquire))
        return source();
    return MonotonicNs();
}

extern "C" uint64_t clock_gettime_nsec_np(int clock_id)
{
    if (clock_id == CLOCK_UPTIME_RAW) {
        // The product is formed in 128 bits, as a large tick count times the numerator can exceed
        // 64 bits. With 12345 ticks and 125/3 it is 1543125, giving 514375 ns.
        const unsigned __int128 ticks = mach_absolute_time();
        return static_cast<uint64_t>(ticks * g_numer.load(std::memory_order_relaxed) /
                                     g_denom.load(std::memory_order_relaxed));
    }
    timespec ts{};
    if (clock_gettime(static_cast<clockid_t>(clock_id), &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

extern "C" kern_return_t mach_timebase_info(mach_timebase_info_t info)
{
    if (!info)
        return KERN_INVALID_ARGUMENT;
    info->numer = g_numer.load(std::memory_order_relaxed);
    info->denom = g_denom.load(std::memory_order_relaxed);
    return KERN_SUCCESS;
}

namespace pyxa_mach {

void SetTimebaseForTest(uint32_t numer, uint32_t denom)
{
    g_numer.store(numer, std::memory_order_relaxed);
    g_denom.store(denom, std::memory_order_relaxed);
}

void SetTickSourceForTest(TickSource source)
{
    g_source.store(source, std::memory_order_release);
}

void ResetForTest()
{
    SetTimebaseForTest(1, 1);
    SetTickSourceForTest(nullptr);
}

} // namespace pyxa_mach
