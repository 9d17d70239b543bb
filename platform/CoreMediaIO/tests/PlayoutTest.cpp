// The delivery schedule of an extension's pictures: it keeps to the sender's grid whatever the
// path adds, and the thread that keeps it delivers in order and lets go of what it holds.
#include "client/Playout.h"

#include <CoreMedia/CMSampleBuffer.h>
#include <mach/mach_time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <random>
#include <vector>

using namespace pyxa_cmio;
using namespace std::chrono_literals;

namespace {

constexpr double kPeriod = 1e9 * 100 / 2997;

// A sender on a 29.97 Hz grid and the path behind it, as a loaded machine gives them.
struct SPath
{
    const char* name;
    double skipped;  // share of grid points without a picture
    double lateWake; // share of pictures sent late, by up to lateWakeMs
    double lateWakeMs;
    double hopMs; // mean time on the way
    double stall; // share of pictures held up on the way, by up to stallMs
    double stallMs;
    int sparseStart;    // grid points between the first pictures
    int64_t restartAt;  // picture after which the sender starts again, a third of a period on
    double p99Ms;       // the deliveries' jitter at most
    int otherStart = 0; // pictures first sent at another cadence (a placeholder's)
    double otherPeriodMs = 0;
};

struct SResult
{
    std::vector<double> jitterMs; // |interval - period| of deliveries of neighbouring grid points
    int late = 0;                 // delivered on arrival, after their time
    int count = 0;
    double lastDelayMs = 0;
};

SResult Simulate(const SPath& path, unsigned seed, int pictures = 3000)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::exponential_distribution<double> wake(1 / 0.1e6), hop(1 / (path.hopMs * 1e6));
    PlayoutClock clock;
    SResult r;
    double origin = 5e9;
    int64_t previousDeadline = 0, previousTick = -10;
    for (int64_t k = 0; k < pictures; ++k) {
        if (k == path.restartAt)
            origin += kPeriod / 3;
        if (k < path.sparseStart * 4 && k % path.sparseStart != 0)
            continue;
        if (u(rng) < path.skipped)
            continue;
        double w = wake(rng);
        if (u(rng) < path.lateWake)
            w += u(rng) * path.lateWakeMs * 1e6;
        const double at = k < path.otherStart ? origin + k * path.otherPeriodMs * 1e6
                                              : origin + path.otherStart * path.otherPeriodMs * 1e6 +
                                                    (k - path.otherStart) * kPeriod;
        const auto sent = static_cast<int64_t>(at + w);
        double h = hop(rng);
        if (u(rng) < path.stall)
            h += u(rng) * path.stallMs * 1e6;
        const auto arrived = sent + static_cast<int64_t>(h);
        const int64_t deadline = clock.Schedule(sent, arrived);
        EXPECT_GE(deadline, arrived);
        EXPECT_GE(deadline, previousDeadline);
        r.late += deadline == arrived;
        if (k > 300 && k == previousTick + 1)
            r.jitterMs.push_back(std::abs((deadline - previousDeadline) - kPeriod) / 1e6);
        previousDeadline = deadline;
        previousTick = k;
        ++r.count;
    }
    std::sort(r.jitterMs.begin(), r.jitterMs.end());
    r.lastDelayMs = clock.Delay() / 1e6;
    return r;
}

double P99(const std::vector<double>& v)
{
    return v.empty() ? 0 : v[v.size() * 99 / 100];
}

} // namespace

TEST(PlayoutClock, DeliveriesKeepToTheSendersGridWhateverThePathAdds)
{
    const SPath paths[] = {
        {"steady", 0, 0, 0, 0.5, 0, 0, 1, -1, 0.2},
        {"skipped grid points", 0.05, 0, 0, 0.5, 0, 0, 1, -1, 0.2},
        {"a sparse start", 0, 0, 0, 0.5, 0, 0, 2, -1, 0.2},
        {"a sender that starts again", 0, 0, 0, 0.5, 0, 0, 1, 1500, 0.2},
        // Where the delay has to cover a long tail it steps up now and then, by up to its
        // margin; the tail itself never reaches the deliveries.
        {"stalls on the way", 0, 0, 0, 1.0, 0.01, 12, 1, -1, 1.5},
        {"late wake-ups of the sender", 0, 0.02, 20, 0.5, 0, 0, 1, -1, 1.5},
        {"wake-ups late by most of a period", 0, 0.003, 33, 0.5, 0, 0, 1, -1, 1.5},
        {"all at once", 0.02, 0.01, 15, 1.0, 0.01, 8, 2, -1, 1.5},
        // The grid first guessed from a start at another cadence must not hold.
        {"a start at a faster cadence", 0, 0, 0, 0.5, 0, 0, 1, -1, 0.2, 20, 30.0},
        {"a start at a slower cadence", 0, 0, 0, 0.5, 0, 0, 1, -1, 0.2, 20, 37.0},
        {"a faster start on a loaded machine", 0.02, 0.01, 15, 1.0, 0.01, 8, 1, -1, 1.5, 20, 29.0},
    };
    for (const SPath& path : paths)
        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(path.name) + ", seed " + std::to_string(seed));
            SResult r = Simulate(path, seed);
            ASSERT_GT(r.jitterMs.size(), 1000u);
            // A strict timer's own p99 is about a tenth of a millisecond on an idle machine, and
            // some milliseconds on a loaded one.
            EXPECT_LT(P99(r.jitterMs), path.p99Ms);
            EXPECT_LE(r.late, r.count / 200);
        }
}

