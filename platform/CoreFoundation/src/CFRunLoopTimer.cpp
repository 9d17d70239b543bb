// Run-loop timers: a run-loop source that a dispatch timer signals when the timer is due; the
// source's perform runs the callout on the run loop's thread.
#include "CFInternal.h"

#include <CoreFoundation/CFDate.h>
#include <dispatch/dispatch.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sys/time.h>
#include <thread>
#include <time.h>

using namespace cf_internal;

namespace {

// Fire times are kept on this clock, so setting the wall clock does not move a timer that is
// already armed. 2 s and 5 ns gives 2000000005.
uint64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A null attribute makes a serial queue, so the event and cancel handlers of the timers do not
// overlap.
dispatch_queue_t TimerQueue()
{
    static dispatch_queue_t queue = dispatch_queue_create("CFRunLoopTimers", nullptr);
    return queue;
}

std::mutex& TimerLock()
{
    // Allocated and not freed, so it still exists for threads that use timers while static objects
    // are destroyed at exit.
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

// Signalled under TimerLock() when a callout returns.
std::condition_variable& CalloutDone()
{
    static std::condition_variable* cv = new std::condition_variable();
    return *cv;
}

uint64_t ToMonotonic(CFAbsoluteTime fireDate)
{
    const double delay = fireDate - CFAbsoluteTimeGetCurrent();
    const uint64_t now = MonotonicNs();
    // The negated test sends NaN the same way as a past date: due now.
    if (!(delay > 0))
        return now;
    if (delay > 1e9)
        return DISPATCH_TIME_FOREVER - 1;
    // A delay of 1.5 s adds 1500000000 ns. Delays above 1e9 s were handled above, so the product
    // stays within 1e18 and the cast cannot overflow.
    return now + static_cast<uint64_t>(delay * 1e9);
}

void Perform(void* info);

} // namespace

class CFRunLoopTimerObject final : public NSObject
{
public:
    // An interval that is zero, negative, infinite or NaN is stored as 0, which marks a timer that
    // fires once. The date is turned into monotonic time here, at creation, not when the timer is
    // added to a loop.
    CFRunLoopTimerObject(CFAbsoluteTime fireDate, CFTimeInterval interval, CFIndex order,
                         CFRunLoopTimerCallBack callout, const CFRunLoopTimerContext& context)
        : m_Interval(interval > 0 && std::isfinite(interval) ? interval : 0), m_Callout(callout),
          m_Context(context), m_Next(ToMonotonic(fireDate))
    {
        if (m_Context.retain && m_Context.info)
            m_Context.info = const_cast<void*>(m_Context.retain(m_Context.info));
        // The source gets a plain pointer to the timer and no retain callback. A retained pointer
        // would form a cycle, since the timer owns the source; instead the destructor invalidates
        // the source.
        CFRunLoopSourceContext sc{};
        sc.info = this;
        sc.perform = Perform;
        m_Source = CFRunLoopSourceCreate(nullptr, order, &sc);
    }

    CFTypeID typeID() const override { return CFRunLoopTimerGetTypeID(); }
    const char* className() const override { return "CFRunLoopTimer"; }
    std::string descriptionText() const override { return "<CFRunLoopTimer>"; }

    // Under TimerLock().
    void ArmLocked()
    {
        // A timer that is on no loop only keeps m_Next; CFRunLoopAddTimer arms it later with that
        // value.
        if (!m_Valid || !m_Loop)
            return;
        // Later calls reuse the dispatch timer and just replace its schedule.
        if (!m_Timer) {
            m_Timer =
                dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, TimerQueue());
            // The handler holds the source, never the timer, so a late tick after the timer
            // went away only signals an invalidated source.
            CFRunLoopSourceRef source =
                static_cast<CFRunLoopSourceRef>(const_cast<void*>(CFRetain(m_Source)));
            dispatch_source_set_event_handler(m_Timer, [source] { CFRunLoopSourceSignal(source); });
            // The reference taken for the handlers is given back on cancellation, so each timer
            // created here must be cancelled before it is released.
            dispatch_source_set_cancel_handler(m_Timer, [source] { CFRelease(source); });
            // Dispatch sources start suspended, which lets both handlers be in place before the
            // first tick.
            dispatch_resume(m_Timer);
        }
        // 0.25 s becomes 250000000 ns. The minimum of 1 keeps a tiny interval from being cut to 0,
        // and a timer that fires once gets no repeat.
        const uint64_t interval = m_Interval > 0
                                      ? std::max<uint64_t>(1, static_cast<uint64_t>(m_Interval * 1e9))
                                      : DISPATCH_TIME_FOREVER;
        dispatch_source_set_timer(m_Timer, m_Next, interval, 0);
    }

