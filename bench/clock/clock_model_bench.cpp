// How well the clock-correction model tracks a camera clock whose rate differs from the host's.
//
// Simulated time (default): the camera answers a probe every 100 ms for 300 s; each answer's way
// out and way back take a delay drawn from the row's model (symmetric uniform jitter, asymmetric,
// heavy-tailed); answers over the 12 ms round-trip limit are dropped, and the rest are fed to the
// model as the stream session does (x = camera 960 kHz ticks, y = middle of the round trip on the
// host's 960 kHz line, point (x, y - x)). The camera's drift is constant, ramps, or steps during
// the run. Every row runs 20 seeds (--seeds N) and prints median (min–max) of the slope error
// against the drift at that moment, in ppm, and of the residual against the truth (the host time
// at which the camera read its clock), when the model becomes mature and at the end of the run.
//
//   clock_model_bench [--seeds N]     table, then the cost of one point (Google Benchmark)
//   clock_model_bench --live SECONDS  the real probe against the responder on loopback
#include "camera_sim/clock/ClockResponder.h"
#include "common/SeedSummary.h"
#include "media/CLinearModelInt64.h"
#include "media/SynchroPacketsManager.h"

#include <benchmark/benchmark.h>
#include <mach/mach_time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using base::CLinearCorrectionModel;
using camera_sim::CCameraClock;

namespace {

constexpr int kPoints = 3000; // 300 s of probing
constexpr long double kRunNs = kPoints * 100000000.0L;

long double TicksToUs(long double ticks)
{
    return ticks * 1e6L / 960000.0L;
}

// The stream session's side: midpoint on the 960 kHz line, resets on errors and on time running
// backwards.
struct Feeder
{
    CLinearCorrectionModel model;
    uint64_t previousX = 0;
    int resets = 0;

