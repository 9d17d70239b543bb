/*
 * Turns a Sound into a WAV file and back, and measures tones and silence in it. WriteWav builds
 * the whole file in memory with little-endian helpers, and ReadWav walks the chunks of such a file
 * with the matching ones. The measurements step through the interleaved samples by `channels` and
 * look at channel 0 alone. They count in frames, not samples, and keep no state between calls.
 */
#include "AudioAnalysis.h"

#include <cmath>
#include <cstring>
#include <fstream>

namespace mic_audio {
namespace {

void Put16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void Put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t Get32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

uint16_t Get16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                                 (static_cast<unsigned char>(s[at + 1]) << 8));
}

} // namespace

bool WriteWav(const std::string& path, const Sound& sound, bool asFloat)
{
    const uint16_t bits = asFloat ? 32 : 16;
    const uint32_t dataBytes = static_cast<uint32_t>(sound.samples.size() * (bits / 8));
    std::string out = "RIFF";
    // 36 is what follows this field before the samples: 4 for "WAVE", 24 for the format chunk, 8
    // for the data header. One second of 16-bit stereo at 48 kHz has 192000 data bytes, so 192036
    // is written.
    Put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    Put32(out, 16);
    // WAV format tags: 3 is IEEE float, 1 is integer PCM. ReadWav tells the two apart by them.
    Put16(out, asFloat ? 3 : 1);
    Put16(out, static_cast<uint16_t>(sound.channels));
    Put32(out, sound.rate);
    Put32(out, sound.rate * sound.channels * (bits / 8));
    Put16(out, static_cast<uint16_t>(sound.channels * (bits / 8)));
    Put16(out, bits);
    out += "data";
    Put32(out, dataBytes);
    for (float s : sound.samples) {
        if (asFloat) {
            uint32_t v;
            std::memcpy(&v, &s, sizeof v);
            Put32(out, v);
        } else {
            // Without the clamp a sample of 1.5 would become about 49150, which wraps to a
            // negative 16-bit value. Float output skips this and keeps the exact bits.
            const float clamped = std::fmax(-1.0f, std::fmin(1.0f, s));
            Put16(out, static_cast<uint16_t>(static_cast<int16_t>(std::lrint(clamped * 32767.0f))));
        }
    }
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(file);
}

// On false, `out` may already hold the rate and channels of the file.
bool ReadWav(const std::string& path, Sound& out)
{
    std::ifstream file(path, std::ios::binary);
    const std::string s((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0)
        return false;
    uint16_t format = 0, bits = 0;
    bool haveFormat = false;
    for (size_t at = 12; at + 8 <= s.size();) {
        const std::string id = s.substr(at, 4);
        const uint32_t size = Get32(s, at + 4);
        const size_t body = at + 8;
        // The loop condition keeps `body` within the file, so the subtraction cannot wrap. A chunk
        // that claims more bytes than remain ends the read.
        if (size > s.size() - body)
            return false;
        if (id == "fmt " && size >= 16) {
            format = Get16(s, body);
            out.channels = Get16(s, body + 2);
            out.rate = Get32(s, body + 4);
            bits = Get16(s, body + 14);
            // A data chunk met before the format is skipped like an unknown one, since its samples
            // could not be decoded yet.
            haveFormat = true;
        } else if (id == "data" && haveFormat) {
            out.samples.clear();
            if (format == 3 && bits == 32) {
                for (size_t i = 0; i + 4 <= size; i += 4) {
                    const uint32_t v = Get32(s, body + i);
                    float f;
                    std::memcpy(&f, &v, sizeof f);
                    out.samples.push_back(f);
                }
            } else if (format == 1 && bits == 16) {
                for (size_t i = 0; i + 2 <= size; i += 2)
                    out.samples.push_back(static_cast<int16_t>(Get16(s, body + i)) / 32768.0f);
            } else {
                return false;
            }
            return out.channels > 0;
        }
        // Chunks are padded to an even length: one of 5 bytes moves `at` by 8 + 5 + 1 = 14.
        at = body + size + (size & 1);
    }
    return false;
}

double ToneShare(const Sound& sound, size_t start, size_t count, double frequency)
{
    // A range past the end counts as no tone, so no sample outside the recording is read.
    if (start + count > sound.Frames() || count == 0)
        return 0.0;
    // Goertzel's recurrence needs just this one coefficient and the last two states to find the
    // power at a single frequency.
    const double k = 2.0 * std::cos(2.0 * M_PI * frequency / sound.rate);
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = start; i < start + count; ++i) {
        const double x = sound.samples[i * sound.channels];
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += x * x;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    // A pure tone of amplitude A gives power (A N / 2)^2 and energy A^2 N / 2.
    return energy > 0 ? power / (energy * count / 2.0) : 0.0;
}

size_t ToneBlocks(const Sound& sound, size_t start, size_t count, size_t block, double frequency, double share)
{
    size_t n = 0;
    // A partial block at the end is left out: 1000 frames from 0 in blocks of 300 give blocks at
    // 0, 300 and 600. A zero `block` gives 0 instead of looping forever.
    for (size_t at = start; block && at + block <= start + count && at + block <= sound.Frames(); at += block)
        n += ToneShare(sound, at, block, frequency) > share;
    return n;
}

size_t LongestSilence(const Sound& sound, size_t start, float threshold)
{
    size_t longest = 0, run = 0;
    for (size_t i = start; i < sound.Frames(); ++i) {
        if (std::fabs(sound.samples[i * sound.channels]) <= threshold) {
            // Updated on each silent frame, so a silence that lasts to the end of the recording
            // counts too.
            longest = std::max(longest, ++run);
        } else {
            run = 0;
        }
    }
    return longest;
}

size_t FirstSound(const Sound& sound, float threshold)
{
    // Uses the strict opposite of LongestSilence's test, so at the same threshold a frame is
    // either silent or sound.
    for (size_t i = 0; i < sound.Frames(); ++i)
        if (std::fabs(sound.samples[i * sound.channels]) > threshold)
            return i;
    return sound.Frames();
}

} // namespace mic_audio
