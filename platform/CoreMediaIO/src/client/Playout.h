// Even delivery of a camera extension's pictures to this process's readers.
//
// An extension hands its pictures out on a pacing thread of its own, at absolute deadlines, so the
// times it sends them lie on a regular grid. On their way here each picture crosses the camera
// service and this process's transport threads, and every thread that has to wake on a busy
// machine adds its own delay: delivered as they arrive, the pictures would come as unevenly as the
// sum of those wake-ups. Instead each picture is delivered at its grid point plus a playout delay,
// from one thread that sleeps to absolute deadlines and does nothing else; the delay follows how
// late pictures have been arriving, so that almost none arrives after its deadline (one that does
// is delivered at once).
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace pyxa_cmio {

// The schedule of one stream: host times in nanoseconds in, delivery times out. Not thread-safe.
class PlayoutClock
{
public:
    static constexpr int64_t kMinDelay = 500'000;
    static constexpr int64_t kMaxDelay = 25'000'000;
    static constexpr int64_t kMargin = 500'000;
    static constexpr int64_t kStep = 100'000; // the delay's change from one picture to the next
    static constexpr size_t kWindow = 256;
    // The delay covers all but this many of the last kWindow pictures' lateness.
    static constexpr size_t kRank = 1;

    // `sent`: when the extension handed the picture out; `arrived`: when it came here. Returns
    // when to deliver it: never before it arrived, never before the one scheduled before it.
    int64_t Schedule(int64_t sent, int64_t arrived);
    // A new run of the stream: its grid is learnt again.
    void Reset();

    int64_t Delay() const { return m_Delay; }
    // The grid's period as learnt so far (0 before two pictures).
    double Period() const { return m_Period; }

private:
    struct Point
    {
        int64_t sent;
        int64_t tick; // its grid point's number
    };
    // The grid point of tick number `tick`: the lowest of the recent pictures' times carried to it.
    // A picture is never sent before its grid point, and most are sent just after it.
    double Line(int64_t tick) const;
    // The period from the earliest-sent picture of each half of the recent ones: far apart, and
    // each close to its grid point.
    void LearnPeriod();
    // The grid point of a picture sent at `sent`, learning from it; `onGrid` tells whether the
    // picture lies on a grid learnt well enough to judge its lateness by.
    double Follow(int64_t sent, bool& onGrid);
    // Learning starts again from this picture; `forget` forgets the period too.
    void Restart(int64_t sent, bool forget);
    // The median of the recent intervals between pictures: the period while the grid is young.
    double MedianInterval() const;
    void Adapt(int64_t lateness);

    static constexpr size_t kPoints = 64;
    static constexpr size_t kYoung = 16;         // points before the period is learnt from the grid
    static constexpr double kEarliest = 500'000; // a learnt grid's points lie no earlier than this
    int64_t m_LastSent = 0;
    std::array<int64_t, 15> m_Intervals{};
    size_t m_IntervalCount = 0;
    std::array<Point, kPoints> m_Points{};
    size_t m_PointCount = 0;
    double m_Period = 0;
    int m_Strays = 0; // pictures in a row far off the grid by about the same
    double m_StrayOffset = 0;
    static constexpr size_t kJudged = 32;
    uint32_t m_OffGrid = 0; // whether each of the last kJudged pictures lay off the grid, newest lowest
    size_t m_Judged = 0;    // pictures judged since the grid was last learnt again
    std::array<int64_t, kWindow> m_Lateness{};
    size_t m_LatenessCount = 0;
    int64_t m_Delay = 4'000'000;
    int64_t m_LastDeadline = 0;
};

// One thread that delivers pictures at their deadlines, in deadline order.
class PlayoutThread
{
public:
    // Takes the sample's reference.
    using Deliver = std::function<void(CMIOStreamID, CMSampleBufferRef)>;

    // A picture never waits longer than this here, whatever its deadline says (a host clock that
    // a test holds still must not keep pictures forever).
    static constexpr int64_t kLongestWait = PlayoutClock::kMaxDelay + 10'000'000;
    static constexpr size_t kMaxWaiting = 64;

    explicit PlayoutThread(Deliver deliver);
    ~PlayoutThread();
    PlayoutThread(const PlayoutThread&) = delete;
    PlayoutThread& operator=(const PlayoutThread&) = delete;

    // Takes the sample's reference; `deadline` and `now` are host times.
    void Post(CMIOStreamID stream, CMSampleBufferRef sample, int64_t deadline, int64_t now);
    // Forgets the stream's waiting pictures.
    void Drop(CMIOStreamID stream);
    // Ends the thread (not from the thread itself); waiting pictures are dropped.
    void Stop();

private:
    struct Item
    {
        std::chrono::steady_clock::time_point due;
        CMIOStreamID stream;
        CMSampleBufferRef sample;
    };
    // Shared with the thread, which may outlive this object when stopped from its own callback.
    struct State
    {
        Deliver deliver;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Item> waiting; // by due time
        bool stopping = false;
    };
    static void Run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_State;
    std::thread m_Thread;
};

} // namespace pyxa_cmio
