// The sound of one virtual microphone on its way out: the decoder's blocks are written in by
// their 48 kHz sample time, and the play-out callback reads them back by the host time of the
// audio hardware. Interleaved stereo 32-bit float.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

struct SPlayoutRing
{
    static constexpr int64_t kFrames = 49152;
    static constexpr int64_t kFrameBytes = 8;

    // `anchorNs` is sample time 0 in host nanoseconds; `numerator` / `denominator` the host time base.
    SPlayoutRing(int64_t anchorNs, uint32_t numerator, uint64_t denominator);

    // A block of `frameCount` frames from `sampleTime` on; `byteCount` is what `samples` holds.
    void Write(int64_t sampleTime, uint64_t frameCount, const float* samples, uint64_t byteCount);
    // `frameCount` frames from `position` on into `out`: silence for what the ring no longer holds
    // and for what has not been written yet.
    void Read(int64_t position, uint64_t frameCount, float* out) const;
    // The frame that the output sample at `hostTime` plays.
    int64_t PositionAt(uint64_t hostTime) const;
    int64_t WriteEnd() const;

    const int64_t anchorNs;

private:
    // Relaxed atomics: a reader that lags by nearly the ring's length may meet the writer.
    std::unique_ptr<std::atomic<float>[]> m_Samples;
    int64_t m_WriteEnd = 0;
    // The end of the block being written, set before its samples are: what a reader's copy may
    // have met.
    int64_t m_Claimed = 0;
    mutable std::mutex m_Mutex; // guards the two ends only
    const uint32_t m_Numerator;
    const uint64_t m_Denominator;
};
