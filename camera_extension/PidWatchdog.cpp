/*
 * Waits on a worker thread for a process to exit and reports it through a callback. Create makes
 * the kqueue and starts the worker, which repeats poll; watch registers one process and signals
 * the semaphore, and poll delivers its exit, clears the watch and leaves the worker to sleep until
 * the next one. The destructor wakes the worker and joins it before it closes anything the worker
 * uses.
 */
#include "PidWatchdog.h"

#include <os/log.h>
#include <sys/event.h>

#include <cerrno>
#include <unistd.h>

namespace {
constexpr uintptr_t kWakeEvent = 1;
}

NSRef<WaitableThread> WaitableThread::threadWithBlock(std::function<void()> body)
{
    return NSRef<WaitableThread>::adopt(new WaitableThread(std::move(body)));
}

WaitableThread::WaitableThread(std::function<void()> body)
    : NSThread(std::move(body)), waiter(dispatch_group_create())
{
}

WaitableThread::~WaitableThread()
{
    dispatch_release(waiter);
}

bool WaitableThread::start()
{
    // Entered before the thread runs, so a join straight after start finds the group occupied and
    // main's leave has its match; a failed start takes the entry back.
    dispatch_group_enter(waiter);
    if (NSThread::start())
        return true;
    dispatch_group_leave(waiter);
    return false;
}

void WaitableThread::main()
{
    NSThread::main();
    dispatch_group_leave(waiter);
}

void WaitableThread::join()
{
    dispatch_group_wait(waiter, DISPATCH_TIME_FOREVER);
}

std::unique_ptr<PidWatchdog> PidWatchdog::Create(std::function<void(intptr_t status)> notify,
                                                 std::function<void()> notifyError)
{
    std::unique_ptr<PidWatchdog> w(new PidWatchdog());
    w->semaphore = dispatch_semaphore_create(0);
    w->notify = std::move(notify);
    w->notifyError = std::move(notifyError);
    w->sockKqueue = kqueue();
    if (w->sockKqueue < 0) {
        os_log(OS_LOG_DEFAULT, "Error creating kqueue: %d", errno);
        return nullptr;
    }
    struct kevent wake;
    EV_SET(&wake, kWakeEvent, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
    kevent(w->sockKqueue, &wake, 1, nullptr, 0, nullptr);
    // The destructor waits for the worker, so the worker may use the watchdog as long as it runs.
    PidWatchdog* self = w.get();
    w->thread = WaitableThread::threadWithBlock([self] {
        while (!self->thread->isCancelled())
            self->poll(1);
    });
    w->thread->setName("PidWatchdog");
    // Started only once the member holds the thread, because the block reads self->thread on its
    // first pass.
    if (!w->thread->start()) {
        close(w->sockKqueue);
        w->sockKqueue = -1;
        w->thread = nullptr;
        return nullptr;
    }
    return w;
}

PidWatchdog::~PidWatchdog()
{
    if (thread) {
        // Set before either wake-up: a worker that woke and still read false would carry on into
        // another wait.
        stopping.store(true);
        thread->cancel();
        dispatch_semaphore_signal(semaphore);
        struct kevent wake;
        EV_SET(&wake, kWakeEvent, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
        kevent(sockKqueue, &wake, 1, nullptr, 0, nullptr);
        thread->join();
    }
    if (sockKqueue >= 0)
        close(sockKqueue);
    if (semaphore)
        dispatch_release(semaphore);
}

void PidWatchdog::poll(int timeout_sec)
{
    // Destruction apart, a count taken while `run` is false was left by the last exit, so the
    // worker sleeps until a watch signals; with `run` true it is the watch's own signal and is
    // simply used up.
    if (dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW) == 0 && !run.load()) {
        // Destruction signals once, after setting `stopping`: when that was the count just taken,
        // a sleep on the semaphore would never end.
        if (stopping.load())
            return;
        dispatch_semaphore_wait(semaphore, DISPATCH_TIME_FOREVER);
        if (stopping.load())
            return;
    }
    struct kevent event;
    EV_SET(&event, 0, 0, 0, 0, 0, nullptr);
    const timespec timeout{timeout_sec, 0};
    const int n = kevent(sockKqueue, nullptr, 0, &event, 1, &timeout);
    if (n == 0 || stopping.load())
        return;
    if (n > 0 && event.filter == EVFILT_USER)
        return;
    if (n > 0) {
        if (notify)
            notify(event.data);
    } else {
        if (notifyError)
            notifyError();
        os_log(OS_LOG_DEFAULT, "Error reading kevent: %ld", static_cast<long>(event.data));
    }
    // Cleared after the callback, so a watch on another process from inside it is still refused.
    pid.store(0);
    run.store(false);
    dispatch_semaphore_signal(semaphore);
}

bool PidWatchdog::initKqueue(int32_t p)
{
    if (p < 0)
        return false;
    pid.store(p);
    struct kevent change;
    // One-shot: the kernel removes the filter once the exit is delivered, so nothing needs
    // deleting before the next watch.
    EV_SET(&change, static_cast<uintptr_t>(p), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (kevent(sockKqueue, &change, 1, nullptr, 0, nullptr) < 0) {
        os_log(OS_LOG_DEFAULT, "register filter: %d", errno);
        pid.store(0);
        return false;
    }
    run.store(true);
    dispatch_semaphore_signal(semaphore);
    return true;
}

bool PidWatchdog::watch(int32_t p)
{
    const int32_t current = pid.load();
    if (current != 0 && current != p)
        return false;
    return initKqueue(p);
}
