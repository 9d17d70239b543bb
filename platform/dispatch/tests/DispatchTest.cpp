/*
 * Exercises queues, groups, semaphores and timers through the public C interface, with real
 * threads and real time. Work running on queues records what it saw in locals of the test, and a
 * semaphore, group wait or synchronous item makes the test thread wait before it reads them. Time
 * checks are mostly one-sided: they fail when something happens too early, not when a busy machine
 * makes it late. Short sleeps and short waits give an unwanted call the chance to show up.
 */
#include <dispatch/dispatch.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace {

// Generous bound for waits on a loaded machine; a failure shows up as a failed wait, not a hang.
const dispatch_time_t kLongWait = 20 * NSEC_PER_SEC;

// Turns a duration into the absolute deadline that the wait calls take; kLongWait is a duration
// and has to pass through here.
dispatch_time_t After(uint64_t ns)
{
    return dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(ns));
}

// Reads the monotonic clock, the one dispatch times are measured on, so results can be compared
// with deadlines or passed as one.
uint64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * NSEC_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(DispatchQueue, SerialQueueRunsItsItemsInOrderOnOneNamedThread)
{
    dispatch_queue_t queue = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    // Needs no lock: the items run one after another, and the test thread reads only after the
    // semaphore wait.
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::string label;
    for (int i = 0; i < 500; ++i)
        dispatch_async(queue, [&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (i == 0)
                label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
        });
    // Queued last on a serial queue, so its signal means that all 500 items before it have
    // finished.
    dispatch_async(queue, [done] { dispatch_semaphore_signal(done); });
    // The queued items keep the queue alive after its creator lets go.
    dispatch_release(queue);
    ASSERT_EQ(dispatch_semaphore_wait(done, After(kLongWait)), 0);
    dispatch_release(done);

    ASSERT_EQ(order.size(), 500u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // Every recorded thread id must equal the first one, and the next check makes sure it is not
    // the caller's.
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 500);
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_EQ(label, "test.serial");
}

TEST(DispatchQueue, SyncWaitsForTheItemAndSuspendHoldsItemsBack)
{
    dispatch_queue_t queue = dispatch_queue_create("test.sync", nullptr);
    int value = 0;
    dispatch_suspend(queue);
    dispatch_async(queue, [&] { value = 1; });
    // Gives a queue that ignores the suspension time to run the item and be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<int> seen{value};
    EXPECT_EQ(seen.load(), 0);
    dispatch_resume(queue);
    dispatch_sync(queue, [&] { value += 10; });
    // Also proves the order: 0 becomes 1, then 11. Had the synchronous item run first, the later
    // assignment would have left 1.
    EXPECT_EQ(value, 11);
    dispatch_release(queue);
}

TEST(DispatchQueue, GlobalQueueRunsItemsAtTheSameTime)
{
    // Each item waits for the other: this only finishes when two run at once.
    dispatch_queue_t global = dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0);
    dispatch_semaphore_t a = dispatch_semaphore_create(0), b = dispatch_semaphore_create(0);
    dispatch_group_t group = dispatch_group_create();
    std::atomic<int> met{0};
    dispatch_group_async(group, global, [&] {
        dispatch_semaphore_signal(a);
        if (dispatch_semaphore_wait(b, After(kLongWait)) == 0)
            ++met;
    });
    dispatch_group_async(group, global, [&] {
        dispatch_semaphore_signal(b);
        if (dispatch_semaphore_wait(a, After(kLongWait)) == 0)
            ++met;
    });
    // Twice the items' own limit, so a failure is reported by the count and not by this wait. If
    // the items ran one by one, the first would give up after 20 s, the second would find its
    // signal already there, and `met` would be 1.
    ASSERT_EQ(dispatch_group_wait(group, After(2 * kLongWait)), 0);
    EXPECT_EQ(met.load(), 2);
    dispatch_release(group);
    dispatch_release(a);
    dispatch_release(b);
}

TEST(DispatchGroup, NotifyRunsOnceAllEnteredWorkHasLeft)
{
    dispatch_queue_t queue = dispatch_queue_create("test.notify", nullptr);
    dispatch_group_t group = dispatch_group_create();
    dispatch_semaphore_t gate = dispatch_semaphore_create(0);
    dispatch_semaphore_t notified = dispatch_semaphore_create(0);
    std::atomic<int> finished{0};
    int seenAtNotify = -1;
    for (int i = 0; i < 8; ++i)
        dispatch_group_async(group, dispatch_get_global_queue(0, 0), [&] {
            // Holds all eight items inside the group until the test opens the gate.
            dispatch_semaphore_wait(gate, DISPATCH_TIME_FOREVER);
            // Counted before the item leaves the group, so the notify block must see all eight.
            ++finished;
        });
    dispatch_group_notify(group, queue, [&] {
        seenAtNotify = finished.load();
        dispatch_semaphore_signal(notified);
    });
    // A poll: the group still has eight entries, so it has to report a timeout at once.
    EXPECT_NE(dispatch_group_wait(group, DISPATCH_TIME_NOW), 0);
    // The notify block must not have run yet. This wait is meant to time out, and it leaves the
    // semaphore at zero for the real wait below.
    EXPECT_NE(dispatch_semaphore_wait(notified, After(20 * NSEC_PER_MSEC)), 0);
    // One signal for each item, as each wait uses one up.
    for (int i = 0; i < 8; ++i)
        dispatch_semaphore_signal(gate);
    ASSERT_EQ(dispatch_semaphore_wait(notified, After(kLongWait)), 0);
    EXPECT_EQ(seenAtNotify, 8);
    EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_NOW), 0);
    // The casts to the common object type let one list hold handles of different types.
    for (dispatch_object_t o : {(dispatch_object_t)queue, (dispatch_object_t)group, (dispatch_object_t)gate,
                                (dispatch_object_t)notified})
        dispatch_release(o);
}

