// The watch on the application's process, with forked children standing in for it.
#include "TestSupport.h"
#include <camera_extension/PidWatchdog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Generous bound on a loaded machine.
constexpr auto kLong = 30s;

// A child that lives until its pipe closes.
struct Child
{
    Child()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // Only its own pipe: a write end inherited from a sibling would keep it alive.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != fds[0])
                    close(fd);
            char c;
            while (read(fds[0], &c, 1) < 0) {
            }
            _exit(0);
        }
        close(fds[0]);
        writeEnd = fds[1];
    }
    void End()
    {
        if (writeEnd >= 0)
            close(writeEnd);
        writeEnd = -1;
    }
    void Reap()
    {
        End();
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Child() { Reap(); }
    pid_t pid = -1;
    int writeEnd = -1;
};

class Watchdog : public testing::Test
{
protected:
    void SetUp() override
    {
        m_Watchdog = PidWatchdog::Create(
            [this](intptr_t) {
                std::lock_guard<std::mutex> lock(m_Mutex);
                ++m_Exits;
                m_Changed.notify_all();
            },
            [this] {
                std::lock_guard<std::mutex> lock(m_Mutex);
                ++m_Errors;
            });
        ASSERT_TRUE(m_Watchdog);
    }

    bool WaitExits(int n)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, kLong, [&] { return m_Exits >= n; });
    }

    ext_test::LogCapture m_Log;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_Exits = 0, m_Errors = 0;
    std::unique_ptr<PidWatchdog> m_Watchdog;
};

TEST_F(Watchdog, OneWatchAtATimeUntilTheProcessEnds)
{
    Child app, other;
    ASSERT_GT(app.pid, 0);
    ASSERT_GT(other.pid, 0);
    EXPECT_TRUE(m_Watchdog->watch(app.pid));
    EXPECT_FALSE(m_Watchdog->watch(other.pid)); // another one while the first lives
    EXPECT_TRUE(m_Watchdog->watch(app.pid));    // the same one again
    EXPECT_EQ(m_Watchdog->watchedPid(), app.pid);

    app.End(); // the application exits
    ASSERT_TRUE(WaitExits(1));
    app.Reap();
    // The watch is over: any process may be watched now.
    for (int i = 0; i < 3000 && m_Watchdog->watchedPid() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(m_Watchdog->watch(other.pid));
    other.End();
    ASSERT_TRUE(WaitExits(2));
    EXPECT_EQ(m_Exits, 2); // once per registration
    EXPECT_EQ(m_Errors, 0);
}

TEST_F(Watchdog, AProcessThatIsGoneCannotBeWatched)
{
    Child gone;
    const pid_t pid = gone.pid;
    gone.Reap();
    EXPECT_FALSE(m_Watchdog->watch(pid));
    EXPECT_TRUE(m_Log.Contains("register filter: "));
    EXPECT_EQ(m_Watchdog->watchedPid(), 0);
    EXPECT_FALSE(m_Watchdog->watch(-5));
    Child app;
    EXPECT_TRUE(m_Watchdog->watch(app.pid));
}

TEST_F(Watchdog, DestructionDoesNotWaitForAWatchThatNeverEnds)
{
    Child app;
    // Asleep after an ended watch, and watching a live process: destruction returns either way.
    ASSERT_TRUE(m_Watchdog->watch(app.pid));
    const auto start = std::chrono::steady_clock::now();
    m_Watchdog.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLong);

    SetUp();
    Child brief;
    ASSERT_TRUE(m_Watchdog->watch(brief.pid));
    brief.End();
    ASSERT_TRUE(WaitExits(1));
    m_Watchdog.reset(); // the worker sleeps on its semaphore now
}

// The worker may be anywhere in its pass when destruction begins, also just at its start, where it
// takes the semaphore's count before deciding to sleep on it.
TEST(WatchdogLifetime, DestructionReturnsWhereverTheWorkerIs)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done] {
        for (int i = 0; i < 3000; ++i)
            PidWatchdog::Create([](intptr_t) {}, [] {}).reset();
        done->set_value();
    }).detach(); // left to the process if a destruction never returns
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(120)), std::future_status::ready);
}

} // namespace
