// The placeholder animation file. All numbers are unsigned 32-bit little-endian.
//
//   0 "PYXA"   4 tag 1   8 tag 2   12 version   16 width   20 height   24 reserved   28 frame count
//   48 offset of the frame offset table   52 offset of the frame size table   64 palette (8 words)
//
// Pixels are 4:2:2 Y'CbCr, one 32-bit colour word per pair of pixels: Y0 Cb Y1 Cr. A frame is a
// stream of block codes: per band of 32 lines the 32 x 32 blocks from the left, then the band's
// right strip; then the bottom rows' blocks and the bottom-right corner.
#pragma once

#include <cstddef>
#include <cstdint>

namespace animation {

constexpr uint8_t c_Magic[4] = {'P', 'Y', 'X', 'A'};
constexpr uint32_t c_Tag1 = 0xAAEF5571;
constexpr uint32_t c_Tag2 = 0xC1D77A13;
constexpr uint32_t c_Version = 1;

constexpr size_t c_OffsetTag1 = 4;
constexpr size_t c_OffsetTag2 = 8;
constexpr size_t c_OffsetVersion = 12;
constexpr size_t c_OffsetWidth = 16;
constexpr size_t c_OffsetHeight = 20;
constexpr size_t c_OffsetReserved = 24;
constexpr size_t c_OffsetFrameCount = 28;
constexpr size_t c_OffsetOffsetTable = 48;
constexpr size_t c_OffsetSizeTable = 52;
constexpr size_t c_OffsetPalette = 64;
constexpr size_t c_PaletteWords = 8;
constexpr size_t c_HeaderSize = 96;

constexpr uint32_t c_Block = 32;
constexpr uint32_t c_SubBlock = 16;
constexpr size_t c_BytesPerPair = 4;

// Block codes. Palette codes are 0 to 7. In a 16 x 16 sub-block every code from c_CodeRaw up
// means raw; outside 32 x 32 blocks c_CodeSplit is invalid.
constexpr uint8_t c_CodeColour = 8;
constexpr uint8_t c_CodeRaw = 9;
constexpr uint8_t c_CodeSplit = 10;

inline uint32_t ReadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace animation
