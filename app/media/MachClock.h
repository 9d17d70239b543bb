// Host time in nanoseconds and host ticks, from the Mach absolute-time counter.
#pragma once

#include <cstdint>

class CMachClock
{
public:
    CMachClock();

    // Divides first, multiplies second: the result is a multiple of the numerator.
    uint64_t NowNs() const;
    // Signed, truncating toward zero: the result is a multiple of the denominator.
    int64_t NsToTicks(int64_t ns) const;

    uint32_t GetNumerator() const { return m_Numerator; }
    uint64_t GetDenominator() const { return m_Denominator; }

private:
    uint32_t m_Numerator = 1;
    uint64_t m_Denominator = 1;
};
