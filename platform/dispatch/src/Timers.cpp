// Timer sources and dispatch_after, on one timer thread.
//
// Every piece of timer state (deadlines, suspension, cancellation, ticks pending) is under one
// mutex shared by all sources; handlers are copied out and run without it.
#include "Internal.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <sys/prctl.h>
#include <thread>
#include <vector>

struct dispatch_source_type_s
{
    int kind;
};
extern "C" const dispatch_source_type_s _dispatch_source_type_timer = {1};

namespace pyxa_dispatch {
namespace {

// Allocated and not destroyed, because the detached timer thread may still lock it while static
// objects are torn down at exit.
std::mutex& TimerMutex()
{
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

class TimerSource;

// Deadlines of the armed sources, each holding a reference to its source.
class TimerThread
{
public:
    static TimerThread& Get()
    {
        static TimerThread* thread = new TimerThread(); // never destroyed: it may run at exit
        return *thread;
    }

    using Entry = std::multimap<uint64_t, TimerSource*>::iterator;

    // Under TimerMutex().
    Entry Insert(uint64_t deadline, TimerSource* source);
    void Erase(Entry entry);
    Entry End() { return m_Deadlines.end(); }

private:
    // The members are constructed before this body runs, so the new thread finds them ready.
    TimerThread()
    {
        std::thread([this] {
            NameThread("dispatch-timers");
            // Strict timers: no slack added to the thread's waits.
            prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
            Run();
        }).detach();
    }

    void Run();

    // Signalled when a new earliest deadline appears, since the thread may be asleep until a later
    // one.
    std::condition_variable m_Changed;
    // A multimap because several sources can share a deadline. Its iterators survive other
    // insertions and removals, which lets each source keep its own entry in m_Entry.
    std::multimap<uint64_t, TimerSource*> m_Deadlines;
};

// A timer whose ticks are counted by the timer thread and handed to the handler on the target
// queue. The path is Fire, ScheduleDelivery, then Deliver on the queue. State changes happen under
// TimerMutex(), while calls into the queue are collected in a `submit` list and made after
// unlocking. An armed source cannot be destroyed, since its deadline entry holds a reference.
class TimerSource final : public dispatch_source_s
{
public:
    TimerSource(Queue* queue, bool strict) : m_Queue(queue), m_Strict(strict) { dispatch_retain(m_Queue); }
    ~TimerSource() override { dispatch_release(m_Queue); }

    void SetTimer(dispatch_time_t start, uint64_t interval)
    {
        std::lock_guard<std::mutex> lock(TimerMutex());
        Disarm();
        // Ticks of the old schedule are dropped. A delivery already queued for them finds nothing
        // pending and does not call the handler.
        m_Pending = 0;
        if (m_Cancelled || start == DISPATCH_TIME_FOREVER) {
            m_HasTimer = false;
            return;
        }
        m_HasTimer = true;
        m_Next = start == DISPATCH_TIME_NOW ? NowNs() : start;
        // Zero stands for a one-shot timer, which Fire does not arm again.
        m_Interval = (interval == 0 || interval == DISPATCH_TIME_FOREVER) ? 0 : interval;
        Arm();
    }

    void SetHandler(dispatch_block_t handler, bool cancel)
    {
        // Handlers have their own mutex, so replacing one does not hold up the timer thread.
        std::lock_guard<std::mutex> lock(m_HandlerMutex);
        (cancel ? m_CancelHandler : m_Handler) = std::move(handler);
    }

    void Suspend()
    {
        std::lock_guard<std::mutex> lock(TimerMutex());
        // Only the first of nested suspensions disarms. m_HasTimer and m_Next are kept, so the
        // last Resume can arm the same deadline again.
        if (m_Suspended++ == 0)
            Disarm();
    }

    void Resume()
    {
        std::vector<std::function<void()>> submit;
        {
            std::lock_guard<std::mutex> lock(TimerMutex());
            if (m_Suspended == 0)
                Fatal("over-resume of a dispatch source");
            if (--m_Suspended > 0)
                return;
            if (!m_Activated) {
                m_Activated = true;
                // The system holds a resumed source until it is cancelled.
                dispatch_retain(this);
            }
            // A deadline that passed during suspension goes in unchanged and is due at once. With
            // m_Next 100, interval 10 and a resume at 135, Fire counts 4 ticks and moves on to
            // 140.
            Arm();
            // Ticks counted before the suspension may still be waiting, as ScheduleDelivery
            // refuses to submit while suspended.
            if (m_Pending > 0)
                ScheduleDelivery(submit);
            ScheduleCancel(submit);
        }
        for (auto& s : submit)
            s();
    }

    void Cancel()
    {
        std::vector<std::function<void()>> submit;
        {
            std::lock_guard<std::mutex> lock(TimerMutex());
            if (m_Cancelled)
                return;
            m_Cancelled = true;
            Disarm();
            // Does nothing yet if a delivery is outstanding or the source is suspended; Deliver or
            // Resume then tries again.
            ScheduleCancel(submit);
        }
        for (auto& s : submit)
            s();
    }

    bool IsCancelled()
    {
        std::lock_guard<std::mutex> lock(TimerMutex());
        return m_Cancelled;
    }

    uintptr_t Data()
    {
        std::lock_guard<std::mutex> lock(TimerMutex());
        return m_LastData;
    }

    bool Activated()
    {
        std::lock_guard<std::mutex> lock(TimerMutex());
        return m_Activated;
    }

    // Called by the timer thread under TimerMutex() when the deadline passed.
    void Fire(uint64_t now, std::vector<std::function<void()>>& submit)
    {
        // Run has already erased the entry, so the stored iterator is dead and must be reset
        // before Disarm or Arm looks at it.
        m_Entry = TimerThread::Get().End();
        uint64_t ticks = 1;
        if (m_Interval > 0) {
            // Counts the due tick and each whole interval missed since. With m_Next 100, interval
            // 10 and now 125, ticks is 1 + 2 = 3 and m_Next becomes 130. The new deadline lies
            // after `now`, so Run's loop does not pick this source up twice in one pass, and the
            // cadence does not drift.
            ticks += (now - m_Next) / m_Interval;
            m_Next += ticks * m_Interval;
            m_Entry = TimerThread::Get().Insert(m_Next, this);
        } else {
            // A spent one-shot must not be armed again by a later Resume.
            m_HasTimer = false;
        }
        m_Pending += ticks;
        ScheduleDelivery(submit);
    }

private:
    // Under TimerMutex().
    void Arm()
    {
        // The check on m_Entry keeps a source to one deadline entry; a second insert would lose
        // track of the first.
        if (m_HasTimer && m_Suspended == 0 && !m_Cancelled && m_Entry == TimerThread::Get().End())
            m_Entry = TimerThread::Get().Insert(m_Next, this);
    }

    void Disarm()
    {
        if (m_Entry != TimerThread::Get().End()) {
            TimerThread::Get().Erase(m_Entry);
            m_Entry = TimerThread::Get().End();
        }
    }

    // One delivery at a time is submitted or running: ticks that come meanwhile are merged.
    void ScheduleDelivery(std::vector<std::function<void()>>& submit)
    {
        // The ticks stay in m_Pending when this returns early, for Deliver or Resume to pick up.
        if (m_Delivering || m_Suspended > 0 || m_Cancelled)
            return;
        m_Delivering = true;
        // Keeps the source alive while the delivery is queued and running; Deliver gives it back
        // as its last step.
        dispatch_retain(this);
        submit.push_back([this] { m_Queue->Enqueue([this] { Deliver(); }); });
    }

    // The cancel handler follows the last delivery, once the source is resumed.
    void ScheduleCancel(std::vector<std::function<void()>>& submit)
    {
        // Cancel, Resume and Deliver all call this, and whichever finds the source cancelled, idle
        // and resumed submits the handler. m_CancelScheduled keeps that to one time.
        if (!m_Cancelled || m_CancelScheduled || m_Delivering || m_Suspended > 0)
            return;
        m_CancelScheduled = true;
        const bool activated = m_Activated;
        submit.push_back([this, activated] {
            m_Queue->Enqueue([this, activated] {
                dispatch_block_t handler;
                {
                    std::lock_guard<std::mutex> lock(m_HandlerMutex);
                    // Both handlers are taken out of the source so that whatever they captured is
                    // let go after cancellation, even if the source itself lives on.
                    handler = std::move(m_CancelHandler);
                    m_Handler = nullptr;
                }
                if (handler)
                    handler();
                // Gives back the reference taken at the first Resume. The source may be gone after
                // this.
                if (activated)
                    dispatch_release(this);
            });
        });
    }

    void Deliver()
    {
        bool run = false;
        {
            std::lock_guard<std::mutex> lock(TimerMutex());
            // Checked again because a cancel or a new SetTimer may have come in between the submit
            // and this run.
            if (!m_Cancelled && m_Pending > 0) {
                // Data() reports this number while the handler runs; ticks arriving meanwhile
                // collect in m_Pending for the next call.
                m_LastData = m_Pending;
                m_Pending = 0;
                run = true;
            }
        }
        if (run) {
            dispatch_block_t handler;
            {
                std::lock_guard<std::mutex> lock(m_HandlerMutex);
                // Copied, not moved, since a repeating timer needs it again. Running the copy
                // without the mutex lets the handler replace itself.
                handler = m_Handler;
            }
            if (handler)
                handler();
        }
        std::vector<std::function<void()>> submit;
        {
            std::lock_guard<std::mutex> lock(TimerMutex());
            // Cleared only after the handler returned, which is what keeps two calls from
            // overlapping on a concurrent queue. From here either the next delivery or the cancel
            // handler is submitted, not both, as the first is refused once cancelled.
            m_Delivering = false;
            if (m_Pending > 0)
                ScheduleDelivery(submit);
            ScheduleCancel(submit);
        }
        for (auto& s : submit)
            s();
        // May destroy the source, so no member can be touched after it.
        dispatch_release(this);
    }

    Queue* const m_Queue;
    [[maybe_unused]] const bool m_Strict;

    std::mutex m_HandlerMutex;
    dispatch_block_t m_Handler;
    dispatch_block_t m_CancelHandler;

    // Under TimerMutex().
    bool m_HasTimer = false;
    uint64_t m_Next = 0;
    uint64_t m_Interval = 0;
    // Iterator value for "not armed". Reading it also starts the timer thread when the first
    // source is created.
    TimerThread::Entry m_Entry = TimerThread::Get().End();
    // A source starts suspended, so its timer and handlers can be set before the first tick.
    int m_Suspended = 1;
    bool m_Activated = false;
    bool m_Cancelled = false;
    bool m_CancelScheduled = false;
    bool m_Delivering = false;
    uintptr_t m_Pending = 0;
    uintptr_t m_LastData = 0;
};

TimerThread::Entry TimerThread::Insert(uint64_t deadline, TimerSource* source)
{
    dispatch_retain(source);
    // Only a new earliest deadline needs a wakeup. If the thread sleeps until 100, an entry for 50
    // must wake it, while one for 150 is seen when it next looks.
    const bool first = m_Deadlines.empty() || deadline < m_Deadlines.begin()->first;
    Entry entry = m_Deadlines.emplace(deadline, source);
    if (first)
        m_Changed.notify_one();
    return entry;
}

void TimerThread::Erase(Entry entry)
{
    // Read first, because the erase invalidates the entry.
    TimerSource* source = entry->second;
    m_Deadlines.erase(entry);
    // Never the last reference: the caller holds one.
    dispatch_release(source);
}

void TimerThread::Run()
{
    std::unique_lock<std::mutex> lock(TimerMutex());
    for (;;) {
        if (m_Deadlines.empty()) {
            m_Changed.wait(lock);
            continue;
        }
        const uint64_t deadline = m_Deadlines.begin()->first;
        const uint64_t now = NowNs();
        if (deadline > now) {
            m_Changed.wait_until(lock,
                                 std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
            // Starts over instead of firing: the wakeup may be spurious, or the earliest entry may
            // have changed or been removed during the wait.
            continue;
        }
        std::vector<std::function<void()>> submit;
        std::vector<TimerSource*> fired;
        while (!m_Deadlines.empty() && m_Deadlines.begin()->first <= now) {
            TimerSource* source = m_Deadlines.begin()->second;
            m_Deadlines.erase(m_Deadlines.begin());
            source->Fire(now, submit);
            fired.push_back(source); // the entry's reference, released below
        }
        // Unlocked because enqueueing enters queue code, and a release may destroy a source
        // together with its hold on the queue.
        lock.unlock();
        for (auto& s : submit)
            s();
        for (TimerSource* source : fired)
            dispatch_release(source);
        lock.lock();
    }
}

TimerSource* AsTimer(dispatch_source_t source)
{
    // The cast yields null for a null handle as well as for an object of another kind, so both end
    // in Fatal.
    auto* timer = dynamic_cast<TimerSource*>(static_cast<dispatch_object_s*>(source));
    if (!timer)
        Fatal("not a dispatch source");
    return timer;
}

// A function handler called with the source's context.
dispatch_block_t WithContext(dispatch_source_t source, dispatch_function_t handler)
{
    // An empty block, which Deliver and the cancel step skip.
    if (!handler)
        return nullptr;
    // The context is looked up at each call, so it may be set after the handler. The source is
    // captured without a reference: it stores this block, and would otherwise keep itself alive.
    return [source, handler] { handler(dispatch_get_context(source)); };
}

} // namespace

bool IsSource(dispatch_object_t object)
{
    return dynamic_cast<TimerSource*>(object) != nullptr;
}

void SuspendSource(dispatch_source_t source)
{
    AsTimer(source)->Suspend();
}

void ResumeSource(dispatch_source_t source)
{
    AsTimer(source)->Resume();
}

} // namespace pyxa_dispatch

using namespace pyxa_dispatch;

extern "C" {

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t, uintptr_t mask,
                                         dispatch_queue_t queue)
{
    // Only timers are supported; callers get null for other source types.
    if (type != DISPATCH_SOURCE_TYPE_TIMER)
        return nullptr;
    Queue* q = queue ? AsQueue(queue) : AsQueue(dispatch_get_global_queue(0, 0));
    return new TimerSource(q, (mask & DISPATCH_TIMER_STRICT) != 0);
}

// The last argument, the leeway, is ignored.
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval, uint64_t)
{
    AsTimer(source)->SetTimer(start, interval);
}

void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler)
{
    AsTimer(source)->SetHandler(std::move(handler), false);
}

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler)
{
    AsTimer(source)->SetHandler(WithContext(source, handler), false);
}