TEST(DispatchSemaphore, WaitTimesOutUnlessSignalled)
{
    dispatch_semaphore_t s = dispatch_semaphore_create(1);
    // Takes the single initial permit, so the next wait finds zero.
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    const uint64_t before = NowNs();
    EXPECT_NE(dispatch_semaphore_wait(s, After(30 * NSEC_PER_MSEC)), 0);
    EXPECT_GE(NowNs() - before, 30 * NSEC_PER_MSEC);
    // Returns 0 only if the timed-out wait above took itself off the waiter count.
    EXPECT_EQ(dispatch_semaphore_signal(s), 0); // nobody waits
    // Uses the permit just added. Had the signal been lost because nobody was waiting, this would
    // hang.
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_FOREVER), 0);
    EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
    dispatch_release(s);
}

TEST(DispatchTimer, AfterRunsNotBeforeItsTime)
{
    dispatch_queue_t queue = dispatch_queue_create("test.after", nullptr);
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    // Taken from the monotonic clock and passed straight on as an absolute dispatch time.
    const uint64_t due = NowNs() + 30 * NSEC_PER_MSEC;
    uint64_t ran = 0;
    dispatch_after(due, queue, [&] {
        ran = NowNs();
        dispatch_semaphore_signal(done);
    });
    ASSERT_EQ(dispatch_semaphore_wait(done, After(kLongWait)), 0);
    // Only an early run is an error; lateness depends on the load of the machine.
    EXPECT_GE(ran, due);
    dispatch_release(done);
    dispatch_release(queue);
}

// The lateness of a strict 10 ms timer, reported for a look on an idle machine (the goal is
// within 1 ms); nothing is asserted on time.
TEST(DispatchTimer, StrictRepeatingTimerKeepsItsCadence)
{
    dispatch_queue_t queue = dispatch_queue_create("test.strict", nullptr);
    dispatch_source_t timer =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, queue);
    const uint64_t interval = 10 * NSEC_PER_MSEC;
    // The first tick is one interval ahead, and later due times are all computed from this value.
    const uint64_t start = NowNs() + interval;
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    std::vector<std::pair<uint64_t, uintptr_t>> fires; // arrival, ticks
    dispatch_source_set_timer(timer, start, interval, 0);
    dispatch_source_set_event_handler(timer, [&] {
        fires.emplace_back(NowNs(), dispatch_source_get_data(timer));
        // Equality makes the signal go out once, even if more ticks arrive before the cancel
        // below.
        if (fires.size() == 50)
            dispatch_semaphore_signal(done);
    });
    dispatch_resume(timer);
    ASSERT_EQ(dispatch_semaphore_wait(done, After(kLongWait)), 0);
    dispatch_source_cancel(timer);
    // An empty item on the same serial queue waits out a handler that is still running, so `fires`
    // no longer changes when it is read.
    dispatch_sync(queue, [] {});

    uint64_t tick = 0, worst = 0, total = 0;
    for (auto& [at, ticks] : fires) {
        // One call can stand for several ticks, so lateness is measured against the newest one.
        // Calls with 1, 1 and 3 ticks bring `tick` to 5, which was due at start + 40 ms.
        tick += ticks;
        const uint64_t due = start + (tick - 1) * interval;
        ASSERT_GE(at, due) << "fired early";
        worst = std::max(worst, at - due);
        total += at - due;
    }
    std::printf("strict 10 ms timer, %zu fires: mean lateness %.3f ms, worst %.3f ms\n", fires.size(),
                total / 1e6 / fires.size(), worst / 1e6);
    // Nanoseconds divided by 1000, hence microseconds, while the printed line uses milliseconds.
    RecordProperty("worst_lateness_us", static_cast<int>(worst / 1000));
    dispatch_release(timer);
    dispatch_release(done);
    dispatch_release(queue);
}