TEST(PlayoutClock, APictureOnEveryOtherGridPointKeepsThatCadence)
{
    PlayoutClock clock;
    std::vector<int64_t> deadlines;
    for (int64_t k = 0; k < 400; k += 2) {
        const auto sent = static_cast<int64_t>(1e9 + k * kPeriod + (k % 6 == 0 ? 300'000 : 20'000));
        deadlines.push_back(clock.Schedule(sent, sent + 700'000));
    }
    for (size_t i = 50; i < deadlines.size(); ++i)
        EXPECT_NEAR(deadlines[i] - deadlines[i - 1], 2 * kPeriod, 2'000) << i;
}

TEST(PlayoutClock, TheDelayFollowsHowLatePicturesCome)
{
    PlayoutClock clock;
    int64_t k = 0;
    auto send = [&](int n, int64_t hop) {
        for (int i = 0; i < n; ++i, ++k) {
            const auto sent = static_cast<int64_t>(1e9 + k * kPeriod);
            clock.Schedule(sent, sent + hop);
        }
    };
    send(300, 1'000'000);
    EXPECT_NEAR(clock.Delay(), 1'000'000 + PlayoutClock::kMargin, 10'000);
    // One picture held up is delivered late; the next ones keep its cadence and glide back.
    send(1, 9'000'000);
    EXPECT_NEAR(clock.Delay(), 9'000'000 - PlayoutClock::kStep, 10'000);
    send(100, 1'000'000);
    EXPECT_NEAR(clock.Delay(), 1'000'000 + PlayoutClock::kMargin, 10'000);
    // Two within the window: the next ones wait as long, with the margin.
    send(2, 9'000'000);
    send(10, 1'000'000);
    EXPECT_NEAR(clock.Delay(), 9'000'000 + PlayoutClock::kMargin, 10'000);
    send(600, 1'000'000); // once they left the window, the delay comes down again
    EXPECT_NEAR(clock.Delay(), 1'000'000 + PlayoutClock::kMargin, 10'000);
    send(5, 500'000'000); // never longer than the bound
    EXPECT_EQ(clock.Delay(), PlayoutClock::kMaxDelay);
}

namespace {

CMSampleBufferRef Picture(int64_t pts)
{
    CMSampleTimingInfo timing{CMTimeMake(1000, 29970), CMTimeMake(pts, 1000000000), kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    CMSampleBufferCreate(nullptr, nullptr, true, nullptr, nullptr, nullptr, 0, 1, &timing, 0, nullptr,
                         &sample);
    return sample;
}

int64_t Now()
{
    return static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
}

} // namespace

TEST(PlayoutThread, DeliversInDeadlineOrderAndLetsGoOfWhatItHolds)
{
    std::mutex mutex;
    std::vector<std::pair<CMIOStreamID, int64_t>> seen;
    std::promise<void> done;
    std::vector<CMSampleBufferRef> held;
    PlayoutThread thread([&](CMIOStreamID stream, CMSampleBufferRef sample) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(stream, CMSampleBufferGetPresentationTimeStamp(sample).value);
        CFRelease(sample);
        if (seen.size() == 3)
            done.set_value();
    });
    const int64_t now = Now();
    for (int64_t pts : {1, 2, 3, 4, 5})
        held.push_back(Picture(pts));
    for (CMSampleBufferRef s : held)
        CFRetain(s);
    // Stream 2's pictures are dropped before their time; a deadline far off waits no longer than
    // the bound (a host clock held still must not keep pictures for ever).
    thread.Post(1, held[2], now + 30'000'000, now);
    thread.Post(1, held[0], now, now);
    thread.Post(2, held[3], now + 2'000'000'000, now);
    thread.Post(2, held[4], now + 3'000'000'000, now);
    thread.Drop(2);
    thread.Post(3, held[1], now + 3'600'000'000'000, now);
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    thread.Stop();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::pair<CMIOStreamID, int64_t>>{{1, 1}, {1, 3}, {3, 2}}));
    for (CMSampleBufferRef s : held) { // only this test's references are left
        EXPECT_EQ(CFGetRetainCount(s), 1);
        CFRelease(s);
    }
}

TEST(PlayoutThread, AReaderMayEndItFromItsOwnCallback)
{
    auto thread = std::make_shared<std::unique_ptr<PlayoutThread>>();
    std::promise<void> posted, ended;
    std::shared_future<void> postedFuture = posted.get_future().share();
    *thread = std::make_unique<PlayoutThread>(
        [thread, postedFuture, &ended](CMIOStreamID, CMSampleBufferRef sample) {
            CFRelease(sample);
            postedFuture.wait();
            thread->reset(); // the layer going away while its reader is called; the rest is dropped
            ended.set_value();
        });
    const int64_t now = Now();
    (*thread)->Post(1, Picture(1), now, now);
    (*thread)->Post(1, Picture(2), now + 1'000'000'000, now);
    posted.set_value();
    EXPECT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
}
