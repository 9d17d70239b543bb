#pragma once

#include <chrono>
#include <future>
#include <mutex>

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
