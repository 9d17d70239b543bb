// A program made to crash leaves a report in the database's pending folder, and the handler it
// started finds it once the program has gone.

#include "client/crash_report_database.h"

#include <gtest/gtest.h>
#include <support/TempFolder.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Handed to posix_spawn so that the child runs in this process's environment.
extern char** environ;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool c_sanitizer = true; // its own handler takes over faults after ours and exits with 1
#else
constexpr bool c_sanitizer = false;
#endif

// The process and the pipe ends this side keeps; whoever calls Start closes both. A pid of -1
// means that nothing was started.
struct SChild
{
    pid_t pid = -1;
    int in = -1;  // its standard input
    int out = -1; // its standard output
};

SChild Start(const std::vector<std::string>& args)
{
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the parent's ends. The copies that dup2 makes
    // on descriptors 0 and 1 do not carry the flag and so survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // argv needs writable strings, and its pointers stay valid because `copy` is not changed once
    // they are taken.
    std::vector<std::string> copy = args;
    for (std::string& arg : copy)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    SChild child;
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the child's ends closed here, ReadLine meets the end of the stream when the last writer
    // has gone instead of blocking for good.
    close(in[0]);
    close(out[1]);
    child.in = in[1];
    child.out = out[0];
    return child;
}

// The wait status, or -1 when it has not ended within the bound.
int Wait(pid_t pid, std::chrono::seconds bound = 60s)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // Polled, since a blocking wait could not be held to the bound.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        // Not a child of this process, or already reaped.
        if (done < 0)
            return -1;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe. The end of the
// stream ends the line too, and what came before it is returned.
std::string ReadLine(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder that does not exist gives an empty list instead of an exception, so the tests may look
// before anything has been created.
std::vector<fs::path> FilesIn(const fs::path& folder, const std::string& suffix)
{
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(entry.path());
    }
    return found;
}

// Waits for a file ending in `suffix` to appear in `folder`.
std::vector<fs::path> WaitForFiles(const fs::path& folder, const std::string& suffix,
                                   std::chrono::seconds bound = 60s)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    std::vector<fs::path> found;
    // Looks once before checking the clock, so a file that is already there is returned without
    // any delay.
    while ((found = FilesIn(folder, suffix)).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    return found;
}

// Returns what the shell command writes to its standard output, or nothing when it could not be
// started.
std::string Run(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

// The function names of the report's frames that lie in `module`, innermost first.
std::vector<std::string> Symbolize(const std::string& report, const std::string& module)
{
    const std::size_t from = report.find("\nstack\n");
    std::istringstream stack(report.substr(from, report.find("\nmodules\n") - from));
    // A frame counts when its line names the module by full path, followed by a hexadecimal
    // offset.
    const std::string marker = " " + module + "+0x";
    std::string offsets;
    for (std::string line; std::getline(stack, line);) {
        const std::size_t at = line.find(marker);
        if (at == std::string::npos)
            continue;
        unsigned long offset = std::stoul(line.substr(at + marker.size()), nullptr, 16);
        // A return address names the instruction after the call.
        if (line.rfind("  #0 ", 0) != 0)
            offset -= 1;
        std::ostringstream hex;
        hex << " 0x" << std::hex << offset;
        offsets += hex.str();
    }
    std::vector<std::string> names;
    std::istringstream lines(Run("addr2line -f -e '" + module + "'" + offsets));
    std::string name, place;
    // With -f, addr2line prints two lines for each address, the function and then its source
    // position; only the first is kept.
    while (std::getline(lines, name) && std::getline(lines, place))
        names.push_back(name);
    return names;
}

// Other frames may stand between the wanted ones, but the order must hold: A, X, B satisfies A, B
// while B, A does not. Matching part of a name lets mangled names pass.
bool InOrder(const std::vector<std::string>& names, const std::vector<std::string>& wanted)
{
    std::size_t w = 0;
    for (const std::string& name : names) {
        if (w < wanted.size() && name.find(wanted[w]) != std::string::npos)
            ++w;
    }
    return w == wanted.size();
}

// The identifier as readelf prints it, from the label to the end of that line; empty when the
// module has none.
std::string BuildId(const std::string& module)
{
    const std::string notes = Run("readelf -n '" + module + "'");
    const std::string label = "Build ID: ";
    const std::size_t at = notes.find(label);
    return at == std::string::npos
               ? ""
               : notes.substr(at + label.size(), notes.find('\n', at) - at - label.size());
}

// Gives each test a temporary folder of its own for the database and the log. Because this process
// adopts orphaned handlers, Wait works on them as on direct children.
class CrashCaptureTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Handlers run as grandchildren of the crashing program; they come back to this process
        // when their parents end, so that the tests can wait for them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    void TearDown() override
    {
        // Reap whatever handler has ended (they end with the program they served).
        const auto until = std::chrono::steady_clock::now() + 60s;
        // A negative result means that no children are left, zero that some are still running, and
        // a pid that one was reaped and the next can be tried at once. This runs before m_temp is
        // destroyed, so a handler that ends in time does not lose its folder while it works.
        while (std::chrono::steady_clock::now() < until) {
            const pid_t pid = waitpid(-1, nullptr, WNOHANG);
            if (pid < 0)
                break;
            if (pid == 0)
                std::this_thread::sleep_for(20ms);
        }
    }

    fs::path Database() const { return fs::path(m_temp.Path()) / "data" / "com.example.app"; }
    fs::path Log() const { return fs::path(m_temp.Path()) / "webcam.log"; }

    // The one report the crash left.
    std::string OnlyReport()
    {
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value; the empty string then makes the caller's checks fail.
        const std::vector<fs::path> reports = FilesIn(Database() / "pending", ".dmp");
        EXPECT_EQ(reports.size(), 1u);
        EXPECT_TRUE(FilesIn(Database() / "new", ".dmp").empty()) << "a report left half-written";
        return reports.empty() ? std::string() : ReadFile(reports[0]);
    }

    test_support::TempFolder m_temp{"crashpad-test"};
};

