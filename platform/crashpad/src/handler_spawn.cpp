#include "handler_spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace crashpad {
namespace internal {

namespace {

// fork() without the C library's fork handlers, which take locks that a crashing thread may hold.
pid_t RawFork()
{
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
}

void CloseFrom(int first)
{
    if (syscall(SYS_close_range, first, ~0U, 0) == 0)
        return;
    for (int fd = first; fd < 65536; ++fd)
        close(fd);
}

[[noreturn]] void BecomeHandler(const char* path, char* const argv[], int connectionFd)
{
    setsid();
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP)
            continue;
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Out of the way of the descriptors about to be set.
    const int connection = fcntl(connectionFd, F_DUPFD, 10);
    const int devnull = open("/dev/null", O_RDWR);
    if (connection < 0 || devnull < 0)
        _exit(127);
    dup2(devnull, STDIN_FILENO);
    dup2(connection, c_handlerConnectionFd);
    CloseFrom(c_handlerConnectionFd + 1);
    execve(path, argv, environ);
    _exit(127);
}

} // namespace

bool SpawnHandler(const char* path, char* const argv[], int connectionFd)
{
    const pid_t child = RawFork();
    if (child < 0)
        return false;
    if (child == 0) {
        const pid_t grandchild = RawFork();
        if (grandchild == 0)
            BecomeHandler(path, argv, connectionFd);
        _exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno == ECHILD)
            return true; // reaped already: this process ignores SIGCHLD
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace internal
} // namespace crashpad
