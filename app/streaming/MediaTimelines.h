#pragma once

// Where decoded pictures and sound go on the host's time line. Pictures are placed by the clock
// model and dropped when they would reach the virtual camera too late; sound blocks are placed on
// a continuous output sample line that follows the camera's clock by stretching or shrinking a
// block by one sample, or by jumping when it strays too far. No threads, no locks: the session
// holds one lock per timeline around every call, and calls the frame observer after it.

#include "streaming/StreamStatistics.h"
#include "streaming/StreamTiming.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace streaming {

class CVideoTimeline
{
public:
    // A picture due less than this after it was decoded is dropped.
    static constexpr int64_t c_MinLeadNs = 5000000;

    enum class EAction
    {
        Unmapped, // the clock model has no point yet
        Late,     // dropped: it would reach the virtual camera too late
        Deliver,
    };
    struct SPicture
    {
        EAction action = EAction::Unmapped;
        int64_t cameraTicks = 0;
        int64_t hostNs = 0;         // mapped, without the latency
        int64_t presentationNs = 0; // with the latency
        bool overlapped = false;    // came before the expected time (it is still shown)
        int64_t expectedTicks = 0;  // the expected time it came before
    };

    void Configure(uint32_t tickFactor, uint32_t frameDuration);
    // The next picture starts a stream (media start, reset, new media session).
    void Restart() { m_Next = 0; }
    // No picture is expected (media stopped).
    void Stop() { m_Next = INT64_MAX; }

    SPicture Place(uint64_t timestamp, int64_t decodeNs, const SClockMapping& mapping, int latencyMs,
                   int64_t clockBase);

    uint32_t TickFactor() const { return m_TickFactor; }
    uint32_t FrameDuration() const { return m_FrameDuration; }
    int64_t NextTicks() const { return m_Next; }

    SVideoCounters counters;

private:
    uint32_t m_TickFactor = 0;
    uint32_t m_FrameDuration = 0;
    int64_t m_Next = 0;
};

// Interleaved stereo from `channels` interleaved channels: mono is doubled; from three channels on,
// the centre (third) and the surround pair (fifth and sixth) are mixed into left and right, the
// fourth (low frequencies) and any after the sixth are left out. Returns the frames written.
size_t ToStereo(const float* in, size_t frames, uint32_t channels, std::vector<float>& out);
// One sample frame more or less, by linear interpolation keeping both end frames. Stretch takes
// at least 1 frame, shrink at least 3; `out` is grown, never shrunk.
void StretchStereo(const float* in, size_t frames, std::vector<float>& out);
void ShrinkStereo(const float* in, size_t frames, std::vector<float>& out);

class CAudioTimeline
{
public:
    enum class EAction
    {
        Empty,    // no whole sample frame in the block
        Overlap,  // dropped: it lies before the expected time
        Unmapped, // the clock model has no point yet
        Jump,
        Stretch,
        Shrink,
        Unchanged,
    };
    struct SBlock
    {
        EAction action = EAction::Empty;
        bool gap = false;
        int64_t cameraTicks = 0;
        int64_t expectedTicks = 0;
        int64_t gapOrOverlapTicks = 0;
        int64_t mappedTicks = 0;
        int64_t offset = 0; // samples between the block's place and the output position
        uint32_t tolerance = 0;
        // What the frame observer gets: stereo frames, valid until the next Place.
        const float* samples = nullptr;
        uint64_t frames = 0;
        int64_t outputPosition = 0; // samples handed on before this block
        int64_t outputHostNs = 0;   // the host time of that position
    };

    void Configure(const SStreamTiming& timing, uint32_t channels);
    // The next block starts a stream: it is placed by a jump whatever its offset.
    void Restart()
    {
        m_Next = 0;
        m_Jump = true;
    }
    void Stop() { m_Next = INT64_MAX; }

    SBlock Place(const float* samples, size_t bytes, uint64_t timestamp, const SClockMapping& mapping,
                 uint32_t tolerance, int64_t clockBase);

    uint32_t TicksPerSample() const { return m_TicksPerSample; }
    int64_t OutputPosition() const { return m_OutputPosition; }
    uint32_t UpperBound() const { return m_Upper; }
    uint32_t LowerBound() const { return m_Lower; }

    SAudioCounters counters;

private:
    uint32_t m_Channels = 2;
    uint32_t m_TickFactor = 0;
    uint32_t m_TicksPerSample = 0;
    uint32_t m_JumpThreshold = 0;
    int64_t m_Next = 0;
    int64_t m_OutputPosition = 0;
    uint32_t m_Upper = 0;
    uint32_t m_Lower = 0;
    bool m_Jump = true;
    std::vector<float> m_Stereo = std::vector<float>(2050);
    std::vector<float> m_Resampled = std::vector<float>(2050);
};

} // namespace streaming
