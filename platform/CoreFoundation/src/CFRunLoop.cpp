/*
 * Runs callbacks on a thread's run loop when sources have been signalled. Signalling sets a flag
 * on the source under the shared lock and notifies the loops that hold it; the running loop
 * collects flagged sources of its mode, performs them with the lock released, and sleeps on its
 * condition variable when there is nothing to do. Loops and sources point at each other: a loop
 * holds one reference for each mode a source is in, while the source keeps plain pointers back.
 * Both sides must change together under the lock. Signals that concern the main loop are also
 * passed to the dispatch binding.
 */
#include <CoreFoundation/CFRunLoop.h>

#include "CFInternal.h"

#include <CoreFoundation/CFRuntime.h>
#include <CoreFoundation/CFString.h>
#include <dispatch/dispatch_binding.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// All run-loop bookkeeping (membership, signals, flags) is under one mutex: run loops and
// sources refer to each other, and one lock keeps that free of ordering problems. Callbacks run
// outside it.

namespace {

// The mutex is not recursive. Code that holds it must not call a source callback, or a CFRelease
// that could destroy a loop or source, since either may come back here and deadlock.
std::mutex& Lock()
{
    static std::mutex s_mutex;
    return s_mutex;
}

CFTypeID RunLoopType()
{
    static const CFTypeID s_id = _CFRuntimeRegisterType("CFRunLoop");
    return s_id;
}

CFTypeID SourceType()
{
    static const CFTypeID s_id = _CFRuntimeRegisterType("CFRunLoopSource");
    return s_id;
}

const char* const c_DefaultMode = "kCFRunLoopDefaultMode";
const char* const c_CommonModes = "kCFRunLoopCommonModes";

// Gives the key used in m_Sources. A null mode and the common modes both map to the default mode,
// so a source added for the common modes is found by a run in the default mode, but not by a run
// in a mode with another name.
std::string ModeName(CFRunLoopMode mode)
{
    if (!mode)
        return c_DefaultMode;
    std::string name = mode->utf8();
    return name == c_CommonModes ? std::string(c_DefaultMode) : name;
}

} // namespace

class CFRunLoopSourceObject : public NSObject
{
public:
    explicit CFRunLoopSourceObject(CFIndex order, const CFRunLoopSourceContext& context)
        : m_Order(order), m_Context(context)
    {
        // The retain callback may return a different pointer, and that one is kept for perform,
        // schedule, cancel and the final release. Without the callback info is stored as given,
        // and the creator must keep it alive.
        if (m_Context.retain && m_Context.info)
            m_Context.info = const_cast<void*>(m_Context.retain(m_Context.info));
    }

    CFTypeID typeID() const override { return SourceType(); }
    const char* className() const override { return "CFRunLoopSource"; }
    std::string descriptionText() const override { return "<CFRunLoopSource>"; }

    const CFIndex m_Order;
    CFRunLoopSourceContext m_Context;
    // Under Lock():
    bool m_Valid = true;
    // One flag for the source, not one for each loop: several signals before the next pass give
    // one perform, and if the source is in two loops, the first to collect it clears the flag for
    // both.
    bool m_Signaled = false;
    // One entry for each loop and mode holding this source, matching the entries in m_Sources. The
    // loop pointers are not retained; a loop removes its entries in its destructor.
    std::vector<std::pair<CFRunLoopObject*, std::string>> m_Loops;

protected:
    ~CFRunLoopSourceObject() override
    {
        if (m_Context.release && m_Context.info)
            m_Context.release(m_Context.info);
    }
};

class CFRunLoopObject : public NSObject
{
public:
    void MakeConstant() { makeConstant(); }
    CFTypeID typeID() const override { return RunLoopType(); }
    const char* className() const override { return "CFRunLoop"; }
    std::string descriptionText() const override { return "<CFRunLoop>"; }

    // Under Lock():
    std::map<std::string, std::vector<CFRunLoopSourceObject*>> m_Sources; // retained
    // Stays set until a run consumes it, so a stop that arrives while callbacks are running is not
    // lost.
    bool m_StopPending = false;
    // Remembers a wake-up sent while the loop was not asleep, which the condition variable alone
    // would lose.
    bool m_WakePending = false;
    bool m_Waiting = false;
    std::condition_variable m_Wake;

    // Called with Lock() held; the caller releases the returned references after unlocking.
    std::vector<CFRunLoopSourceObject*> DetachAllLocked()
    {
        std::vector<CFRunLoopSourceObject*> released;
        for (auto& [mode, list] : m_Sources) {
            for (CFRunLoopSourceObject* s : list) {
                auto& loops = s->m_Loops;
                // Only the entries for this loop and mode go; the source may still be in other
                // loops.
                loops.erase(std::remove(loops.begin(), loops.end(), std::make_pair(this, mode)), loops.end());
                released.push_back(s);
            }
        }
        m_Sources.clear();
        return released;
    }

protected:
    ~CFRunLoopObject() override
    {
        std::vector<CFRunLoopSourceObject*> released;
        {
            std::lock_guard<std::mutex> lock(Lock());
            released = DetachAllLocked();
        }
        // Releasing can destroy a source, and its destructor calls the context's release callback,
        // so this waits until the lock is free.
        for (CFRunLoopSourceObject* s : released)
            CFRelease(s);
    }
};

