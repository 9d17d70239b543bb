// The dispatch main queue on the main run loop: a source, added once work is first queued, whose
// perform drains the queue.
#include "CFInternal.h"

#include <dispatch/dispatch_binding.h>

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

} // namespace

void AttachMainDispatchQueue(CFRunLoopRef mainLoop)
{
    CFRunLoopSourceContext context{};
    context.perform = Perform;
    g_Source = CFRunLoopSourceCreate(nullptr, 0, &context);
    pyxa_dispatch::BindMainQueue(pyxa_dispatch::kRunLoop, Wake, mainLoop);
}

} // namespace cf_internal
