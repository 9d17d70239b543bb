// The watch on the application's process: a kqueue process-exit event waited for on a worker
// thread of its own, which calls back when the process ends.
#pragma once

#include <Foundation/NSThread.h>
#include <dispatch/dispatch.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// A thread that can be waited for: `join` returns once its body has returned.
class WaitableThread : public NSThread
{
public:
    static NSRef<WaitableThread> threadWithBlock(std::function<void()> body);
    ~WaitableThread() override;

    bool start() override;
    void main() override;
    void join();

private:
    explicit WaitableThread(std::function<void()> body);
    dispatch_group_t waiter;
};

// The owner must not destroy it from inside one of its callbacks (they run on the worker, which
// the destructor waits for).
class PidWatchdog
{
public:
    // Null when the kqueue or the worker cannot be made.
    static std::unique_ptr<PidWatchdog> Create(std::function<void(intptr_t status)> notify,
                                               std::function<void()> notifyError);
    virtual ~PidWatchdog();

    // One pass of the worker.
    virtual void poll(int timeout_sec);
    virtual bool initKqueue(int32_t pid);
    // Starts watching `pid`; false while another process is watched, or when it cannot be.
    virtual bool watch(int32_t pid);

    int32_t watchedPid() const { return pid.load(); }

protected:
    PidWatchdog() = default;

private:
    int32_t sockKqueue = -1;
    std::atomic<int32_t> pid{0};
    std::function<void(intptr_t)> notify;
    std::function<void()> notifyError;
    NSRef<WaitableThread> thread;
    dispatch_semaphore_t semaphore = nullptr; // wakes the worker when a watch begins
    std::atomic<bool> run{false};
    // Destruction wakes the worker wherever it waits: on the semaphore, or in the kqueue
    // through a user event.
    std::atomic<bool> stopping{false};
};
