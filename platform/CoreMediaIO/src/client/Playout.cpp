#include "Playout.h"

#include <CoreMedia/CMSampleBuffer.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <pthread.h>

namespace pyxa_cmio {

void PlayoutClock::Reset()
{
    *this = PlayoutClock();
}

double PlayoutClock::Line(int64_t tick) const
{
    double line = std::numeric_limits<double>::max();
    for (size_t i = 0; i < std::min(m_PointCount, kPoints); ++i) {
        const Point& p = m_Points[i];
        line = std::min(line, static_cast<double>(p.sent) + static_cast<double>(tick - p.tick) * m_Period);
    }
    return line;
}

void PlayoutClock::LearnPeriod()
{
    const size_t n = std::min(m_PointCount, kPoints);
    if (n < 2)
        return;
    // The points in the order they came: the oldest first.
    const size_t oldest = m_PointCount > kPoints ? m_PointCount % kPoints : 0;
    auto at = [&](size_t i) -> const Point& { return m_Points[(oldest + i) % kPoints]; };
    auto lowest = [&](size_t from, size_t to) {
        size_t best = from;
        for (size_t i = from; i < to; ++i)
            if (static_cast<double>(at(i).sent) - static_cast<double>(at(i).tick) * m_Period <
                static_cast<double>(at(best).sent) - static_cast<double>(at(best).tick) * m_Period)
                best = i;
        return at(best);
    };
    const Point a = lowest(0, n / 2), b = lowest(n / 2, n);
    if (b.tick > a.tick)
        m_Period = static_cast<double>(b.sent - a.sent) / static_cast<double>(b.tick - a.tick);
}

double PlayoutClock::MedianInterval() const
{
    const size_t n = std::min(m_IntervalCount, m_Intervals.size());
    if (n == 0)
        return 0;
    std::array<int64_t, 15> sorted = m_Intervals;
    std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.begin() + n);
    return static_cast<double>(sorted[n / 2]);
}

void PlayoutClock::Restart(int64_t sent, bool forget)
{
    m_PointCount = 0;
    m_Points[m_PointCount++] = {sent, 0};
    m_Strays = 0;
    m_OffGrid = 0;
    m_Judged = 0;
    if (forget) {
        m_Period = 0;
        m_IntervalCount = 0;
    }
}

double PlayoutClock::Follow(int64_t sent, bool& onGrid)
{
    onGrid = false;
    const int64_t interval = sent - m_LastSent;
    m_LastSent = sent;
    if (interval > 1'000'000) // two pictures on one grid point say nothing of the period
        m_Intervals[m_IntervalCount++ % m_Intervals.size()] = interval;
    if (m_PointCount < kYoung) {
        // Most grid points carry a picture, so the median interval is the period; the points
        // counted with an earlier guess go when the guess changes.
        const double median = MedianInterval();
        if (median <= 0)
            return static_cast<double>(sent);
        if (m_Period <= 0 || std::abs(median - m_Period) > m_Period / 4) {
            m_Period = median;
            Restart(sent, false);
            return static_cast<double>(sent);
        }
    }
    // Nothing is sent before its grid point, so a picture belongs to the last one at most a
    // quarter period after it was sent.
    const Point& last = m_Points[(m_PointCount - 1) % kPoints];
    const double since = static_cast<double>(sent) - Line(last.tick) + m_Period / 4;
    const int64_t tick = last.tick + std::max<int64_t>(1, static_cast<int64_t>(std::floor(since / m_Period)));
    const double off = static_cast<double>(sent) - Line(tick);
    // Once the grid is learnt, a picture clearly before its grid point is one sent so late that
    // it was taken for the next one's: it must not pull the grid earlier.
    const double earliest = m_PointCount >= kYoung ? -kEarliest : -m_Period / 4;
    const bool stray = off > m_Period / 4 || off < earliest;
    m_OffGrid = (m_OffGrid << 1) | static_cast<uint32_t>(stray);
    if (++m_Judged >= kJudged && __builtin_popcount(m_OffGrid) > static_cast<int>(kJudged / 2)) {
        // Most pictures off the grid: its period is wrong (a first guess from pictures at another
        // cadence, such as a placeholder's, keeps itself, as the pictures off it never join it).
        // The recent intervals tell the period.
        const double median = MedianInterval();
        if (median > 0)
            m_Period = median;
        Restart(sent, false);
        return static_cast<double>(sent);
    }
    if (stray) {
        // Off the grid: a sender that woke late, or, when several in a row are off by the same,
        // one that started again with another phase.
        m_Strays = m_Strays > 0 && std::abs(off - m_StrayOffset) < 2e6 ? m_Strays + 1 : 1;
        m_StrayOffset = off;
        if (m_Strays >= 5) {
            Restart(sent, true);
            return static_cast<double>(sent);
        }
        if (off < 0) // late by most of a period: delivered late, and no measure of the path
            return static_cast<double>(sent);
        onGrid = m_PointCount >= kYoung; // late: its lateness counts
        return Line(tick);
    }
    m_Strays = 0;
    m_Points[m_PointCount++ % kPoints] = {sent, tick};
    if (m_PointCount >= kYoung) {
        LearnPeriod();
        onGrid = true;
    }
    return Line(tick);
}

