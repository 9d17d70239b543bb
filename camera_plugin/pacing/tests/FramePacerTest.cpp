// The virtual camera's pacing clock: its deadlines, exact to the nanosecond and counted from the
// start, and its thread, which runs the ticks one at a time and never after Stop.
#include "FramePacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

const CFramePacer::STick kSource{100, 2997, nullptr}; // 1 / 29.97 s
const CFramePacer::STick kSink{100, 5994, nullptr};   // 1 / 59.94 s

TEST(FramePacer, DeadlinesAreCountedFromTheStartAndNeverDrift)
{
    const uint64_t start = 5000000000;
    struct Case
    {
        const CFramePacer::STick& tick;
        uint64_t k, offset;
    } cases[] = {
        {kSource, 0, 0},
        {kSource, 1, 33366700},              // 33366700.03 ns, rounded down
        {kSource, 2997, 100000000000},       // 100 s exactly: no rounding builds up
        {kSource, 2997 * 36, 3600000000000}, // an hour
        {kSink, 1, 16683350},                // 16683350.02 ns
        {kSink, 2, 33366700},                // every other sink deadline is a source deadline
        {kSink, 5994 * 36, 3600000000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CFramePacer::Deadline(start, c.k, c.tick), start + c.offset) << "k = " << c.k;
}

TEST(FramePacer, TheNextDeadlineIsTheFirstOneAhead)
{
    const uint64_t start = 1000;
    EXPECT_EQ(CFramePacer::NextAfter(start, start, kSource), 1u);
    EXPECT_EQ(CFramePacer::NextAfter(start, start + 33366699, kSource), 1u);
    EXPECT_EQ(CFramePacer::NextAfter(start, start + 33366700, kSource), 2u); // deadline 1 itself
    // Held back for ten periods and a half: the missed deadlines are skipped.
    EXPECT_EQ(CFramePacer::NextAfter(start, start + 350350350, kSource), 11u);
    EXPECT_EQ(CFramePacer::NextAfter(start, 0, kSource), 0u);
}

TEST(FramePacer, TicksRunOneAtATimeAndNeverAfterStop)
{
    std::atomic<int> running{0}, overlaps{0}, sink{0}, source{0};
    auto count = [&](std::atomic<int>& n) {
        return [&running, &overlaps, &n] {
            if (running.fetch_add(1) != 0)
                ++overlaps;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++n;
            running.fetch_sub(1);
        };
    };
    CFramePacer pacer("test-pacer", {{100, 5994, count(sink)}, {100, 2997, count(source)}});
    ASSERT_TRUE(pacer.Start());
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (source < 5 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pacer.Stop();
    const int sinkAtStop = sink, sourceAtStop = source;
    EXPECT_GE(sourceAtStop, 5);
    EXPECT_GE(sinkAtStop, sourceAtStop); // twice the rate, give or take a tick held back
    EXPECT_EQ(overlaps, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink, sinkAtStop);
    EXPECT_EQ(source, sourceAtStop);
    // It starts again.
    ASSERT_TRUE(pacer.Start());
    while (source == sourceAtStop && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(source, sourceAtStop);
}

TEST(FramePacer, ATickMayEndItsOwnClock)
{
    std::mutex mutex;
    std::condition_variable ended;
    std::atomic<int> ticks{0};
    bool stopped = false;
    auto pacer = std::make_shared<CFramePacer*>(nullptr);
    CFramePacer own("test-pacer", {{100, 2997, [&] {
                                        ++ticks;
                                        (*pacer)->Stop(); // as a device released on its pacing thread
                                        std::lock_guard<std::mutex> lock(mutex);
                                        stopped = true;
                                        ended.notify_all();
                                    }}});
    *pacer = &own;
    ASSERT_TRUE(own.Start());
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(60), [&] { return stopped; }));
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ticks, 1);
}

} // namespace
