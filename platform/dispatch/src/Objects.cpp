// Reference counts, contexts, suspension and time.
#include "Internal.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace pyxa_dispatch {

void Fatal(const char* what)
{
    std::fprintf(stderr, "dispatch: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

uint64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * NSEC_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

void NameThread(const std::string& name)
{
    // Linux allows 15 characters and a terminating null, and refuses a longer name outright
    // instead of cutting it. "dispatch-pool-1" just fits.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool IsMainThread()
{
    // On Linux the first thread's id equals the process id.
    return gettid() == getpid();
}

} // namespace pyxa_dispatch

using namespace pyxa_dispatch;

extern "C" {

void dispatch_retain(dispatch_object_t object)
{
    if (!object)
        Fatal("dispatch_retain of null");
    // Constant objects, such as the global and main queues, are not counted, so no number of
    // releases deletes them.
    if (!ObjectAccess::IsConstant(object))
        ObjectAccess::RefCount(object).fetch_add(1, std::memory_order_relaxed);
}

void dispatch_release(dispatch_object_t object)
{
    if (!object)
        Fatal("dispatch_release of null");
    if (ObjectAccess::IsConstant(object))
        return;
    // Release ordering publishes this thread's writes to the object, and acquire lets the thread
    // that drops the last reference see them all before it deletes.
    const long before = ObjectAccess::RefCount(object).fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0)
        Fatal("over-release of a dispatch object");
    if (before == 1)
        ObjectAccess::Delete(object);
}

void dispatch_set_context(dispatch_object_t object, void* context)
{
    ObjectAccess::SetContext(object, context);
}

void* dispatch_get_context(dispatch_object_t object)
{
    return ObjectAccess::Context(object);
}

void dispatch_suspend(dispatch_object_t object)
{
    if (IsSource(object))
        SuspendSource(static_cast<dispatch_source_t>(object));
    else if (auto* q = dynamic_cast<Queue*>(object))
        q->Suspend();
}

void dispatch_resume(dispatch_object_t object)
{
    if (IsSource(object))
        ResumeSource(static_cast<dispatch_source_t>(object));
    else if (auto* q = dynamic_cast<Queue*>(object))
        q->Resume();
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta)
{
    if (when == DISPATCH_TIME_FOREVER)
        return DISPATCH_TIME_FOREVER;
    const uint64_t base = when == DISPATCH_TIME_NOW ? NowNs() : when;
    if (delta >= 0) {
        const uint64_t d = static_cast<uint64_t>(delta);
        // A sum that is too large stops at one below DISPATCH_TIME_FOREVER, so a finite time never
        // turns into an endless one. The test subtracts first, as base + d could wrap.
        return base > DISPATCH_TIME_FOREVER - 1 - d ? DISPATCH_TIME_FOREVER - 1 : base + d;
    }
    // Negating the lowest int64_t would overflow, so one is added before the negation and again
    // after it: -1 gives 0 + 1 = 1.
    const uint64_t d = static_cast<uint64_t>(-(delta + 1)) + 1;
    // Never 0, which would read as DISPATCH_TIME_NOW.
    return base > d ? base - d : 1;
}

} // extern "C"
