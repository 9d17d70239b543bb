#pragma once

// A child program of a test: its standard input and output are pipes to the test; it is ended
// (SIGTERM, then SIGKILL) when the object goes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace test_support {

class Process
{
public:
    // `environment` entries ("NAME=value") are added to the test's own, replacing those of the
    // same name.
    // With `withErrors` its standard error comes along with its output.
    Process(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
            bool withErrors = false);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return m_Pid > 0; }
    pid_t Pid() const { return m_Pid; }
    // One line of its output, without the line break; false at its end or after `limit`.
    bool ReadLine(std::string& line, std::chrono::milliseconds limit);
    // Up to `count` bytes of its output; fewer at its end or after `limit`.
    std::string ReadBytes(size_t count, std::chrono::milliseconds limit);
    // Writes a line (a line break is added) to its standard input.
    bool Send(const std::string& line);
    void CloseInput();
    void Signal(int signal);
    // Its exit status (as waitpid gives it), or -1 when it is still running after `limit`.
    int Wait(std::chrono::milliseconds limit);

private:
    pid_t m_Pid = -1;
    int m_Input = -1, m_Output = -1;
    bool m_Reaped = false;
    std::string m_Buffer;
};

// Reads lines of `p` until one starts with `prefix` (returned), or it ends or the bound passes ("").
std::string WaitLine(Process& p, const std::string& prefix,
                     std::chrono::milliseconds bound = std::chrono::seconds(60));

// A child program whose every line of output is kept, read by a thread of its own, so that a test
// can wait for a line said at any time, or since a mark. Its standard error comes along unless
// `withErrors` is false.
class RecordedProcess
{
public:
    RecordedProcess(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment = {}, bool withErrors = true);
    ~RecordedProcess();
    RecordedProcess(const RecordedProcess&) = delete;
    RecordedProcess& operator=(const RecordedProcess&) = delete;

    pid_t Pid() const { return m_Process.Pid(); }
    bool Send(const std::string& line) { return m_Process.Send(line); }
    void Signal(int signal) { m_Process.Signal(signal); }
    // The number of lines said so far, for waiting on what comes after.
    size_t Mark();
    // The first line from the `since`-th on that starts with `prefix`; "" when none came in time.
    std::string WaitLine(const std::string& prefix, size_t since = 0,
                         std::chrono::milliseconds bound = std::chrono::seconds(60));
    bool Said(const std::string& line);
    size_t Count(const std::string& line);
    std::string All();
    // Its exit code (128 + the signal when a signal ended it), or -1 when it still runs after `limit`.
    int Wait(std::chrono::milliseconds limit);
    // Closes its input, sends `signal`, waits for it to end (SIGKILL after a while) and for the
    // rest of its output.
    void Finish(int signal = SIGTERM);

private:
    Process m_Process;
    std::atomic<bool> m_Ended{false};
    int m_Status = -1;
    std::thread m_Reader;
    std::mutex m_Mutex;
    std::condition_variable m_Said;
    std::vector<std::string> m_Lines;
};

} // namespace test_support