void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler)
{
    AsTimer(source)->SetHandler(std::move(handler), true);
}

void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler)
{
    AsTimer(source)->SetHandler(WithContext(source, handler), true);
}

void dispatch_source_cancel(dispatch_source_t source)
{
    AsTimer(source)->Cancel();
}

long dispatch_source_testcancel(dispatch_source_t source)
{
    return AsTimer(source)->IsCancelled() ? 1 : 0;
}

uintptr_t dispatch_source_get_data(dispatch_source_t source)
{
    return AsTimer(source)->Data();
}

void dispatch_activate(dispatch_object_t object)
{
    if (IsSource(object)) {
        auto* timer = AsTimer(static_cast<dispatch_source_t>(object));
        // A repeated activate does nothing here, where a second Resume would end in Fatal.
        if (!timer->Activated())
            timer->Resume();
    }
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block)
{
    if (!block)
        Fatal("dispatch_after without a block");
    // Such a block would not run, so no source is created and the block is dropped.
    if (when == DISPATCH_TIME_FOREVER)
        return;
    dispatch_source_t timer =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, queue);
    // An endless interval makes SetTimer treat this as a one-shot.
    dispatch_source_set_timer(timer, when, DISPATCH_TIME_FOREVER, 0);
    dispatch_source_set_event_handler(timer, [timer, block = std::move(block)] {
        block();
        // Cancelling from inside the handler defers the cancel step until this delivery ends. That
        // step then clears the stored block and drops the source's hold on itself.
        dispatch_source_cancel(timer);
    });
    dispatch_resume(timer);
    // The resumed source holds itself until the cancel above.
    dispatch_release(timer);
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context, dispatch_function_t work)
{
    dispatch_after(when, queue, [context, work] { work(context); });
}

} // extern "C"
