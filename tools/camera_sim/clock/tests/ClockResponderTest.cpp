// The clock probe against the simulated camera's responder, on loopback.
#include "camera_sim/clock/ClockResponder.h"
#include "media/SynchroPacketsManager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

using camera_sim::CCameraClock;
using camera_sim::CClockResponder;
using camera_sim::ClockResponderOptions;
using camera_sim::EReplyShape;

namespace {

// Checks the clock's arithmetic against fixed numbers, then lets the real prober,
// CSynchroPacketsManager, probe a CClockResponder on loopback. Observer collects the prober's
// callbacks; the tests wait for them or sleep, then hold its mutex while they compare samples with
// what the responder counted. In each loopback test the observer is declared before the manager,
// so it outlives the manager that points to it.
TEST(CameraClock, OffsetDriftAndSteps)
{
    const uint64_t epoch = 1000000000000ull;
    CCameraClock clock(5000, 100.0, epoch);
    // From two seconds after the epoch on, the clock reads 5 ms less. The third case sits exactly
    // on that limit and shows that the step already counts there.
    clock.AddStep(2000000000, -5000000);
    const struct
    {
        uint64_t hostNs;
        int64_t cameraNs;
    } cases[] = {
        {epoch, int64_t(epoch) + 5000},
        {epoch + 1000000000, int64_t(epoch) + 1000000000 + 5000 + 100000},           // +100 us after 1 s
        {epoch + 2000000000, int64_t(epoch) + 2000000000 + 5000 + 200000 - 5000000}, // the step
        {epoch - 1000000000, int64_t(epoch) - 1000000000 + 5000 - 100000},           // before the epoch
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clock.CameraNs(c.hostNs), c.cameraNs) << c.hostNs;
        if (c.hostNs < epoch + 2000000000) // a step back makes camera times ambiguous
            EXPECT_LE(std::llabs(int64_t(clock.HostNs(c.cameraNs)) - int64_t(c.hostNs)), 1) << c.cameraNs;
    }
    CCameraClock plain;
    // 3125 * 3 / 3125 is 3, and a full second gives 960000 ticks, both without a remainder.
    EXPECT_EQ(plain.Ticks(3125), 3u);
    EXPECT_EQ(plain.Ticks(1000000000), CCameraClock::kTicksPerSecond);
}

// The callbacks arrive while the test thread waits, so each one stores its data under m and then
// wakes WaitFor.
struct Observer : SynchroPacketsManagerObserver
{
    struct Sample
    {
        uint64_t timestamp, request, arrival;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Sample> samples;
    std::vector<int> errors;
    std::vector<uint16_t> disconnected;

    void onSynchroInputError(uint16_t, int err) override
    {
        std::lock_guard<std::mutex> l(m);
        errors.push_back(err);
        cv.notify_all();
    }
    void onSynchroInputDisconnected(uint16_t id) override
    {
        std::lock_guard<std::mutex> l(m);
        disconnected.push_back(id);
        cv.notify_all();
    }
    void onSynchroPacketReady(uint16_t, uint64_t ts, const uint64_t& request,
                              const uint64_t& arrival) override
    {
        std::lock_guard<std::mutex> l(m);
        samples.push_back({ts, request, arrival});
        cv.notify_all();
    }
    // The predicate runs with m held: it may read the vectors directly but must not lock m again.
    // After a timeout the result is the predicate's last value, so callers assert on it.
    template <typename Pred> bool WaitFor(Pred pred, int ms)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
};

TEST(ClockProbeLoopback, AnswersCarryTheCameraClock)
{
    ClockResponderOptions options;
    // An hour's offset sets the camera's time far from the host's, so an answer carrying plain
    // host time would fail the comparison below.
    options.offsetNs = 3600000000000ll; // an hour ahead
    options.driftPpm = 200;
    CClockResponder responder(options);
    Observer observer;
    CSynchroPacketsManager manager(&observer);
    manager.AddInput("127.0.0.1", "127.0.0.1", 0, responder.GetPort(), 9, 0, 12, "cam");
    ASSERT_TRUE(observer.WaitFor([&] { return observer.samples.size() >= 5; }, 3000));

    // Holding the mutex keeps late samples from growing the vector while the loop walks it.
    std::lock_guard<std::mutex> l(observer.m);
    for (const auto& s : observer.samples) {
        ASSERT_LE(s.request, s.arrival);
        // 13 ms is the 12 ms limit given to AddInput plus one millisecond of tolerance.
        EXPECT_LE(s.arrival - s.request, 13000000u);
        // The camera stamped its clock between our send and the arrival.
        EXPECT_GE(s.timestamp, responder.Clock().Ticks(s.request));
        EXPECT_LE(s.timestamp, responder.Clock().Ticks(s.arrival));
    }
    // Consecutive packet ids reached the camera.
    const auto ids = responder.GetPacketIds();
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[1], ids[0] + 1);
}

