// Writes placeholder animation files: the block coder of one frame and the file around frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace animgen {

// Eight colour words (Y0 Cb Y1 Cr each).
using Palette = std::array<uint8_t, 32>;

// Codes a 4:2:2 frame (`height` lines of 2 x `width` bytes, `stride` apart). A uniform block or
// region becomes a palette code or a colour word; a mixed 32 x 32 block is split into sub-blocks
// that are uniform or raw, and becomes raw as a whole when all four are raw.
std::vector<uint8_t> EncodeFrame(const uint8_t* frame, size_t stride, uint32_t width, uint32_t height,
                                 const Palette& palette);

struct SAnimation
{
    uint32_t width = 0;
    uint32_t height = 0;
    Palette palette{};
    std::vector<std::vector<uint8_t>> frames; // coded frames
};

// The whole file: header, frame offset and size tables, then the frames in order.
std::vector<uint8_t> WriteAnimationFile(const SAnimation& animation);

// Little-endian word into `bytes` at `offset`.
void PutLE32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

} // namespace animgen
