// Semaphores and groups.
#include "Internal.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace pyxa_dispatch {
namespace {

// Waits on `cv` until `ready` holds or the dispatch time `timeout` passes; true when ready.
template <class Ready>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, dispatch_time_t timeout,
               Ready ready)
{
    // Split off because the largest dispatch time does not fit the signed nanosecond count of the
    // deadline below and would come out as a moment long past.
    if (timeout == DISPATCH_TIME_FOREVER) {
        cv.wait(lock, ready);
        return true;
    }
    // Polls the condition once under the lock, so a wait with no time to spare still succeeds when
    // there is nothing to wait for.
    if (timeout == DISPATCH_TIME_NOW)
        return ready();
    // A timeout here is an absolute steady-clock time in nanoseconds, not a duration. The result
    // is the condition's final value, so one that turns true right at the deadline still counts.
    return cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(timeout)),
                         ready);
}

// The value stays at zero or above; blocked threads are counted apart, in m_Waiters.
class Semaphore final : public dispatch_semaphore_s
{
public:
    explicit Semaphore(long value) : m_Value(value) {}

    long Wait(dispatch_time_t timeout)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // Counted under the mutex before blocking, so that Signal knows whether anyone needs a
        // wakeup. A timed-out wait takes itself off again and leaves the value alone.
        ++m_Waiters;
        const bool got = WaitUntil(m_Signal, lock, timeout, [&] { return m_Value > 0; });
        --m_Waiters;
        if (!got)
            return 1;
        --m_Value;
        return 0;
    }

    long Signal()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Value;
        // The raised value stays for a later Wait; the return value tells the caller whether a
        // thread was waiting.
        if (m_Waiters == 0)
            return 0;
        m_Signal.notify_one();
        return 1;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Signal;
    long m_Value;
    long m_Waiters = 0;
};

class Group final : public dispatch_group_s
{
public:
    ~Group() override
    {
        // Blocks still held here are dropped without running; only their queue references have to
        // be given back.
        for (auto& n : m_Notify)
            dispatch_release(n.first);
    }

    void Enter()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Count;
    }

    void Leave()
    {
        std::vector<std::pair<dispatch_queue_t, dispatch_block_t>> notify;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Count == 0)
                Fatal("unbalanced dispatch_group_leave");
            if (--m_Count > 0)
                return;
            // Taking the list out under the lock leaves m_Notify empty, so a group that fills and
            // empties again does not submit the same block twice.
            notify.swap(m_Notify);
            m_Empty.notify_all();
        }
        // Submitted without the mutex, so that queue code is not entered while the group is
        // locked. The reference from Notify is given back only after its use.
        for (auto& n : notify) {
            dispatch_async(n.first, std::move(n.second));
            dispatch_release(n.first);
        }
    }

    long Wait(dispatch_time_t timeout)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return WaitUntil(m_Empty, lock, timeout, [&] { return m_Count == 0; }) ? 0 : 1;
    }

    void Notify(dispatch_queue_t queue, dispatch_block_t block)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Count > 0) {
                // The caller may release the queue before the group empties, so the stored entry
                // needs a reference of its own.
                dispatch_retain(queue);
                m_Notify.emplace_back(queue, std::move(block));
                return;
            }
        }
        dispatch_async(queue, std::move(block));
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Empty;
    long m_Count = 0;
    std::vector<std::pair<dispatch_queue_t, dispatch_block_t>> m_Notify;
};

Semaphore* AsSemaphore(dispatch_semaphore_t s)
{
    if (!s)
        Fatal("null dispatch semaphore");
    return static_cast<Semaphore*>(s);
}

Group* AsGroup(dispatch_group_t g)
{
    if (!g)
        Fatal("null dispatch group");
    return static_cast<Group*>(g);
}

} // namespace
} // namespace pyxa_dispatch

using namespace pyxa_dispatch;

extern "C" {

dispatch_semaphore_t dispatch_semaphore_create(long value)
{
    // Zero is a valid start: the first wait then blocks until a signal.
    return value < 0 ? nullptr : new Semaphore(value);
}

long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout)
{
    return AsSemaphore(semaphore)->Wait(timeout);
}

long dispatch_semaphore_signal(dispatch_semaphore_t semaphore)
{
    return AsSemaphore(semaphore)->Signal();
}

dispatch_group_t dispatch_group_create(void)
{
    return new Group();
}

void dispatch_group_enter(dispatch_group_t group)
{
    AsGroup(group)->Enter();
}

void dispatch_group_leave(dispatch_group_t group)
{
    AsGroup(group)->Leave();
}

long dispatch_group_wait(dispatch_group_t group, dispatch_time_t timeout)
{
    return AsGroup(group)->Wait(timeout);
}

void dispatch_group_notify(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block)
{
    AsGroup(group)->Notify(queue, std::move(block));
}

void dispatch_group_async(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block)
{
    // Entering before the submit keeps the group from looking empty while the item is still
    // queued. The extra reference lets the caller release the group at once; the item drops it
    // only after leaving.
    dispatch_group_enter(group);
    dispatch_retain(group);
    dispatch_async(queue, [group, block = std::move(block)] {
        block();
        dispatch_group_leave(group);
        dispatch_release(group);
    });
}

} // extern "C"