    void StopLocked()
    {
        // Clearing m_Timer makes a second stop harmless and lets ArmLocked create a new dispatch
        // timer if this one is added to a loop again.
        if (m_Timer) {
            dispatch_source_cancel(m_Timer);
            dispatch_release(m_Timer);
            m_Timer = nullptr;
        }
    }

    // On the run loop's thread, when the source is performed.
    void Fire()
    {
        {
            std::lock_guard<std::mutex> lock(TimerLock());
            // The run loop may have collected the source just before the timer was invalidated, so
            // validity is tested again here.
            if (!m_Valid)
                return;
            const uint64_t now = MonotonicNs();
            if (m_Interval > 0) {
                const uint64_t step = std::max<uint64_t>(1, static_cast<uint64_t>(m_Interval * 1e9));
                // Moves to the first due time after now and keeps the rhythm, so missed ticks give
                // one callout. With m_Next 100, step 30 and now 170, (70 / 30 + 1) * 30 is 90 and
                // the next time is 190. A date that already lies ahead is left alone.
                if (m_Next <= now)
                    m_Next += ((now - m_Next) / step + 1) * step;
            }
            // A count and not a flag, because a callout can run the loop again and fire the same
            // timer inside itself.
            ++m_Firing;
            // Lets CFRunLoopTimerInvalidate recognise a call from within the callout, which would
            // otherwise wait for itself.
            m_FiringThread = std::this_thread::get_id();
        }
        // Called without TimerLock, so the callout may move, remove or invalidate its own timer.
        m_Callout(this, m_Context.info);
        bool invalidate = false;
        {
            std::lock_guard<std::mutex> lock(TimerLock());
            --m_Firing;
            invalidate = m_Interval == 0;
        }
        CalloutDone().notify_all();
        // Comes after the count has dropped and the lock is free, because invalidating takes the
        // same lock. If the callout has already invalidated the timer, the call returns at once.
        if (invalidate)
            CFRunLoopTimerInvalidate(this);
    }

    const CFTimeInterval m_Interval;
    const CFRunLoopTimerCallBack m_Callout;
    CFRunLoopTimerContext m_Context;
    CFRunLoopSourceRef m_Source = nullptr;

    // Under TimerLock().
    uint64_t m_Next;
    bool m_Valid = true;
    CFRunLoopRef m_Loop = nullptr; // the run loop it was added to
    int m_Modes = 0;               // modes of that loop holding it; each holds a reference
    dispatch_source_t m_Timer = nullptr;
    int m_Firing = 0;
    std::thread::id m_FiringThread;

protected:
    ~CFRunLoopTimerObject() override
    {
        {
            std::lock_guard<std::mutex> lock(TimerLock());
            StopLocked();
        }
        // A tick still queued may hold the source for a while. Once invalidated, the source
        // ignores signals and no longer leads to this object.
        CFRunLoopSourceInvalidate(m_Source);
        CFRelease(m_Source);
        if (m_Context.release && m_Context.info)
            m_Context.release(m_Context.info);
    }
};

namespace {

void Perform(void* info)
{
    static_cast<CFRunLoopTimerObject*>(info)->Fire();
}

// Checks the argument of the public functions: null or an object of another type ends in Fatal,
// not in an error result.
CFRunLoopTimerObject* Timer(CFRunLoopTimerRef timer)
{
    if (!timer || Obj(timer)->typeID() != CFRunLoopTimerGetTypeID())
        Fatal("not a CFRunLoopTimer");
    return timer;
}

} // namespace

extern "C" {

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Shifts Unix time to the CF reference date. One second and 500000 microseconds past that date
    // gives 1.5.
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6 - kCFAbsoluteTimeIntervalSince1970;
}

