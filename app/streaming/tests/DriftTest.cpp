// Sound stays with the picture while the camera's clock drifts, in simulated time: half an hour of
// clock-probe replies, pictures and sound blocks from a camera whose clock runs 200 ppm fast or
// slow go through the clock filter and both timelines as the session drives them. Each block's
// sound is compared with the latest picture: how far each lies from where its capture instant
// belongs on the host's clock, minute by minute.
#include "streaming/ClockFilter.h"
#include "streaming/MediaTimelines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <queue>
#include <random>
#include <vector>

using namespace streaming;

namespace {

constexpr int64_t c_Ms = 1000000;
constexpr int64_t c_S = 1000000000;

struct SCameraClock
{
    long double drift; // camera seconds per host second, minus one
    int64_t offsetNs;
    long double CameraNs(long double hostNs) const { return hostNs * (1 + drift) + offsetNs; }
    long double HostNs(long double cameraNs) const { return (cameraNs - offsetNs) / (1 + drift); }
};

enum class EKind
{
    Reply,
    Picture,
    Sound
};

struct SEvent
{
    int64_t atNs; // when the session handles it
    EKind kind;
    int64_t requestNs;     // reply
    int64_t cameraTicks;   // reply
    uint64_t timestamp;    // picture, sound
    long double captureNs; // picture, sound: host time of the capture instant
    bool operator>(const SEvent& o) const { return atNs > o.atNs; }
};

struct SResult
{
    long double worstOffsetMs = 0;
    uint64_t blocks = 0, pictures = 0, stretches = 0, shrinks = 0, jumpsAfterWarmUp = 0;
    // Per minute after the warm-up: the farthest and the mean offset, and the audio tolerance at
    // the minute's end (samples).
    std::vector<long double> worstMs, meanMs;
    std::vector<uint32_t> tolerance;
};

SResult Simulate(double driftPpm, int64_t seconds)
{
    const SCameraClock camera{driftPpm * 1e-6L, 3 * 3600 * c_S};
    const int64_t start = 100 * c_S, base = start - c_S, end = start + seconds * c_S,
                  warmUp = start + 10 * c_S;
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::priority_queue<SEvent, std::vector<SEvent>, std::greater<SEvent>> events;

    // Probe replies every 100 ms: mostly short round trips, some long, answered at an uneven point.
    for (int64_t t = start; t < end; t += 100 * c_Ms) {
        const int64_t rt = uniform(random) < 0.1 ? int64_t((6 + 10 * uniform(random)) * c_Ms)
                                                 : int64_t((0.3 + 3 * uniform(random)) * c_Ms);
        const long double answered = t + rt * (0.3 + 0.4 * uniform(random));
        const int64_t ticks = int64_t(camera.CameraNs(answered) * 3 / 3125);
        events.push({t + rt, EKind::Reply, t, ticks, 0, 0});
    }
    // Pictures and sound stamped on the camera's clock, handled 30-60 ms after their capture.
    const long double cameraStart = camera.CameraNs(start);
    const uint64_t video0 = uint64_t(cameraStart * 30000 / c_S), audio0 = uint64_t(cameraStart * 48000 / c_S);
    for (uint64_t n = 0;; ++n) {
        const uint64_t ts = video0 + n * 1001;
        const long double capture = camera.HostNs(ts * (long double)c_S / 30000);
        if (capture >= end)
            break;
        events.push({int64_t(capture) + int64_t((30 + 30 * uniform(random)) * c_Ms), EKind::Picture, 0, 0, ts,
                     capture});
    }
    for (uint64_t m = 0;; ++m) {
        const uint64_t ts = audio0 + m * 1024;
        const long double capture = camera.HostNs(ts * (long double)c_S / 48000);
        if (capture >= end)
            break;
        // In order, as one decoder thread hands them on.
        events.push({int64_t(capture) + 40 * c_Ms + int64_t(m % 3) * c_Ms, EKind::Sound, 0, 0, ts, capture});
    }

    CClockFilter clock;
    CVideoTimeline video;
    CAudioTimeline audio;
    SStreamTiming timing;
    EXPECT_TRUE(StreamTimingFor(30000, 1001, 48000, 1, timing));
    video.Configure(timing.videoTickFactor, timing.frameDuration);
    audio.Configure(timing, 2);
    clock.SetAudioTiming(timing.ticksPerSample, timing.tolerance);
    video.Restart();
    audio.Restart();
    const std::vector<float> block(2048, 0.0f);

    SResult result;
    bool havePicture = false;
    long double pictureError = 0;
    int64_t jumps = 0;
    long double minuteBlocks = 0;
    while (!events.empty()) {
        const SEvent e = events.top();
        events.pop();
        if (e.kind == EKind::Reply) {
            clock.OnReply(e.cameraTicks, e.requestNs, e.atNs, base);
        } else if (e.kind == EKind::Picture) {
            const auto p = video.Place(e.timestamp, e.atNs, clock.Mapping(), 200, base);
            if (p.action != CVideoTimeline::EAction::Deliver)
                continue;
            havePicture = true;
            pictureError = p.hostNs - e.captureNs;
            ++result.pictures;
        } else {
            const auto b = audio.Place(block.data(), block.size() * sizeof(float), e.timestamp,
                                       clock.Mapping(), clock.Tolerance(), base);
            if (b.action == CAudioTimeline::EAction::Unmapped || !havePicture)
                continue;
            if (b.action == CAudioTimeline::EAction::Jump && e.atNs > warmUp)
                ++jumps;
            if (e.atNs < warmUp)
                continue;
            const long double soundError = b.outputHostNs - e.captureNs;
            const long double offsetMs = (soundError - pictureError) / c_Ms;
            result.worstOffsetMs = std::max(result.worstOffsetMs, std::fabs(offsetMs));
            ++result.blocks;
            const size_t minute = size_t((e.atNs - warmUp) / (60 * c_S));
            if (result.worstMs.size() <= minute) {
                if (!result.meanMs.empty())
                    result.meanMs.back() /= minuteBlocks;
                result.worstMs.resize(minute + 1, 0);
                result.meanMs.resize(minute + 1, 0);
                result.tolerance.resize(minute + 1, 0);
                minuteBlocks = 0;
            }
            result.worstMs[minute] = std::max(result.worstMs[minute], std::fabs(offsetMs));
            result.meanMs[minute] += offsetMs;
            result.tolerance[minute] = clock.Tolerance();
            ++minuteBlocks;
        }
    }
    if (!result.meanMs.empty())
        result.meanMs.back() /= minuteBlocks;
    result.stretches = audio.counters.stretches;
    result.shrinks = audio.counters.shrinks;
    result.jumpsAfterWarmUp = uint64_t(jumps);
    return result;
}

class DriftTest : public ::testing::TestWithParam<double>
{
};

} // namespace

