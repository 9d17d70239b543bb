#pragma once

// Encoded pictures wait here, not decoded in the virtual camera's queue: a decoded 1080p picture
// is a 3 MB surface, its access unit tens of kilobytes. Each frame is released for decoding a
// lead before it is due (its capture instant on the host's clock plus the latency), so that only
// the pictures in flight exist as surfaces. No threads, no locks, time passed in: the pipeline
// holds its lock around every call and pushes what comes out, in that order, to the decoder.
//
// Order is never changed: a frame leaves only after every frame held before it. A frame that
// cannot be timed (no clock model yet) or is already due leaves at once, with those before it.
// The hold is bounded: at most c_MaxFrames frames, and no frame waits longer than the latency
// less the lead from its arrival, whatever the clock model says.

#include "media/MediaFrames.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace streaming {

class CDecodeHold
{
public:
    using FramePtr = std::shared_ptr<CEncodedFrame>;
    // Four seconds of 30 fps pictures, more than the longest latency holds at 120 fps.
    static constexpr size_t c_MaxFrames = 128;
    static constexpr int64_t c_Unmapped = INT64_MIN;

    // `captureNs`: the frame's capture instant on the host's clock, or c_Unmapped. `waitNs`: the
    // latency less the lead; a frame is released at its capture instant plus this.
    void Add(FramePtr frame, int64_t captureNs, int64_t nowNs, int64_t waitNs, std::vector<FramePtr>& out);
    // Appends the frames due at `nowNs` to `out`, oldest first.
    void TakeDue(int64_t nowNs, int64_t waitNs, std::vector<FramePtr>& out);
    // When the oldest frame is due; INT64_MAX when none is held.
    int64_t NextReleaseNs(int64_t waitNs) const;
    void Clear() { m_Frames.clear(); }
    size_t Size() const { return m_Frames.size(); }

private:
    struct SHeld
    {
        FramePtr frame;
        int64_t captureNs;
    };
    std::deque<SHeld> m_Frames;
};

} // namespace streaming
