// The watch on the application's process, alone and as the plug-in object uses it.
#include "DriverHarness.h"
#include "PidWatchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace driver_test;
using namespace std::chrono_literals;

namespace {

// A child process that lives until it is told to end (or the test process ends).
class Child
{
public:
    Child()
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        m_Pid = fork();
        if (m_Pid == 0) {
            // Only its own pipe: write ends of other children's pipes would keep them alive.
            close_range(3, static_cast<unsigned>(fds[0]) - 1, 0);
            close_range(static_cast<unsigned>(fds[0]) + 1, ~0u, 0);
            char c;
            while (read(fds[0], &c, 1) < 0) {
            }
            _exit(0);
        }
        close(fds[0]);
        m_Pipe = fds[1];
    }
    ~Child() { End(); }
    pid_t Pid() const { return m_Pid; }
    // Ends the child and reaps it.
    void End()
    {
        if (m_Pipe >= 0) {
            close(m_Pipe);
            m_Pipe = -1;
            waitpid(m_Pid, nullptr, 0);
        }
    }

private:
    pid_t m_Pid = -1;
    int m_Pipe = -1;
};

class Exits
{
public:
    void Exited()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Count;
        m_Changed.notify_all();
    }
    bool WaitFor(int count)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, 30s, [&] { return m_Count >= count; });
    }
    int Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Count;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_Count = 0;
};

TEST(PidWatchdog, WatchesOneProcessAtATimeAndTellsWhenItEnds)
{
    Exits exits;
    PidWatchdog watchdog([&](int) { exits.Exited(); }, [] { ADD_FAILURE() << "wait failed"; });
    Child first, second;
    EXPECT_TRUE(watchdog.watch(first.Pid()));
    EXPECT_FALSE(watchdog.watch(second.Pid()));
    EXPECT_TRUE(watchdog.watch(first.Pid()));
    EXPECT_EQ(watchdog.WatchedPid(), first.Pid());

    first.End();
    ASSERT_TRUE(exits.WaitFor(1));
    // The next process is accepted once the first is over, and its end is seen too, however soon
    // after the first it was accepted.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!watchdog.watch(second.Pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(watchdog.WatchedPid(), second.Pid());
    second.End();
    ASSERT_TRUE(exits.WaitFor(2));
    EXPECT_EQ(exits.Count(), 2);
}

TEST(PidWatchdog, RefusesProcessesThatDoNotExistAndStopsAtOnce)
{
    Exits exits;
    PidWatchdog idle([&](int) { exits.Exited(); }, [] {});
    pid_t gone;
    {
        Child child;
        gone = child.Pid();
    }
    EXPECT_FALSE(idle.watch(gone));
    EXPECT_EQ(idle.WatchedPid(), 0);
    EXPECT_FALSE(idle.watch(0));

    Child alive;
    const auto start = std::chrono::steady_clock::now();
    {
        PidWatchdog watching([&](int) { exits.Exited(); }, [] {});
        EXPECT_TRUE(watching.watch(alive.Pid()));
    }
    // Destroyed while watching a live process: no exit reported, and no wait for a poll period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(exits.Count(), 0);
}

TEST(PlugInWatchdog, DevicesGoWhenTheConnectedApplicationEnds)
{
    DriverHarness host;
    Child app;
    host.TrustProcess(app.Pid());
    EXPECT_EQ(host.Command({{"cmd", "connect"}, {"pid", static_cast<int>(app.Pid())}}, app.Pid()), 0);
    EXPECT_EQ(host.Command({{"cmd", "create_device"}, {"name", "A"}, {"uuid", "a"}}, app.Pid()), 0);
    EXPECT_EQ(host.Devices().size(), 2u);

    host.DrainMainQueue();
    const int seen = host.ChangeCount(kAudioObjectPlugInObject, 'dev#');
    app.End();
    ASSERT_TRUE(host.WaitForDeviceListChange(seen, 30s));
    EXPECT_TRUE(host.Devices().empty());

    // A new instance of the application connects afterwards.
    Child next;
    host.TrustProcess(next.Pid());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    OSStatus status;
    while ((status = host.Command({{"cmd", "connect"}, {"pid", static_cast<int>(next.Pid())}}, next.Pid())) !=
               0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(status, 0);
}

} // namespace
