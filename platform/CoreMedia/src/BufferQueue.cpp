// Buffer queues, sorted or in arrival order.
#include "Objects.h"

#include <CoreMedia/CMBufferQueue.h>

#include <deque>
#include <new>

namespace {

// -1, 0 or 1 as a is earlier, equal or later; invalid times sort last.
int CompareTimes(const CMTime& a, const CMTime& b)
{
    // A time takes part in the ordering only with its valid flag set and a positive timescale,
    // which the cross-multiplication below relies on to keep the sign right.
    const bool va = CMTIME_IS_VALID(a) && a.timescale > 0, vb = CMTIME_IS_VALID(b) && b.timescale > 0;
    // Two invalid times compare equal; otherwise the valid one is earlier.
    if (!va || !vb)
        return va == vb ? 0 : (va ? -1 : 1);
    // Compares the fractions by cross-multiplying, without division or rounding. For 1001/30000
    // against 1/30 this gives 1001*30 = 30030 and 1*30000 = 30000, so the first is later. A 64-bit
    // value times a 32-bit timescale can exceed 64 bits, hence the wider type.
    const __int128 l = static_cast<__int128>(a.value) * b.timescale;
    const __int128 r = static_cast<__int128>(b.value) * a.timescale;
    return l < r ? -1 : (l > r ? 1 : 0);
}

CMTime SamplePTS(CMBufferRef buf, void*)
{
    return CMSampleBufferGetPresentationTimeStamp(static_cast<CMSampleBufferRef>(const_cast<void*>(buf)));
}

CMTime SampleDTS(CMBufferRef buf, void*)
{
    return CMSampleBufferGetDecodeTimeStamp(static_cast<CMSampleBufferRef>(const_cast<void*>(buf)));
}

CMTime SampleDuration(CMBufferRef buf, void*)
{
    return CMSampleBufferGetDuration(static_cast<CMSampleBufferRef>(const_cast<void*>(buf)));
}

size_t SampleSize(CMBufferRef buf, void*)
{
    return CMSampleBufferGetTotalSampleSize(static_cast<CMSampleBufferRef>(const_cast<void*>(buf)));
}

CFComparisonResult CompareOutputPTS(CMBufferRef a, CMBufferRef b, void*)
{
    const int c = CompareTimes(
        CMSampleBufferGetOutputPresentationTimeStamp(static_cast<CMSampleBufferRef>(const_cast<void*>(a))),
        CMSampleBufferGetOutputPresentationTimeStamp(static_cast<CMSampleBufferRef>(const_cast<void*>(b))));
    return c < 0 ? kCFCompareLessThan : (c > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo);
}

// With no compare callback Enqueue appends at the back, and with no readiness callback Dequeue
// treats the head as ready.
const CMBufferCallbacks kUnsorted = {0,       nullptr, SampleDTS, SamplePTS, SampleDuration,
                                     nullptr, nullptr, nullptr,   SampleSize};
const CMBufferCallbacks kSortedByOutputPTS = {0,       nullptr,          SampleDTS, SamplePTS, SampleDuration,
                                              nullptr, CompareOutputPTS, nullptr,   SampleSize};

} // namespace

// Holds one reference to each queued buffer. The mutex guards the deque; capacity and callbacks
// are const and can be read without it.
struct opaqueCMBufferQueue : pyxa_media::CMObject
{
    PYXA_MEDIA_TYPE("CMBufferQueue")
    opaqueCMBufferQueue(CMItemCount capacity, const CMBufferCallbacks& callbacks)
        : capacity(capacity), callbacks(callbacks)
    {
    }
    ~opaqueCMBufferQueue() override
    {
        for (CMBufferRef b : buffers)
            CFRelease(b);
    }

    // Finds the earliest valid time over the whole queue, because neither arrival order nor the
    // sort order has to follow the time asked for. Times 3, 1, 2 give 1. An empty queue, a missing
    // getter or only invalid times give kCMTimeInvalid. The getter runs with the mutex held, so it
    // must not call back into the same queue: the mutex is not recursive.
    CMTime First(CMBufferGetTimeCallback get)
    {
        std::lock_guard<std::mutex> lock(mutex);
        CMTime best = kCMTimeInvalid;
        if (!get)
            return best;
        for (CMBufferRef b : buffers) {
            const CMTime t = get(b, callbacks.refcon);
            if (CMTIME_IS_VALID(t) && (!CMTIME_IS_VALID(best) || CompareTimes(t, best) < 0))
                best = t;
        }
        return best;
    }

    const CMItemCount capacity;
    const CMBufferCallbacks callbacks;
    std::mutex mutex;
    std::deque<CMBufferRef> buffers; // retained
};

const CMBufferCallbacks* CMBufferQueueGetCallbacksForUnsortedSampleBuffers(void)
{
    return &kUnsorted;
}

const CMBufferCallbacks* CMBufferQueueGetCallbacksForSampleBuffersSortedByOutputPTS(void)
{
    return &kSortedByOutputPTS;
}

CFTypeID CMBufferQueueGetTypeID(void)
{
    return pyxa_media::RegisteredTypeID("CMBufferQueue");
}

