#pragma once

// Sync marks: a tone that says which of its samples were taken with which picture. Every
// `everyPictures`-th picture (its counter a multiple of it) the tone falls silent for
// `silenceSamples` samples, from the sample whose time stamp is that picture's capture time. A
// client that reads the pictures' counters and records the sound finds how far the two moved
// apart on their way.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camera_sim {
namespace media {

struct SSyncMarks
{
    uint32_t everyPictures = 0;    // 0: a steady tone
    uint32_t silenceSamples = 480; // 10 ms at 48 kHz: shorter than a lost sound packet's gap
};

// Where the marks of one stream fall: picture `counter` is time stamped videoBase + counter *
// frameDuration in 1/videoRate units, and sample time stamps count at audioRate from the same
// instant as the pictures'.
class CSyncMarks
{
public:
    CSyncMarks(SSyncMarks marks, uint32_t videoRate, uint32_t frameDuration, uint32_t audioRate,
               uint64_t videoBase = 0);

    bool Enabled() const { return m_Marks.everyPictures != 0; }
    bool Marked(uint64_t counter) const { return Enabled() && counter % m_Marks.everyPictures == 0; }
    // The time stamp, in samples, of the first silent sample of picture `counter`'s mark.
    uint64_t MarkStamp(uint64_t counter) const;
    // Whether the sample with this time stamp falls within a mark.
    bool Silent(uint64_t sampleStamp) const;

private:
    SSyncMarks m_Marks;
    uint32_t m_VideoRate, m_FrameDuration, m_AudioRate;
    uint64_t m_VideoBase;
};

// The marks in a recording (channel 0 of `frames` interleaved frames): for each silence of about a
// mark's length inside the tone, the fractional frame index where it began. The silence's middle
// is taken, so a codec's smearing of both edges alike moves nothing; longer silences (lost
// sound, the start) are passed over.
std::vector<double> FindSyncMarks(const float* samples, size_t frames, unsigned channels,
                                  uint32_t silenceSamples);

} // namespace media
} // namespace camera_sim
