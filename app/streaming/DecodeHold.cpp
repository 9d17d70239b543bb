#include "streaming/DecodeHold.h"

#include "streaming/StreamTiming.h"

#include <algorithm>
#include <limits>

namespace streaming {

void CDecodeHold::Add(FramePtr frame, int64_t captureNs, int64_t nowNs, int64_t waitNs,
                      std::vector<FramePtr>& out)
{
    if (captureNs == c_Unmapped) {
        // Behave as without a hold: everything goes now, in order.
        for (SHeld& h : m_Frames)
            out.push_back(std::move(h.frame));
        m_Frames.clear();
        out.push_back(std::move(frame));
        return;
    }
    // A capture instant after the arrival is the clock model's error: the frame waits no longer
    // than one captured now would.
    m_Frames.push_back({std::move(frame), std::min(captureNs, nowNs)});
    if (AddSaturated(m_Frames.back().captureNs, waitNs) <= nowNs) {
        for (SHeld& h : m_Frames)
            out.push_back(std::move(h.frame));
        m_Frames.clear();
        return;
    }
    while (m_Frames.size() > c_MaxFrames) {
        out.push_back(std::move(m_Frames.front().frame));
        m_Frames.pop_front();
    }
    TakeDue(nowNs, waitNs, out);
}

void CDecodeHold::TakeDue(int64_t nowNs, int64_t waitNs, std::vector<FramePtr>& out)
{
    while (!m_Frames.empty() && AddSaturated(m_Frames.front().captureNs, waitNs) <= nowNs) {
        out.push_back(std::move(m_Frames.front().frame));
        m_Frames.pop_front();
    }
}

int64_t CDecodeHold::NextReleaseNs(int64_t waitNs) const
{
    if (m_Frames.empty())
        return std::numeric_limits<int64_t>::max();
    return AddSaturated(m_Frames.front().captureNs, waitNs);
}

} // namespace streaming
