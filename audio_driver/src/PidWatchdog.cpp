/*
 * A single thread sleeps on a condition until watch() registers a process with the kqueue, then
 * waits on the queue for its exit. Each poll() is one round of that thread; after an exit or an
 * error it runs the callback, forgets the pid and goes idle again. m_Mutex guards the pid and the
 * idle flag, and m_Stopping ends the loop.
 */
#include "PidWatchdog.h"

#include "DriverLog.h"

#include <sys/event.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace {
// The user event that wakes the loop when the watchdog is destroyed.
constexpr uintptr_t kStopEvent = 1;
} // namespace

PidWatchdog::PidWatchdog(std::function<void(int)> onExit, std::function<void()> onError)
    : m_Queue(kqueue()), m_OnExit(std::move(onExit)), m_OnError(std::move(onError))
{
    if (m_Queue < 0) {
        LOG_ERROR("kqueue failed: %s", std::strerror(errno));
        return;
    }
    struct kevent stop;
    EV_SET(&stop, kStopEvent, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
    kevent(m_Queue, &stop, 1, nullptr, 0, nullptr);
    try {
        m_Thread = std::make_unique<std::thread>([this] {
            while (poll(1)) {
            }
        });
    } catch (const std::system_error&) {
        // The destructor does not run for an object whose constructor throws, so the queue is
        // closed here.
        close(m_Queue);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread constructor failed");
    }
}

PidWatchdog::~PidWatchdog()
{
    if (m_Thread) {
        // Set before both wake-ups, so the thread sees it whichever wait it leaves: the user event
        // ends the wait on the queue, ChangeAndNotify the one on the condition.
        m_Stopping = true;
        struct kevent stop;
        EV_SET(&stop, kStopEvent, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
        kevent(m_Queue, &stop, 1, nullptr, 0, nullptr);
        ChangeAndNotify(false);
        m_Thread->join();
    }
    if (m_Queue >= 0)
        close(m_Queue);
}

bool PidWatchdog::watch(int pid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_WatchedPid != 0 && m_WatchedPid != pid)
        return false;
    // Registration comes first, so a failure leaves the watched pid and the idle flag untouched.
    if (!initKqueue(pid))
        return false;
    m_WatchedPid = pid;
    if (m_Idle) {
        m_Idle = false;
        m_Condition.notify_all();
    }
    return true;
}

int PidWatchdog::WatchedPid() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_WatchedPid;
}

bool PidWatchdog::initKqueue(int pid)
{
    if (m_Queue < 0 || pid <= 0)
        return false;
    struct kevent change;
    // One-shot: the kernel drops the registration once it has reported the exit.
    EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (kevent(m_Queue, &change, 1, nullptr, 0, nullptr) != 0) {
        LOG_ERROR("register filter: %d", errno);
        return false;
    }
    return true;
}

void PidWatchdog::CheckAndWaitIdle()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Condition.wait(lock, [this] { return !m_Idle || m_Stopping; });
}

void PidWatchdog::ChangeAndNotify(bool idle)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Idle != idle) {
        m_Idle = idle;
        if (!idle)
            m_Condition.notify_all();
    }
}

bool PidWatchdog::poll(int timeoutSeconds)
{
    CheckAndWaitIdle();
    if (m_Stopping)
        return false;
    struct kevent event;
    const timespec timeout{timeoutSeconds, 0};
    const int n = kevent(m_Queue, nullptr, 0, &event, 1, &timeout);
    if (m_Stopping)
        return false;
    // A timeout or the stop event says nothing about the process, so the pid stays watched.
    if (n == 0 || (n == 1 && event.filter == EVFILT_USER))
        return true;
    if (n < 0) {
        if (errno == EINTR)
            return true;
        LOG_ERROR("Error reading kevent: %s", std::strerror(errno));
        m_OnError();
    } else {
        // The callbacks run without m_Mutex, so WatchedPid() can still answer; until they return,
        // the old pid counts as watched and another process is refused.
        m_OnExit(static_cast<int>(event.data));
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_WatchedPid = 0;
    m_Idle = true;
    return true;
}
