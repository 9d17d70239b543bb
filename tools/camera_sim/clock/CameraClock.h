// The simulated camera's clock, derived from host time: an offset, a drift in parts per million
// and scripted steps. Its probe answers count 960 kHz ticks.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace camera_sim {

class CCameraClock
{
public:
    static constexpr uint64_t kTicksPerSecond = 960000;

    // The drift counts from epochNs of host time on.
    CCameraClock(int64_t offsetNs = 0, double driftPpm = 0, uint64_t epochNs = 0);

    void SetOffset(int64_t offsetNs);
    void SetDrift(double driftPpm);
    double DriftPpm() const;
    // From host time epoch + afterNs on, the camera's clock is jumpNs further (negative: back).
    void AddStep(int64_t afterNs, int64_t jumpNs);

    // Camera nanoseconds at the given host time.
    int64_t CameraNs(uint64_t hostNs) const;
    // The host time at which the camera's clock reads `cameraNs` (to a nanosecond).
    uint64_t HostNs(int64_t cameraNs) const;
    // The same in 960 kHz ticks (ns * 3 / 3125), as the probe answers carry them.
    uint64_t Ticks(uint64_t hostNs) const;

private:
    struct Step
    {
        int64_t afterNs;
        int64_t jumpNs;
    };

    mutable std::mutex m_Mutex;
    int64_t m_OffsetNs;
    long double m_Drift;
    uint64_t m_EpochNs;
    std::vector<Step> m_Steps;
};

} // namespace camera_sim
