#pragma once

// A queue of media buffers (retained while queued), in arrival order or sorted by the callbacks'
// compare function (equal keys keep their arrival order). A capacity above 0 bounds the queue:
// an enqueue into a full queue fails with kCMBufferQueueError_QueueIsFull. Safe for any number
// of threads at once.

#include <CoreMedia/CMBase.h>
#include <CoreMedia/CMTime.h>

typedef struct opaqueCMBufferQueue* CMBufferQueueRef;
typedef CFTypeRef CMBufferRef;

typedef CMTime (*CMBufferGetTimeCallback)(CMBufferRef buf, void* refcon);
typedef Boolean (*CMBufferGetBooleanCallback)(CMBufferRef buf, void* refcon);
typedef CFComparisonResult (*CMBufferCompareCallback)(CMBufferRef buf1, CMBufferRef buf2, void* refcon);
typedef size_t (*CMBufferGetSizeCallback)(CMBufferRef buf, void* refcon);

typedef struct
{
    uint32_t version;
    void* refcon;
    CMBufferGetTimeCallback getDecodeTimeStamp;
    CMBufferGetTimeCallback getPresentationTimeStamp;
    CMBufferGetTimeCallback getDuration;
    CMBufferGetBooleanCallback isDataReady;
    CMBufferCompareCallback compare;
    CFStringRef dataBecameReadyNotification;
    CMBufferGetSizeCallback getSize;
} CMBufferCallbacks;

enum : OSStatus
{
    kCMBufferQueueError_AllocationFailed = -12760,
    kCMBufferQueueError_RequiredParameterMissing = -12761,
    kCMBufferQueueError_InvalidCMBufferCallbacksStruct = -12762,
    kCMBufferQueueError_QueueIsFull = -12764,
    kCMBufferQueueError_InvalidBuffer = -12769,
};

// Sample buffers in arrival order.
const CMBufferCallbacks* CMBufferQueueGetCallbacksForUnsortedSampleBuffers(void);
// Sample buffers sorted by output presentation time stamp, earliest first.
const CMBufferCallbacks* CMBufferQueueGetCallbacksForSampleBuffersSortedByOutputPTS(void);

CFTypeID CMBufferQueueGetTypeID(void);
// capacity 0: unbounded. The callbacks are copied.
OSStatus CMBufferQueueCreate(CFAllocatorRef allocator, CMItemCount capacity,
                             const CMBufferCallbacks* callbacks, CMBufferQueueRef* queueOut);
OSStatus CMBufferQueueEnqueue(CMBufferQueueRef queue, CMBufferRef buf);
// The head, owned by the caller; null when empty.
CMBufferRef CMBufferQueueDequeueAndRetain(CMBufferQueueRef queue);
CMBufferRef CMBufferQueueDequeueIfDataReadyAndRetain(CMBufferQueueRef queue);
// The head, not retained for the caller; null when empty.
CMBufferRef CMBufferQueueGetHead(CMBufferQueueRef queue);
// The head, owned by the caller; null when empty.
CMBufferRef CMBufferQueueCopyHead(CMBufferQueueRef queue);
Boolean CMBufferQueueIsEmpty(CMBufferQueueRef queue);
CMItemCount CMBufferQueueGetBufferCount(CMBufferQueueRef queue);
// The earliest presentation (decode) time stamp of the buffers queued; kCMTimeInvalid when empty.
CMTime CMBufferQueueGetFirstPresentationTimeStamp(CMBufferQueueRef queue);
CMTime CMBufferQueueGetFirstDecodeTimeStamp(CMBufferQueueRef queue);
// Releases every buffer.
OSStatus CMBufferQueueReset(CMBufferQueueRef queue);
