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

class CFRunLoopObject;
class CFRunLoopSourceObject;

typedef CFRunLoopObject* CFRunLoopRef;
typedef CFRunLoopSourceObject* CFRunLoopSourceRef;
typedef CFStringRef CFRunLoopMode;
typedef double CFTimeInterval;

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

extern "C" {

extern const CFRunLoopMode kCFRunLoopDefaultMode;
// Adding a source in the common modes adds it to the default mode.
extern const CFRunLoopMode kCFRunLoopCommonModes;

CFTypeID CFRunLoopGetTypeID(void);
CFTypeID CFRunLoopSourceGetTypeID(void);

// The calling thread's run loop, made on first use; not owned by the caller.
CFRunLoopRef CFRunLoopGetCurrent(void);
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

} // extern "C"
