#pragma once

// Sound files and measurements for the microphone's tools, tests and benchmark: WAV files of
// interleaved stereo, the strength of a tone (Goertzel) and the silent stretches of a recording.

#include <cstdint>
#include <string>
#include <vector>

namespace mic_audio {

struct Sound
{
    uint32_t rate = 48000;
    uint32_t channels = 2;
    std::vector<float> samples; // interleaved
    size_t Frames() const { return channels ? samples.size() / channels : 0; }
};

// 16-bit PCM, or 32-bit float when `asFloat`. False when the file cannot be written.
bool WriteWav(const std::string& path, const Sound& sound, bool asFloat);
// Reads 16-bit PCM or 32-bit float WAV files; false for anything else.
bool ReadWav(const std::string& path, Sound& out);

// The relative power of `frequency` in channel 0 of frames [start, start + count): the
// Goertzel power over the block's energy, near 1 for a pure tone of that frequency.
double ToneShare(const Sound& sound, size_t start, size_t count, double frequency);
// How many whole blocks of `block` frames in [start, start + count) carry `frequency` with a
// ToneShare above `share`.
size_t ToneBlocks(const Sound& sound, size_t start, size_t count, size_t block, double frequency, double share);

// The longest run of frames, from `start` on, whose channel 0 stays within `threshold` of zero.
size_t LongestSilence(const Sound& sound, size_t start, float threshold = 1e-6f);
// The first frame whose channel 0 leaves zero; Frames() when none does.
size_t FirstSound(const Sound& sound, float threshold = 1e-6f);

} // namespace mic_audio
