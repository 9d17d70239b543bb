#pragma once

#include <cstddef>
#include <cstdint>

namespace pyxa_media {

// Picture size from a sequence parameter set (beginning with its NAL unit header), after the
// conformance cropping. False when the set is not a sequence parameter set or is cut short.
bool H264SpsDimensions(const uint8_t* sps, size_t size, int32_t* width, int32_t* height);
bool HevcSpsDimensions(const uint8_t* sps, size_t size, int32_t* width, int32_t* height);

} // namespace pyxa_media
