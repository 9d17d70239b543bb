// Decompression sessions for H.264 and HEVC on libavcodec. Samples carry length-prefixed NAL
// units (the header length of the session's format description). Pictures come out as '420f'
// pixel buffers on shared-memory surfaces (of any size: planes of 4:2:0 pictures of odd width or
// height are rounded up). The output callback runs on the thread that calls
// VTDecompressionSessionDecodeFrame, before that call returns (no hardware pipeline here), except
// that pictures of a stream with B-frames come in display order, and that a large picture with
// too few slices to share among threads decodes on frame threads (VTDecoderThreading.h), which
// hold each picture back by one call per thread past the first: a frame held back is called back
// during a later call, at VTDecompressionSessionFinishDelayedFrames, or with kVTInvalidSessionErr
// when the session is invalidated. Every
// accepted frame gets exactly one callback, with a picture or with an error status. A call that
// returns an error has made no callback for its frame.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <VideoToolbox/VTErrors.h>

typedef struct OpaqueVTDecompressionSession* VTDecompressionSessionRef;

typedef void (*VTDecompressionOutputCallback)(void* decompressionOutputRefCon, void* sourceFrameRefCon,
                                              OSStatus status, VTDecodeInfoFlags infoFlags,
                                              CVImageBufferRef imageBuffer, CMTime presentationTimeStamp,
                                              CMTime presentationDuration);

struct VTDecompressionOutputCallbackRecord
{
    VTDecompressionOutputCallback decompressionOutputCallback;
    void* decompressionOutputRefCon;
};

// Keys of the decoder requirements dictionary. This machine has no hardware decoder, so requiring one fails
// with kVTCouldNotFindVideoDecoderErr.
extern const CFStringRef kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder;
extern const CFStringRef kVTVideoDecoderSpecification_EnableHardwareAcceleratedVideoDecoder;

// Whether a hardware decoder exists for the codec: never, on this machine.
Boolean VTIsHardwareDecodeSupported(CMVideoCodecType codecType);

OSStatus VTDecompressionSessionCreate(CFAllocatorRef allocator,
                                      CMVideoFormatDescriptionRef videoFormatDescription,
                                      CFDictionaryRef videoDecoderSpecification,
                                      CFDictionaryRef destinationImageBufferAttributes,
                                      const VTDecompressionOutputCallbackRecord* outputCallback,
                                      VTDecompressionSessionRef* decompressionSessionOut);
OSStatus VTDecompressionSessionDecodeFrame(VTDecompressionSessionRef session, CMSampleBufferRef sampleBuffer,
                                           VTDecodeFrameFlags decodeFlags, void* sourceFrameRefCon,
                                           VTDecodeInfoFlags* infoFlagsOut);
// True when the session can go on decoding samples of the new description (same codec and
// picture size).
Boolean VTDecompressionSessionCanAcceptFormatDescription(VTDecompressionSessionRef session,
                                                         CMFormatDescriptionRef newFormatDesc);
// Emits every frame held back (a picture each, or an error status for a frame that gave none)
// before it returns. The decoder lets go of its reference pictures with them: what follows decodes
// from its next key frame on, so this is for the end of a stream, before invalidation.
OSStatus VTDecompressionSessionFinishDelayedFrames(VTDecompressionSessionRef session);
// Returns at once: no frame is decoded asynchronously here, and frames held back come out with
// later decode calls, at VTDecompressionSessionFinishDelayedFrames or on invalidation, since
// emptying the decoder would cost the references of the frames that follow.
OSStatus VTDecompressionSessionWaitForAsynchronousFrames(VTDecompressionSessionRef session);
// Ends the session: frames still inside the decoder are called back with kVTInvalidSessionErr
// before this returns, and no callback follows it. Later decode calls fail with
// kVTInvalidSessionErr.
void VTDecompressionSessionInvalidate(VTDecompressionSessionRef session);