namespace {

// Owns the thread's run loop until the thread ends.
struct ThreadRunLoop
{
    CFRunLoopObject* loop = nullptr;
    ~ThreadRunLoop()
    {
        if (loop)
            CFRelease(loop);
    }
};

// Stays empty on the main thread, whose loop comes from CFRunLoopGetMain and is not released at
// thread end.
thread_local ThreadRunLoop t_runLoop;

// The main run loop once made; read where calling CFRunLoopGetMain could enter its binding again.
std::atomic<CFRunLoopObject*> g_Main{nullptr};

} // namespace

extern "C" {

const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

CFTypeID CFRunLoopGetTypeID(void)
{
    return RunLoopType();
}

CFTypeID CFRunLoopSourceGetTypeID(void)
{
    return SourceType();
}

CFRunLoopRef CFRunLoopGetMain(void)
{
    // The object is made and published in g_Main before the queue is attached, because attaching
    // can lead to code that compares loops with g_Main.
    static CFRunLoopObject* const s_main = [] {
        auto* rl = new CFRunLoopObject();
        rl->MakeConstant();
        g_Main = rl;
        return rl;
    }();
    static std::once_flag s_attached;
    // Kept apart from creating s_main, so the loop is complete by the time the binding receives
    // it.
    std::call_once(s_attached, [] { cf_internal::AttachMainDispatchQueue(s_main); });
    return s_main;
}

CFRunLoopRef CFRunLoopGetCurrent(void)
{
    if (pyxa_dispatch::IsMainThread())
        return CFRunLoopGetMain();
    // Created on first use. No lock is needed because only the owning thread reads or writes its
    // t_runLoop.
    if (!t_runLoop.loop)
        t_runLoop.loop = new CFRunLoopObject();
    return t_runLoop.loop;
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled)
{
    CFRunLoopObject* rl = CFRunLoopGetCurrent();
    const std::string name = ModeName(mode);
    using Clock = std::chrono::steady_clock;
    // Written as a negation so that NaN also means no deadline. The limit keeps the conversion in
    // range as well: just under 1e9 seconds is just under 1e18 nanoseconds, which fits in 64
    // signed bits. Negative times become 0, so ready sources are still performed before the run
    // times out.
    const bool forever = !(seconds < 1e9);
    const auto deadline = forever ? Clock::time_point::max()
                                  : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(std::max(0.0, seconds)));

    std::unique_lock<std::mutex> lock(Lock());
    for (;;) {
        // Tested at the top of each pass, hence after a whole batch of callbacks and not between
        // two of them.
        if (rl->m_StopPending) {
            rl->m_StopPending = false;
            return kCFRunLoopRunStopped;
        }
        auto it = rl->m_Sources.find(name);
        // A mode without sources would have nothing to wait for. This is also how a sleeping run
        // ends once its last source is removed.
        if (it == rl->m_Sources.end() || it->second.empty())
            return kCFRunLoopRunFinished;

        std::vector<CFRunLoopSourceObject*> ready;
        for (CFRunLoopSourceObject* s : it->second) {
            if (s->m_Valid && s->m_Signaled) {
                // Cleared before perform runs, so a signal sent during the callback is kept for
                // the next pass.
                s->m_Signaled = false;
                // Keeps the source alive through the batch even if an earlier callback removes it
                // from the loop.
                CFRetain(s);
                ready.push_back(s);
            }
        }
        if (!ready.empty()) {
            // Lower order goes first, and equal orders keep the order in which they were added: 5,
            // 0, 5 runs as 0, then the first 5, then the second.
            std::stable_sort(ready.begin(), ready.end(),
                             [](auto* a, auto* b) { return a->m_Order < b->m_Order; });
            lock.unlock();
            for (CFRunLoopSourceObject* s : ready) {
                if (s->m_Context.perform)
                    s->m_Context.perform(s->m_Context.info);
                CFRelease(s);
            }
            lock.lock();
            // Returns after the whole batch, which may have been more than one source.
            if (returnAfterSourceHandled)
                return kCFRunLoopRunHandledSource;
            continue;
        }
        // Takes another pass instead of sleeping, because something may have changed since the
        // sources were looked at. A wake-up by itself does not end the run.
        if (rl->m_WakePending) {
            rl->m_WakePending = false;
            continue;
        }
        // The lock is given up only inside the wait, so other threads see this flag true only
        // while the loop sleeps or is about to take the lock back.
        rl->m_Waiting = true;
        bool timedOut = false;
        if (forever)
            rl->m_Wake.wait(lock);
        else
            timedOut = rl->m_Wake.wait_until(lock, deadline) == std::cv_status::timeout;
        rl->m_Waiting = false;
        // Other wake-ups, including spurious ones, go round the loop and look at the flags again.
        if (timedOut && Clock::now() >= deadline)
            return kCFRunLoopRunTimedOut;
    }
}

