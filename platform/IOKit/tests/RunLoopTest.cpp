/*
 * Drives CFRunLoop through custom sources whose perform callbacks record what ran, on which thread
 * and in which order. One case signals a loop that runs on a second thread, one walks through the
 * result codes of CFRunLoopRunInMode, and one checks source order and the release of the info
 * pointer. Signalling only marks a source; its callback runs later, inside a run of the loop in a
 * mode that holds the source. The last two cases share the test thread's own loop, so each has to
 * take its sources out again.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

// Written by the perform callback on the loop's thread and polled from the test's thread, hence
// the atomics.
struct Counter
{
    std::atomic<int> performed{0};
    std::atomic<std::thread::id> thread{};
};

CFRunLoopSourceRef MakeSource(Counter& c, CFIndex order = 0)
{
    // With no retain or release callback the source holds a bare pointer, so the Counter must
    // outlive the last run that can perform it.
    CFRunLoopSourceContext ctx{};
    ctx.info = &c;
    ctx.perform = [](void* info) {
        auto* counter = static_cast<Counter*>(info);
        // Stored before the increment, so whoever sees performed reach 1 also sees the thread id.
        counter->thread = std::this_thread::get_id();
        ++counter->performed;
    };
    return CFRunLoopSourceCreate(kCFAllocatorDefault, order, &ctx);
}

TEST(RunLoop, SignalFromAnotherThreadPerformsOnTheLoopThreadAndStopEndsRun)
{
    Counter c;
    CFRunLoopSourceRef source = MakeSource(c);
    std::promise<CFRunLoopRef> loop;
    std::thread::id loopThread;
    std::thread t([&] {
        loopThread = std::this_thread::get_id();
        CFRunLoopRef rl = CFRunLoopGetCurrent();
        // The loop belongs to its thread and would go with it; this reference keeps rl usable
        // after the join.
        CFRetain(rl);
        CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
        // Handed over after the source is added, so the signal cannot come before the loop knows
        // the source.
        loop.set_value(rl);
        CFRunLoopRun();
    });
    CFRunLoopRef rl = loop.get_future().get();
    CFRunLoopSourceSignal(source);
    // Waits at most 500 times 2 ms, about one second, so a lost signal fails the count below
    // instead of hanging.
    for (int i = 0; i < 500 && c.performed == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    CFRunLoopStop(rl);
    t.join();
    EXPECT_EQ(c.performed, 1);
    EXPECT_EQ(c.thread.load(), loopThread);
    // The thread is gone; the retained loop may still be told things.
    CFRunLoopStop(rl);
    CFRunLoopRemoveSource(rl, source, kCFRunLoopDefaultMode);
    CFRelease(rl);
    CFRelease(source);
}

TEST(RunLoop, RunResults)
{
    // No sources: finished at once.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunFinished);

    Counter c;
    CFRunLoopSourceRef source = MakeSource(c);
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    CFRunLoopAddSource(rl, source, kCFRunLoopCommonModes);
    EXPECT_TRUE(CFRunLoopContainsSource(rl, source, kCFRunLoopDefaultMode));

    // An unsignalled source is enough to keep the loop waiting, so the run ends by its timeout and
    // not as finished.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false), kCFRunLoopRunTimedOut);

    CFRunLoopSourceSignal(source);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(c.performed, 1);

    // A stop asked for before running makes the next run return at once.
    CFRunLoopStop(rl);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunStopped);

    // An invalidated source is never performed and leaves the loop.
    CFRunLoopSourceSignal(source);
    CFRunLoopSourceInvalidate(source);
    EXPECT_FALSE(CFRunLoopSourceIsValid(source));
    EXPECT_FALSE(CFRunLoopContainsSource(rl, source, kCFRunLoopDefaultMode));
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunFinished);
    EXPECT_EQ(c.performed, 1);
    CFRelease(source);
}

TEST(RunLoop, SourcesRunInOrderAndReleaseTheirInfo)
{
    // Static because the callbacks are plain C function pointers, so their lambdas cannot capture
    // locals.
    static std::vector<int> s_order;
    static int s_released = 0;
    s_order.clear();
    s_released = 0;
    auto make = [](CFIndex order, int tag) {
        CFRunLoopSourceContext ctx{};
        ctx.info = reinterpret_cast<void*>(static_cast<intptr_t>(tag));
        ctx.perform = [](void* info) {
            s_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(info)));
        };
        ctx.release = [](const void*) { ++s_released; };
        return CFRunLoopSourceCreate(kCFAllocatorDefault, order, &ctx);
    };
    CFRunLoopSourceRef late = make(5, 2);
    CFRunLoopSourceRef early = make(1, 1);
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    CFRunLoopAddSource(rl, late, kCFRunLoopDefaultMode);
    CFRunLoopAddSource(rl, early, kCFRunLoopDefaultMode);
    // Added and signalled late first, so the result {1, 2} can come only from the order values 1
    // and 5.
    CFRunLoopSourceSignal(late);
    CFRunLoopSourceSignal(early);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(s_order, (std::vector<int>{1, 2}));
    CFRunLoopRemoveSource(rl, late, kCFRunLoopDefaultMode);
    CFRunLoopRemoveSource(rl, early, kCFRunLoopDefaultMode);
    CFRelease(late);
    CFRelease(early);
    EXPECT_EQ(s_released, 2);
}

} // namespace
