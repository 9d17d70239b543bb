// Sample buffers that carry a picture, their format descriptions, and the camera layer's
// sample buffers with sequence numbers and discontinuity flags.
#include "Objects.h"

#include <CoreMedia/CMAttachment.h>
#include <CoreMediaIO/CMIOSampleBuffer.h>

#include <new>

// Describes pictures by format and size and wraps a pixel buffer as a sample buffer with exactly
// one sample. A description is made from given values or read off an image, and wrapping succeeds
// only if it matches the image. The CMIO calls build on this: they create the same sample buffer,
// then store a sequence number and discontinuity flags on it as attachments. Their getters read
// those attachments back and fall back to a default when one is missing or is not a number.
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef, CMVideoCodecType codecType, int32_t width,
                                        int32_t height, CFDictionaryRef,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut)
{
    if (!formatDescriptionOut)
        return kCMFormatDescriptionError_InvalidParameter;
    *formatDescriptionOut = nullptr;
    // Zero width or height is accepted; only negative sizes and a zero codec are refused.
    if (codecType == 0 || width < 0 || height < 0)
        return kCMFormatDescriptionError_InvalidParameter;
    auto* desc = new (std::nothrow) opaqueCMFormatDescription;
    if (!desc)
        return kCMFormatDescriptionError_AllocationFailed;
    desc->mediaType = kCMMediaType_Video;
    desc->subType = codecType;
    // No parameter sets are stored, so asking such a description for its H.264 or HEVC sets
    // reports a count of 0.
    desc->dimensions = {width, height};
    *formatDescriptionOut = desc;
    return noErr;
}

OSStatus CMVideoFormatDescriptionCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                                      CMVideoFormatDescriptionRef* formatDescriptionOut)
{
    // Cleared here because the return for a null image comes before the call that would otherwise
    // clear it. A null output pointer is left for that call to report.
    if (formatDescriptionOut)
        *formatDescriptionOut = nullptr;
    if (!imageBuffer)
        return kCMFormatDescriptionError_InvalidParameter;
    // The pixel format becomes the subtype, which is the field
    // CMVideoFormatDescriptionMatchesImageBuffer compares, so a description made here matches its
    // own image.
    return CMVideoFormatDescriptionCreate(allocator, CVPixelBufferGetPixelFormatType(imageBuffer),
                                          static_cast<int32_t>(CVPixelBufferGetWidth(imageBuffer)),
                                          static_cast<int32_t>(CVPixelBufferGetHeight(imageBuffer)), nullptr,
                                          formatDescriptionOut);
}

Boolean CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef desc,
                                                   CVImageBufferRef imageBuffer)
{
    if (!desc || !imageBuffer || desc->mediaType != kCMMediaType_Video)
        return false;
    // CMVideoFormatDescriptionCreate refuses negative sizes, so the casts to size_t keep the
    // values it stored. Format, width and height must all agree: a 1280x720 description does not
    // fit a 1920x1080 image even in the same pixel format.
    return desc->subType == CVPixelBufferGetPixelFormatType(imageBuffer) &&
           static_cast<size_t>(desc->dimensions.width) == CVPixelBufferGetWidth(imageBuffer) &&
           static_cast<size_t>(desc->dimensions.height) == CVPixelBufferGetHeight(imageBuffer);
}

OSStatus CMSampleBufferCreateForImageBuffer(CFAllocatorRef, CVImageBufferRef imageBuffer, Boolean dataReady,
                                            CMSampleBufferMakeDataReadyCallback makeDataReadyCallback, void*,
                                            CMVideoFormatDescriptionRef formatDescription,
                                            const CMSampleTimingInfo* sampleTiming,
                                            CMSampleBufferRef* sampleBufferOut)
{
    if (!sampleBufferOut)
        return kCMSampleBufferError_RequiredParameterMissing;
    *sampleBufferOut = nullptr;
    // Timing is required here, unlike in CMSampleBufferCreate, and the data must likewise be ready
    // with no callback to supply it later.
    if (!imageBuffer || !formatDescription || !sampleTiming || !dataReady || makeDataReadyCallback)
        return kCMSampleBufferError_RequiredParameterMissing;
    if (!CMVideoFormatDescriptionMatchesImageBuffer(formatDescription, imageBuffer))
        return kCMSampleBufferError_InvalidMediaFormat;
    auto* sample = new (std::nothrow) opaqueCMSampleBuffer;
    if (!sample)
        return kCMSampleBufferError_AllocationFailed;
    // The sample takes its own references to image and description, which its destructor releases;
    // the caller keeps its own.
    sample->imageBuffer = static_cast<CVImageBufferRef>(const_cast<void*>(CFRetain(imageBuffer)));
    sample->formatDescription = static_cast<CMFormatDescriptionRef>(CFRetain(formatDescription));
    // One picture is one sample. The size list stays empty, so CMSampleBufferGetTotalSampleSize
    // returns 0 for it.
    sample->numSamples = 1;
    // The timing is copied into entry 0, where the timestamp getters look.
    sample->timing.push_back(*sampleTiming);
    *sampleBufferOut = sample;
    return noErr;
}

OSStatus CMSampleBufferCreateReadyWithImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                                  CMVideoFormatDescriptionRef formatDescription,
                                                  const CMSampleTimingInfo* sampleTiming,
                                                  CMSampleBufferRef* sampleBufferOut)
{
    return CMSampleBufferCreateForImageBuffer(allocator, imageBuffer, true, nullptr, nullptr,
                                              formatDescription, sampleTiming, sampleBufferOut);
}

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf)
{
    // Borrowed from the sample, and null for one made by CMSampleBufferCreate, which carries a
    // data buffer instead.
    return sbuf ? sbuf->imageBuffer : nullptr;
}

CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sbuf)
{
    // Returns the stored decode time as it was given, with no fallback to the presentation time
    // when that is invalid.
    return (sbuf && !sbuf->timing.empty()) ? sbuf->timing[0].decodeTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetOutputPresentationTimeStamp(CMSampleBufferRef sbuf)
{
    // There is no separate output time, so a queue sorted by output time orders its buffers by
    // presentation time.
    return CMSampleBufferGetPresentationTimeStamp(sbuf);
}

// Attachments are matched by text, so a caller's own string with the same characters finds the
// same entry.
const CFStringRef kCMIOSampleBufferAttachmentKey_SequenceNumber = CFSTR("CMIOSequenceNumber");
const CFStringRef kCMIOSampleBufferAttachmentKey_DiscontinuityFlags = CFSTR("CMIODiscontinuityFlags");

namespace {
void SetNumber(CMSampleBufferRef sbuf, CFStringRef key, long long value)
{
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberLongLongType, &value);
    // The attachment store takes its own reference, so the one from creation is released right
    // after. Setting a key again replaces the earlier number.
    CMSetAttachment(sbuf, key, n, kCMAttachmentMode_ShouldPropagate);
    CFRelease(n);
}

bool GetNumber(CMSampleBufferRef sbuf, CFStringRef key, long long& value)
{
    CFTypeRef n = sbuf ? CMGetAttachment(sbuf, key, nullptr) : nullptr;
    // CMSetAttachment accepts a value of any type under these keys, so the type is checked before
    // the cast. A false result means there is no usable number, and the callers then return their
    // default.
    return n && CFGetTypeID(n) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberLongLongType, &value);
}
} // namespace

OSStatus CMIOSampleBufferCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                              CMFormatDescriptionRef formatDescription,
                                              const CMSampleTimingInfo* sampleTiming, UInt64 sequenceNumber,
                                              UInt32 discontinuityFlags, CMSampleBufferRef* sBufOut)
{
    const OSStatus status = CMSampleBufferCreateForImageBuffer(allocator, imageBuffer, true, nullptr, nullptr,
                                                               formatDescription, sampleTiming, sBufOut);
    // The output is already null at this point, unless the caller passed no output pointer, so
    // there is nothing to undo.
    if (status != noErr)
        return status;
    // Set only after success, when *sBufOut holds the new sample that the attachments go on.
    CMIOSampleBufferSetSequenceNumber(allocator, *sBufOut, sequenceNumber);
    CMIOSampleBufferSetDiscontinuityFlags(allocator, *sBufOut, discontinuityFlags);
    return noErr;
}

UInt64 CMIOSampleBufferGetSequenceNumber(CMSampleBufferRef sbuf)
{
    long long value = 0;
    // The cast undoes the one in the setter: 2^64-1 is stored as -1 and comes back as 2^64-1, so
    // the full unsigned range survives the signed number.
    return GetNumber(sbuf, kCMIOSampleBufferAttachmentKey_SequenceNumber, value) ? static_cast<UInt64>(value)
                                                                                 : kCMIOInvalidSequenceNumber;
}

UInt32 CMIOSampleBufferGetDiscontinuityFlags(CMSampleBufferRef sbuf)
{
    long long value = 0;
    // Flags that were never set read as no discontinuity, so samples made without the CMIO calls
    // are treated as continuous.
    return GetNumber(sbuf, kCMIOSampleBufferAttachmentKey_DiscontinuityFlags, value)
               ? static_cast<UInt32>(value)
               : kCMIOSampleBufferNoDiscontinuities;
}

void CMIOSampleBufferSetSequenceNumber(CFAllocatorRef, CMSampleBufferRef sbuf, UInt64 sequenceNumber)
{
    if (sbuf)
        SetNumber(sbuf, kCMIOSampleBufferAttachmentKey_SequenceNumber,
                  static_cast<long long>(sequenceNumber));
}

void CMIOSampleBufferSetDiscontinuityFlags(CFAllocatorRef, CMSampleBufferRef sbuf, UInt32 discontinuityFlags)
{
    // The 32-bit flags widen to long long without a sign change: 0x80000000 is stored as
    // 2147483648, and the getter's cast returns the same bits.
    if (sbuf)
        SetNumber(sbuf, kCMIOSampleBufferAttachmentKey_DiscontinuityFlags, discontinuityFlags);
}