CFTypeID CFRunLoopTimerGetTypeID(void)
{
    static const CFTypeID s_id = _CFRuntimeRegisterType("CFRunLoopTimer");
    return s_id;
}

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context)
{
    if (!callout)
        return nullptr;
    // Without a context all fields stay null, so the callout receives null as info and nothing is
    // retained.
    CFRunLoopTimerContext c{};
    if (context)
        c = *context;
    return new CFRunLoopTimerObject(fireDate, interval, order, callout, c);
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode)
{
    CFRunLoopTimerObject* t = Timer(timer);
    if (!rl)
        return;
    {
        std::lock_guard<std::mutex> lock(TimerLock());
        // A timer belongs to one loop at a time, though it may be in several of its modes. Adding
        // it to a second loop is ignored.
        if (!t->m_Valid || (t->m_Loop && t->m_Loop != rl))
            return;
    }
    if (CFRunLoopContainsSource(rl, t->m_Source, mode))
        return;
    CFRunLoopAddSource(rl, t->m_Source, mode);
    std::lock_guard<std::mutex> lock(TimerLock());
    // The source may have been invalidated while the lock was free. This call takes the run-loop
    // lock inside TimerLock, so code holding the run-loop lock must not take TimerLock.
    if (!CFRunLoopSourceIsValid(t->m_Source))
        return;
    // One reference for each mode, counted in m_Modes and given back by CFRunLoopRemoveTimer or
    // CFRunLoopTimerInvalidate.
    CFRetain(t);
    ++t->m_Modes;
    t->m_Loop = rl;
    t->ArmLocked();
}

void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode)
{
    CFRunLoopTimerObject* t = Timer(timer);
    if (!rl || !CFRunLoopContainsSource(rl, t->m_Source, mode))
        return;
    CFRunLoopRemoveSource(rl, t->m_Source, mode);
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(TimerLock());
        if (t->m_Loop == rl && t->m_Modes > 0) {
            release = true;
            // Leaving the last mode also frees the timer from its loop, so it can be added to
            // another one. It stays valid and keeps its m_Next.
            if (--t->m_Modes == 0) {
                t->m_Loop = nullptr;
                t->StopLocked();
            }
        }
    }
    // Done after the unlock because the last release runs the destructor, which takes TimerLock
    // itself.
    if (release)
        CFRelease(t);
}

Boolean CFRunLoopContainsTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode)
{
    return rl && CFRunLoopContainsSource(rl, Timer(timer)->m_Source, mode);
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer)
{
    CFRunLoopTimerObject* t = Timer(timer);
    int modes = 0;
    {
        std::unique_lock<std::mutex> lock(TimerLock());
        if (!t->m_Valid)
            return;
        // Set before the wait, so no new callout can start while this waits for a running one.
        t->m_Valid = false;
        // A callout running on another thread finishes before this returns.
        CalloutDone().wait(
            lock, [t] { return t->m_Firing == 0 || t->m_FiringThread == std::this_thread::get_id(); });
        t->StopLocked();
        // Taken over and zeroed under the lock, so a later CFRunLoopRemoveTimer cannot give back
        // the same references.
        modes = t->m_Modes;
        t->m_Modes = 0;
        t->m_Loop = nullptr;
    }
    CFRetain(t); // the loop's references go below; the object must outlive this call
    CFRunLoopSourceInvalidate(t->m_Source);
    for (int i = 0; i < modes; ++i)
        CFRelease(t);
    CFRelease(t);
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer)
{
    std::lock_guard<std::mutex> lock(TimerLock());
    return Timer(timer)->m_Valid;
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer)
{
    uint64_t next;
    {
        std::lock_guard<std::mutex> lock(TimerLock());
        next = Timer(timer)->m_Next;
    }
    const double now = CFAbsoluteTimeGetCurrent();
    const uint64_t mono = MonotonicNs();
    // Carries the distance from now on the monotonic clock over to the wall clock: 3000000000 ns
    // ahead gives now + 3. The two branches keep the unsigned subtraction from wrapping when the
    // time has passed.
    return next >= mono ? now + (next - mono) / 1e9 : now - (mono - next) / 1e9;
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate)
{
    CFRunLoopTimerObject* t = Timer(timer);
    std::lock_guard<std::mutex> lock(TimerLock());
    t->m_Next = ToMonotonic(fireDate);
    // Takes effect at once if the timer is on a loop, and a repeating timer then counts its
    // intervals from the new date.
    t->ArmLocked();
}

CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer)
{
    // Constant after creation, so no lock is taken; 0 means the timer does not repeat.
    return Timer(timer)->m_Interval;
}

Boolean CFRunLoopTimerDoesRepeat(CFRunLoopTimerRef timer)
{
    return Timer(timer)->m_Interval > 0;
}

} // extern "C"
