/*
 * Fits host time to camera time from clock probe replies, and moves its own limit on round trips
 * as they get shorter or longer. OnReply drives it: a reply goes to the model through Feed, waits
 * in m_Queue in case the limit must relax, or is discarded. Replies that beat the next limit are
 * also kept in m_Stored, from which Tighten rebuilds the model. Camera times must not decrease,
 * since a step back resets model and filter.
 */
#include "streaming/ClockFilter.h"

#include <algorithm>
#include <cmath>

namespace streaming {

namespace {

// Four seconds, a third of a second and eight seconds on the 960 kHz line.
constexpr int64_t c_RelaxAfterTicks = 3840000;
constexpr int64_t c_PauseTicks = 320000;
constexpr int64_t c_TightenAfterTicks = 7680000;
constexpr int64_t c_MaxCameraTicks = int64_t(1) << 62;

using Model = base::CLinearCorrectionModel;

} // namespace

// Searches from the strictest barrier down and returns `lowest` untested, so the caller must have
// checked that one itself. With levels 0 to 4, a 2 ms round trip fails 0.75 ms and 1.5 ms, passes
// 3 ms and gets level 2.
uint32_t CClockFilter::LevelOf(int64_t roundTripNs, uint32_t lowest, uint32_t highest)
{
    for (uint32_t level = highest; level > lowest; --level)
        if (roundTripNs <= Barrier(level))
            return level;
    return lowest;
}

CClockFilter::CClockFilter() : m_Model(268435456, 64, 1024, 8, 14745600.0L) {}

bool CClockFilter::HasPoint() const
{
    return m_Model.m_StateHandler != &Model::AddFirstDataPoint;
}

bool CClockFilter::IsMature() const
{
    return m_Model.m_StateHandler == &Model::AddDataPointWhileMature;
}

void CClockFilter::SetAudioTiming(uint32_t ticksPerSample, uint32_t tolerance)
{
    m_TicksPerSample = ticksPerSample;
    m_Tolerance = tolerance;
}

void CClockFilter::RestartModel()
{
    m_Model.m_StateHandler = &Model::AddFirstDataPoint;
}

void CClockFilter::Reset()
{
    m_PreviousX = 0;
    RestartModel();
    ++m_Counters.timescaleResets;
    m_Level = 1;
    m_WindowStart = 0;
    m_Queue.clear();
    m_HighestQueued = 0;
    m_Stored.clear();
    m_LowestStored = 4;
    m_LastStored = INT64_MIN;
    m_CollectionStart = 0;
    m_Counters.totalSince = 0;
    m_Counters.passedSince = 0;
    m_Counters.discardedSince = 0;
}

void CClockFilter::Feed(int64_t x, int64_t y)
{
    const uint64_t cx = static_cast<uint64_t>(x);
    // The model gets the offset, not y: camera time 1000 against host time 1500 is fed as 500.
    const int64_t d = y - x;
    try {
        m_Model.AddDataPoint(cx, d);
    } catch (const Model::CReset&) {
        // The model could not take the point: it starts over from it.
        RestartModel();
        ++m_Counters.timescaleResets;
        m_Model.AddDataPoint(cx, d);
    }
}

// No point passed for 4 s: feed the queued points of the highest queued level and drop to it.
void CClockFilter::Relax(int64_t y)
{
    while (m_WindowStart < y - c_RelaxAfterTicks && !m_Queue.empty()) {
        m_Counters.totalSince = m_Queue.size();
        m_Counters.passedSince = 0;
        m_Counters.discardedSince = 0;
        uint64_t skipped = 0;
        uint32_t highestSkipped = 0;
        size_t fed = 0; // one past the last point fed
        for (size_t i = 0; i < m_Queue.size(); ++i) {
            const SPoint& p = m_Queue[i];
            if (p.level < m_HighestQueued) {
                ++skipped;
                highestSkipped = std::max(highestSkipped, p.level);
                continue;
            }
            Feed(p.x, p.y);
            ++m_Counters.passed;
            ++m_Counters.passedSince;
            // Queued levels 0, 1, 0, 1, 0 feed the two 1s and discard the two 0s before them; the
            // last 0 stays queued, uncounted, for a further pass.
            m_Counters.discarded += skipped;
            m_Counters.discardedSince += skipped;
            skipped = 0;
            highestSkipped = 0;
            fed = i + 1;
        }
        m_CollectionStart = y;
        m_Stored.clear();
        m_LowestStored = 4;
        // This is the old window start, over 4 s before y, so it must be taken before
        // m_WindowStart moves; a later storable reply then begins a new run.
        m_LastStored = m_WindowStart;
        m_Level = m_HighestQueued;
        if (fed == 0) {
            // Cannot happen while the queue holds its highest level; never loop on it.
            m_WindowStart = INT64_MIN;
            break;
        }
        m_WindowStart = m_Queue[fed - 1].y;
        m_Queue.erase(m_Queue.begin(), m_Queue.begin() + fed);
        m_HighestQueued = highestSkipped;
    }
}

// Points kept passing the next barrier for 8 s: rise to their lowest level and rebuild the model
// from them.
void CClockFilter::Tighten(int64_t y)
{
    ++m_Counters.timescaleResets;
    m_Level = m_LowestStored;
    m_Counters.totalSince = m_Stored.size();
    m_Counters.passedSince = m_Stored.size();
    m_Counters.discardedSince = 0;
    RestartModel();
    m_LowestStored = 4;
    m_LastStored = INT64_MIN;
    std::vector<SPoint> kept;
    // Stored levels 2, 3, 2, 4 set the level to 2: all four are fed, and the 3 and the 4 can stay
    // for the next rise.
    for (const SPoint& p : m_Stored) {
        Feed(p.x, p.y);
        if (p.level <= m_Level)
            continue;
        // The first kept point lands here too, as m_LastStored is INT64_MIN, so the next rise
        // needs another 8 s from y.
        if (p.y > m_LastStored + c_PauseTicks) {
            kept.clear();
            m_LowestStored = 4;
            m_CollectionStart = y;
        }
        kept.push_back(p);
        // The kept points stay the stored run: the lowest of them is the level of the next rise.
        m_LowestStored = std::min(m_LowestStored, p.level);
        m_LastStored = p.y;
    }
    m_Stored.swap(kept);
}

CClockFilter::SReplyResult CClockFilter::OnReply(int64_t x, int64_t request, int64_t receive,
                                                 int64_t clockBase)
{
    SReplyResult result;
    const int64_t r = receive - request;
    result.roundTripNs = r;
    result.previousCameraTicks = m_PreviousX;
    const bool usable = x >= 0 && x < c_MaxCameraTicks;
    if (usable && x < m_PreviousX) {
        result.wentBackwards = true;
        Reset();
    }
    // The camera time is matched to the middle of the round trip: a request at 1 ms answered at 5
    // ms gives r = 4 ms and a midpoint of 3 ms.
    const int64_t y = HostNsToTicks(r / 2 + request, clockBase);

    if (!usable) {
        ++m_Counters.totalSince;
        ++m_Counters.discarded;
        ++m_Counters.discardedSince;
    } else if (r > Barrier(m_Level)) {
        ++m_Counters.totalSince;
        // At level 0 a miss is already over 12 ms, so nothing is queued. A queued reply is not
        // counted as discarded until a pass or Relax settles it.
        if (r <= c_WidestBarrierNs && m_Level > 0) {
            const uint32_t level = LevelOf(r, 0, m_Level - 1);
            m_Queue.push_back({level, x, y});
            m_HighestQueued = std::max(m_HighestQueued, level);
        } else {
            ++m_Counters.discarded;
            ++m_Counters.discardedSince;
        }
        Relax(y);
    } else {
        m_WindowStart = y;
        m_Counters.discarded += m_Queue.size();
        m_Counters.discardedSince += m_Queue.size();
        m_Queue.clear();
        m_HighestQueued = 0;
        if (m_Level < 4 && r <= Barrier(m_Level + 1)) {
            if (y > m_LastStored + c_PauseTicks) {
                // A pause: a new run of stored points begins.
                m_CollectionStart = y;
                m_Stored.clear();
                m_LowestStored = 4;
            } else if (y > m_CollectionStart + c_TightenAfterTicks) {
                Tighten(y);
            }
            // Tighten may have raised m_Level, so the next barrier is tested anew: after a rise
            // from 1 to 2, a 2 ms reply no longer beats it (1.5 ms).
            if (r <= Barrier(m_Level + 1)) {
                const uint32_t level = m_Level + 1 >= 4 ? 4 : LevelOf(r, m_Level + 1, 4);
                m_Stored.push_back({level, x, y});
                m_LowestStored = std::min(m_LowestStored, level);
                m_LastStored = y;
            }
        }
        Feed(x, y);
        // Without ticks per sample this would divide by zero, so the old tolerance stays. A spread
        // of 50 ticks at 20 ticks per sample is 2.5, rounded up to 3 samples.
        if (IsMature() && m_TicksPerSample)
            m_Tolerance = uint32_t(std::ceil(std::sqrt(m_Model.GetVariance()) / m_TicksPerSample));
        ++m_Counters.passed;
        ++m_Counters.totalSince;
        ++m_Counters.passedSince;
    }

    ++m_Counters.total;
    if (usable)
        m_PreviousX = x;
    SSyncSnapshot& s = result.snapshot;
    s.cameraTicks = x;
    s.requestNs = request;
    s.barrierNs = Barrier(m_Level);
    if (HasPoint()) {
        s.mapping = Mapping();
        // A model that has a point but a zero sum reports 1, because the test below takes zero to
        // mean that there is no mapping.
        s.points = m_Model.m_MainModel.Sum1 ? m_Model.m_MainModel.Sum1 : 1;
        s.spread = std::sqrt(m_Model.GetVariance());
    }
    m_Counters.roundTripNs.Add(r);
    if (s.points)
        m_Counters.syncErrorTicks.Add(y - MapCameraTicks(s.mapping, x));
    s.counters = m_Counters;
    return result;
}

SClockMapping CClockFilter::Mapping() const
{
    SClockMapping m;
    if (!HasPoint())
        return m;
    m.valid = true;
    m.x0 = m_Model.m_MainModel.X0;
    m.y0 = m_Model.m_MainModel.Y0;
    m.k = m_Model.GetSlope();
    m.b = m_Model.GetIntercept();
    return m;
}

} // namespace streaming
