// Pacing figures shared by the benchmarks of the virtual camera: the reference strict timer, and
// the stages a picture passes on its way to the client as PYXA_PACING_TRACE records them.
#pragma once

#include "common/SeedSummary.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace bench {

inline int64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The best cadence this machine gives a program: a thread that does nothing else and sleeps to
// absolute deadlines of the monotonic clock. Stop returns the intervals between its wake-ups, ms.
class CStrictTimer
{
public:
    explicit CStrictTimer(int64_t periodNs) : m_Period(periodNs) {}
    ~CStrictTimer() { Stop(); }

    void Start()
    {
        m_Stop = false;
        m_Thread = std::thread([this] {
            const int64_t start = MonotonicNs();
            int64_t previous = 0;
            for (int64_t k = 1; !m_Stop; ++k) {
                const int64_t deadline = start + k * m_Period;
                const timespec at{time_t(deadline / 1000000000), long(deadline % 1000000000)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR)
                    continue;
                const int64_t now = MonotonicNs();
                if (previous)
                    m_Intervals.push_back(double(now - previous) / 1e6);
                previous = now;
            }
        });
    }

    std::vector<double> Stop()
    {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        return m_Intervals;
    }

private:
    const int64_t m_Period;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
    std::vector<double> m_Intervals;
};

// How far each interval strays from the period, ms.
inline std::vector<double> Jitter(const std::vector<double>& intervalsMs, double periodMs)
{
    std::vector<double> j;
    for (double i : intervalsMs)
        j.push_back(std::abs(i - periodMs));
    return j;
}

// The stages in the order a picture passes them.
inline const std::vector<std::string>& PacingStages()
{
    static const std::vector<std::string> stages = {"extension-sent", "service-received", "service-sent",
                                                    "client-received", "client-delivered"};
    return stages;
}

// Stage -> presentation time -> host time of the mark, from every pacing-*.txt of the folder.
using PacingTrace = std::map<std::string, std::map<int64_t, int64_t>>;

inline PacingTrace ReadPacingTrace(const std::string& folder)
{
    PacingTrace trace;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::ifstream in(entry.path());
        std::string stage;
        long long pts = 0, host = 0;
        while (in >> stage >> pts >> host)
            trace[stage].emplace(pts, host);
    }
    return trace;
}

// Whether two pictures follow each other: their presentation times one period apart (give or take
// the clock model's corrections). Intervals across a missing picture are no pacing figure.
inline bool Consecutive(int64_t previousPts, int64_t pts, double periodMs)
{
    return std::abs(double(pts - previousPts) / 1e6 - periodMs) < periodMs / 2;
}

// Per stage: the jitter of the intervals between its marks of consecutive pictures, and how long
// after the first stage each picture passed it; only marks from `fromNs` to `toNs` (host time).
inline void PrintStages(const PacingTrace& trace, double periodMs, int64_t fromNs, int64_t toNs)
{
    if (trace.empty())
        return;
    const auto first = trace.find(PacingStages().front());
    std::printf("%-44s %8s %8s %8s %12s %12s\n", "by stage, ms", "jit p50", "jit p99", "marks", "after p50",
                "after p99");
    for (const std::string& stage : PacingStages()) {
        const auto it = trace.find(stage);
        if (it == trace.end())
            continue;
        std::vector<std::pair<int64_t, int64_t>> marks; // host, pts
        for (const auto& [pts, host] : it->second)
            marks.emplace_back(host, pts);
        std::sort(marks.begin(), marks.end());
        const auto inside = [&](int64_t host) { return host >= fromNs && host <= toNs; };
        std::vector<double> intervals, after;
        for (size_t i = 1; i < marks.size(); ++i)
            if (inside(marks[i - 1].first) && inside(marks[i].first) &&
                Consecutive(marks[i - 1].second, marks[i].second, periodMs))
                intervals.push_back(double(marks[i].first - marks[i - 1].first) / 1e6);
        if (first != trace.end())
            for (const auto& [pts, host] : it->second) {
                const auto f = first->second.find(pts);
                if (inside(host) && f != first->second.end())
                    after.push_back(double(host - f->second) / 1e6);
            }
        const std::vector<double> jitter = Jitter(intervals, periodMs);
        std::printf("%-44s %8.2f %8.2f %8zu %12.3f %12.3f\n", stage.c_str(), Percentile(jitter, 0.5),
                    Percentile(jitter, 0.99), intervals.size(), Percentile(after, 0.5),
                    Percentile(after, 0.99));
    }
}

} // namespace bench
