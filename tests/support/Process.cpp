#include "Process.h"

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
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&m_Pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        m_Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_Input = in[1];
    m_Output = out[0];
}

Process::~Process()
{
    CloseInput();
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

} // namespace test_support
