// Small animation files for the decoder's tests and the fuzzer's seeds: valid ones that use every
// code in every kind of place, and broken ones (bad headers, tables past the end, invalid or
// truncated codes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Encoder.h"

namespace animgen {

struct SFixture
{
    std::string name; // file name
    std::vector<uint8_t> bytes;
};

std::vector<SFixture> MakeFixtures();

// The palette of the fixtures: eight distinct words.
Palette FixturePalette();

// Frame `index` of the round-trip fixtures of width x height: blocks and regions of palette
// colours, other colours, noise and mixtures, changing place from frame to frame.
std::vector<uint8_t> RoundTripFrame(uint32_t width, uint32_t height, uint32_t index);
constexpr uint32_t c_RoundTripFrames = 4;

// Bytes that raw codes of the hand-made fixtures carry.
std::vector<uint8_t> RawPattern(uint8_t seed, size_t size);

} // namespace animgen
