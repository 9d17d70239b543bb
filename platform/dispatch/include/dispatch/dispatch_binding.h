// How a program's main loop runs the main queue (stand-in extension).
//
// The main queue holds its work until the main loop drains it on the main thread. A main loop
// binds itself with a wake function, which the layer calls from any thread whenever the queue
// goes from empty to holding work; the loop then calls DrainMainQueue on the main thread. When
// several loops are bound, the one of highest priority is woken. The main CFRunLoop binds itself
// when it is first used (priority kRunLoop); platform_dispatch_qt binds the Qt event loop when
// the QCoreApplication is built and unbinds it when it is destroyed (priority kQt).
#pragma once

namespace pyxa_dispatch {

enum MainQueuePriority : int
{
    kRunLoop = 1,
    kQt = 2,
};

using MainQueueWake = void (*)(void* context);

// Binding with a priority that is already bound replaces it. When the queue holds work, `wake` is
// called at once.
void BindMainQueue(int priority, MainQueueWake wake, void* context);
void UnbindMainQueue(int priority);

// Runs the items that were on the main queue when it was called; items added meanwhile wake the
// loop again. Call on the main thread.
void DrainMainQueue();

// The priority of the loop that drains the main queue now (the highest bound); 0 when none is.
int MainQueueBinding();

// True on the process's first thread.
bool IsMainThread();

// True while the Qt event loop drains the main queue (defined by platform_dispatch_qt: a library
// that calls it links the binding into every program that uses the library).
bool IsMainQueueOnQt();

} // namespace pyxa_dispatch
