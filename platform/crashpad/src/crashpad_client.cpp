#include "client/crashpad_client.h"

#include "client/crash_report_database.h"
#include "crash_report_writer.h"
#include "database_layout.h"
#include "handler_spawn.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace crashpad {

namespace {

constexpr int c_crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t c_signalStackSize = 64 * 1024;
constexpr int c_handlerReadyWaitMs = 10000;

// Everything the signal handler needs, made at start and never freed, so that a crash during
// the process's exit still finds it.
struct SCapture
{
    std::string newFolder;
    std::string pendingFolder;
    std::vector<std::string> annotationTexts;
    std::vector<const char*> annotations;
    std::vector<std::string> attachmentPaths;
    std::vector<const char*> attachments;
    internal::SReportConfig report;

    std::string handler;
    std::vector<std::string> handlerArguments;
    std::vector<char*> handlerArgv;
    bool restartable = false;
    // This process's end of the connection to the handler, -1 without one.
    std::atomic<int> connection{-1};
};

SCapture* g_capture = nullptr;
std::mutex g_startMutex;
struct sigaction g_previous[NSIG];
std::atomic<pid_t> g_crashingThread{0};
std::atomic<bool> g_reported{false};

void RestorePreviousHandlers()
{
    for (const int signal : c_crashSignals)
        sigaction(signal, &g_previous[signal], nullptr);
}

// Whether the handler has gone: its end of the connection is closed.
bool HandlerGone(int connection)
{
    pollfd fd{connection, POLLRDHUP, 0};
    const int n = poll(&fd, 1, 0);
    return n < 0 || (n > 0 && (fd.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0);
}

// Starts the handler on a new connection whose other end stays in this process (with its
// descriptor closed on exec) until the process ends. Async-signal-safe.
bool ConnectHandler(SCapture& capture)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    const bool started = internal::SpawnHandler(capture.handler.c_str(), capture.handlerArgv.data(), ends[1]);
    close(ends[1]);
    if (!started) {
        close(ends[0]);
        return false;
    }
    const int previous = capture.connection.exchange(ends[0]);
    if (previous >= 0)
        close(previous);
    return true;
}

void HandleCrash(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const pid_t self = internal::SafeGetTid();
    pid_t expected = 0;
    if (!g_crashingThread.compare_exchange_strong(expected, self)) {
        if (expected != self) {
            // Another thread is writing its report: let it finish, then die as it does.
            const timespec pause{0, 10 * 1000 * 1000};
            for (int i = 0; i < 1000 && !g_reported.load(); ++i)
                nanosleep(&pause, nullptr);
        }
        // A crash inside the writer itself, or after the report: no second report.
    } else {
        SCapture& capture = *g_capture;
        internal::SCrash crash;
        crash.signal = signal;
        crash.info = info;
        crash.context = static_cast<const ucontext_t*>(context);
        internal::WriteCrashReport(capture.report, crash);
        if (capture.restartable && !capture.handler.empty()) {
            const int connection = capture.connection.load();
            if (connection < 0 || HandlerGone(connection))
                ConnectHandler(capture);
        }
        g_reported.store(true);
    }

    RestorePreviousHandlers();
    // A fault repeats when its instruction runs again; anything else is sent again. Either way
    // the signal reaches the previous handler, or its default action ends the process.
    if (info == nullptr || info->si_code <= 0 || info->si_code == SI_KERNEL || signal == SIGABRT ||
        signal == SIGTRAP || signal == SIGSYS)
        internal::SafeTgkill(getpid(), self, signal);
    errno = savedErrno;
}

void InstallSignalStack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_sp != nullptr)
        return; // the thread has one already (a sanitizer's, for example)
    static char* const memory = new char[c_signalStackSize]; // kept for crashes during exit
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = c_signalStackSize;
    sigaltstack(&stack, nullptr);
}

} // namespace

bool CrashpadClient::StartHandler(const base::FilePath& handler, const base::FilePath& database,
                                  const base::FilePath& metrics_dir, const std::string& url,
                                  const std::map<std::string, std::string>& annotations,
                                  const std::vector<std::string>& arguments, bool restartable,
                                  bool asynchronous_start, const std::vector<base::FilePath>& attachments)
{
    std::lock_guard<std::mutex> lock(g_startMutex);
    if (g_capture != nullptr)
        return false;
    if (!CrashReportDatabase::Initialize(database))
        return false;

    auto capture = std::make_unique<SCapture>();
    capture->newFolder = database.Append(layout::c_new).value() + '/';
    capture->pendingFolder = database.Append(layout::c_pending).value() + '/';
    for (const auto& annotation : annotations)
        capture->annotationTexts.push_back(annotation.first + '=' + annotation.second);
    for (const std::string& text : capture->annotationTexts)
        capture->annotations.push_back(text.c_str());
    for (const base::FilePath& attachment : attachments)
        capture->attachmentPaths.push_back(attachment.value());
    for (const std::string& path : capture->attachmentPaths)
        capture->attachments.push_back(path.c_str());
    capture->report.newFolder = capture->newFolder.c_str();
    capture->report.pendingFolder = capture->pendingFolder.c_str();
    capture->report.annotations = capture->annotations.data();
    capture->report.annotationCount = capture->annotations.size();
    capture->report.attachments = capture->attachments.data();
    capture->report.attachmentCount = capture->attachments.size();

    capture->handler = handler.value();
    capture->restartable = restartable;
    if (!capture->handler.empty()) {
        std::vector<std::string>& args = capture->handlerArguments;
        args.push_back(capture->handler);
        args.push_back("--database=" + database.value());
        if (!metrics_dir.empty())
            args.push_back("--metrics-dir=" + metrics_dir.value());
        if (!url.empty())
            args.push_back("--url=" + url);
        for (const std::string& text : capture->annotationTexts)
            args.push_back("--annotation=" + text);
        args.insert(args.end(), arguments.begin(), arguments.end());
        args.push_back("--handshake-fd=" + std::to_string(internal::c_handlerConnectionFd));
        for (std::string& arg : args)
            capture->handlerArgv.push_back(&arg[0]);
        capture->handlerArgv.push_back(nullptr);

        if (!ConnectHandler(*capture))
            return false;
        if (!asynchronous_start) {
            // The handler says it is ready with one byte once it has opened the database.
            pollfd fd{capture->connection.load(), POLLIN, 0};
            char ready = 0;
            if (poll(&fd, 1, c_handlerReadyWaitMs) != 1 || recv(fd.fd, &ready, 1, MSG_DONTWAIT) != 1) {
                close(capture->connection.load());
                return false;
            }
        }
    }

    g_capture = capture.release();
    InstallSignalStack();
    struct sigaction action = {};
    action.sa_sigaction = HandleCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : c_crashSignals)
        sigaction(signal, &action, &g_previous[signal]);
    return true;
}

} // namespace crashpad