OSStatus CMBufferQueueCreate(CFAllocatorRef, CMItemCount capacity, const CMBufferCallbacks* callbacks,
                             CMBufferQueueRef* queueOut)
{
    if (!queueOut || !callbacks)
        return kCMBufferQueueError_RequiredParameterMissing;
    *queueOut = nullptr;
    // Zero is a legal capacity and means no limit; see the check in CMBufferQueueEnqueue.
    if (capacity < 0 || callbacks->version != 0)
        return kCMBufferQueueError_InvalidCMBufferCallbacksStruct;
    // The callbacks are copied into the queue, so the caller's struct need not outlive this call.
    // The refcon inside is copied as a pointer only and must stay usable as long as the callbacks
    // run.
    auto* queue = new (std::nothrow) opaqueCMBufferQueue(capacity, *callbacks);
    if (!queue)
        return kCMBufferQueueError_AllocationFailed;
    *queueOut = queue;
    return noErr;
}

OSStatus CMBufferQueueEnqueue(CMBufferQueueRef queue, CMBufferRef buf)
{
    if (!queue || !buf)
        return kCMBufferQueueError_RequiredParameterMissing;
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->capacity > 0 && static_cast<CMItemCount>(queue->buffers.size()) >= queue->capacity)
        return kCMBufferQueueError_QueueIsFull;
    // Retained only after the capacity check, so a refused buffer keeps its reference count.
    CFRetain(buf);
    auto at = queue->buffers.end();
    // Walks back from the end, so a buffer that arrives in order costs one comparison. With 1, 3,
    // 5 queued, a new 3 steps over 5, stops at the older 3 and lands between them.
    if (queue->callbacks.compare) {
        // After every buffer that does not sort later: equal keys keep arrival order.
        while (at != queue->buffers.begin() &&
               queue->callbacks.compare(*(at - 1), buf, queue->callbacks.refcon) == kCFCompareGreaterThan)
            --at;
    }
    queue->buffers.insert(at, buf);
    return noErr;
}

namespace {
// Shared body of both dequeue calls. It returns null for a null queue, an empty one, or a head
// that is not ready when readiness is asked for.
CMBufferRef Dequeue(CMBufferQueueRef queue, bool onlyWhenReady)
{
    if (!queue)
        return nullptr;
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->buffers.empty())
        return nullptr;
    CMBufferRef head = queue->buffers.front();
    // Only the head is tested: one that is not ready holds back ready buffers behind it, which
    // keeps the queue order.
    if (onlyWhenReady && queue->callbacks.isDataReady &&
        !queue->callbacks.isDataReady(head, queue->callbacks.refcon))
        return nullptr;
    // Popped without a release: the reference taken in Enqueue passes to the caller, who must
    // release it.
    queue->buffers.pop_front();
    return head;
}
} // namespace

CMBufferRef CMBufferQueueDequeueAndRetain(CMBufferQueueRef queue)
{
    return Dequeue(queue, false);
}

CMBufferRef CMBufferQueueDequeueIfDataReadyAndRetain(CMBufferQueueRef queue)
{
    return Dequeue(queue, true);
}

CMBufferRef CMBufferQueueGetHead(CMBufferQueueRef queue)
{
    if (!queue)
        return nullptr;
    std::lock_guard<std::mutex> lock(queue->mutex);
    // Borrowed from the queue, unlike CMBufferQueueCopyHead, so it may go away once another thread
    // dequeues or resets.
    return queue->buffers.empty() ? nullptr : queue->buffers.front();
}

CMBufferRef CMBufferQueueCopyHead(CMBufferQueueRef queue)
{
    if (!queue)
        return nullptr;
    std::lock_guard<std::mutex> lock(queue->mutex);
    // The retain happens under the lock, so no other thread can dequeue and release the head
    // before the caller has its own reference.
    return queue->buffers.empty() ? nullptr : CFRetain(queue->buffers.front());
}

Boolean CMBufferQueueIsEmpty(CMBufferQueueRef queue)
{
    // A null queue has a count of 0 and so reports empty.
    return CMBufferQueueGetBufferCount(queue) == 0;
}

CMItemCount CMBufferQueueGetBufferCount(CMBufferQueueRef queue)
{
    if (!queue)
        return 0;
    std::lock_guard<std::mutex> lock(queue->mutex);
    return static_cast<CMItemCount>(queue->buffers.size());
}

CMTime CMBufferQueueGetFirstPresentationTimeStamp(CMBufferQueueRef queue)
{
    // This is the earliest time in the queue, which need not belong to the head.
    return queue ? queue->First(queue->callbacks.getPresentationTimeStamp) : kCMTimeInvalid;
}

CMTime CMBufferQueueGetFirstDecodeTimeStamp(CMBufferQueueRef queue)
{
    return queue ? queue->First(queue->callbacks.getDecodeTimeStamp) : kCMTimeInvalid;
}

OSStatus CMBufferQueueReset(CMBufferQueueRef queue)
{
    if (!queue)
        return kCMBufferQueueError_RequiredParameterMissing;
    // The buffers are swapped out under the lock and released after it, so a buffer's destructor
    // may use the queue without deadlocking.
    std::deque<CMBufferRef> released;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        released.swap(queue->buffers);
    }
    for (CMBufferRef b : released)
        CFRelease(b);
    return noErr;
}
