// The libdispatch subset of this system: serial queues, the global concurrent queue, the main
// queue, timer sources, semaphores and groups.
//
// - A serial queue has one worker thread of its own, named after the queue's label; its work
//   items run one at a time in the order they were submitted. A target queue and quality-of-service
//   attributes are accepted and do not change that.
// - The global queues (every identifier gives a queue of the same pool) run their items on a small
//   pool of worker threads, several at a time.
// - The main queue runs its items on the main thread, from the program's main loop: the Qt event
//   loop in a Qt program that links platform_dispatch_qt, the main CFRunLoop elsewhere, or
//   dispatch_main(). See dispatch/dispatch_binding.h.
// - dispatch_time_t counts nanoseconds of CLOCK_MONOTONIC (the clock of every process on the
//   machine); DISPATCH_TIME_NOW and DISPATCH_TIME_FOREVER keep their special meanings.
// - Timer sources fire on one timer thread with no leeway at all (as DISPATCH_TIMER_STRICT asks
//   of every timer), at start + k * interval; ticks missed while a handler was still pending are
//   merged into one call, and dispatch_source_get_data gives their number.
//
// Objects start with one reference, owned by the creator (dispatch_release gives it up). Work
// submitted to a queue keeps the queue alive until it has run. A resumed source stays alive until
// it is cancelled and its cancel handler has been submitted; its event handler never runs after
// the cancel handler, and the cancel handler runs once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace pyxa_dispatch {
struct ObjectAccess;
}

struct dispatch_object_s
{
public:
    dispatch_object_s(const dispatch_object_s&) = delete;
    dispatch_object_s& operator=(const dispatch_object_s&) = delete;

protected:
    dispatch_object_s() = default;
    virtual ~dispatch_object_s() = default;

private:
    friend struct pyxa_dispatch::ObjectAccess;
    std::atomic<long> m_RefCount{1};
    bool m_Constant = false;
    std::atomic<void*> m_Context{nullptr};
};
struct dispatch_queue_s : dispatch_object_s
{
};
struct dispatch_source_s : dispatch_object_s
{
};
struct dispatch_semaphore_s : dispatch_object_s
{
};
struct dispatch_group_s : dispatch_object_s
{
};
struct dispatch_queue_attr_s;
struct dispatch_source_type_s;

typedef dispatch_object_s* dispatch_object_t;
typedef dispatch_queue_s* dispatch_queue_t;
typedef dispatch_queue_s* dispatch_queue_global_t;
typedef dispatch_queue_s* dispatch_queue_main_t;
typedef dispatch_source_s* dispatch_source_t;
typedef dispatch_semaphore_s* dispatch_semaphore_t;
typedef dispatch_group_s* dispatch_group_t;
typedef const dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef const dispatch_source_type_s* dispatch_source_type_t;

typedef std::function<void()> dispatch_block_t;
typedef void (*dispatch_function_t)(void* context);
typedef uint64_t dispatch_time_t;
typedef long dispatch_queue_priority_t;

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#ifndef NSEC_PER_SEC
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define NSEC_PER_USEC 1000ull
#define USEC_PER_SEC 1000000ull
#endif

typedef enum : unsigned int
{
    QOS_CLASS_USER_INTERACTIVE = 0x21,
    QOS_CLASS_USER_INITIATED = 0x19,
    QOS_CLASS_DEFAULT = 0x15,
    QOS_CLASS_UTILITY = 0x11,
    QOS_CLASS_BACKGROUND = 0x09,
    QOS_CLASS_UNSPECIFIED = 0x00,
} qos_class_t;

#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND (-32768)

typedef enum : unsigned long
{
    DISPATCH_AUTORELEASE_FREQUENCY_INHERIT = 0,
    DISPATCH_AUTORELEASE_FREQUENCY_WORK_ITEM = 1,
    DISPATCH_AUTORELEASE_FREQUENCY_NEVER = 2,
} dispatch_autorelease_frequency_t;

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t) nullptr)
// The label of the queue the caller runs on, for dispatch_queue_get_label.
#define DISPATCH_CURRENT_QUEUE_LABEL ((dispatch_queue_t) nullptr)

extern "C" {
extern const dispatch_source_type_s _dispatch_source_type_timer;
}
#define DISPATCH_SOURCE_TYPE_TIMER (&_dispatch_source_type_timer)
#define DISPATCH_TIMER_STRICT 0x1ul

extern "C" {

void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);
void dispatch_set_context(dispatch_object_t object, void* context);
void* dispatch_get_context(dispatch_object_t object);
// Sources (and serial queues) count suspensions; a source starts suspended once.
void dispatch_suspend(dispatch_object_t object);
void dispatch_resume(dispatch_object_t object);
// The first resume of a source that was never resumed; nothing otherwise.
void dispatch_activate(dispatch_object_t object);

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// Queues
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
dispatch_queue_t dispatch_queue_create_with_target(const char* label, dispatch_queue_attr_t attr,
                                                   dispatch_queue_t target);
dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                              qos_class_t qos_class, int relative_priority);
dispatch_queue_attr_t
dispatch_queue_attr_make_with_autorelease_frequency(dispatch_queue_attr_t attr,
                                                    dispatch_autorelease_frequency_t frequency);
dispatch_queue_global_t dispatch_get_global_queue(long identifier, unsigned long flags);
dispatch_queue_main_t dispatch_get_main_queue(void);
// "" for a queue created without a label.
const char* dispatch_queue_get_label(dispatch_queue_t queue);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Runs the block on the queue and waits for it. Called on the serial queue it targets (or on the
// main queue from the main thread) it would never return: the process stops with a message.
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context, dispatch_function_t work);
// Runs the main queue on the calling thread (the main thread) for ever.
[[noreturn]] void dispatch_main(void);

// Sources: only DISPATCH_SOURCE_TYPE_TIMER; handle 0, mask 0 or DISPATCH_TIMER_STRICT.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
                                         dispatch_queue_t queue);
// interval DISPATCH_TIME_FOREVER (or 0) makes a one-shot timer; start DISPATCH_TIME_FOREVER
// disarms it. The leeway is accepted and not used.
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval,
                               uint64_t leeway);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_source_cancel(dispatch_source_t source);
long dispatch_source_testcancel(dispatch_source_t source);
// In an event handler: the number of timer ticks this call stands for.
uintptr_t dispatch_source_get_data(dispatch_source_t source);

// Semaphores: wait returns 0 once it took a unit, non-zero when the time-out passed.
dispatch_semaphore_t dispatch_semaphore_create(long value);
long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout);
// Non-zero when a waiting thread was woken.
long dispatch_semaphore_signal(dispatch_semaphore_t semaphore);

// Groups: wait returns 0 once every entered task has left, non-zero when the time-out passed.
dispatch_group_t dispatch_group_create(void);
void dispatch_group_enter(dispatch_group_t group);
void dispatch_group_leave(dispatch_group_t group);
long dispatch_group_wait(dispatch_group_t group, dispatch_time_t timeout);
void dispatch_group_notify(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block);
void dispatch_group_async(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block);

} // extern "C"
