#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreMedia/CMBase.h>

typedef struct __CVBuffer* CVImageBufferRef;

typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMVideoFormatDescriptionRef;
typedef CMFormatDescriptionRef CMAudioFormatDescriptionRef;

typedef FourCharCode CMMediaType;
enum : CMMediaType
{
    kCMMediaType_Video = 0x76696465, // 'vide'
    kCMMediaType_Audio = 0x736F756E, // 'soun'
};

typedef FourCharCode CMVideoCodecType;
enum : CMVideoCodecType
{
    kCMVideoCodecType_H264 = 0x61766331, // 'avc1'
    kCMVideoCodecType_HEVC = 0x68766331, // 'hvc1'
};

struct CMVideoDimensions
{
    int32_t width;
    int32_t height;
};

enum : OSStatus
{
    kCMFormatDescriptionError_InvalidParameter = -12710,
    kCMFormatDescriptionError_AllocationFailed = -12711,
    kCMFormatDescriptionError_ValueNotAvailable = -12718,
};

// Builds a video description from the parameter sets as they stand in the stream (each beginning
// with its NAL unit header). H.264 takes a sequence and a picture parameter set; HEVC a video,
// a sequence and a picture parameter set. The sets are copied. Sets whose picture size cannot be
// read are refused with kCMFormatDescriptionError_InvalidParameter.
OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(
    CFAllocatorRef allocator, size_t parameterSetCount, const uint8_t* const* parameterSetPointers,
    const size_t* parameterSetSizes, int NALUnitHeaderLength, CMFormatDescriptionRef* formatDescriptionOut);
OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(
    CFAllocatorRef allocator, size_t parameterSetCount, const uint8_t* const* parameterSetPointers,
    const size_t* parameterSetSizes, int NALUnitHeaderLength, CFDictionaryRef extensions,
    CMFormatDescriptionRef* formatDescriptionOut);
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(
    CMFormatDescriptionRef videoDesc, size_t parameterSetIndex, const uint8_t** parameterSetPointerOut,
    size_t* parameterSetSizeOut, size_t* parameterSetCountOut, int* NALUnitHeaderLengthOut);
OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(
    CMFormatDescriptionRef videoDesc, size_t parameterSetIndex, const uint8_t** parameterSetPointerOut,
    size_t* parameterSetSizeOut, size_t* parameterSetCountOut, int* NALUnitHeaderLengthOut);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef videoDesc);

CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef desc);
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc);
Boolean CMFormatDescriptionEqual(CMFormatDescriptionRef desc1, CMFormatDescriptionRef desc2);

// Audio: the description is completed where the format fixes a field (AAC: 1024 frames per packet).
OSStatus CMAudioFormatDescriptionCreate(CFAllocatorRef allocator, const AudioStreamBasicDescription* asbd,
                                        size_t layoutSize, const AudioChannelLayout* layout,
                                        size_t magicCookieSize, const void* magicCookie,
                                        CFDictionaryRef extensions,
                                        CMAudioFormatDescriptionRef* formatDescriptionOut);
const AudioStreamBasicDescription*
CMAudioFormatDescriptionGetStreamBasicDescription(CMAudioFormatDescriptionRef desc);

// Uncompressed pictures: the pixel format as codec type ('420f', '420v', 'BGRA').
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, CMVideoCodecType codecType, int32_t width,
                                        int32_t height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut);
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                                      CMVideoFormatDescriptionRef* formatDescriptionOut);
Boolean CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef desc, CVImageBufferRef imageBuffer);