void CFRunLoopRun(void)
{
    for (;;) {
        // 1e10 is above the 1e9 limit in CFRunLoopRunInMode, so this waits without a deadline.
        const CFRunLoopRunResult r = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, false);
        if (r == kCFRunLoopRunStopped || r == kCFRunLoopRunFinished)
            return;
    }
}

void CFRunLoopStop(CFRunLoopRef rl)
{
    if (!rl)
        return;
    std::lock_guard<std::mutex> lock(Lock());
    rl->m_StopPending = true;
    rl->m_Wake.notify_all();
}

void CFRunLoopWakeUp(CFRunLoopRef rl)
{
    if (!rl)
        return;
    std::lock_guard<std::mutex> lock(Lock());
    rl->m_WakePending = true;
    rl->m_Wake.notify_all();
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef rl)
{
    if (!rl)
        return false;
    std::lock_guard<std::mutex> lock(Lock());
    return rl->m_Waiting;
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    if (!rl || !source)
        return;
    const std::string name = ModeName(mode);
    const CFRunLoopRef main = g_Main.load();
    bool signalledOnMain = false;
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (!source->m_Valid)
            return;
        auto& list = rl->m_Sources[name];
        // Adding a source twice to the same mode changes nothing: no second reference and no
        // second schedule callback.
        if (std::find(list.begin(), list.end(), source) != list.end())
            return;
        CFRetain(source);
        list.push_back(source);
        source->m_Loops.emplace_back(rl, name);
        // The source may already be signalled, so a sleeping loop has to look again.
        rl->m_Wake.notify_all();
        // Worked out under the lock but acted on after it. Before the main loop exists main is
        // null and cannot equal rl, which was checked above.
        signalledOnMain = rl == main && source->m_Signaled;
    }
    if (signalledOnMain)
        cf_internal::MainRunLoopSignalled();
    if (source->m_Context.schedule)
        source->m_Context.schedule(source->m_Context.info, rl, mode);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    if (!rl || !source)
        return;
    const std::string name = ModeName(mode);
    {
        std::lock_guard<std::mutex> lock(Lock());
        auto it = rl->m_Sources.find(name);
        if (it == rl->m_Sources.end())
            return;
        auto pos = std::find(it->second.begin(), it->second.end(), source);
        if (pos == it->second.end())
            return;
        it->second.erase(pos);
        auto& loops = source->m_Loops;
        loops.erase(std::remove(loops.begin(), loops.end(), std::make_pair(rl, name)), loops.end());
        rl->m_Wake.notify_all();
    }
    // Runs after the unlock so that cancel may call run-loop functions, and before the release,
    // which may be the last reference to the source.
    if (source->m_Context.cancel)
        source->m_Context.cancel(source->m_Context.info, rl, mode);
    CFRelease(source);
}

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    if (!rl || !source)
        return false;
    std::lock_guard<std::mutex> lock(Lock());
    auto it = rl->m_Sources.find(ModeName(mode));
    return it != rl->m_Sources.end() &&
           std::find(it->second.begin(), it->second.end(), source) != it->second.end();
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext* context)
{
    if (!context)
        return nullptr;
    return new CFRunLoopSourceObject(order, *context);
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source)
{
    if (!source)
        return;
    const CFRunLoopRef main = g_Main.load();
    bool onMain = false;
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (!source->m_Valid)
            return;
        // The flag is set even if no loop holds the source yet; CFRunLoopAddSource then wakes the
        // loop it is added to.
        source->m_Signaled = true;
        for (auto& [rl, mode] : source->m_Loops) {
            rl->m_Wake.notify_all();
            onMain |= rl == main;
        }
    }
    if (onMain)
        cf_internal::MainRunLoopSignalled();
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source)
{
    if (!source)
        return;
    std::vector<std::pair<CFRunLoopObject*, std::string>> left;
    {
        std::lock_guard<std::mutex> lock(Lock());
        source->m_Valid = false;
        source->m_Signaled = false;
        // Taking the entries out under the lock means each is handled once: a second call finds
        // none and makes no further cancel calls.
        left.swap(source->m_Loops);
        for (auto& [rl, mode] : left) {
            auto& list = rl->m_Sources[mode];
            list.erase(std::remove(list.begin(), list.end(), source), list.end());
            // A run sleeping in this mode may have lost its last source and must wake to return
            // finished.
            rl->m_Wake.notify_all();
        }
    }
    for (size_t i = 0; i < left.size(); ++i) {
        if (source->m_Context.cancel)
            source->m_Context.cancel(source->m_Context.info, left[i].first, nullptr);
        // One reference is dropped for each entry, after that entry's cancel, so the source is
        // still alive for the remaining callbacks.
        CFRelease(source);
    }
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source)
{
    if (!source)
        return false;
    std::lock_guard<std::mutex> lock(Lock());
    return source->m_Valid;
}

CFIndex CFRunLoopSourceGetOrder(CFRunLoopSourceRef source)
{
    // The order is constant after creation, so it is read without the lock.
    return source ? source->m_Order : 0;
}

} // extern "C"