TEST(DispatchTimer, TicksMissedWhileTheQueueIsBusyAreMergedIntoOneCall)
{
    dispatch_queue_t queue = dispatch_queue_create("test.merge", nullptr);
    dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    std::vector<uintptr_t> data;
    dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC, 0);
    dispatch_source_set_event_handler(timer, [&] {
        data.push_back(dispatch_source_get_data(timer));
        // Only the first call blocks the queue. At 5 ms a tick, about 20 ticks build up during the
        // 100 ms and should reach the second call as one number.
        if (data.size() == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (data.size() == 2)
            dispatch_semaphore_signal(done);
    });
    dispatch_resume(timer);
    ASSERT_EQ(dispatch_semaphore_wait(done, After(kLongWait)), 0);
    dispatch_source_cancel(timer);
    // Waits until no handler can still be adding to `data`.
    dispatch_sync(queue, [] {});
    ASSERT_GE(data.size(), 2u);
    // The bound is far below the expected 20 or so; it only has to tell merged ticks from a single
    // one.
    EXPECT_GE(data[1], 2u); // at least 100 ms of 5 ms ticks passed during the first call
    dispatch_release(timer);
    dispatch_release(done);
    dispatch_release(queue);
}

// One way of reaching the cancel; the same checks follow in each case.
struct CancelCase
{
    // Becomes the last part of the test's name, so it must be unique and made of characters that
    // GoogleTest accepts there.
    const char* name;
    bool resumeFirst; // resumed before the cancel
    bool cancelTwice; // a second cancel changes nothing
    bool onGlobal;    // target: the concurrent pool rather than a serial queue
};

// Empty: it only ties the parameter type to the test.
class DispatchCancel : public testing::TestWithParam<CancelCase>
{
};

// Counts handler calls and overlaps while a 1 ms timer is cancelled, either in full run or before
// its first resume.
TEST_P(DispatchCancel, CancelHandlerRunsOnceAfterTheLastEventHandler)
{
    const CancelCase& c = GetParam();
    dispatch_queue_t serial = dispatch_queue_create("test.cancel", nullptr);
    // On the global queue nothing but the source itself keeps its handlers from running at the
    // same time, so that case tests the source's own ordering.
    dispatch_queue_t target = c.onGlobal ? dispatch_get_global_queue(0, 0) : serial;
    dispatch_source_t timer =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, target);
    std::atomic<int> events{0}, cancels{0}, eventsAfterCancel{0}, running{0};
    std::atomic<bool> overlap{false};
    dispatch_semaphore_t fired = dispatch_semaphore_create(0), cancelled = dispatch_semaphore_create(0);
    dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 1 * NSEC_PER_MSEC, 0);
    dispatch_source_set_event_handler(timer, [&] {
        if (cancels.load() > 0)
            ++eventsAfterCancel;
        ++running;
        // Signals on the third call alone; by then the timer is clearly repeating.
        if (++events == 3)
            dispatch_semaphore_signal(fired);
        // Longer than the 1 ms interval, so another tick is due by the time the handler returns,
        // and the cancel is likely to arrive during a call.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
    });
    dispatch_source_set_cancel_handler(timer, [&] {
        // A nonzero count means that an event handler is still inside its body while the cancel
        // handler runs.
        if (running.load() != 0)
            overlap = true;
        ++cancels;
        dispatch_semaphore_signal(cancelled);
    });
    if (c.resumeFirst) {
        dispatch_resume(timer);
        ASSERT_EQ(dispatch_semaphore_wait(fired, After(kLongWait)), 0);
    }
    dispatch_source_cancel(timer);
    // The cancelled state shows at once, even if the cancel handler has yet to run.
    EXPECT_EQ(dispatch_source_testcancel(timer), 1);
    if (c.cancelTwice)
        dispatch_source_cancel(timer);
    if (!c.resumeFirst) {
        // A suspended source hands over its cancel handler only once resumed.
        EXPECT_NE(dispatch_semaphore_wait(cancelled, After(20 * NSEC_PER_MSEC)), 0);
        dispatch_resume(timer);
    }
    ASSERT_EQ(dispatch_semaphore_wait(cancelled, After(kLongWait)), 0);
    dispatch_release(timer);
    // Leaves time for a second cancel handler or a late event to appear before the counts are
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(cancels.load(), 1);
    EXPECT_EQ(eventsAfterCancel.load(), 0);
    EXPECT_FALSE(overlap.load());
    if (!c.resumeFirst) {
        // The timer was due at once, but the cancel came before the first resume, so it must not
        // have fired at all.
        EXPECT_EQ(events.load(), 0);
    }
    dispatch_release(fired);
    dispatch_release(cancelled);
    dispatch_release(serial);
}

// The "NeverResumed" case is cancelled while still suspended and resumed only afterwards, to let
// the cancel handler out.
INSTANTIATE_TEST_SUITE_P(Cases, DispatchCancel,
                         testing::Values(CancelCase{"Running", true, false, false},
                                         CancelCase{"Twice", true, true, false},
                                         CancelCase{"OnGlobal", true, false, true},
                                         CancelCase{"NeverResumed", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
