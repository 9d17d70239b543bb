/*
 * Runs a list of callbacks on one thread, each at its own fixed rate. Start builds a fresh SState
 * and a thread that shares it; Run then arms the timer for the earliest deadline, sleeps until the
 * timer or the wake descriptor is readable, and runs the ticks that are due. Stop sets the flag,
 * writes to the wake descriptor and gives up the pacer's reference, so a later Start begins with
 * new descriptors and a new start time. The thread works on the shared state alone and never on
 * the pacer, which may be gone before it.
 */
#include "FramePacer.h"

#include <os/log.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <system_error>
#include <time.h>
#include <unistd.h>

namespace {

// This has to be the clock the timerfd is created on, because Run arms the timer with absolute
// times derived from it.
uint64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

// Shared by the pacer and its thread. The descriptors close when the last of the two lets go, so a
// detached thread can still poll them after Stop has returned.
struct CFramePacer::SState
{
    std::vector<STick> ticks;
    int timer = -1;
    int wake = -1;
    std::atomic<bool> stop{false};
    // Held by Start until the thread and the state are in place: a first tick that stops or
    // destroys the clock then finds them.
    std::mutex starting;

    ~SState()
    {
        CloseFd(timer);
        CloseFd(wake);
    }
};

CFramePacer::CFramePacer(std::string threadName, std::vector<STick> ticks)
    : m_Name(std::move(threadName)), m_Ticks(std::move(ticks))
{
    m_Name.resize(std::min<size_t>(m_Name.size(), 15)); // the kernel's limit
}

CFramePacer::~CFramePacer()
{
    Stop();
}

uint64_t CFramePacer::Deadline(uint64_t startNs, uint64_t k, const STick& tick)
{
    // The product needs 128 bits: with a numerator of 100 it passes 64 bits at k of about 184
    // million, some 71 days at 29.97 per second. A denominator of zero counts as one, and a sum
    // that would overflow becomes UINT64_MAX.
    const unsigned __int128 offset = static_cast<unsigned __int128>(k) * tick.periodNumerator * 1000000000u /
                                     std::max<uint64_t>(tick.periodDenominator, 1);
    return offset > UINT64_MAX - startNs ? UINT64_MAX : startNs + static_cast<uint64_t>(offset);
}

uint64_t CFramePacer::NextAfter(uint64_t startNs, uint64_t nowNs, const STick& tick)
{
    if (nowNs < startNs)
        return 0;
    const unsigned __int128 periodScaled = static_cast<unsigned __int128>(tick.periodNumerator) * 1000000000u;
    // The division gives only an estimate, which rounding can leave too low, and the loop below
    // corrects it. For 100 / 2997 and 33366700 ns elapsed it gives 0; deadlines 0 and 1 are both
    // not after now, so the result is 2.
    uint64_t k = periodScaled == 0 ? 0
                                   : static_cast<uint64_t>(static_cast<unsigned __int128>(nowNs - startNs) *
                                                           tick.periodDenominator / periodScaled);
    while (Deadline(startNs, k, tick) <= nowNs)
        ++k;
    return k;
}

bool CFramePacer::Start()
{
    if (m_State)
        return true;
    auto state = std::make_shared<SState>();
    state->ticks = m_Ticks;
    state->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->timer < 0 || state->wake < 0) {
        os_log_error(OS_LOG_DEFAULT, "pacing clock: no timer (errno %d)", errno);
        return false;
    }
    std::unique_lock<std::mutex> hold(state->starting);
    try {
        // The lambda copies the state and the name instead of capturing `this`, so the thread does
        // not depend on the pacer's lifetime.
        m_Thread = std::thread([state, name = m_Name] {
            pthread_setname_np(pthread_self(), name.c_str());
            {
                std::lock_guard<std::mutex> started(state->starting);
            }
            Run(state);
        });
    } catch (const std::system_error&) {
        os_log_error(OS_LOG_DEFAULT, "pacing clock: no thread");
        return false;
    }
    // Set only once the thread exists. After a failure m_State stays null, Running is false, and
    // the local state closes whatever descriptors were opened.
    m_State = std::move(state);
    hold.unlock();
    return true;
}

void CFramePacer::Stop(bool wait)
{
    if (!m_State)
        return;
    // The flag is set before the write, so a thread woken by it finds the flag already true.
    m_State->stop.store(true);
    const uint64_t one = 1;
    ssize_t ignored = write(m_State->wake, &one, sizeof one);
    static_cast<void>(ignored);
    // A thread cannot join itself, so a Stop called from a tick detaches.
    if (!wait || m_Thread.get_id() == std::this_thread::get_id())
        m_Thread.detach(); // the thread leaves after the tick under way
    else if (m_Thread.joinable())
        m_Thread.join();
    m_State.reset();
}

void CFramePacer::Run(const std::shared_ptr<SState>& state)
{
    const uint64_t start = NowNs();
    std::vector<uint64_t> next(state->ticks.size(), 0);
    for (;;) {
        // With no ticks this stays at UINT64_MAX, centuries away, and in practice only the wake
        // descriptor ends the poll.
        uint64_t due = UINT64_MAX;
        for (size_t i = 0; i < next.size(); ++i)
            due = std::min(due, Deadline(start, next[i], state->ticks[i]));
        itimerspec at{};
        at.it_value.tv_sec = static_cast<time_t>(due / 1000000000u);
        at.it_value.tv_nsec = static_cast<long>(due % 1000000000u);
        if (timerfd_settime(state->timer, TFD_TIMER_ABSTIME, &at, nullptr) != 0)
            return;
        pollfd fds[2] = {{state->timer, POLLIN, 0}, {state->wake, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        if (state->stop.load())
            return;
        // The timer descriptor is a blocking one, so it is read only when poll has reported it
        // readable.
        if (fds[0].revents & POLLIN) {
            uint64_t expirations;
            ssize_t ignored = read(state->timer, &expirations, sizeof expirations);
            static_cast<void>(ignored);
        }
        // One reading serves the whole pass, so the time a tick takes does not change which later
        // ticks count as due.
        const uint64_t now = NowNs();
        for (size_t i = 0; i < next.size(); ++i) {
            const STick& tick = state->ticks[i];
            if (Deadline(start, next[i], tick) > now)
                continue;
            // Checked before each tick, so when one tick stops the clock, those after it in the
            // same pass do not run.
            if (state->stop.load())
                return;
            if (tick.onTick)
                tick.onTick();
            // Moves on by at least one deadline. If deadline 3 was due but the thread woke ten and
            // a half periods after the start, the tick runs once and 11 comes next.
            next[i] = std::max(next[i] + 1, NextAfter(start, now, tick));
        }
    }
}
