// A bounded ring of pointers under a mutex.
#include "Objects.h"

#include <CoreMedia/CMSimpleQueue.h>

#include <new>

// The elements are raw pointers that the queue neither retains nor releases; their lifetime is the
// caller's business.
struct opaqueCMSimpleQueue : pyxa_media::CMObject
{
    PYXA_MEDIA_TYPE("CMSimpleQueue")
    explicit opaqueCMSimpleQueue(int32_t capacity) : ring(static_cast<size_t>(capacity)) {}

    std::mutex mutex;
    std::vector<const void*> ring;
    // `head` is the oldest element's slot. With capacity 4, head 3 and count 2, slots 3 and 0 are
    // in use and the next element goes to (3 + 2) % 4 = 1.
    size_t head = 0, count = 0;

    // Held while the hook runs, so that replacing it waits for a call in progress.
    std::recursive_mutex hookMutex;
    CMSimpleQueueEnqueueHook hook = nullptr;
    void* hookContext = nullptr;
};

CFTypeID CMSimpleQueueGetTypeID(void)
{
    return pyxa_media::RegisteredTypeID("CMSimpleQueue");
}

OSStatus CMSimpleQueueCreate(CFAllocatorRef, int32_t capacity, CMSimpleQueueRef* queueOut)
{
    if (!queueOut)
        return kCMSimpleQueueError_RequiredParameterMissing;
    *queueOut = nullptr;
    if (capacity <= 0)
        return kCMSimpleQueueError_ParameterOutOfRange;
    auto* queue = new (std::nothrow) opaqueCMSimpleQueue(capacity);
    if (!queue)
        return kCMSimpleQueueError_AllocationFailed;
    *queueOut = queue;
    return noErr;
}

OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element)
{
    if (!queue || !element)
        return kCMSimpleQueueError_RequiredParameterMissing;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->count == queue->ring.size())
            return kCMSimpleQueueError_QueueIsFull;
        queue->ring[(queue->head + queue->count) % queue->ring.size()] = element;
        ++queue->count;
    }
    // The ring's mutex is released by now, so the hook can dequeue from this queue without
    // deadlock. The hook's own mutex is recursive, so it can also enqueue or replace itself. A
    // full queue returned earlier and runs no hook.
    std::lock_guard<std::recursive_mutex> hookLock(queue->hookMutex);
    if (queue->hook)
        queue->hook(queue, queue->hookContext);
    return noErr;
}

// Null means empty (or no queue), since Enqueue refuses null elements.
const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue)
{
    if (!queue)
        return nullptr;
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->count == 0)
        return nullptr;
    const void* element = queue->ring[queue->head];
    queue->head = (queue->head + 1) % queue->ring.size();
    --queue->count;
    return element;
}

const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue)
{
    if (!queue)
        return nullptr;
    std::lock_guard<std::mutex> lock(queue->mutex);
    return queue->count ? queue->ring[queue->head] : nullptr;
}

// Old pointers stay in their slots, but with a count of 0 they are out of reach until overwritten.
OSStatus CMSimpleQueueReset(CMSimpleQueueRef queue)
{
    if (!queue)
        return kCMSimpleQueueError_RequiredParameterMissing;
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->head = 0;
    queue->count = 0;
    return noErr;
}

// Needs no lock: the ring keeps the size it was constructed with.
int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue)
{
    return queue ? static_cast<int32_t>(queue->ring.size()) : 0;
}

int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue)
{
    if (!queue)
        return 0;
    std::lock_guard<std::mutex> lock(queue->mutex);
    return static_cast<int32_t>(queue->count);
}

// Once this returns, no other thread is still inside the old hook, so its context may be freed. A
// hook that replaces itself is still running on its own thread.
void CMSimpleQueueSetEnqueueHook(CMSimpleQueueRef queue, CMSimpleQueueEnqueueHook hook, void* context)
{
    if (!queue)
        return;
    std::lock_guard<std::recursive_mutex> hookLock(queue->hookMutex);
    queue->hook = hook;
    queue->hookContext = context;
}
