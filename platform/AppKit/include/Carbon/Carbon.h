#pragma once

// Carbon event handlers on the application's event target. The desktop sends no menu-bar events
// here; tests send them with SendEventToEventTargetForTesting.

#include <CoreFoundation/CFBase.h>

#include <cstdint>

typedef int32_t OSStatus;
typedef unsigned long ItemCount;
typedef struct OpaqueEventRef* EventRef;
typedef struct OpaqueEventHandlerCallRef* EventHandlerCallRef;
typedef struct OpaqueEventHandlerRef* EventHandlerRef;
typedef struct OpaqueEventTargetRef* EventTargetRef;
typedef OSStatus (*EventHandlerProcPtr)(EventHandlerCallRef inHandlerCallRef, EventRef inEvent,
                                        void* inUserData);
typedef EventHandlerProcPtr EventHandlerUPP;

struct EventTypeSpec
{
    UInt32 eventClass;
    UInt32 eventKind;
};

enum : UInt32
{
    kEventClassMenu = 0x6d656e75, // 'menu'
    kEventMenuBarShown = 2000,
    kEventMenuBarHidden = 2001,
};

enum : OSStatus
{
    eventNotHandledErr = -9874,
    paramErr = -50,
};

inline EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr proc)
{
    return proc;
}
inline void DisposeEventHandlerUPP(EventHandlerUPP) {}

EventTargetRef GetApplicationEventTarget();
OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, ItemCount numTypes,
                             const EventTypeSpec* list, void* userData, EventHandlerRef* outRef);
// Once this returns the handler is not called again.
OSStatus RemoveEventHandler(EventHandlerRef handler);
UInt32 GetEventClass(EventRef event);
UInt32 GetEventKind(EventRef event);

// Test hook: sends an event of that class and kind to the target's handlers that asked for it,
// newest first, until one handles it. eventNotHandledErr when none did.
OSStatus SendEventToEventTargetForTesting(EventTargetRef target, UInt32 eventClass, UInt32 eventKind);