TEST(ClockProbeLoopback, RoundTripLimitApplies)
{
    // In the last case answers leave 6 to 18 ms after arrival. Those with less than about 6 ms of
    // jitter beat the 12 ms limit, roughly half, so some samples are expected but not most.
    const struct
    {
        uint32_t delayUs, jitterUs;
        bool some, most;
    } cases[] = {
        {0, 0, true, true}, // answered at once: the request must be on record before it leaves
        {200, 0, true, true},
        {20000, 0, false, false}, // every answer over the 12 ms limit
        {6000, 12000, true, false},
    };
    for (const auto& c : cases) {
        ClockResponderOptions options;
        options.delayUs = c.delayUs;
        options.jitterUs = c.jitterUs;
        CClockResponder responder(options);
        Observer observer;
        {
            CSynchroPacketsManager manager(&observer);
            manager.AddInput("127.0.0.1", "127.0.0.1", 0, responder.GetPort(), 1, 0, 12, "cam");
            std::this_thread::sleep_for(std::chrono::milliseconds(c.jitterUs ? 1500 : 700));
        }
        std::lock_guard<std::mutex> l(observer.m);
        const uint64_t answered = responder.GetAnswerCount();
        EXPECT_GE(answered, 5u);
        EXPECT_EQ(!observer.samples.empty(), c.some) << c.delayUs;
        if (c.most) // most: a loaded machine may stretch a round trip past the limit now and then
            EXPECT_GE(observer.samples.size() * 2, answered) << c.delayUs;
        else
            EXPECT_LT(observer.samples.size(), answered) << c.delayUs;
        for (const auto& s : observer.samples)
            EXPECT_LT(s.arrival - s.request, 13000000u) << c.delayUs;
    }
}

TEST(ClockProbeLoopback, MisbehavingResponder)
{
    // Reported means that samples reached the observer. Of the malformed shapes only the overlong
    // answer still counts, while the empty datagram is taken as a disconnect.
    const struct
    {
        EReplyShape shape;
        double duplicateRate;
        bool reported, disconnected;
    } cases[] = {
        {EReplyShape::Normal, 1.0, true, false}, // every answer twice: each reported once
        {EReplyShape::Long, 0, true, false},         {EReplyShape::Short, 0, false, false},
        {EReplyShape::NoTimestamp, 0, false, false}, {EReplyShape::UnknownId, 0, false, false},
        {EReplyShape::Empty, 0, false, true},
    };
    for (const auto& c : cases) {
        ClockResponderOptions options;
        options.shape = c.shape;
        options.duplicateRate = c.duplicateRate;
        CClockResponder responder(options);
        Observer observer;
        {
            CSynchroPacketsManager manager(&observer);
            // The 3 is the input's id, which the disconnect check below expects back.
            manager.AddInput("127.0.0.1", "127.0.0.1", 0, responder.GetPort(), 1, 3, 12, "cam");
            std::this_thread::sleep_for(std::chrono::milliseconds(450));
        }
        const int shape = int(c.shape);
        std::lock_guard<std::mutex> l(observer.m);
        EXPECT_EQ(!observer.samples.empty(), c.reported) << shape;
        std::set<uint64_t> requests;
        // The request's send time identifies it, so a duplicate answer that got through would fail
        // to insert.
        for (const auto& s : observer.samples)
            EXPECT_TRUE(requests.insert(s.request).second) << shape; // never the same request twice
        // Comparing whole vectors also demands that the disconnect is reported exactly once.
        EXPECT_EQ(observer.disconnected, c.disconnected ? std::vector<uint16_t>{3} : std::vector<uint16_t>{})
            << shape;
        EXPECT_TRUE(observer.errors.empty()) << shape;
    }
}

TEST(ClockProbeLoopback, ClosedPortIsReportedAndProbingGoesOn)
{
    CClockResponder responder;
    Observer observer;
    CSynchroPacketsManager manager(&observer);
    manager.AddInput("127.0.0.1", "127.0.0.1", 0, responder.GetPort(), 1, 0, 12, "cam");
    // One good sample first proves that probing worked, so the error awaited below comes from
    // closing the port.
    ASSERT_TRUE(observer.WaitFor([&] { return !observer.samples.empty(); }, 3000));
    responder.ClosePort();
    ASSERT_TRUE(observer.WaitFor([&] { return !observer.errors.empty(); }, 3000));
    std::lock_guard<std::mutex> l(observer.m);
    // A datagram to a loopback port without a socket is refused by the kernel, and the prober sees
    // that as ECONNREFUSED, not as a disconnect.
    EXPECT_EQ(observer.errors[0], ECONNREFUSED);
    EXPECT_TRUE(observer.disconnected.empty());
    EXPECT_NE(manager.GetInput(0), nullptr); // still probed
}

} // namespace