    void Add(uint64_t x, uint64_t requestNs, uint64_t arrivalNs)
    {
        const int64_t r = int64_t(arrivalNs - requestNs);
        const int64_t y = ((r / 2 + int64_t(requestNs)) * 3 + 1562) / 3125;
        if (x < previousX) {
            model.m_StateHandler = &CLinearCorrectionModel::AddFirstDataPoint;
            ++resets;
        }
        previousX = x;
        try {
            model.AddDataPoint(x, y - int64_t(x));
        } catch (const CLinearCorrectionModel::CReset&) {
            model.m_StateHandler = &CLinearCorrectionModel::AddFirstDataPoint;
            model.AddDataPoint(x, y - int64_t(x));
            ++resets;
        }
    }
    bool Stable() const { return model.m_StateHandler == &CLinearCorrectionModel::AddDataPointWhileStable; }
    bool Mature() const { return model.m_StateHandler == &CLinearCorrectionModel::AddDataPointWhileMature; }
};

// One-way delays in nanoseconds.
struct SDelayModel
{
    const char* name;
    // Draws the way out and the way back.
    std::function<std::pair<double, double>(std::mt19937_64&)> draw;
};

std::vector<SDelayModel> DelayModels()
{
    std::vector<SDelayModel> m;
    for (double jitterMs : {0.0, 1.0, 2.0, 5.0}) {
        static char names[4][48];
        char* name = names[m.size()];
        std::snprintf(name, 48, "uniform 0.1 + 0..%.0f ms, both ways", jitterMs);
        m.push_back({name, [jitterMs](std::mt19937_64& rng) {
                         std::uniform_real_distribution<double> share(0.0, 1.0);
                         const double out = 1e5 + share(rng) * jitterMs * 1e6;
                         return std::make_pair(out, 1e5 + share(rng) * jitterMs * 1e6);
                     }});
    }
    // A slow way back: the midpoint is off by half the difference, the slope should not be.
    m.push_back({"asymmetric: out 0.1 + 0..1 ms, back 2 + 0..5 ms", [](std::mt19937_64& rng) {
                     std::uniform_real_distribution<double> share(0.0, 1.0);
                     const double out = 1e5 + share(rng) * 1e6;
                     return std::make_pair(out, 2e6 + share(rng) * 5e6);
                 }});
    // Pareto (0.3 ms, alpha 1.5) each way: median 0.5 ms, about 1 % over 6 ms, rare 50 ms.
    m.push_back({"heavy-tailed: Pareto 0.3 ms, alpha 1.5, both ways", [](std::mt19937_64& rng) {
                     std::uniform_real_distribution<double> share(1e-9, 1.0);
                     const auto pareto = [&] { return std::min(0.3e6 / std::pow(share(rng), 1 / 1.5), 5e7); };
                     const double out = pareto();
                     return std::make_pair(out, pareto());
                 }});
    return m;
}

// The camera's drift over the run: its rate now, and the camera nanoseconds it gained since the
// start, both from host nanoseconds since the start.
struct SDriftScenario
{
    const char* name;
    std::function<long double(long double)> ppm;
    std::function<long double(long double)> gainedNs;
};

std::vector<SDriftScenario> DriftScenarios()
{
    const auto constant = [](const char* name, long double ppm) {
        return SDriftScenario{name, [ppm](long double) { return ppm; },
                              [ppm](long double s) { return s * ppm * 1e-6L; }};
    };
    return {
        constant("+50 ppm", 50),
        constant("-200 ppm", -200),
        // Warming up: 0 to +50 ppm over the run.
        {"ramp 0 -> +50 ppm", [](long double s) { return 50 * s / kRunNs; },
         [](long double s) { return 50e-6L * s * s / (2 * kRunNs); }},
        // +50 ppm, then -50 ppm from the middle of the run on.
        {"step +50 -> -50 ppm at 150 s", [](long double s) { return s < kRunNs / 2 ? 50.0L : -50.0L; },
         [](long double s) {
             const long double half = kRunNs / 2;
             return 50e-6L * std::min(s, half) - 50e-6L * std::max(0.0L, s - half);
         }},
    };
}

struct SFigures
{
    bool seen = false;
    long double slopeErrPpm = 0, residualUs = 0;
};

struct SRunFigures
{
    SFigures atMature, atEnd;
    int resets = 0, dropped = 0;
};

SRunFigures RunSimulated(const SDelayModel& delays, const SDriftScenario& drift, uint64_t seed)
{
    const uint64_t start = 10000000000ull; // host time of the first probe
    const int64_t offsetNs = 123456789012ll;
    std::mt19937_64 rng(seed);
    Feeder feeder;
    SRunFigures r;
    for (int k = 0; k < kPoints; ++k) {
        const uint64_t request = start + uint64_t(k) * 100000000ull;
        const auto way = delays.draw(rng);
        const uint64_t read = request + uint64_t(way.first);
        const uint64_t arrival = read + uint64_t(way.second);
        if ((arrival - request) / 1000000 > 12) {
            ++r.dropped;
            continue;
        }
        const long double since = (long double)(read - start);
        const long double cameraNs = (long double)read + offsetNs + std::floor(drift.gainedNs(since));
        const uint64_t x = uint64_t(cameraNs * 3 / 3125);
        const bool wasMature = feeder.Mature();
        feeder.Add(x, request, arrival);

        // Truth: the host's 960 kHz time at which the camera read x, and the slope of y - x
        // against x at the drift of this moment.
        const long double d = drift.ppm(since) * 1e-6L;
        const long double truth = (long double)read * 3 / 3125 - (long double)x;
        const SFigures now{true, (feeder.model.GetSlope() + d / (1 + d)) * 1e6L,
                           TicksToUs(feeder.model.Predict(x) - truth)};
        if (!wasMature && feeder.Mature() && !r.atMature.seen)
            r.atMature = now;
        r.atEnd = now;
    }
    r.resets = feeder.resets;
    return r;
}

void PrintTable(uint32_t seeds)
{
    std::printf("Clock correction, simulated: %d probes at 100 ms, 12 ms round-trip limit, seeds 1..%u\n",
                kPoints, seeds);
    std::printf("Cells: median (min–max) over the seeds; slope error: its size in ppm against the drift of "
                "that moment; residual against the truth in us.\n\n");
    std::printf(
        "| delays | drift | mature | slope error at mature | residual at mature | slope error at end | "
        "residual at end | resets | over limit |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const SDelayModel& delays : DelayModels()) {
        for (const SDriftScenario& drift : DriftScenarios()) {
            bench::CSeedSummary slopeMature, residualMature, slopeEnd, residualEnd, resets, dropped;
            uint32_t mature = 0;
            for (uint64_t seed = 1; seed <= seeds; ++seed) {
                const SRunFigures r = RunSimulated(delays, drift, seed);
                if (r.atMature.seen) {
                    ++mature;
                    slopeMature.Add(double(std::fabs(r.atMature.slopeErrPpm)));
                    residualMature.Add(double(r.atMature.residualUs));
                }
                if (r.atEnd.seen) {
                    slopeEnd.Add(double(std::fabs(r.atEnd.slopeErrPpm)));
                    residualEnd.Add(double(r.atEnd.residualUs));
                }
                resets.Add(r.resets);
                dropped.Add(r.dropped);
            }
            std::printf("| %s | %s | %u/%u | %s | %s | %s | %s | %s | %s |\n", delays.name, drift.name,
                        mature, seeds, slopeMature.Format(3).c_str(), residualMature.Format(1).c_str(),
                        slopeEnd.Format(3).c_str(), residualEnd.Format(1).c_str(), resets.Format(0).c_str(),
                        dropped.Format(0).c_str());
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

struct LiveObserver : SynchroPacketsManagerObserver
{
    std::mutex m;
    Feeder feeder;
    uint64_t samples = 0;
    void onSynchroInputError(uint16_t, int) override {}
    void onSynchroInputDisconnected(uint16_t) override {}
    void onSynchroPacketReady(uint16_t, uint64_t ts, const uint64_t& request,
                              const uint64_t& arrival) override
    {
        std::lock_guard<std::mutex> l(m);
        feeder.Add(ts, request, arrival);
        ++samples;
    }
};

int RunLive(int seconds)
{
    std::printf("Clock correction, live on loopback for %d s\n", seconds);
    std::printf("%8s %8s %8s %12s %10s %6s\n", "drift", "samples", "state", "slope err", "resid us",
                "resets");
    for (double drift : {0.0, 50.0, -200.0}) {
        camera_sim::ClockResponderOptions options;
        options.driftPpm = drift;
        options.jitterUs = 1000;
        camera_sim::CClockResponder responder(options);
        LiveObserver observer;
        {
            CSynchroPacketsManager manager(&observer);
            manager.AddInput("127.0.0.1", "127.0.0.1", 0, responder.GetPort(), 1, 0, 12, "bench");
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        }
        std::lock_guard<std::mutex> l(observer.m);
        const long double d = drift * 1e-6L;
        const uint64_t now = mach_absolute_time();
        const uint64_t x = responder.Clock().Ticks(now);
        const long double truth = (long double)now * 3 / 3125 - (long double)x;
        const Feeder& f = observer.feeder;
        std::printf("%+8.0f %8llu %8s %12.3Lf %10.1Lf %6d\n", drift, (unsigned long long)observer.samples,
                    f.Mature()   ? "mature"
                    : f.Stable() ? "stable"
                                 : "unstable",
                    (f.model.GetSlope() + d / (1 + d)) * 1e6L, TicksToUs(f.model.Predict(x) - truth),
                    f.resets);
    }
    return 0;
}

void BM_AddPointMature(benchmark::State& state)
{
    CLinearCorrectionModel model;
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<int> noise(-960, 960);
    uint64_t x = 1000000000ull;
    for (int i = 0; i < 1100; ++i, x += 96000)
        model.AddDataPoint(x, noise(rng));
    for (auto _ : state) {
        model.AddDataPoint(x, noise(rng));
        x += 96000;
    }
}
BENCHMARK(BM_AddPointMature);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--live") == 0)
        return RunLive(std::max(1, std::atoi(argv[2])));
    uint32_t seeds = 20;
    if (argc >= 3 && std::strcmp(argv[1], "--seeds") == 0) {
        seeds = uint32_t(std::max(1, std::atoi(argv[2])));
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    PrintTable(seeds);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
