// Host absolute time: a monotonic tick counter and the timebase that turns ticks into nanoseconds.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4

struct mach_timebase_info
{
    uint32_t numer;
    uint32_t denom;
};
typedef struct mach_timebase_info mach_timebase_info_data_t;
typedef struct mach_timebase_info* mach_timebase_info_t;

// Ticks since an arbitrary fixed point (boot); never goes backwards.
uint64_t mach_absolute_time(void);

// One tick lasts numer / denom nanoseconds.
kern_return_t mach_timebase_info(mach_timebase_info_t info);

// The uptime clock in nanoseconds, as the platform's <time.h> gives it: host time converted
// with the timebase, so it is the clock of every process and follows the test hook. Other
// clock ids are read with clock_gettime; 0 when that fails.
#define CLOCK_UPTIME_RAW 0x7550
uint64_t clock_gettime_nsec_np(int clock_id);

#ifdef __cplusplus
}
#endif
