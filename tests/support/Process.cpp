/*
 * Runs child programs over a pair of pipes, with time limits on reading and waiting, and can keep
 * a transcript of all the lines a child prints. Process holds the pipe ends and one buffer that
 * its line and byte readers share, so what one reads ahead the other serves. RecordedProcess hands
 * the output side to its reader thread alone; the test's threads search the stored lines under
 * m_Mutex and sleep on m_Said until more arrive. Ending a child goes in a fixed order: close its
 * input, signal it, reap it and, for a recorded one, join the reader.
 */
#include "Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace test_support {

Process::Process(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 bool withErrors)
{
    int in[2], out[2];
    // Both pipes are close-on-exec, so the child keeps only the copies that dup2 makes on its
    // descriptors 0, 1 and, with errors, 2.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (withErrors)
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its '=', so a given "HOME=/tmp" replaces "HOME=/root" but leaves
        // "HOMEPAGE=x" alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& given : environment)
            replaced |= given.compare(0, name.size(), name) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    // Filled only once `env` is complete: growing `env` can move its strings and would leave these
    // pointers dangling.
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // argv[0] has to be a path, as posix_spawn does not search PATH.
    if (posix_spawn(&m_Pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        m_Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must not stay open here: while this process held out[1], reading m_Output
    // would never come to an end.
    close(in[0]);
    close(out[1]);
    m_Input = in[1];
    m_Output = out[0];
}

Process::~Process()
{
    CloseInput();
    // Once a child is reaped its pid can belong to another process, so nothing may be sent to it
    // any more.
    if (m_Pid > 0 && !m_Reaped) {
        kill(m_Pid, SIGTERM);
        if (Wait(std::chrono::seconds(10)) == -1) {
            kill(m_Pid, SIGKILL);
            Wait(std::chrono::seconds(30));
        }
    }
    if (m_Output >= 0)
        close(m_Output);
}

bool Process::ReadLine(std::string& line, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The buffer is searched before the clock is read, so a line already there is returned
        // even for a zero or negative limit. With "ab\ncd" buffered, `line` becomes "ab" and "cd"
        // waits for the next call.
        const size_t end = m_Buffer.find('\n');
        if (end != std::string::npos) {
            line = m_Buffer.substr(0, end);
            m_Buffer.erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{m_Output, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the deadline decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = read(m_Output, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        m_Buffer.append(chunk, static_cast<size_t>(n));
    }
}

std::string Process::ReadBytes(size_t count, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_Buffer.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{m_Output, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = read(m_Output, chunk, sizeof chunk);
        if (n <= 0)
            break;
        m_Buffer.append(chunk, static_cast<size_t>(n));
    }
    // A chunk can bring more than was asked for: with 64 bytes buffered and a `count` of 10, 10
    // are returned and 54 stay for the next read of either kind.
    std::string out = m_Buffer.substr(0, std::min(count, m_Buffer.size()));
    m_Buffer.erase(0, out.size());
    return out;
}

bool Process::Send(const std::string& line)
{
    const std::string l = line + "\n";
    return m_Input >= 0 && write(m_Input, l.data(), l.size()) == ssize_t(l.size());
}

void Process::CloseInput()
{
    if (m_Input >= 0)
        close(m_Input);
    m_Input = -1;
}

void Process::Signal(int signal)
{
    if (m_Pid > 0 && !m_Reaped)
        kill(m_Pid, signal);
}

int Process::Wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // Asked at least once, even with a zero limit. A child can be reaped only once, so after a
        // successful call waitpid fails and a further call returns -1.
        const pid_t r = waitpid(m_Pid, &status, WNOHANG);
        if (r == m_Pid) {
            m_Reaped = true;
            return status;
        }
        if (r < 0 || std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string WaitLine(Process& p, const std::string& prefix, std::chrono::milliseconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    std::string line;
    // Lines that do not match are consumed on the way and cannot be waited for later.
    while (p.ReadLine(
        line, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())))
        if (line.rfind(prefix, 0) == 0)
            return line;
    return std::string();
}

RecordedProcess::RecordedProcess(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, bool withErrors)
    : m_Process(arguments, environment, withErrors)
{
    // Started in the body, not in the initializer list, because the thread uses the mutex, the
    // condition and the lines, which are declared after m_Reader and must exist first.
    m_Reader = std::thread([this] {
        std::string line;
        // After the program ended, what is left in the pipe is read; a program it started that
        // still holds the pipe does not keep the reader.
        for (;;)
            if (m_Process.ReadLine(line, std::chrono::milliseconds(100))) {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Lines.push_back(line);
                m_Said.notify_all();
            } else if (m_Ended) {
                break;
            }
    });
}

RecordedProcess::~RecordedProcess()
{
    Finish();
}

size_t RecordedProcess::Mark()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Lines.size();
}

std::string RecordedProcess::WaitLine(const std::string& prefix, size_t since,
                                      std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    std::string found;
    // The stored lines are searched before any sleep, so a line that came before this call counts
    // too. With `since` 3 the first three lines are ignored; taking Mark() before the action under
    // test avoids matching an older line.
    m_Said.wait_for(lock, bound, [&] {
        for (size_t i = since; i < m_Lines.size(); ++i)
            if (m_Lines[i].rfind(prefix, 0) == 0) {
                found = m_Lines[i];
                return true;
            }
        return false;
    });
    return found;
}

bool RecordedProcess::Said(const std::string& line)
{
    return Count(line) > 0;
}

size_t RecordedProcess::Count(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Compares whole lines, unlike WaitLine, which takes a prefix.
    return static_cast<size_t>(std::count(m_Lines.begin(), m_Lines.end(), line));
}

std::string RecordedProcess::All()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::string all;
    for (const std::string& l : m_Lines)
        all += l + "\n";
    return all;
}

int RecordedProcess::Wait(std::chrono::milliseconds limit)
{
    if (!m_Process.Started())
        return -1;
    // The result is kept because the child can be reaped only once; later calls answer from
    // m_Status.
    if (m_Status < 0) {
        const int status = m_Process.Wait(limit);
        if (status == -1)
            return -1;
        // An exit with code 3 gives 3, an end by SIGTERM (15) gives 143, so a known status is
        // never negative.
        m_Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return m_Status;
}

void RecordedProcess::Finish(int signal)
{
    m_Process.CloseInput();
    if (m_Status < 0 && m_Process.Started()) {
        m_Process.Signal(signal);
        if (Wait(std::chrono::seconds(30)) == -1) {
            m_Process.Signal(SIGKILL);
            Wait(std::chrono::seconds(30));
        }
    }
    // Set only after the wait for the child, so that the reader goes on collecting while the
    // program still runs. The join must come before the members that the thread uses are
    // destroyed.
    m_Ended = true;
    if (m_Reader.joinable())
        m_Reader.join();
}

} // namespace test_support
