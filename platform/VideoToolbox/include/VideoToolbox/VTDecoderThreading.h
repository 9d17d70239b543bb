// How a session spreads one stream's decoding over threads (our own: the platform's decoders
// choose this themselves). Slice threads share the parts of one picture and add no delay; there
// are no more of them than parts, processors and 8. Frame threads decode successive pictures at
// once, and each thread past the first holds every picture back by one more decode call, so they
// are kept for large pictures that one thread cannot decode in time and whose parts are too few
// to share.
#pragma once

#include <CoreMedia/CMFormatDescription.h>

#include <cstdint>

struct VTDecoderThreading
{
    bool frameThreads; // else slice threads
    int threadCount;
};

// `codec`: H.264 or HEVC (which costs about twice as much per picture). `parallelParts`: how many
// parts of one picture the decoder can work on at once (H.264 slices, H.265 wavefront rows; 1 for
// H.265 without them, whatever its slices). `cores`: processors.
VTDecoderThreading VTChooseDecoderThreading(CMVideoCodecType codec, int32_t width, int32_t height,
                                            int parallelParts, unsigned cores);
