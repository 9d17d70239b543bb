#include "camera_sim/media/SyncMarks.h"

#include <algorithm>
#include <cmath>
#include <deque>

namespace camera_sim {
namespace media {

namespace {

using u128 = unsigned __int128;

// Louder than this is the tone (amplitude 0.25); a codec's noise in a silence stays below it.
constexpr float kToneLevel = 0.08f;
// The level is the peak over this many frames, more than one period of a 440 Hz tone.
constexpr size_t kWindow = 128;

} // namespace

CSyncMarks::CSyncMarks(SSyncMarks marks, uint32_t videoRate, uint32_t frameDuration, uint32_t audioRate,
                       uint64_t videoBase)
    : m_Marks(marks), m_VideoRate(std::max(1u, videoRate)), m_FrameDuration(std::max(1u, frameDuration)),
      m_AudioRate(std::max(1u, audioRate)), m_VideoBase(videoBase)
{
}

uint64_t CSyncMarks::MarkStamp(uint64_t counter) const
{
    // The picture's instant in samples, rounded to the nearest.
    const u128 video = u128(m_VideoBase) + u128(counter) * m_FrameDuration;
    return uint64_t((video * m_AudioRate * 2 + m_VideoRate) / (u128(m_VideoRate) * 2));
}

bool CSyncMarks::Silent(uint64_t sampleStamp) const
{
    if (!Enabled())
        return false;
    // The last marked picture taken before the end of this sample: a mark starts at most half a
    // sample before its picture's instant.
    const u128 video = (u128(sampleStamp) + 1) * m_VideoRate / m_AudioRate;
    if (video < m_VideoBase)
        return false;
    const uint64_t counter = uint64_t((video - m_VideoBase) / m_FrameDuration);
    const uint64_t start = MarkStamp(counter / m_Marks.everyPictures * m_Marks.everyPictures);
    return sampleStamp >= start && sampleStamp - start < m_Marks.silenceSamples;
}

std::vector<double> FindSyncMarks(const float* samples, size_t frames, unsigned channels,
                                  uint32_t silenceSamples)
{
    std::vector<double> marks;
    if (!samples || channels == 0 || frames < kWindow)
        return marks;
    // The peak over a centred window; the silence it finds is a window shorter than the real
    // one, half a window at each end.
    std::deque<size_t> peaks; // indices with falling levels
    const auto level = [&](size_t i) { return std::fabs(samples[i * channels]); };
    long runStart = -1;
    bool toneBefore = false;
    for (size_t i = 0; i < frames; ++i) {
        while (!peaks.empty() && level(peaks.back()) <= level(i))
            peaks.pop_back();
        peaks.push_back(i);
        while (peaks.front() + kWindow < i)
            peaks.pop_front();
        if (i < kWindow)
            continue;                      // a window cut off by the start says nothing
        const size_t at = i - kWindow / 2; // the window is [at - kWindow/2, at + kWindow/2]
        const bool quiet = level(peaks.front()) < kToneLevel;
        if (quiet && runStart < 0) {
            runStart = long(at);
        } else if (!quiet && runStart >= 0) {
            const double length = double(at - size_t(runStart)) + kWindow;
            if (toneBefore && length > silenceSamples * 0.5 && length < silenceSamples * 1.5)
                marks.push_back((double(runStart) + double(at - 1)) / 2 - silenceSamples / 2.0);
            runStart = -1;
        }
        if (!quiet)
            toneBefore = true;
    }
    return marks;
}

} // namespace media
} // namespace camera_sim
