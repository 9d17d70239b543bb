#pragma once

// The camera-to-host clock model with the adaptive round-trip barrier in front of it. Each reply
// of the clock probe is a point (camera time, middle of the round trip on the host's 960 kHz line);
// replies with a long round trip say little about the clock, so only those within the current
// barrier reach the model. The barrier (12 ms >> level, levels 0 to 4) relaxes when nothing passed
// for 4 s and tightens when replies kept passing the next one for 8 s. No I/O, no lock: the
// session holds its clock lock around every call.

#include "streaming/StreamStatistics.h"
#include "streaming/StreamTiming.h"

#include "media/CLinearModelInt64.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace streaming {

class CClockFilter
{
public:
    static constexpr uint32_t c_Levels = 5;
    static constexpr int64_t c_WidestBarrierNs = 12000000;
    static int64_t Barrier(uint32_t level) { return c_WidestBarrierNs >> level; }
    // The highest level in [lowest, highest] whose barrier the round trip passes (lowest when none).
    static uint32_t LevelOf(int64_t roundTripNs, uint32_t lowest, uint32_t highest);

    CClockFilter();

    // Model and filter back to their start; the counters of the filter's run too.
    void Reset();

    struct SReplyResult
    {
        bool wentBackwards = false; // the camera's time went back: the model was reset first
        int64_t previousCameraTicks = 0;
        int64_t roundTripNs = 0;
        SSyncSnapshot snapshot; // counters and model after the reply (nowNs left 0)
    };
    // One reply: camera ticks, host times of the request and of the answer, the session's clock
    // base. Camera times beyond 2^62 ticks (over 150000 years) are not points of any clock.
    SReplyResult OnReply(int64_t cameraTicks, int64_t requestNs, int64_t receiveNs, int64_t clockBase);

    // What the decoders place frames with; invalid while the model has no point.
    SClockMapping Mapping() const;
    // Samples the sound may stray from its place before it is stretched or shrunk: 4 ms from the
    // description, then the spread of the model once it has matured.
    uint32_t Tolerance() const { return m_Tolerance; }
    void SetAudioTiming(uint32_t ticksPerSample, uint32_t tolerance);

    uint32_t Level() const { return m_Level; }
    const SSyncCounters& Counters() const { return m_Counters; }
    // Clears every counter (the debug window's reset).
    void ResetCounters() { m_Counters = SSyncCounters(); }
    bool HasPoint() const;
    bool IsMature() const;
    const base::CLinearCorrectionModel& Model() const { return m_Model; }
    size_t QueuedPoints() const { return m_Queue.size(); }
    size_t StoredPoints() const { return m_Stored.size(); }

private:
    struct SPoint
    {
        uint32_t level;
        int64_t x;
        int64_t y;
    };

    void Feed(int64_t x, int64_t y);
    void RestartModel();
    void Relax(int64_t y);
    void Tighten(int64_t y);

    base::CLinearCorrectionModel m_Model;
    SSyncCounters m_Counters;
    uint32_t m_TicksPerSample = 0;
    uint32_t m_Tolerance = 0;

    int64_t m_PreviousX = 0;
    uint32_t m_Level = 1;
    int64_t m_WindowStart = 0;        // W: host time of the last point fed
    std::deque<SPoint> m_Queue;       // Q: replies that missed the barrier, oldest first
    uint32_t m_HighestQueued = 0;     // highest level in Q
    std::vector<SPoint> m_Stored;     // P: replies that also passed the next barrier
    uint32_t m_LowestStored = 4;      // lowest level in P
    int64_t m_LastStored = INT64_MIN; // S
    int64_t m_CollectionStart = 0;    // C
};

} // namespace streaming
