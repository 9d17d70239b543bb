// The dispatch main queue on the main run loop: a source, added once work is first queued, whose
// perform drains the queue.
#include "CFInternal.h"

#include <dispatch/dispatch_binding.h>

#include <atomic>
#include <dispatch/dispatch.h>
#include <mutex>

namespace cf_internal {
namespace {

CFRunLoopSourceRef g_Source = nullptr;
std::once_flag g_Added;

void Perform(void*)
{
    pyxa_dispatch::DrainMainQueue();
}

void Wake(void* context)
{
    auto rl = static_cast<CFRunLoopRef>(context);
    std::call_once(g_Added, [rl] { CFRunLoopAddSource(rl, g_Source, kCFRunLoopCommonModes); });
    CFRunLoopSourceSignal(g_Source);
    CFRunLoopWakeUp(rl);
}

std::atomic<bool> g_PerformPosted{false};

void PerformMainSources(void*)
{
    g_PerformPosted = false;
    if (pyxa_dispatch::IsMainThread())
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
}

} // namespace

void MainRunLoopSignalled()
{
    if (pyxa_dispatch::MainQueueBinding() > pyxa_dispatch::kRunLoop && !g_PerformPosted.exchange(true))
        dispatch_async_f(dispatch_get_main_queue(), nullptr, PerformMainSources);
}

void AttachMainDispatchQueue(CFRunLoopRef mainLoop)
{
    CFRunLoopSourceContext context{};
    context.perform = Perform;
    g_Source = CFRunLoopSourceCreate(nullptr, 0, &context);
    pyxa_dispatch::BindMainQueue(pyxa_dispatch::kRunLoop, Wake, mainLoop);
}

} // namespace cf_internal
