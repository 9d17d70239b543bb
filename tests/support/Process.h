#pragma once

// A child program of a test: its standard input and output are pipes to the test; it is ended
// (SIGTERM, then SIGKILL) when the object goes.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

class Process
{
public:
    // `environment` entries ("NAME=value") are added to the test's own.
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

} // namespace test_support
