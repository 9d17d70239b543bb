/*
 * Turns host nanoseconds into the simulated camera's time and back. CameraNs adds the offset, the
 * drift since the epoch and the steps already reached; Ticks scales its result, and HostNs inverts
 * it by repeated correction. One mutex guards the settings, so they can change while another
 * thread reads the clock.
 */
#include "camera_sim/clock/CameraClock.h"

#include <cmath>

namespace camera_sim {

CCameraClock::CCameraClock(int64_t offsetNs, double driftPpm, uint64_t epochNs)
    : m_OffsetNs(offsetNs), m_Drift(static_cast<long double>(driftPpm) * 1e-6L), m_EpochNs(epochNs)
{
}

void CCameraClock::SetOffset(int64_t offsetNs)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_OffsetNs = offsetNs;
}

void CCameraClock::SetDrift(double driftPpm)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Drift = static_cast<long double>(driftPpm) * 1e-6L;
}

double CCameraClock::DriftPpm() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return static_cast<double>(m_Drift * 1e6L);
}

void CCameraClock::AddStep(int64_t afterNs, int64_t jumpNs)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Steps.push_back({afterNs, jumpNs});
}

int64_t CCameraClock::CameraNs(uint64_t hostNs) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const long double since = static_cast<long double>(hostNs) - static_cast<long double>(m_EpochNs);
    // At 100 ppm, one second past the epoch adds 100000 ns. Before the epoch the term is negative,
    // and floor still rounds it down.
    long double ns = static_cast<long double>(hostNs) + m_OffsetNs + std::floor(since * m_Drift);
    for (const Step& step : m_Steps) {
        if (since >= step.afterNs)
            ns += step.jumpNs;
    }
    return static_cast<int64_t>(ns);
}

uint64_t CCameraClock::HostNs(int64_t cameraNs) const
{
    // Copied in an inner scope because CameraNs, called below, locks the same non-recursive mutex.
    long double drift, offset, epoch;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        drift = m_Drift;
        offset = static_cast<long double>(m_OffsetNs);
        epoch = static_cast<long double>(m_EpochNs);
    }
    // The linear part inverted, then corrected by what the steps and the rounding leave.
    long double host = (static_cast<long double>(cameraNs) - offset + epoch * drift) / (1 + drift);
    for (int i = 0; i < 3 && host > 0; ++i)
        host += static_cast<long double>(cameraNs - CameraNs(static_cast<uint64_t>(host))) / (1 + drift);
    return host > 0 ? static_cast<uint64_t>(std::llround(host)) : 0;
}

uint64_t CCameraClock::Ticks(uint64_t hostNs) const
{
    const int64_t ns = CameraNs(hostNs);
    // 3125 ns give 3 ticks. The product needs 128 bits, since three times a large int64_t
    // overflows 64.
    return ns <= 0 ? 0 : static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * 3 / 3125);
}

} // namespace camera_sim
