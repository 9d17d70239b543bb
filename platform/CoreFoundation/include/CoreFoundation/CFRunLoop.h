#pragma once

// Run loops and their sources. A run loop belongs to one thread (CFRunLoopGetCurrent) and
// waits there until a source is signalled, it is stopped or woken, or its time runs out; the
// source's perform callback then runs on that thread. CFRunLoopSourceSignal, CFRunLoopStop and
// CFRunLoopWakeUp may be called from any thread. Signalling a source also wakes the run loops
// that hold it.
//
// A thread's run loop lives until the thread ends; retain it to use it after that (calls on it
// then do nothing useful but are safe). A stop requested while the loop is not running makes the
// next run return at once.

#include <CoreFoundation/CFBase.h>

#include <CoreFoundation/CFDate.h>

class CFRunLoopObject;
class CFRunLoopSourceObject;
class CFRunLoopTimerObject;

typedef CFRunLoopObject* CFRunLoopRef;
typedef CFRunLoopSourceObject* CFRunLoopSourceRef;
typedef CFRunLoopTimerObject* CFRunLoopTimerRef;
typedef CFStringRef CFRunLoopMode;

typedef enum : SInt32
{
    kCFRunLoopRunFinished = 1,      // the mode has no sources
    kCFRunLoopRunStopped = 2,       // CFRunLoopStop
    kCFRunLoopRunTimedOut = 3,      // the time given ran out
    kCFRunLoopRunHandledSource = 4, // a source was handled and the caller asked to return then
} CFRunLoopRunResult;

// Only the perform callback drives a source here (version 0); schedule and cancel are called
// when the source is added to or leaves a run loop's mode.
typedef struct
{
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
    Boolean (*equal)(const void* info1, const void* info2);
    CFHashCode (*hash)(const void* info);
    void (*schedule)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
    void (*cancel)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
    void (*perform)(void* info);
} CFRunLoopSourceContext;

// Timers fire on the thread of the run loop they were added to, while it runs in one of their
// modes; their schedule follows CLOCK_MONOTONIC from the fire date given. Ticks missed while the
// loop was busy are skipped. A timer without interval is invalidated once it has fired.
typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);
typedef struct
{
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
} CFRunLoopTimerContext;

extern "C" {

extern const CFRunLoopMode kCFRunLoopDefaultMode;
// Adding a source in the common modes adds it to the default mode.
extern const CFRunLoopMode kCFRunLoopCommonModes;

CFTypeID CFRunLoopGetTypeID(void);
CFTypeID CFRunLoopSourceGetTypeID(void);

// The calling thread's run loop, made on first use; not owned by the caller.
CFRunLoopRef CFRunLoopGetCurrent(void);
// The run loop of the process's first thread, which lives for the whole process. It also runs
// the dispatch main queue (see dispatch/dispatch_binding.h) in the common modes, from the first
// time work is queued there: until then, unlike the platform's, it counts as empty when it has
// no source of its own, and running it returns kCFRunLoopRunFinished at once. While another loop
// drains the dispatch main queue (the Qt event loop, as on the platform), that loop also performs
// the main run loop's signalled sources and timers.
CFRunLoopRef CFRunLoopGetMain(void);
// Runs the current thread's run loop in the default mode until stopped or out of sources.
void CFRunLoopRun(void);
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled);
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopWakeUp(CFRunLoopRef rl);
Boolean CFRunLoopIsWaiting(CFRunLoopRef rl);

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);

// A new source (owned by the caller); the context is copied and its info retained.
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order,
                                         CFRunLoopSourceContext* context);
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
// Removes the source from every run loop; it is never performed again.
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);
CFIndex CFRunLoopSourceGetOrder(CFRunLoopSourceRef source);

CFTypeID CFRunLoopTimerGetTypeID(void);
// A new timer (owned by the caller) first due at `fireDate`, then every `interval` seconds (0:
// once). The context is copied and its info retained.
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags flags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context);
// A timer belongs to one run loop at a time; adding it to another does nothing.
void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
Boolean CFRunLoopContainsTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
// Stops the timer for good and takes it out of its run loop; a callout that is running ends
// normally, and none starts after this returns.
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);
CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer);
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);
CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer);
Boolean CFRunLoopTimerDoesRepeat(CFRunLoopTimerRef timer);

} // extern "C"
