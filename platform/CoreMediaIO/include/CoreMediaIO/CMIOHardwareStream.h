// Streams: their properties and their buffer queues.
//
// A source stream's queue receives the sample buffers that the device sends while this process
// has the stream started; each arrival calls the queue-altered proc, on the layer's notification
// thread, with the buffer as token. The reader dequeues and releases them; a queue that is full
// loses the newest. A sink stream's queue carries what this process enqueues to the device:
// every enqueued sample buffer is sent at once (the queue takes over the caller's reference).
#pragma once

#include <CoreMedia/CMSimpleQueue.h>
#include <CoreMediaIO/CMIOHardwareDevice.h>

enum : CMIOObjectPropertySelector
{
    kCMIOStreamPropertyDirection = 0x73646972,          // 'sdir': UInt32, 1 a source (input), 0 a sink
    kCMIOStreamPropertyFormatDescriptions = 0x70667461, // 'pfta': CFArrayRef of CMFormatDescriptionRef
    kCMIOStreamPropertyFormatDescription = 0x70667420,  // 'pft ': CMFormatDescriptionRef; settable
    kCMIOStreamPropertyFrameRates = 0x6e667223,         // 'nfr#': Float64 list
    kCMIOStreamPropertyFrameRate = 0x6e667274,          // 'nfrt': Float64
};

typedef void (*CMIODeviceStreamQueueAlteredProc)(CMIOStreamID streamID, void* token, void* refCon);

extern "C" {

// The stream's queue, owned by the caller (the layer keeps its own reference); calling it again
// replaces the proc.
OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                   void* queueAlteredRefCon, CMSimpleQueueRef* queue);

} // extern "C"