// One crash and what its report must say. `header` may stop in the middle of a line, as after
// "sender-pid ", where the number differs from run to run. `frames` holds the helper's own
// functions only, because Symbolize drops the frames of other modules.
struct SCrashCase
{
    const char* helper;
    const char* mode;
    int signal;
    const char* header; // lines the report starts with, after the process lines
    std::vector<std::string> frames;
};

} // namespace

TEST_F(CrashCaptureTest, AFatalSignalLeavesAReport)
{
    // Innermost first. The thread case leaves out the last name, since a worker thread's stack
    // does not contain main.
    const std::vector<std::string> chain = {"CrashLevel3", "CrashLevel2", "CrashLevel1", "main"};
    const std::vector<SCrashCase> cases = {
        {CRASH_HELPER_FP, "segv", SIGSEGV,
         "signal 11 SIGSEGV\ncode 1 SEGV_MAPERR\nfault-address 0x0000000000000010\nannotation "
         "version=1.5.68\n",
         chain},
        {CRASH_HELPER_NOFP, "segv", SIGSEGV, "signal 11 SIGSEGV\ncode 1 SEGV_MAPERR\n", chain},
        {CRASH_HELPER_FP, "abort", SIGABRT, "signal 6 SIGABRT\ncode -6 SI_TKILL\nsender-pid ", chain},
        {CRASH_HELPER_NOFP, "abort", SIGABRT, "signal 6 SIGABRT\ncode -6 SI_TKILL\n", chain},
        {CRASH_HELPER_FP,
         "thread-segv",
         SIGSEGV,
         "signal 11 SIGSEGV\ncode 1 SEGV_MAPERR\n",
         {chain.begin(), chain.end() - 1}},
    };
    for (const SCrashCase& c : cases) {
        SCOPED_TRACE(std::string(c.helper) + " " + c.mode);
        // Reports of the case before would break the count in OnlyReport.
        fs::remove_all(Database());
        fs::remove(Log());
        SChild child = Start({c.helper, c.mode, Database().string(), "--log=" + Log().string()});
        ASSERT_GT(child.pid, 0);
        close(child.in);
        const int status = Wait(child.pid);
        close(child.out);
        ASSERT_NE(status, -1) << "the program did not end";
        // Only the segmentation fault is affected: an abort must end the helper by its signal in
        // sanitizer builds as well.
        if (c_sanitizer && c.signal == SIGSEGV) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << "it died of its signal, not of the report";
            EXPECT_EQ(WTERMSIG(status), c.signal);
        }

        const std::string report = OnlyReport();
        ASSERT_EQ(report.rfind("PYXA-CRASH-REPORT 1\nuuid ", 0), 0u) << report;
        // The newlines on both sides keep pid 12 from matching a line for pid 123.
        EXPECT_NE(report.find("\npid " + std::to_string(child.pid) + "\n"), std::string::npos);
        EXPECT_NE(report.find("\nexecutable " + fs::canonical(c.helper).string() + "\n"), std::string::npos);
        EXPECT_NE(report.find(c.header), std::string::npos) << report.substr(0, 600);
        EXPECT_TRUE(InOrder(Symbolize(report, fs::canonical(c.helper).string()), c.frames)) << report;
        if (std::string(c.mode) == "thread-segv") {
            EXPECT_NE(report.find("\nthread-name CrashingWorker\n"), std::string::npos);
            // The first thread's tid equals the pid on Linux, so a report with that tid would
            // describe the wrong thread.
            EXPECT_EQ(report.find("\ntid " + std::to_string(child.pid) + "\n"), std::string::npos);
        }

        // Modules with the build identifiers that a symbol server is asked for.
        const std::string id = BuildId(c.helper);
        // Without an identifier in the helper there would be nothing to compare the report with.
        ASSERT_FALSE(id.empty());
        EXPECT_NE(report.find(" " + fs::canonical(c.helper).string() + " build-id " + id + "\n"),
                  std::string::npos);
        EXPECT_NE(report.find("libc.so.6 build-id "), std::string::npos);

        // The end of the log, from a whole line on, without its carriage returns.
        const std::size_t attachment = report.find("\nattachment " + Log().string() + "\n");
        ASSERT_NE(attachment, std::string::npos);
        const std::string tail = report.substr(attachment);
        EXPECT_NE(
            tail.find(
                "\n  2026.01.01 10:00:01.000 (Thread ID=1) [ERROR] last words before the crash\n\nend\n"),
            std::string::npos);
        // The first filler line must be missing, which shows that only the end of the log was
        // attached.
        EXPECT_EQ(tail.find("filler line 0 "), std::string::npos);
        EXPECT_EQ(tail.find('\r'), std::string::npos);
        // The search starts at 1 to pass over the newline that `tail` begins with, so this is the
        // start of the first attached line. A log cut in mid-line would not begin with the
        // indented date.
        const std::size_t firstLine = tail.find('\n', 1) + 1;
        EXPECT_EQ(tail.compare(firstLine, 10, "  2026.01."), 0) << tail.substr(0, 200);
        // The limit covers the attachment heading and the closing "end" besides the log text.
        EXPECT_LE(tail.size(), 9000u);
    }
}

