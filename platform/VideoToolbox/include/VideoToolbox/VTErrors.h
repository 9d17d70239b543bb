/*
 * Defines the statuses and flag bits shared by the decompression session's calls and its output
 * callback: errors are negative OSStatus values, while flags are single bits that can be combined.
 */
#pragma once

#include <CoreMedia/CMBase.h>

enum : OSStatus
{
    kVTPropertyNotSupportedErr = -12900,
    kVTPropertyReadOnlyErr = -12901,
    kVTParameterErr = -12902,
    kVTInvalidSessionErr = -12903,
    kVTAllocationFailedErr = -12904,
    kVTPixelTransferNotSupportedErr = -12905,
    kVTCouldNotFindVideoDecoderErr = -12906,
    kVTCouldNotCreateInstanceErr = -12907,
    kVTCouldNotFindVideoEncoderErr = -12908,
    kVTVideoDecoderBadDataErr = -12909,
    kVTVideoDecoderUnsupportedDataFormatErr = -12910,
    kVTVideoDecoderMalfunctionErr = -12911,
};

typedef uint32_t VTDecodeFrameFlags;
typedef uint32_t VTDecodeInfoFlags;

enum : VTDecodeFrameFlags
{
    kVTDecodeFrame_EnableAsynchronousDecompression = 1u << 0,
    kVTDecodeFrame_DoNotOutputFrame = 1u << 1,
    kVTDecodeFrame_1xRealTimePlayback = 1u << 2,
    kVTDecodeFrame_EnableTemporalProcessing = 1u << 3,
};

enum : VTDecodeInfoFlags
{
    kVTDecodeInfo_Asynchronous = 1u << 0,
    /* Passed to the callback with a null image buffer when a frame gave no picture; a delivered
       picture comes with no flag set. */
    kVTDecodeInfo_FrameDropped = 1u << 1,
    kVTDecodeInfo_ImageBufferModifiable = 1u << 2,
};