void PlayoutClock::Adapt(int64_t lateness)
{
    m_Lateness[m_LatenessCount++ % kWindow] = lateness;
    const size_t n = std::min(m_LatenessCount, kWindow);
    // A high rank of the window rather than its latest: a few stray pictures alone do not set the
    // delay for the next eight seconds; they come late, by what they were later than the rest.
    std::array<int64_t, kWindow> sorted = m_Lateness;
    const size_t rank = n * kRank / kWindow;
    std::nth_element(sorted.begin(), sorted.begin() + rank, sorted.begin() + n, std::greater<int64_t>());
    const int64_t target = std::clamp(sorted[rank] + kMargin, kMinDelay, kMaxDelay);
    if (lateness > m_Delay) // this one is delivered late: the next ones keep its cadence
        m_Delay = std::min(lateness, kMaxDelay);
    // Towards the target in small steps: each step moves one interval by as much.
    m_Delay += std::clamp<int64_t>(target - m_Delay, -kStep, kStep);
}

int64_t PlayoutClock::Schedule(int64_t sent, int64_t arrived)
{
    double grid = static_cast<double>(sent);
    bool onGrid = false;
    if (m_PointCount == 0) { // the first picture
        m_LastSent = sent;
        Restart(sent, true);
    } else {
        grid = Follow(sent, onGrid);
    }
    const int64_t tick = std::llround(grid);
    // Only a picture placed on a learnt grid tells how late pictures come: while the grid is
    // learnt, the delay stays.
    if (onGrid)
        Adapt(arrived - tick);
    const int64_t deadline = std::max({tick + m_Delay, arrived, m_LastDeadline});
    m_LastDeadline = deadline;
    return deadline;
}

PlayoutThread::PlayoutThread(Deliver deliver) : m_State(std::make_shared<State>())
{
    m_State->deliver = std::move(deliver);
    m_Thread = std::thread([state = m_State] {
        pthread_setname_np(pthread_self(), "pyxa-playout");
        // Ordinary priority: the readers' own callbacks run here, and at real-time priority a
        // reader that works long in its callback would hold a processor from everything else.
        Run(state);
    });
}

PlayoutThread::~PlayoutThread()
{
    Stop();
}

void PlayoutThread::Post(CMIOStreamID stream, CMSampleBufferRef sample, int64_t deadline, int64_t now)
{
    const auto wait = std::chrono::nanoseconds(std::clamp<int64_t>(deadline - now, 0, kLongestWait));
    const Item item{std::chrono::steady_clock::now() + wait, stream, sample};
    {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        if (m_State->stopping) {
            CFRelease(sample);
            return;
        }
        std::deque<Item>& waiting = m_State->waiting;
        auto at = std::upper_bound(waiting.begin(), waiting.end(), item.due,
                                   [](auto due, const Item& i) { return due < i.due; });
        waiting.insert(at, item);
        if (waiting.size() > kMaxWaiting) // a reader far behind: the oldest goes now
            waiting.front().due = std::chrono::steady_clock::time_point::min();
    }
    m_State->changed.notify_one();
}

void PlayoutThread::Drop(CMIOStreamID stream)
{
    std::deque<Item> dropped;
    {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        std::deque<Item>& waiting = m_State->waiting;
        auto keep = std::stable_partition(waiting.begin(), waiting.end(),
                                          [stream](const Item& i) { return i.stream != stream; });
        dropped.assign(keep, waiting.end());
        waiting.erase(keep, waiting.end());
    }
    for (Item& i : dropped)
        CFRelease(i.sample);
}

void PlayoutThread::Stop()
{
    std::deque<Item> dropped;
    {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        m_State->stopping = true;
        dropped.swap(m_State->waiting);
    }
    m_State->changed.notify_one();
    for (Item& i : dropped)
        CFRelease(i.sample);
    if (!m_Thread.joinable())
        return;
    if (m_Thread.get_id() == std::this_thread::get_id())
        m_Thread.detach(); // stopped from a reader's callback: the thread ends when it returns
    else
        m_Thread.join();
}

void PlayoutThread::Run(const std::shared_ptr<State>& state)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        if (state->stopping)
            return;
        if (state->waiting.empty()) {
            state->changed.wait(lock);
            continue;
        }
        const auto due = state->waiting.front().due;
        if (std::chrono::steady_clock::now() < due) {
            // An absolute deadline on the monotonic clock; a new picture or a stop wakes it earlier.
            state->changed.wait_until(lock, due);
            continue;
        }
        const Item item = state->waiting.front();
        state->waiting.pop_front();
        lock.unlock();
        state->deliver(item.stream, item.sample);
        lock.lock();
    }
}

} // namespace pyxa_cmio