// Follows one handler through the marker files it leaves in the database folder: ".started" while
// the program runs and ".done" with its findings afterwards. A normal exit must leave no pending
// report and a crash exactly one.
TEST_F(CrashCaptureTest, TheHandlerServesUntilTheProgramHasGoneAndThenFindsItsReport)
{
    struct Case
    {
        const char* mode;
        std::size_t pending;
    } cases[] = {{"exit", 0}, {"segv", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(Database());
        SChild child =
            Start({CRASH_HELPER_FP, c.mode, Database().string(), "--handler=" CRASH_TEST_HANDLER, "--wait"});
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(ReadLine(child.out), "started");
        // The handler waits while the program lives.
        ASSERT_EQ(WaitForFiles(Database(), ".started").size(), 1u);
        // Checked before the newline is sent, while the helper still waits for its input; a marker
        // here would mean a handler that did not stay.
        EXPECT_TRUE(FilesIn(Database(), ".done").empty());

        ASSERT_EQ(write(child.in, "\n", 1), 1);
        close(child.in);
        ASSERT_NE(Wait(child.pid), -1);
        close(child.out);
        // The handler finishes on its own after the program has ended, so its result has to be
        // waited for.
        const std::vector<fs::path> done = WaitForFiles(Database(), ".done");
        ASSERT_EQ(done.size(), 1u);
        const std::string result = ReadFile(done[0]);
        EXPECT_NE(result.find("result 0\npending " + std::to_string(c.pending) + "\n"), std::string::npos)
            << result;
        if (c.pending == 1) {
            EXPECT_NE(OnlyReport().find("signal 11 SIGSEGV"), std::string::npos);
        }
    }
}

// Kills the first handler while the helper waits, then lets the helper crash. The report must
// still be found, by a handler with another pid.
TEST_F(CrashCaptureTest, ARestartableHandlerThatHasGoneIsStartedAgainAtTheCrash)
{
    SChild child = Start({CRASH_HELPER_FP, "segv", Database().string(), "--handler=" CRASH_TEST_HANDLER,
                          "--restartable", "--wait"});
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(ReadLine(child.out), "started");
    const std::vector<fs::path> started = WaitForFiles(Database(), ".started");
    ASSERT_EQ(started.size(), 1u);
    // The marker file holds the pid of the handler that wrote it.
    const pid_t first = std::stoi(ReadFile(started[0]));
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // Reaping it before the helper goes on makes sure that the first handler is gone when the
    // crash comes.
    ASSERT_NE(Wait(first), -1);

    ASSERT_EQ(write(child.in, "\n", 1), 1);
    close(child.in);
    ASSERT_NE(Wait(child.pid), -1);
    close(child.out);
    const std::vector<fs::path> done = WaitForFiles(Database(), ".done");
    ASSERT_EQ(done.size(), 1u);
    // The marker's name contains its writer's pid, so a different name shows that a second handler
    // did the work.
    EXPECT_NE(done[0].filename().string(), "handler-" + std::to_string(first) + ".done");
    EXPECT_NE(ReadFile(done[0]).find("result 0\npending 1\n"), std::string::npos);
}
