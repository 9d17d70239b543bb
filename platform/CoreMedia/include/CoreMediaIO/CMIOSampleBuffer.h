#pragma once

// Sample buffers of the camera device layer: a picture with its sequence number and its
// discontinuity flags, carried as attachments.

#include <CoreMedia/CoreMedia.h>

enum : UInt32
{
    kCMIOSampleBufferNoDiscontinuities = 0,
    kCMIOSampleBufferDiscontinuityFlag_UnknownDiscontinuity = 1u << 0,
};

#define kCMIOInvalidSequenceNumber (~0ULL)

extern const CFStringRef kCMIOSampleBufferAttachmentKey_SequenceNumber;
extern const CFStringRef kCMIOSampleBufferAttachmentKey_DiscontinuityFlags;

OSStatus CMIOSampleBufferCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                              CMFormatDescriptionRef formatDescription,
                                              const CMSampleTimingInfo* sampleTiming, UInt64 sequenceNumber,
                                              UInt32 discontinuityFlags, CMSampleBufferRef* sBufOut);
// kCMIOInvalidSequenceNumber when the buffer carries none.
UInt64 CMIOSampleBufferGetSequenceNumber(CMSampleBufferRef sbuf);
// kCMIOSampleBufferNoDiscontinuities when the buffer carries none.
UInt32 CMIOSampleBufferGetDiscontinuityFlags(CMSampleBufferRef sbuf);
void CMIOSampleBufferSetSequenceNumber(CFAllocatorRef allocator, CMSampleBufferRef sbuf,
                                       UInt64 sequenceNumber);
void CMIOSampleBufferSetDiscontinuityFlags(CFAllocatorRef allocator, CMSampleBufferRef sbuf,
                                           UInt32 discontinuityFlags);
