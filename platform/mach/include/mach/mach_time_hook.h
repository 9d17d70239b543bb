// Test hook of the host-time layer: lets a test use another timebase and drive the tick counter.
#pragma once

#include <stdint.h>

namespace pyxa_mach {

using TickSource = uint64_t (*)();

// Makes mach_timebase_info report numer/denom. SetTimebaseForTest(1, 1) restores the default.
void SetTimebaseForTest(uint32_t numer, uint32_t denom);

// Makes mach_absolute_time return source(); nullptr restores the monotonic clock.
void SetTickSourceForTest(TickSource source);

// Back to the monotonic clock and timebase 1/1.
void ResetForTest();

} // namespace pyxa_mach
