// Times, block buffers and sample buffers.
#include "Objects.h"

#include <mutex>
#include <new>

namespace pyxa_media {

// Builds and reads times, block buffers and sample buffers, and registers type names with the
// runtime. Creation calls clear the output pointer, check the arguments and only then allocate, so
// a failed call leaves null there. A block buffer points into the caller's memory, while a sample
// buffer retains its data and format and copies the timing and size arrays. Readers answer a null
// object with an empty value or an error, and the objects they return are borrowed.
CFTypeID RegisteredTypeID(const char* name)
{
    // One lock shared by all callers, so registrations made through here run one at a time.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    return _CFRuntimeRegisterType(name);
}

} // namespace pyxa_media

const CMTime kCMTimeInvalid = {0, 0, 0, 0};
// Differs from kCMTimeInvalid by its flag and a nonzero timescale: zero is a real time and sorts
// before positive ones.
const CMTime kCMTimeZero = {0, 1, kCMTimeFlags_Valid, 0};

CMTime CMTimeMake(int64_t value, int32_t timescale)
{
    if (timescale <= 0)
        return kCMTimeInvalid;
    return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

Float64 CMTimeGetSeconds(CMTime time)
{
    // The result is NaN, which compares unequal even to itself, so callers have to test for it
    // with isnan and not with ==.
    if (!CMTIME_IS_VALID(time) || time.timescale <= 0)
        return 0.0 / 0.0;
    // The cast comes before the division; in integers 1001/30000 would be 0 instead of about
    // 0.0334.
    return static_cast<Float64>(time.value) / time.timescale;
}

OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef, void* memoryBlock, size_t blockLength,
                                            CFAllocatorRef,
                                            const CMBlockBufferCustomBlockSource* customBlockSource,
                                            size_t offsetToData, size_t dataLength, CMBlockBufferFlags,
                                            CMBlockBufferRef* blockBufferOut)
{
    if (!blockBufferOut)
        return kCMBlockBufferBadPointerParameterErr;
    *blockBufferOut = nullptr;
    // Only caller memory is supported: no allocation on the caller's behalf.
    if (!memoryBlock || customBlockSource)
        return kCMBlockBufferBadPointerParameterErr;
    // Must come before the length check: with the offset inside the block, the subtraction there
    // cannot wrap around.
    if (offsetToData > blockLength)
        return kCMBlockBufferBadOffsetParameterErr;
    // A block of 100 bytes with offset 40 leaves room for at most 60. Subtracting avoids the
    // overflow that offset plus length could have.
    if (dataLength > blockLength - offsetToData)
        return kCMBlockBufferBadLengthParameterErr;
    auto* buffer = new (std::nothrow) OpaqueCMBlockBuffer;
    if (!buffer)
        return kCMBlockBufferStructureAllocationFailedErr;
    // The bytes are used in place and not copied, so the caller's memory must stay valid for as
    // long as the buffer is read.
    buffer->data = static_cast<uint8_t*>(memoryBlock) + offsetToData;
    buffer->length = dataLength;
    *blockBufferOut = buffer;
    return kCMBlockBufferNoErr;
}

size_t CMBlockBufferGetDataLength(CMBlockBufferRef buffer)
{
    return buffer ? buffer->length : 0;
}

OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef buffer, size_t offset, size_t* lengthAtOffsetOut,
                                     size_t* totalLengthOut, char** dataPointerOut)
{
    if (!buffer)
        return kCMBlockBufferBadPointerParameterErr;
    // An offset at the very end is refused, except offset 0 of an empty buffer, which succeeds
    // with length 0.
    if (offset > buffer->length || (offset == buffer->length && buffer->length != 0))
        return kCMBlockBufferBadOffsetParameterErr;
    // The data is one contiguous piece, so everything after the offset is available: length 10 and
    // offset 4 give 6 here and 10 as the total.
    if (lengthAtOffsetOut)
        *lengthAtOffsetOut = buffer->length - offset;
    if (totalLengthOut)
        *totalLengthOut = buffer->length;
    if (dataPointerOut)
        *dataPointerOut = reinterpret_cast<char*>(buffer->data + offset);
    return kCMBlockBufferNoErr;
}

