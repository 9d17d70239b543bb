/*
 * Computes bit rates in two ways. The first counter divides the summed bytes by the distance
 * between its first and its greatest timestamp, and has no lock, so its callers must serialise
 * access. The second sums bytes at any time but seconds only between Resume and Pause, all under
 * its own mutex.
 */
#include "media/RateMeters.h"

#include <cmath>

void CRateCounter::AddSample(int64_t timestamp, uint64_t bytes)
{
    if (m_Empty) {
        m_First = timestamp;
        m_Empty = false;
    }
    if (timestamp > m_Last)
        m_Last = timestamp;
    m_Total += bytes;
    ++m_Count;
}

void CRateCounter::Reset()
{
    m_Empty = true;
    // m_First needs no reset, since m_Empty makes the next sample overwrite it.
    m_Count = 0;
    m_Last = 0;
    m_Total = 0;
}

int64_t CRateCounter::GetBitsPerSecond() const
{
    if (m_Count == 0)
        return 0;
    // With a window of 1000, timestamps 0 and 500 span 0.5 s; 1000 bytes then give 8000 / 0.5 =
    // 16000 bits per second.
    const double seconds =
        (static_cast<double>(m_Last) - static_cast<double>(m_First)) / static_cast<double>(m_Window);
    const double bits = static_cast<double>(m_Total) * 8.0 / seconds;
    // A zero span (all samples at one time) or a zero window has no rate; converting the
    // resulting infinity to an integer would be undefined.
    if (!std::isfinite(bits) || bits >= 9.2e18 || bits <= -9.2e18)
        return 0;
    return static_cast<int64_t>(bits);
}

CBitRateMeter::CBitRateMeter(NowFunction now) : m_Now(now) {}

void CBitRateMeter::AddBytes(uint64_t n)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Bytes += n;
}

void CBitRateMeter::Resume()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Paused) {
        m_Started = m_Now();
        m_Paused = false;
    }
}

// The caller must hold m_Mutex.
void CBitRateMeter::FoldRunningTime(TimePoint now)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_Started).count();
    if (ns > 0)
        m_Seconds += static_cast<uint64_t>(ns) / 1000000000ull;
    m_Started = now;
}

void CBitRateMeter::Pause()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Paused) {
        FoldRunningTime(m_Now());
        m_Paused = true;
    }
}

uint64_t CBitRateMeter::GetKbitsPerSecond()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Paused)
        FoldRunningTime(m_Now());
    if (m_Seconds == 0)
        return 0;
    // For example, 250000 bytes in 2 s give 2000000 / 2000 = 1000.
    return m_Bytes * 8 / (m_Seconds * 1000);
}
