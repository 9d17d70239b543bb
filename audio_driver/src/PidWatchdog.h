#pragma once

// Watches the application's process and calls back when it ends, so that its devices go with it
// even when it crashed. One process at a time: another is refused while one is watched.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class PidWatchdog
{
public:
    // `onExit` gets the exit status the kernel reports (0 when it cannot tell), `onError` is
    // called when waiting failed; both on the watchdog's thread, after which it watches nothing.
    PidWatchdog(std::function<void(int)> onExit, std::function<void()> onError);
    // Stops and joins the thread: at once, also while a process is watched.
    ~PidWatchdog();
    PidWatchdog(const PidWatchdog&) = delete;
    PidWatchdog& operator=(const PidWatchdog&) = delete;

    // Starts watching `pid`. False when another process is watched or the process cannot be
    // watched (it does not exist); watching the same process again is accepted.
    bool watch(int pid);
    // The process watched, 0 for none.
    int WatchedPid() const;

private:
    bool initKqueue(int pid);
    bool poll(int timeoutSeconds);
    void CheckAndWaitIdle();
    void ChangeAndNotify(bool idle);

    int m_Queue = -1;
    std::function<void(int)> m_OnExit;
    std::function<void()> m_OnError;
    std::unique_ptr<std::thread> m_Thread;
    std::atomic<bool> m_Stopping{false};
    // The watched pid and the idle state change together under the mutex, so that a watch
    // accepted while the loop finishes with the previous process is never slept through.
    mutable std::mutex m_Mutex;
    std::condition_variable m_Condition;
    int m_WatchedPid = 0;
    bool m_Idle = true;
};
