// Locating H.264 and H.265 parameter sets in an access unit and rewriting Annex B start codes as
// 4-byte big-endian lengths. No field of a parameter set is interpreted here.
#pragma once

#include "media/MediaFrames.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// An (offset, length) pair into the frame's payload; length 0 means not found.
struct SParameterSetLocation
{
    size_t offset = 0;
    size_t length = 0;
};

struct SH264ParameterSets
{
    SParameterSetLocation sps, pps;
};

struct SH265ParameterSets
{
    SParameterSetLocation vps, sps, pps;
};

struct SStartCode
{
    size_t after = 0;  // position right after the start code
    size_t length = 0; // 3 or 4
};

// The first start code (00 00 01 or 00 00 00 01); false when there is none.
bool FindStartCode(const uint8_t* data, size_t size, SStartCode* code);

// Annex B input (beginning with a 3- or 4-byte start code) or length-prefixed input.
SH264ParameterSets H264FindParameterSets(const uint8_t* data, size_t size);
SH265ParameterSets H265FindParameterSets(const uint8_t* data, size_t size);

// Rewrites the payload in place when every start code is 4 bytes long (a payload that does not
// begin with a start code is left as it is) and returns true. Returns false, with nothing changed,
// when a 3-byte start code would need the payload to grow: then use the frame conversion below.
bool H264AnnexBToLengthPrefixed(uint8_t* data, size_t size);

// The frame in length-prefixed form: the same frame rewritten in place when all start codes are
// 4 bytes long, otherwise a new frame (same time stamp and key-frame flag) one byte longer per
// 3-byte start code. A frame without a leading start code is returned unchanged. The start codes
// of both codecs are the same, so this serves H.264 frames as well.
std::shared_ptr<CEncodedFrame> H265AnnexBToLengthPrefixed(const std::shared_ptr<CEncodedFrame>& frame);