TEST_P(DriftTest, SoundStaysWithThePictureForHalfAnHour)
{
    const double drift = GetParam();
    const SResult r = Simulate(drift, 1800);
    std::printf("drift %+.0f ppm: %llu blocks, %llu pictures, worst offset %.3f ms, %llu stretches, %llu "
                "shrinks, %llu jumps after warm-up\n",
                drift, (unsigned long long)r.blocks, (unsigned long long)r.pictures, double(r.worstOffsetMs),
                (unsigned long long)r.stretches, (unsigned long long)r.shrinks,
                (unsigned long long)r.jumpsAfterWarmUp);
    for (size_t m = 0; m < r.worstMs.size(); m += 5)
        std::printf("  minute %zu: farthest %.3f ms, mean %+.3f ms, tolerance %u samples\n", m,
                    double(r.worstMs[m]), double(r.meanMs[m]), r.tolerance[m]);
    EXPECT_GT(r.blocks, 80000u);
    EXPECT_GT(r.pictures, 50000u);
    ASSERT_GE(r.worstMs.size(), 29u);
    // Until the clock model has settled (a minute and a half of replies) the sound may stray as
    // far as its starting tolerance, 192 samples (4 ms), before it is pulled back; from then on
    // the tolerance follows the model's spread and the sound keeps within 2 ms of the picture.
    EXPECT_LE(r.worstOffsetMs, 192 / 48.0 + 0.1);
    for (size_t m = 2; m < r.worstMs.size(); ++m)
        EXPECT_LE(r.worstMs[m], 2.0L) << "minute " << m;
    // Nothing builds up: the last minutes lie where the third did.
    for (size_t m = r.worstMs.size() - 5; m < r.worstMs.size(); ++m)
        EXPECT_NEAR(double(r.meanMs[m]), double(r.meanMs[2]), 0.25) << "minute " << m;
    // Drift is followed by resampling one sample at a time, not by jumps: about 9.6 samples a
    // second at 200 ppm.
    if (drift > 0) {
        EXPECT_GT(r.shrinks, 15000u);
    } else if (drift < 0) {
        EXPECT_GT(r.stretches, 15000u);
    }
    EXPECT_LE(r.jumpsAfterWarmUp, 2u);
}

INSTANTIATE_TEST_SUITE_P(CameraClocks, DriftTest, ::testing::Values(0.0, 200.0, -200.0),
                         [](const auto& info) {
                             return info.param == 0  ? std::string("Steady")
                                    : info.param > 0 ? std::string("Fast200ppm")
                                                     : std::string("Slow200ppm");
                         });
