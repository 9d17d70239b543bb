// Video descriptions from parameter sets and audio descriptions from stream descriptions.
#include "Objects.h"
#include "ParameterSetDimensions.h"

#include <cstring>
#include <new>

namespace {

// Makes format descriptions from H.264 or HEVC parameter sets or from an audio stream description,
// and reads them back. Both video codecs share one creation path and one lookup path, where the
// codec argument selects the NAL unit types and minimum sizes. Creation checks its whole input
// before allocating, takes the picture size from the first SPS that parses and copies the sets, so
// the caller's buffers may go away afterwards. Audio and video share one struct, so the readers of
// kind-specific fields check the media type first.
OSStatus CreateVideo(CMVideoCodecType codec, size_t count, const uint8_t* const* pointers,
                     const size_t* sizes, int nalUnitHeaderLength, CMFormatDescriptionRef* out)
{
    if (!out)
        return kCMFormatDescriptionError_InvalidParameter;
    *out = nullptr;
    const bool h264 = codec == kCMVideoCodecType_H264;
    // H.264 needs at least an SPS and a PPS, HEVC a VPS as well. The count is only a first test;
    // the flags below establish that each kind is really there.
    if (!pointers || !sizes || count < (h264 ? 2u : 3u))
        return kCMFormatDescriptionError_InvalidParameter;
    // This is the size in bytes of the length prefix before each NAL unit. A prefix of 3 bytes is
    // refused.
    if (nalUnitHeaderLength != 1 && nalUnitHeaderLength != 2 && nalUnitHeaderLength != 4)
        return kCMFormatDescriptionError_InvalidParameter;
    bool haveVps = false, havePps = false;
    CMVideoDimensions dims{0, 0};
    bool haveDims = false;
    for (size_t i = 0; i < count; ++i) {
        // The minimum is the codec's NAL header, one byte for H.264 and two for HEVC, so reading
        // set[0] below stays in bounds. The upper limit is the largest value a 16-bit length can
        // hold.
        if (!pointers[i] || sizes[i] < (h264 ? 1u : 2u) || sizes[i] > 0xFFFF)
            return kCMFormatDescriptionError_InvalidParameter;
        const uint8_t* set = pointers[i];
        // H.264 keeps the type in the low five bits: 0x67 gives 7 (SPS) and 0x68 gives 8 (PPS).
        // HEVC keeps it in six bits above the lowest one: 0x40 gives 32 (VPS), 0x42 gives 33 (SPS)
        // and 0x44 gives 34 (PPS).
        const int type = h264 ? (set[0] & 0x1F) : ((set[0] >> 1) & 0x3F);
        // The first SPS that parses sets the size. A later one is tried only if those before it
        // failed.
        if (h264 && type == 7 && !haveDims)
            haveDims = pyxa_media::H264SpsDimensions(set, sizes[i], &dims.width, &dims.height);
        else if (!h264 && type == 33 && !haveDims)
            haveDims = pyxa_media::HevcSpsDimensions(set, sizes[i], &dims.width, &dims.height);
        // An H.264 type is at most 31, so this flag stays false for that codec and the check below
        // asks for it only with HEVC.
        haveVps |= type == 32;
        havePps |= type == (h264 ? 8 : 34);
    }
    // The sets may come in any order, and other NAL types among them are accepted and stored.
    // Without an SPS that yields dimensions the call fails.
    if (!haveDims || !havePps || (!h264 && !haveVps))
        return kCMFormatDescriptionError_InvalidParameter;
    auto* desc = new (std::nothrow) opaqueCMFormatDescription;
    if (!desc)
        return kCMFormatDescriptionError_AllocationFailed;
    desc->mediaType = kCMMediaType_Video;
    desc->subType = codec;
    desc->nalUnitHeaderLength = nalUnitHeaderLength;
    desc->dimensions = dims;
    // Copies every set in the caller's order, so the indexes used in GetParameterSet match the
    // input arrays.
    for (size_t i = 0; i < count; ++i)
        desc->parameterSets.emplace_back(pointers[i], pointers[i] + sizes[i]);
    *out = desc;
    return noErr;
}

// Refuses a description of the other codec or of audio, so a set is never handed out under the
// wrong codec.
OSStatus GetParameterSet(CMFormatDescriptionRef desc, CMVideoCodecType codec, size_t index,
                         const uint8_t** pointerOut, size_t* sizeOut, size_t* countOut, int* headerLengthOut)
{
    if (!desc || desc->mediaType != kCMMediaType_Video || desc->subType != codec)
        return kCMFormatDescriptionError_InvalidParameter;
    // Count and header length are written before the index is checked. A caller can therefore ask
    // for the count alone by passing null for pointer and size, and gets both values even when the
    // index turns out to be too large.
    if (countOut)
        *countOut = desc->parameterSets.size();
    if (headerLengthOut)
        *headerLengthOut = desc->nalUnitHeaderLength;
    if (pointerOut || sizeOut) {
        if (index >= desc->parameterSets.size())
            return kCMFormatDescriptionError_InvalidParameter;
        // Points into the description's own storage, so the caller must keep the description alive
        // while using the bytes.
        if (pointerOut)
            *pointerOut = desc->parameterSets[index].data();
        if (sizeOut)
            *sizeOut = desc->parameterSets[index].size();
    }
    return noErr;
}

} // namespace

OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(CFAllocatorRef, size_t parameterSetCount,
                                                             const uint8_t* const* parameterSetPointers,
                                                             const size_t* parameterSetSizes,
                                                             int NALUnitHeaderLength,
                                                             CMFormatDescriptionRef* formatDescriptionOut)
{
    return CreateVideo(kCMVideoCodecType_H264, parameterSetCount, parameterSetPointers, parameterSetSizes,
                       NALUnitHeaderLength, formatDescriptionOut);
}

OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(CFAllocatorRef, size_t parameterSetCount,
                                                             const uint8_t* const* parameterSetPointers,
                                                             const size_t* parameterSetSizes,
                                                             int NALUnitHeaderLength, CFDictionaryRef,
                                                             CMFormatDescriptionRef* formatDescriptionOut)
{
    return CreateVideo(kCMVideoCodecType_HEVC, parameterSetCount, parameterSetPointers, parameterSetSizes,
                       NALUnitHeaderLength, formatDescriptionOut);
}

OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(
    CMFormatDescriptionRef videoDesc, size_t parameterSetIndex, const uint8_t** parameterSetPointerOut,
    size_t* parameterSetSizeOut, size_t* parameterSetCountOut, int* NALUnitHeaderLengthOut)
{
    return GetParameterSet(videoDesc, kCMVideoCodecType_H264, parameterSetIndex, parameterSetPointerOut,
                           parameterSetSizeOut, parameterSetCountOut, NALUnitHeaderLengthOut);
}

OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(
    CMFormatDescriptionRef videoDesc, size_t parameterSetIndex, const uint8_t** parameterSetPointerOut,
    size_t* parameterSetSizeOut, size_t* parameterSetCountOut, int* NALUnitHeaderLengthOut)
{
    return GetParameterSet(videoDesc, kCMVideoCodecType_HEVC, parameterSetIndex, parameterSetPointerOut,
                           parameterSetSizeOut, parameterSetCountOut, NALUnitHeaderLengthOut);
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef videoDesc)
{
    if (!videoDesc || videoDesc->mediaType != kCMMediaType_Video)
        return CMVideoDimensions{0, 0};
    return videoDesc->dimensions;
}

CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef desc)
{
    return desc ? desc->mediaType : 0;
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc)
{
    return desc ? desc->subType : 0;
}

Boolean CMFormatDescriptionEqual(CMFormatDescriptionRef a, CMFormatDescriptionRef b)
{
    // Also covers two null descriptions, which count as equal; the next check then rejects a
    // single null.
    if (a == b)
        return true;
    if (!a || !b || a->mediaType != b->mediaType || a->subType != b->subType)
        return false;
    // Compares the stored structs byte by byte, after the AAC defaults were filled in: an AAC
    // description created with 0 frames per packet equals one created with 1024 if the rest
    // matches.
    if (a->mediaType == kCMMediaType_Audio)
        return std::memcmp(&a->asbd, &b->asbd, sizeof(a->asbd)) == 0;
    // A description made from codec and size alone has no parameter sets, so there the dimensions
    // decide.
    return a->nalUnitHeaderLength == b->nalUnitHeaderLength && a->parameterSets == b->parameterSets &&
           a->dimensions.width == b->dimensions.width && a->dimensions.height == b->dimensions.height;
}

OSStatus CMAudioFormatDescriptionCreate(CFAllocatorRef, const AudioStreamBasicDescription* asbd,
                                        size_t layoutSize, const AudioChannelLayout* layout,
                                        size_t magicCookieSize, const void*, CFDictionaryRef,
                                        CMAudioFormatDescriptionRef* formatDescriptionOut)
{
    if (!formatDescriptionOut)
        return kCMFormatDescriptionError_InvalidParameter;
    *formatDescriptionOut = nullptr;
    // Channel layouts and magic cookies are not carried by this stand-in.
    if (!asbd || layoutSize || layout || magicCookieSize)
        return kCMFormatDescriptionError_InvalidParameter;
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!(asbd->mSampleRate > 0) || asbd->mChannelsPerFrame == 0 || asbd->mFormatID == 0)
        return kCMFormatDescriptionError_InvalidParameter;
    auto* desc = new (std::nothrow) opaqueCMFormatDescription;
    if (!desc)
        return kCMFormatDescriptionError_AllocationFailed;
    desc->mediaType = kCMMediaType_Audio;
    desc->subType = asbd->mFormatID;
    desc->asbd = *asbd;
    // For AAC, zero means not specified: frames per packet become 1024 and the flags AAC LC, while
    // nonzero values are kept. Only the stored copy changes, not the caller's struct.
    if (asbd->mFormatID == kAudioFormatMPEG4AAC) {
        if (desc->asbd.mFramesPerPacket == 0)
            desc->asbd.mFramesPerPacket = 1024;
        if (desc->asbd.mFormatFlags == 0)
            desc->asbd.mFormatFlags = kMPEG4Object_AAC_LC;
    }
    *formatDescriptionOut = desc;
    return noErr;
}

const AudioStreamBasicDescription*
CMAudioFormatDescriptionGetStreamBasicDescription(CMAudioFormatDescriptionRef desc)
{
    if (!desc || desc->mediaType != kCMMediaType_Audio)
        return nullptr;
    // Points into the description and is valid only as long as it lives.
    return &desc->asbd;
}
