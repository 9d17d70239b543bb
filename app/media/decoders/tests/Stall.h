#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

// Holds a decoder's worker inside its first observer call until the test releases it.
class CStall
{
public:
    void operator()()
    {
        if (m_First) {
            m_First = false;
            m_Entered.set_value();
            std::lock_guard<std::mutex> wait(m_Gate);
        }
    }
    bool WaitEntered() { return m_Future.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    void Release() { m_Hold.unlock(); }

private:
    std::mutex m_Gate;
    std::unique_lock<std::mutex> m_Hold{m_Gate};
    bool m_First = true;
    std::promise<void> m_Entered;
    std::future<void> m_Future = m_Entered.get_future();
};

// Runs a decoder's destruction on a thread of its own while the worker is stalled. The destructor
// sets the stop flag and then joins the worker, and nothing before the join sleeps: once the
// thread sleeps, the flag is set, however long a loaded machine took to get there.
class CStoppingThread
{
public:
    explicit CStoppingThread(std::function<void()> destroy)
        : m_Thread([this, destroy = std::move(destroy)] {
              m_Tid = static_cast<long>(::syscall(SYS_gettid));
              destroy();
          })
    {
    }
    ~CStoppingThread() { Join(); }
    CStoppingThread(const CStoppingThread&) = delete;
    CStoppingThread& operator=(const CStoppingThread&) = delete;

    bool WaitSleeping()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (State() == 'S')
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void Join()
    {
        if (m_Thread.joinable())
            m_Thread.join();
    }

private:
    // The scheduler state of the thread ("S": sleeping), from after its name in /proc.
    char State() const
    {
        const long tid = m_Tid.load();
        if (tid == 0)
            return 0;
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t name = line.rfind(')');
        return name != std::string::npos && name + 2 < line.size() ? line[name + 2] : 0;
    }

    std::atomic<long> m_Tid{0};
    std::thread m_Thread;
};
