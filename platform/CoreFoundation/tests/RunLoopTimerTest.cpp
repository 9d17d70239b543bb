// Run-loop timers and the dispatch main queue on the main run loop.
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// Shared between the timer callback and the test body. loop, loopThread and stopAt are plain
// fields, so they must be set before the timer joins the loop. count and wrongThread are atomic
// because another thread may read them while ticks go on.
struct Ticks
{
    std::atomic<int> count{0};
    std::atomic<bool> wrongThread{false};
    std::thread::id loopThread;
    int stopAt = 0;
    CFRunLoopRef loop = nullptr;
};

void OnTick(CFRunLoopTimerRef, void* info)
{
    auto* t = static_cast<Ticks*>(info);
    if (std::this_thread::get_id() != t->loopThread)
        t->wrongThread = true;
    // The test is for equality, so the loop is stopped once only: with stopAt 5 the fifth tick
    // stops it, while the sixth and later ones just count. That lets a second run of the same loop
    // go on undisturbed.
    if (++t->count == t->stopAt)
        CFRunLoopStop(t->loop);
}

TEST(RunLoopTimer, RepeatingTimerFiresOnItsLoopUntilInvalidated)
{
    Ticks ticks;
    ticks.stopAt = 5;
    std::promise<void> stopped;
    std::promise<CFRunLoopTimerRef> made;
    std::thread loopThread([&] {
        ticks.loopThread = std::this_thread::get_id();
        ticks.loop = CFRunLoopGetCurrent();
        // The context carries a bare pointer to a stack object, with no retain or release
        // callback, so ticks must outlive the timer's last callback. Joining the loop thread
        // before the test returns ensures that.
        CFRunLoopTimerContext context{0, &ticks, nullptr, nullptr, nullptr};
        CFRunLoopTimerRef timer =
            CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent(), 0.005, 0, 0, OnTick, &context);
        CFRunLoopAddTimer(ticks.loop, timer, kCFRunLoopCommonModes);
        // Hands the creating reference to the test thread, which releases it after the join. The
        // loop holds its own reference while the timer is scheduled.
        made.set_value(timer);
        // Returns when the fifth tick stops it, then keeps running until the timer is gone.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false);
        stopped.set_value();
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false);
    });
    CFRunLoopTimerRef timer = made.get_future().get();
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(CFRunLoopTimerDoesRepeat(timer));
    // Called from outside the loop's thread on purpose: it takes away the loop's only timer, so
    // the second run can end early instead of lasting its full 30 seconds.
    CFRunLoopTimerInvalidate(timer);
    const int atInvalidate = ticks.count.load();
    EXPECT_FALSE(CFRunLoopTimerIsValid(timer));
    // The loop has nothing left, so it finishes.
    loopThread.join();
    EXPECT_EQ(ticks.count.load(), atInvalidate);
    // The second run may tick again before the invalidation, so the count can be above 5 but not
    // below.
    EXPECT_GE(atInvalidate, 5);
    EXPECT_FALSE(ticks.wrongThread.load());
    CFRelease(timer);
}

TEST(RunLoopTimer, OneShotTimerFiresOnceAndInvalidatesItself)
{
    Ticks ticks;
    ticks.loopThread = std::this_thread::get_id();
    ticks.stopAt = 1;
    std::thread([&] {
        ticks.loop = CFRunLoopGetCurrent();
        ticks.loopThread = std::this_thread::get_id();
        CFRunLoopTimerContext context{0, &ticks, nullptr, nullptr, nullptr};
        // An interval of 0 makes the timer one-shot; it is due 10 ms from now.
        CFRunLoopTimerRef timer =
            CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + 0.01, 0, 0, 0, OnTick, &context);
        CFRunLoopAddTimer(ticks.loop, timer, kCFRunLoopDefaultMode);
        // Stopped rather than finished, because the single tick reaches stopAt and calls
        // CFRunLoopStop.
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false), kCFRunLoopRunStopped);
        EXPECT_FALSE(CFRunLoopTimerIsValid(timer));
        EXPECT_FALSE(CFRunLoopContainsTimer(ticks.loop, timer, kCFRunLoopDefaultMode));
        // Nothing is left in the mode.
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false), kCFRunLoopRunFinished);
        CFRelease(timer);
    }).join();
    EXPECT_EQ(ticks.count.load(), 1);
}

TEST(MainRunLoop, RunsTheDispatchMainQueueOnTheMainThread)
{
    // The main queue is drained by the main thread's loop, so this test only makes sense when it
    // runs there.
    ASSERT_EQ(CFRunLoopGetCurrent(), CFRunLoopGetMain());
    std::thread::id first, second;
    // Work queued before the loop runs is there when it starts.
    std::thread([&] {
        dispatch_async(dispatch_get_main_queue(), [&] {
            first = std::this_thread::get_id();
            CFRunLoopStop(CFRunLoopGetMain());
        });
    }).join();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false), kCFRunLoopRunStopped);
    // Work queued while the loop waits wakes it.
    std::thread late([&] {
        // The pause gives the main thread time to go to sleep in its second run, so that the block
        // has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dispatch_async(dispatch_get_main_queue(), [&] {
            second = std::this_thread::get_id();
            CFRunLoopStop(CFRunLoopGetMain());
        });
    });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false), kCFRunLoopRunStopped);
    late.join();
    // The ids need no atomics when the blocks run on this same thread, inside the two runs above.
    EXPECT_EQ(first, std::this_thread::get_id());
    EXPECT_EQ(second, std::this_thread::get_id());
}

} // namespace
