/*
 * Keeps a menu-bar visibility flag and a list of event handlers for a single application target.
 * Installing appends a shared record to a mutex-guarded list, and removing takes it out again by
 * its address. Sending copies the list newest first, then checks each record once more under the
 * lock before calling it unlocked, so a handler may itself install or remove handlers. The flag is
 * stored on its own and sends no event when it changes.
 */
#include <AppKit/NSMenu.h>
#include <Carbon/Carbon.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct OpaqueEventRef
{
    UInt32 eventClass;
    UInt32 eventKind;
};

struct OpaqueEventHandlerRef
{
    EventTargetRef target;
    EventHandlerUPP handler;
    std::vector<EventTypeSpec> types;
    void* userData;
};

namespace {

std::atomic<bool> g_MenuBarVisible{true};

// One target: the application's. Handlers are called outside the lock; a handler removed while
// an event is under way is skipped from then on.
std::mutex g_Mutex;
std::vector<std::shared_ptr<OpaqueEventHandlerRef>> g_Handlers;

// The address of the static serves as a unique, non-null token; nothing is read through it.
EventTargetRef ApplicationTarget()
{
    static int s_Target;
    return reinterpret_cast<EventTargetRef>(&s_Target);
}

bool Wants(const OpaqueEventHandlerRef& h, EventTargetRef target, UInt32 eventClass, UInt32 eventKind)
{
    if (h.target != target)
        return false;
    for (const EventTypeSpec& t : h.types)
        if (t.eventClass == eventClass && t.eventKind == eventKind)
            return true;
    return false;
}

// The caller holds g_Mutex, since this walks g_Handlers.
bool Installed(const OpaqueEventHandlerRef* handler)
{
    for (const auto& h : g_Handlers)
        if (h.get() == handler)
            return true;
    return false;
}

} // namespace

void NSMenu::setMenuBarVisible(bool visible)
{
    g_MenuBarVisible = visible;
}

bool NSMenu::menuBarVisible()
{
    return g_MenuBarVisible;
}

EventTargetRef GetApplicationEventTarget()
{
    return ApplicationTarget();
}

// Zero types with a null list is accepted, but Wants then never matches the handler. The reference
// handed out is the record's raw address, which RemoveEventHandler compares and does not
// dereference.
OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, ItemCount numTypes,
                             const EventTypeSpec* list, void* userData, EventHandlerRef* outRef)
{
    if (target == nullptr || handler == nullptr || (numTypes > 0 && list == nullptr))
        return paramErr;
    auto ref = std::make_shared<OpaqueEventHandlerRef>(
        OpaqueEventHandlerRef{target, handler, std::vector<EventTypeSpec>(list, list + numTypes), userData});
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Handlers.push_back(ref);
    if (outRef)
        *outRef = ref.get();
    return 0;
}

OSStatus RemoveEventHandler(EventHandlerRef handler)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    for (auto it = g_Handlers.begin(); it != g_Handlers.end(); ++it) {
        if (it->get() == handler) {
            g_Handlers.erase(it);
            return 0;
        }
    }
    return paramErr;
}

UInt32 GetEventClass(EventRef event)
{
    return event ? event->eventClass : 0;
}

UInt32 GetEventKind(EventRef event)
{
    return event ? event->eventKind : 0;
}

OSStatus SendEventToEventTargetForTesting(EventTargetRef target, UInt32 eventClass, UInt32 eventKind)
{
    std::vector<std::shared_ptr<OpaqueEventHandlerRef>> handlers;
    {
        std::lock_guard<std::mutex> lock(g_Mutex);
        // The copied shared pointers keep a record alive even when its handler removes itself
        // during the call.
        handlers.assign(g_Handlers.rbegin(), g_Handlers.rend());
    }
    OpaqueEventRef event{eventClass, eventKind};
    for (const auto& h : handlers) {
        {
            std::lock_guard<std::mutex> lock(g_Mutex);
            if (!Installed(h.get()) || !Wants(*h, target, eventClass, eventKind))
                continue;
        }
        // Any result but eventNotHandledErr, an error code included, ends the walk and is reported
        // as 0.
        if (h->handler(nullptr, &event, h->userData) != eventNotHandledErr)
            return 0;
    }
    return eventNotHandledErr;
}
