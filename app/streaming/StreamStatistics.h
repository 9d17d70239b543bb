#pragma once

// The stream session's counters and the three debug texts built from them (synchronisation,
// audio, video). Each group of counters has one writing thread and is guarded by that thread's
// lock in the session; the texts are built from copies.

#include "streaming/StreamTiming.h"

#include <QString>

#include <cstdint>
#include <limits>

namespace streaming {

// Minimum, maximum, count and sum of one quantity, always updated together. The sum has 128 bits
// so that it cannot overflow in a session's lifetime.
template <typename T> struct SSpread
{
    T min = std::numeric_limits<T>::max();
    T max = std::numeric_limits<T>::min();
    uint64_t count = 0;
    __int128 sum = 0;

    void Add(T value)
    {
        min = value < min ? value : min;
        max = value > max ? value : max;
        ++count;
        sum += value;
    }
    void Reset() { *this = SSpread(); }
    long double Average() const { return count ? static_cast<long double>(sum) / count : 0.0L; }
};

// Of the clock probe's replies; written by the probe's reading thread.
struct SSyncCounters
{
    uint64_t timescaleResets = 0;
    uint64_t total = 0, totalSince = 0;
    uint64_t passed = 0, passedSince = 0;
    uint64_t discarded = 0, discardedSince = 0;
    SSpread<int64_t> roundTripNs;
    SSpread<int64_t> syncErrorTicks;
};

// Of the decoded pictures; written by the video decoder's output thread (on_pvtp and on_driver
// are kept by the session: other threads write them).
struct SVideoCounters
{
    uint64_t validFrames = 0;
    int64_t gapTotal = 0; // 960 kHz ticks; negative after overlaps
    int64_t overlapTotal = 0;
    uint64_t beforeDriver = 0; // dropped as too late for the virtual camera
    uint64_t onDecoder = 0;    // dropped by the decoder
    int64_t initial = 0;       // frames before the first picture, by its time stamp
    SSpread<int64_t> receiveDelayNs;
    SSpread<int64_t> decodeDelayNs;
};

// Of the decoded sound; written by the audio decoder's output thread.
struct SAudioCounters
{
    uint64_t validSamples = 0;
    int64_t gapTotal = 0; // 960 kHz ticks
    int64_t overlapTotal = 0;
    uint64_t stretches = 0;
    uint64_t shrinks = 0;
    int64_t forwardJumps = 0;  // samples
    int64_t backwardJumps = 0; // samples, negative
    SSpread<int64_t> blockFrames;
    SSpread<int64_t> receiveDelayNs;
    SSpread<int64_t> decodeDelayNs;
};

// What the synchronisation text shows of one reply and the model after it.
struct SSyncSnapshot
{
    int64_t cameraTicks = 0;
    int64_t requestNs = 0;
    int64_t nowNs = 0;
    int64_t barrierNs = 0;
    SSyncCounters counters;
    // The model; points is 0 while it has none.
    uint32_t points = 0;
    SClockMapping mapping;
    long double spread = 0; // square root of the variance, ticks
};
QString SyncText(const SSyncSnapshot& s);

struct SAudioSnapshot
{
    int64_t cameraTicks = 0;
    int64_t packetHostNs = 0;
    int64_t receiveNs = 0;
    int64_t decodeNs = 0;
    uint32_t ticksPerSample = 0;
    int64_t offset = 0; // samples, before this block's correction
    uint32_t tolerance = 0;
    SAudioCounters counters;
};
QString AudioText(const SAudioSnapshot& s);

struct SVideoSnapshot
{
    bool hevc = false;
    int64_t cameraTicks = 0;
    int64_t hostNs = 0; // without the latency
    int64_t receiveNs = 0;
    int64_t decodeNs = 0;
    int64_t decoderQueue = 0;
    uint32_t frameDuration = 0;
    uint64_t onPvtp = 0;
    uint64_t onDriver = 0;
    SVideoCounters counters;
};
QString VideoText(const SVideoSnapshot& s);

// The bit rate shown every 4 s: new = old x 0.38 + measured x 0.62, truncated.
int64_t SmoothBitrate(int64_t previous, int64_t measured);

} // namespace streaming
