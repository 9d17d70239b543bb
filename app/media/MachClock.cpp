/*
 * Converts Mach ticks to nanoseconds and back by a timebase ratio read once at construction.
 */
#include "media/MachClock.h"

#include <mach/mach_time.h>

CMachClock::CMachClock()
{
    mach_timebase_info_data_t info{};
    mach_timebase_info(&info);
    m_Numerator = info.numer;
    m_Denominator = info.denom;
}

uint64_t CMachClock::NowNs() const
{
    // With a ratio of 125/3, 100 ticks give 33 * 125 = 4125 ns; dividing first keeps the
    // intermediate value small.
    return mach_absolute_time() / m_Denominator * m_Numerator;
}

int64_t CMachClock::NsToTicks(int64_t ns) const
{
    return ns / static_cast<int64_t>(m_Numerator) * static_cast<int64_t>(m_Denominator);
}
