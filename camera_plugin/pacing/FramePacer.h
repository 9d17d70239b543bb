// The pacing clock of a virtual camera: a thread that does nothing else, woken at absolute
// deadlines of the monotonic clock (a timerfd armed with TFD_TIMER_ABSTIME). Deadline k of a tick
// is start + k x period, computed exactly from the period's fraction, so a late wake-up never
// moves the deadlines after it and the cadence never drifts. The ticks run one after the other
// on that thread, in the order given, so they never run at the same time; a tick whose deadlines
// passed while the thread was held back runs once, and its next deadline is the first one ahead.
//
// Threads: Start and Stop from any thread. Stop waits for a tick under way, and no tick runs once
// it returns; from a tick itself (the device going away on the pacing thread), or when asked not
// to wait (by a caller holding a lock that a tick takes), it lets the thread end on its own after
// the tick under way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class CFramePacer
{
public:
    struct STick
    {
        // The period in seconds as a fraction: 100 / 2997 is 1 / 29.97 s.
        uint64_t periodNumerator = 1;
        uint64_t periodDenominator = 1;
        std::function<void()> onTick;
    };

    CFramePacer(std::string threadName, std::vector<STick> ticks);
    ~CFramePacer();
    CFramePacer(const CFramePacer&) = delete;
    CFramePacer& operator=(const CFramePacer&) = delete;

    // Every tick's first deadline is now. False when the thread or its clock could not be made.
    bool Start();
    void Stop(bool wait = true);
    bool Running() const { return m_State != nullptr; }

    // Deadline k of a tick that started at `startNs` (exact; the remainder rounds down).
    static uint64_t Deadline(uint64_t startNs, uint64_t k, const STick& tick);
    // The first k whose deadline lies after `nowNs`.
    static uint64_t NextAfter(uint64_t startNs, uint64_t nowNs, const STick& tick);

private:
    struct SState;
    static void Run(const std::shared_ptr<SState>& state);

    std::string m_Name;
    std::vector<STick> m_Ticks;
    std::shared_ptr<SState> m_State;
    std::thread m_Thread;
};
