/*
 * Places decoded pictures and sound blocks on the host's time line and counts gaps, overlaps and
 * late pictures. Each timeline keeps in m_Next the camera tick at which the following item should
 * start. Place compares the timestamp with it, moves it on unless a sound block is dropped as
 * overlapping, then maps the ticks through the clock model. The audio side also holds an output
 * sample position near the mapped time by stretching, shrinking or jumping.
 */
#include "streaming/MediaTimelines.h"

#include <algorithm>
#include <limits>

namespace streaming {

namespace {

// An overflow needs two non-zero factors, so their signs alone tell which limit applies.
int64_t MulSaturated(int64_t a, int64_t b)
{
    int64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return product;
}

void Grow(std::vector<float>& buffer, size_t floats)
{
    if (buffer.size() < floats)
        buffer.resize(floats);
}

} // namespace

void CVideoTimeline::Configure(uint32_t tickFactor, uint32_t frameDuration)
{
    m_TickFactor = tickFactor;
    m_FrameDuration = frameDuration;
}

CVideoTimeline::SPicture CVideoTimeline::Place(uint64_t timestamp, int64_t decodeNs,
                                               const SClockMapping& mapping, int latencyMs, int64_t clockBase)
{
    SPicture p;
    const int64_t t = ToTicks(timestamp, m_TickFactor);
    p.cameraTicks = t;
    // The picture is still placed. Expected at 9000, arriving at 8000 with a duration of 3000, it
    // adds 1000; the cap limits a large step back to one frame.
    if (t < m_Next) {
        counters.overlapTotal += std::min<int64_t>(m_Next - t, m_FrameDuration);
        p.overlapped = true;
        p.expectedTicks = m_Next;
    }
    ++counters.validFrames;
    if (m_Next == 0 && m_FrameDuration)
        counters.initial = t / m_FrameDuration;
    counters.gapTotal = AddSaturated(counters.gapTotal, t - m_Next);
    // Counted from this picture's own timestamp, so one early or late picture does not shift those
    // after it.
    m_Next = AddSaturated(t, m_FrameDuration);
    if (!mapping.valid)
        return p;

    p.hostNs = TicksToHostNs(MapCameraTicks(mapping, t), clockBase);
    p.presentationNs = AddSaturated(p.hostNs, int64_t(latencyMs) * 1000000);
    // A lead of exactly c_MinLeadNs is late too: decoded at 100 ms, a picture due at 105 ms is
    // dropped.
    if (p.presentationNs - c_MinLeadNs <= decodeNs) {
        ++counters.beforeDriver;
        p.action = EAction::Late;
    } else {
        p.action = EAction::Deliver;
    }
    return p;
}

size_t ToStereo(const float* in, size_t frames, uint32_t channels, std::vector<float>& out)
{
    Grow(out, frames * 2);
    float* o = out.data();
    if (channels == 1) {
        for (size_t i = 0; i < frames; ++i)
            o[2 * i] = o[2 * i + 1] = in[i];
    } else if (channels == 2) {
        std::copy(in, in + frames * 2, o);
    } else if (channels > 2) {
        // The centre at -3 dB into both sides, scaled so that the sum cannot clip.
        constexpr float c_Centre = 0.70710678f;
        constexpr float c_Scale = 1.0f / (1.0f + c_Centre);
        for (size_t i = 0; i < frames; ++i) {
            const float* f = in + i * channels;
            const float centre = f[2] * c_Centre;
            o[2 * i] = (f[0] + centre) * c_Scale;
            o[2 * i + 1] = (f[1] + centre) * c_Scale;
        }
    }
    return channels ? frames : 0;
}

void StretchStereo(const float* in, size_t n, std::vector<float>& out)
{
    Grow(out, (n + 1) * 2);
    float* o = out.data();
    for (size_t c = 0; c < 2; ++c) {
        o[c] = in[c];
        o[2 * n + c] = in[2 * (n - 1) + c];
    }
    // Output frame k sits at input position k - k/n. With n = 4, frame 1 is 0.25 of input frame 0
    // plus 0.75 of input frame 1.
    for (size_t k = 1; k < n; ++k) {
        const float f = static_cast<float>(k) / static_cast<float>(n);
        for (size_t c = 0; c < 2; ++c)
            o[2 * k + c] = in[2 * k + c] + (in[2 * (k - 1) + c] - in[2 * k + c]) * f;
    }
}

void ShrinkStereo(const float* in, size_t n, std::vector<float>& out)
{
    // With n = 5, four frames come out and step is 1/3, so frame 1 lies a third of the way from
    // input frame 1 to 2. Below 3 input frames m - 1 would be zero or wrap around, hence the n >=
    // 3 test in Place.
    const size_t m = n - 1;
    Grow(out, m * 2);
    float* o = out.data();
    for (size_t c = 0; c < 2; ++c) {
        o[c] = in[c];
        o[2 * (m - 1) + c] = in[2 * (n - 1) + c];
    }
    const float step = 1.0f / static_cast<float>(m - 1);
    for (size_t k = 1; k + 1 < m; ++k) {
        const float f = static_cast<float>(k) * step;
        for (size_t c = 0; c < 2; ++c)
            o[2 * k + c] = in[2 * k + c] + (in[2 * (k + 1) + c] - in[2 * k + c]) * f;
    }
}

void CAudioTimeline::Configure(const SStreamTiming& timing, uint32_t channels)
{
    m_Channels = channels;
    m_TickFactor = timing.audioTickFactor;
    m_TicksPerSample = timing.ticksPerSample;
    m_JumpThreshold = timing.jumpThreshold;
}

CAudioTimeline::SBlock CAudioTimeline::Place(const float* samples, size_t bytes, uint64_t timestamp,
                                             const SClockMapping& mapping, uint32_t tolerance,
                                             int64_t clockBase)
{
    SBlock b;
    b.tolerance = tolerance;
    // Trailing bytes short of a whole frame are ignored. Zero ticks per sample also give 0 here,
    // which keeps the division by D below from being reached.
    const size_t n = m_Channels && m_TicksPerSample ? bytes / (size_t(m_Channels) * sizeof(float)) : 0;
    if (n == 0)
        return b;
    const float* in = samples;
    if (m_Channels != 2) {
        ToStereo(samples, n, m_Channels, m_Stereo);
        in = m_Stereo.data();
    }
    const int64_t D = m_TicksPerSample;
    const int64_t span = MulSaturated(int64_t(n), D);
    const int64_t t = ToTicks(timestamp, m_TickFactor);
    const int64_t expected = m_Next;
    b.cameraTicks = t;
    b.expectedTicks = expected;
    // m_Next stays put for a dropped block. Stop sets it to INT64_MAX, so blocks keep ending here
    // until Restart.
    if (t < expected) {
        b.action = EAction::Overlap;
        b.gapOrOverlapTicks = std::min(expected - t, span);
        counters.overlapTotal = AddSaturated(counters.overlapTotal, b.gapOrOverlapTicks);
        return b;
    }
    if (t > expected) {
        b.gap = true;
        b.gapOrOverlapTicks = t - expected;
        counters.gapTotal = AddSaturated(counters.gapTotal, b.gapOrOverlapTicks);
    }
    // Moved before the mapping check, so gaps are still detected while the clock model is empty;
    // m_OutputPosition and m_Jump stay as they were then.
    m_Next = AddSaturated(t, span);
    counters.validSamples += n;
    if (!mapping.valid) {
        b.action = EAction::Unmapped;
        return b;
    }

    b.mappedTicks = MapCameraTicks(mapping, t);
    const int64_t target = b.mappedTicks / D;
    const int64_t o = target - m_OutputPosition;
    b.offset = o;
    const int64_t magnitude = o < 0 ? -o : o;
    b.samples = in;
    b.frames = n;
    if (m_Jump || b.gap || magnitude > int64_t(m_JumpThreshold)) {
        b.action = EAction::Jump;
        (o > 0 ? counters.forwardJumps : counters.backwardJumps) += o;
        m_OutputPosition = target;
        m_Upper = m_Lower = tolerance;
        m_Jump = false;
    } else if (o > int64_t(m_Upper)) {
        b.action = EAction::Stretch;
        // A zero bound keeps the stretching going until the offset is used up. With tolerance 10,
        // an offset of 11 stretches, the next block sees about 10 and stretches again, and at 0
        // the last branch restores both bounds to 10.
        m_Upper = 0;
        m_Lower = tolerance;
        StretchStereo(in, n, m_Resampled);
        b.samples = m_Resampled.data();
        b.frames = n + 1;
        ++counters.stretches;
    } else if (-o > int64_t(m_Lower) && n >= 3) {
        b.action = EAction::Shrink;
        m_Lower = 0;
        m_Upper = tolerance;
        ShrinkStereo(in, n, m_Resampled);
        b.samples = m_Resampled.data();
        b.frames = n - 1;
        ++counters.shrinks;
    } else {
        // Within the bounds, or too short a block to lose a frame.
        b.action = EAction::Unchanged;
        m_Upper = m_Lower = tolerance;
    }
    // Taken before the advance, so both values describe the block's first frame. The advance uses
    // b.frames, which a stretch or shrink has changed by one; that is what closes the offset.
    b.outputPosition = m_OutputPosition;
    b.outputHostNs = TicksToHostNs(MulSaturated(D, m_OutputPosition), clockBase);
    m_OutputPosition += int64_t(b.frames);
    counters.blockFrames.Add(int64_t(b.frames));
    return b;
}

} // namespace streaming
