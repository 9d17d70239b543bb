// What the libavcodec-backed layers read from parameter sets beyond the platform's calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pyxa_media {

// Whether an HEVC picture parameter set (beginning with its NAL unit header) turns wavefront rows
// on (entropy_coding_sync_enabled_flag). False when it is not a picture parameter set or is cut
// short.
bool HevcPpsWavefrontRows(const uint8_t* pps, size_t size);

} // namespace pyxa_media
