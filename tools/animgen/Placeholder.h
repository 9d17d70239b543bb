// The placeholder shown while a stream starts: a dark picture with a camera symbol and a
// "Connecting" caption whose dots and progress mark move through the loop.
#pragma once

#include <cstdint>
#include <vector>

#include "Encoder.h"

namespace animgen {

constexpr uint32_t c_PlaceholderFrames = 52;

// Word 0 is full-range black, then the symbol's and the caption's colours.
Palette PlaceholderPalette();

// Frame `index` (of c_PlaceholderFrames) as 4:2:2 lines of 2 x width bytes.
std::vector<uint8_t> DrawPlaceholderFrame(uint32_t width, uint32_t height, uint32_t index);

// The whole animation file for pictures of width x height.
std::vector<uint8_t> MakePlaceholderFile(uint32_t width, uint32_t height);

} // namespace animgen
