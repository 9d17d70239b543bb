/*
 * Keeps the latest kFrames stereo frames in a ring indexed by sample time modulo kFrames, and maps
 * host time to the frame due then. Write raises m_Claimed before it touches samples and m_WriteEnd
 * after; Read takes its range from m_WriteEnd, copies without the lock, then uses m_Claimed to
 * find what was replaced meanwhile. Write reads the end and advances it under separate locks, so
 * only one thread may write.
 */
#include "streaming/SPlayoutRing.h"

#include <algorithm>

#include "base/FmtTxt.h"

SPlayoutRing::SPlayoutRing(int64_t anchor, uint32_t numerator, uint64_t denominator)
    : anchorNs(anchor), m_Samples(new std::atomic<float>[kFrames * 2]),
      m_Numerator(numerator ? numerator : 1), m_Denominator(denominator ? denominator : 1)
{
    // Before C++20, new[] leaves the atomics without a set value, so the silence is stored here.
    for (int64_t i = 0; i < kFrames * 2; ++i)
        m_Samples[i].store(0.0f, std::memory_order_relaxed);
}

int64_t SPlayoutRing::WriteEnd() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_WriteEnd;
}

void SPlayoutRing::Write(int64_t s, uint64_t frameCount, const float* samples, uint64_t byteCount)
{
    const int64_t e = WriteEnd();
    if (frameCount * kFrameBytes > byteCount) {
        base::LogRecord(
            base::CFmtTxt<>("input buffer too small: sample_time=%0% + %1%, size=%2%, prev_sample_time=%3%")
                .Arg(s)
                .Arg(frameCount)
                .Arg(byteCount)
                .Arg(e),
            logrec_info);
        return;
    }
    // m_WriteEnd starts at 0 and a block that begins before it is dropped whole, so s is not
    // negative below and s % kFrames is a valid index.
    if (s < e) {
        base::LogRecord(
            base::CFmtTxt<>("overlapping data dicarded: sample_time=%0% + %1%, prev_sample_time=%2%")
                .Arg(s)
                .Arg(frameCount)
                .Arg(e),
            logrec_info);
        return;
    }
    if (s > e)
        base::LogRecord(base::CFmtTxt<>("data gap: sample_time=%0% + %1%, prev_sample_time=%2%")
                            .Arg(s)
                            .Arg(frameCount)
                            .Arg(e),
                        logrec_info);
    int64_t f = int64_t(std::min<uint64_t>(frameCount, uint64_t(INT64_MAX / 4)));
    // Only the last kFrames frames of a longer block can stay: 50000 frames skip the first 848,
    // which is 1696 floats, and s moves up by 848.
    if (f > kFrames) {
        samples += (f - kFrames) * 2;
        s += f - kFrames;
        f = kFrames;
    }
    const int64_t p = s % kFrames;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Claimed = s + f;
    }
    // Silence over the gap, as far as the ring reaches behind the block.
    const int64_t g = std::min(s - e, kFrames - f);
    for (int64_t k = 1; k <= g; ++k) {
        const int64_t i = ((p - k) % kFrames + kFrames) % kFrames;
        m_Samples[2 * i].store(0.0f, std::memory_order_relaxed);
        m_Samples[2 * i + 1].store(0.0f, std::memory_order_relaxed);
    }
    for (int64_t k = 0; k < f; ++k) {
        const int64_t i = (p + k) % kFrames;
        m_Samples[2 * i].store(samples[2 * k], std::memory_order_relaxed);
        m_Samples[2 * i + 1].store(samples[2 * k + 1], std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_WriteEnd = s + f;
}

void SPlayoutRing::Read(int64_t p, uint64_t frameCount, float* out) const
{
    const int64_t n = int64_t(std::min<uint64_t>(frameCount, uint64_t(INT64_MAX / 4)));
    const int64_t e = WriteEnd();
    // With e at 50000, o is 848. The floor of 0 keeps negative positions silent and out of the
    // modulo.
    const int64_t o = std::max<int64_t>(e - kFrames, 0);
    // Older than the ring holds, and not yet written: silence.
    const int64_t copyFrom = std::max(p, o), copyTo = std::min(p + n, e);
    for (int64_t k = 0; k < n; ++k) {
        const int64_t frame = p + k;
        if (frame >= copyFrom && frame < copyTo) {
            const int64_t i = frame % kFrames;
            out[2 * k] = m_Samples[2 * i].load(std::memory_order_relaxed);
            out[2 * k + 1] = m_Samples[2 * i + 1].load(std::memory_order_relaxed);
        } else {
            out[2 * k] = out[2 * k + 1] = 0.0f;
        }
    }
    // A writer that overtook this copy replaced its oldest frames: play silence for them.
    int64_t claimed = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        claimed = m_Claimed;
    }
    // Frames kFrames apart share a slot: with m_Claimed at 50480, what lies before frame 1328 may
    // have been replaced during the copy.
    const int64_t overwrittenBefore = claimed - kFrames;
    for (int64_t frame = copyFrom; frame < std::min(copyTo, overwrittenBefore); ++frame)
        out[2 * (frame - p)] = out[2 * (frame - p) + 1] = 0.0f;
}

int64_t SPlayoutRing::PositionAt(uint64_t hostTime) const
{
    const int64_t ns = int64_t(hostTime / m_Denominator * m_Numerator);
    // 48000 / 1e9 is 3 / 62500. Adding 0.5 rounds to the nearest frame and subtracting 1 sends
    // exact halves down: 31250 ns is 1.5 frames and gives 1.
    return int64_t((double(ns - anchorNs) * 3.0 - 1.0) / 62500.0 + 0.5);
}
