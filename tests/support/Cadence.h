#pragma once

// The ticks of a fixed period on the host clock, for the programs that feed a camera at its rate.

#include <mach/mach_time.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace test_support {

class Cadence
{
public:
    explicit Cadence(int64_t periodNs)
        : m_Period(periodNs), m_Next(static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)))
    {
    }

    // Sleeps until the next tick and gives its time; one that fell behind starts again from now.
    int64_t Next()
    {
        m_Next += m_Period;
        const int64_t now = static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
        if (m_Next > now)
            std::this_thread::sleep_for(std::chrono::nanoseconds(m_Next - now));
        else
            m_Next = now;
        return m_Next;
    }

private:
    const int64_t m_Period;
    int64_t m_Next;
};

} // namespace test_support
