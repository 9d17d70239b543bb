// How well the clock-correction model tracks a camera clock with an injected drift.
//
// Simulated time (default): the simulated camera's clock answers a probe every 100 ms; each
// one-way delay is 0.1 ms plus a uniform share of the jitter; answers over the 12 ms round-trip
// limit are dropped, and the rest are fed to the model as the stream session does (x = camera
// 960 kHz ticks, y = middle of the round trip on the host's 960 kHz line, point (x, y - x)).
// Printed per drift and jitter: the slope error in ppm and the residual against the truth (the
// host time at which the camera read its clock) at the first point fitted in the stable state, when
// the model becomes mature and at the end of the run.
//
//   clock_model_bench                 table, then the cost of one point (Google Benchmark)
//   clock_model_bench --live SECONDS  the real probe against the responder on loopback
#include "camera_sim/clock/ClockResponder.h"
#include "media/CLinearModelInt64.h"
#include "media/SynchroPacketsManager.h"

#include <benchmark/benchmark.h>
#include <mach/mach_time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using base::CLinearCorrectionModel;
using camera_sim::CCameraClock;

namespace {

constexpr int kPoints = 3000; // 300 s of probing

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

struct Figures
{
    bool seen = false;
    long double slopeErrPpm = 0, residualUs = 0;
};

void Print(const Figures& f)
{
    if (f.seen)
        std::printf(" %9.3Lf %9.1Lf |", f.slopeErrPpm, f.residualUs);
    else
        std::printf(" %9s %9s |", "-", "-");
}

void RunSimulated(double driftPpm, double jitterMs, uint64_t seed)
{
    const uint64_t start = 10000000000ull; // host time of the first probe
    CCameraClock camera(123456789012ll, driftPpm, start);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    const long double d = driftPpm * 1e-6L;
    const long double trueSlope = -d / (1 + d);

    Feeder feeder;
    Figures atStable, atMature, atEnd;
    int dropped = 0;
    for (int k = 0; k < kPoints; ++k) {
        const uint64_t request = start + uint64_t(k) * 100000000ull;
        const uint64_t d1 = 100000 + uint64_t(share(rng) * jitterMs * 1e6);
        const uint64_t d2 = 100000 + uint64_t(share(rng) * jitterMs * 1e6);
        const uint64_t read = request + d1;
        const uint64_t arrival = read + d2;
        if ((arrival - request) / 1000000 > 12) {
            ++dropped;
            continue;
        }
        const uint64_t x = camera.Ticks(read);
        const bool wasStable = feeder.Stable(), wasMature = feeder.Mature();
        feeder.Add(x, request, arrival);

        // Truth: the host's 960 kHz time at which the camera read x.
        const long double truth = (long double)read * 3 / 3125 - (long double)x;
        Figures now{true, (feeder.model.GetSlope() - trueSlope) * 1e6L,
                    TicksToUs(feeder.model.Predict(x) - truth)};
        // The first point fitted in the stable state (the one that makes it stable is still flat).
        if (wasStable && !atStable.seen)
            atStable = now;
        if (!wasMature && feeder.Mature())
            atMature = now;
        atEnd = now;
    }
    std::printf("%+8.0f %6.1f |", driftPpm, jitterMs);
    Print(atStable);
    Print(atMature);
    Print(atEnd);
    std::printf(" %6d %6d\n", feeder.resets, dropped);
}

void PrintTable()
{
    std::printf("Clock correction, simulated: %d probes at 100 ms, 12 ms round-trip limit\n", kPoints);
    std::printf("slope error in ppm, residual against the truth in us\n");
    std::printf("%8s %6s | %19s | %19s | %19s | %6s %6s\n", "drift", "jitter", "at stable (65)",
                "at mature (1024)", "at end (300 s)", "resets", "over");
    std::printf("%8s %6s | %9s %9s | %9s %9s | %9s %9s |\n", "ppm", "ms", "slope", "resid", "slope", "resid",
                "slope", "resid");
    for (double drift : {0.0, 50.0, -50.0, 200.0, -200.0})
        for (double jitter : {0.0, 1.0, 2.0, 5.0})
            RunSimulated(drift, jitter, 42);
    std::printf("\n");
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
    PrintTable();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
