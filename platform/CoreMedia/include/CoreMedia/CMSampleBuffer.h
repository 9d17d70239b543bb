/*
 * Declares the sample buffer, the handle that carries media through these layers together with its
 * format description and timing. The payload is either a block buffer of sample data or an image
 * buffer, and each kind has its own creation calls and its own getter. Creation reports an
 * OSStatus and passes the new buffer out through the last parameter, so check the status before
 * using the result.
 */
#pragma once

#include <CoreMedia/CMBlockBuffer.h>
#include <CoreMedia/CMFormatDescription.h>
#include <CoreMedia/CMTime.h>
#include <CoreVideo/CoreVideo.h>

typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef OSStatus (*CMSampleBufferMakeDataReadyCallback)(CMSampleBufferRef sbuf, void* makeDataReadyRefcon);

// Each field is a CMTime with its own timescale and valid flag, so a time that isn't known can be
// passed as kCMTimeInvalid. One frame at 30 per second has a duration of value 1, timescale 30.
// Decode and presentation times differ where pictures are stored out of display order.
struct CMSampleTimingInfo
{
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
};

enum : OSStatus
{
    kCMSampleBufferError_AllocationFailed = -12730,
    kCMSampleBufferError_RequiredParameterMissing = -12731,
    kCMSampleBufferError_InvalidEntryCount = -12744,
    kCMSampleBufferError_InvalidMediaFormat = -12743,
};

// One or more samples in a block buffer (retained). Only ready data is supported.
OSStatus CMSampleBufferCreate(CFAllocatorRef allocator, CMBlockBufferRef dataBuffer, Boolean dataReady,
                              CMSampleBufferMakeDataReadyCallback makeDataReadyCallback,
                              void* makeDataReadyRefcon, CMFormatDescriptionRef formatDescription,
                              CMItemCount numSamples, CMItemCount numSampleTimingEntries,
                              const CMSampleTimingInfo* sampleTimingArray, CMItemCount numSampleSizeEntries,
                              const size_t* sampleSizeArray, CMSampleBufferRef* sampleBufferOut);
// By the Core Foundation Get rule the caller doesn't own the result; retain it to keep it beyond
// the sample buffer's life.
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetDuration(CMSampleBufferRef sbuf);
CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf);
size_t CMSampleBufferGetTotalSampleSize(CMSampleBufferRef sbuf);

// One picture: the image buffer (retained) with a video description that matches it.
OSStatus CMSampleBufferCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer, Boolean dataReady,
                                            CMSampleBufferMakeDataReadyCallback makeDataReadyCallback,
                                            void* makeDataReadyRefcon, CMVideoFormatDescriptionRef formatDescription,
                                            const CMSampleTimingInfo* sampleTiming, CMSampleBufferRef* sampleBufferOut);
// Same inputs as the call above without the readiness flag, callback and refcon, for a picture
// that is already complete.
OSStatus CMSampleBufferCreateReadyWithImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                                  CMVideoFormatDescriptionRef formatDescription,
                                                  const CMSampleTimingInfo* sampleTiming,
                                                  CMSampleBufferRef* sampleBufferOut);
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sbuf);
// No edits or trims here: the presentation time stamp.
CMTime CMSampleBufferGetOutputPresentationTimeStamp(CMSampleBufferRef sbuf);
