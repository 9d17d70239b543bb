#pragma once

// A bounded first-in first-out queue of pointers. Elements are not retained. Safe for any number
// of threads enqueuing and dequeuing at once.

#include <CoreMedia/CMBase.h>

typedef struct opaqueCMSimpleQueue* CMSimpleQueueRef;

enum : OSStatus
{
    kCMSimpleQueueError_AllocationFailed = -12770,
    kCMSimpleQueueError_RequiredParameterMissing = -12771,
    kCMSimpleQueueError_ParameterOutOfRange = -12772,
    kCMSimpleQueueError_QueueIsFull = -12773,
};

CFTypeID CMSimpleQueueGetTypeID(void);
OSStatus CMSimpleQueueCreate(CFAllocatorRef allocator, int32_t capacity, CMSimpleQueueRef* queueOut);
// kCMSimpleQueueError_QueueIsFull when it holds its capacity; a null element is refused.
OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element);
// The oldest element, or null when empty.
const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue);
const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue);
// Empties the queue (the elements are the caller's to free).
OSStatus CMSimpleQueueReset(CMSimpleQueueRef queue);
int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue);
int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue);

#define CMSimpleQueueGetFullness(queue)                                                                      \
    (CMSimpleQueueGetCapacity(queue)                                                                         \
         ? (Float32)CMSimpleQueueGetCount(queue) / (Float32)CMSimpleQueueGetCapacity(queue)                  \
         : 0.0f)

// Stand-in extension: a function called on the enqueuing thread after each successful enqueue,
// for the layer that carries a queue's elements to another process. A hook is never called
// after it was replaced (or cleared with null), except by the thread that replaces it from
// inside the hook.
typedef void (*CMSimpleQueueEnqueueHook)(CMSimpleQueueRef queue, void* context);
void CMSimpleQueueSetEnqueueHook(CMSimpleQueueRef queue, CMSimpleQueueEnqueueHook hook, void* context);