// Gives back the references taken by the creation calls. A sample made from an image has no data
// buffer, and one made from a data buffer has no image, so each member is checked.
opaqueCMSampleBuffer::~opaqueCMSampleBuffer()
{
    if (dataBuffer)
        CFRelease(dataBuffer);
    if (formatDescription)
        CFRelease(formatDescription);
    if (imageBuffer)
        CFRelease(imageBuffer);
}

OSStatus CMSampleBufferCreate(CFAllocatorRef, CMBlockBufferRef dataBuffer, Boolean dataReady,
                              CMSampleBufferMakeDataReadyCallback makeDataReadyCallback, void*,
                              CMFormatDescriptionRef formatDescription, CMItemCount numSamples,
                              CMItemCount numSampleTimingEntries, const CMSampleTimingInfo* sampleTimingArray,
                              CMItemCount numSampleSizeEntries, const size_t* sampleSizeArray,
                              CMSampleBufferRef* sampleBufferOut)
{
    if (!sampleBufferOut)
        return kCMSampleBufferError_RequiredParameterMissing;
    *sampleBufferOut = nullptr;
    // The data has to be ready at creation: a callback that would supply it later is refused
    // rather than ignored.
    if (!dataReady || makeDataReadyCallback || numSamples < 0 || numSampleTimingEntries < 0 ||
        numSampleSizeEntries < 0)
        return kCMSampleBufferError_RequiredParameterMissing;
    if ((numSampleTimingEntries > 0 && !sampleTimingArray) || (numSampleSizeEntries > 0 && !sampleSizeArray))
        return kCMSampleBufferError_RequiredParameterMissing;
    // Timing comes as no entry, one entry, or one per sample. Three samples may have 0, 1 or 3
    // entries, but not 2. The sizes below follow the same rule.
    if (numSampleTimingEntries > 1 && numSampleTimingEntries != numSamples)
        return kCMSampleBufferError_InvalidEntryCount;
    if (numSampleSizeEntries > 1 && numSampleSizeEntries != numSamples)
        return kCMSampleBufferError_InvalidEntryCount;
    auto* sample = new (std::nothrow) opaqueCMSampleBuffer;
    if (!sample)
        return kCMSampleBufferError_AllocationFailed;
    if (dataBuffer)
        sample->dataBuffer = static_cast<CMBlockBufferRef>(const_cast<void*>(CFRetain(dataBuffer)));
    if (formatDescription)
        sample->formatDescription = static_cast<CMFormatDescriptionRef>(CFRetain(formatDescription));
    sample->numSamples = numSamples;
    // With zero entries the array may be null; null plus 0 is an empty range, so the vector stays
    // empty.
    sample->timing.assign(sampleTimingArray, sampleTimingArray + numSampleTimingEntries);
    sample->sizes.assign(sampleSizeArray, sampleSizeArray + numSampleSizeEntries);
    *sampleBufferOut = sample;
    return noErr;
}

CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf)
{
    return sbuf ? sbuf->dataBuffer : nullptr;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf)
{
    return sbuf ? sbuf->formatDescription : nullptr;
}

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf)
{
    // Reports the first timing entry, which is the first sample's time; without timing the result
    // is invalid.
    return (sbuf && !sbuf->timing.empty()) ? sbuf->timing[0].presentationTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDuration(CMSampleBufferRef sbuf)
{
    return (sbuf && !sbuf->timing.empty()) ? sbuf->timing[0].duration : kCMTimeInvalid;
}

CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf)
{
    return sbuf ? sbuf->numSamples : 0;
}

size_t CMSampleBufferGetTotalSampleSize(CMSampleBufferRef sbuf)
{
    if (!sbuf)
        return 0;
    // A lone size entry applies to every sample: size 4 with 1024 samples gives 4096. Otherwise
    // there is one entry per sample to add up, or none, which gives 0.
    if (sbuf->sizes.size() == 1)
        return sbuf->sizes[0] * static_cast<size_t>(sbuf->numSamples);
    size_t total = 0;
    for (size_t s : sbuf->sizes)
        total += s;
    return total;
}
