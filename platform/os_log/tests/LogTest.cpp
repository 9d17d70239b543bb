/*
 * Tests the log from the calling side and through the query tool, with a temporary file as the
 * destination. The formatting test points the sink of its own process at the file and parses the
 * lines back. The query test instead runs the writer and the tool as child processes, which get
 * the path through PYXA_SYSTEM_LOG, and judges the tool by its output and exit status. Both paths
 * meet in Records or Run, using the record format shared with the sink.
 */
#include <os/log.h>

#include "Record.h"

#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

class TempLog : public testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pyxa-syslog-XXXXXX";
        // mkstemp creates the file and fills in its name. Only the name is needed, as the sink and
        // the child processes open the file themselves.
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        m_Path = pattern;
    }
    void TearDown() override
    {
        // The sink is process-wide, so it must let go of the file before the next test; otherwise
        // it would keep appending to the unlinked one.
        pyxa_os_log::SetSystemLogFile(nullptr);
        unlink(m_Path.c_str());
    }

    std::vector<pyxa_os_log::Record> Records()
    {
        std::ifstream in(m_Path);
        std::vector<pyxa_os_log::Record> out;
        std::string line;
        pyxa_os_log::Record r;
        while (std::getline(in, line)) {
            // A line that fails to parse is reported along with its text, but `r` is pushed anyway
            // with the values of the line before.
            EXPECT_TRUE(pyxa_os_log::ParseRecord(line, r)) << line;
            out.push_back(r);
        }
        return out;
    }

    // Runs a program with the log file in its environment; its standard output and exit status.
    int Run(std::vector<std::string> args, std::string& output)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        const pid_t child = fork();
        if (child == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            setenv("PYXA_SYSTEM_LOG", m_Path.c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails; 127 is the shell's customary status for a command
            // that could not be run.
            _exit(127);
        }
        // The parent's copy of the write end has to go, or the read loop would never see the end
        // of the output.
        close(fds[1]);
        char buffer[4096];
        ssize_t n;
        // Reads to the end before waiting: a child with more output than the pipe holds would
        // block, and waitpid with it.
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_Path;
};

TEST_F(TempLog, FormatsThePlatformConversionsOnOneLineEach)
{
    pyxa_os_log::SetSystemLogFile(m_Path.c_str());
    CFStringRef key = CFSTR("cmd");
    const void* keys[] = {key};
    const void* values[] = {CFSTR("connect")};
    CFDictionaryRef dict = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    os_log(OS_LOG_DEFAULT, "res=%{bool}d", 1);
    os_log_error(OS_LOG_DEFAULT, "Error: %@", dict);
    // Mixes lengths on purpose, so a wrongly sized read would upset the arguments after it. The
    // value 2.25 lies exactly between two results and rounds to the even digit, then is padded to
    // five characters: 002.2.
    os_log_info(os_log_create("com.example", "tests"), "%{public}s and %{private}s, %05.1f %ld %llx %c%%",
                "shown", "secret", 2.25, -3L, 255ULL, 'z');
    os_log(OS_LOG_DEFAULT, "%{BOOL}d %{errno}d %@ %-4s|", 0, ENOENT, nullptr, "ab");
    // The break is escaped in the file, so this is one line for getline, and parsing restores the
    // original text.
    os_log_fault(OS_LOG_DEFAULT, "first\nsecond\tthird");
    CFRelease(dict);

    const std::vector<pyxa_os_log::Record> r = Records();
    ASSERT_EQ(r.size(), 5u);
    const struct
    {
        int priority;
        std::string message;
    } expected[] = {
        {LOG_NOTICE, "res=true"},
        {LOG_ERR, "Error: {\"cmd\" = \"connect\";}"},
        {LOG_INFO, "shown and <private>, 002.2 -3 ff z%"},
        {LOG_NOTICE, std::string("NO ") + std::strerror(ENOENT) + " (null) ab  |"},
        {LOG_CRIT, "first\nsecond\tthird"},
    };
    for (size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].priority, expected[i].priority);
        EXPECT_EQ(r[i].message, expected[i].message);
        EXPECT_EQ(r[i].pid, getpid());
    }
    EXPECT_EQ(r[2].subsystem, "com.example");
    EXPECT_EQ(r[2].category, "tests");
}

TEST_F(TempLog, QueryToolFindsAnotherProcessesLinesByTagAndTime)
{
    // A line from before the hour the query asks for.
    pyxa_os_log::Record old;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // 7200 seconds back is two hours: outside the one-hour query, but inside the later one that
    // starts three hours ago.
    old.timeUs = (static_cast<int64_t>(tv.tv_sec) - 7200) * 1000000;
    old.process = "old";
    old.message = "[Pyxa] two hours ago";
    // The temporary stream closes at the end of the statement, so the old line is in the file
    // before the writer starts.
    std::ofstream(m_Path) << pyxa_os_log::FormatRecord(old) << '\n';

    std::string ignored;
    ASSERT_EQ(Run({WRITER_PATH}, ignored), 0);

    // The arguments the problem report and the crash reporter give the platform's tool.
    std::string out;
    // Both --no-debug and a later --debug are given, and the debug line is expected in the output.
    // The predicate is also passed with a single dash here and with two dashes further down.
    ASSERT_EQ(Run({LOG_TOOL_PATH, "show", "--style", "compact", "--last", "1h", "--info", "--no-debug",
                   "-predicate", "eventMessage contains \"[Pyxa]\"", "--debug"},
                  out),
              0);
    EXPECT_NE(out.find("\xF0\x9F\x9F\xA2 Get streams"), std::string::npos) << out;
    EXPECT_NE(out.find("two\nlines"), std::string::npos);
    EXPECT_NE(out.find("SetProperty 1668113507"), std::string::npos);
    EXPECT_NE(out.find("[Pyxa] debug line"), std::string::npos);
    EXPECT_EQ(out.find("Application exited"), std::string::npos);
    EXPECT_EQ(out.find("two hours ago"), std::string::npos);

    // Default level only: info and debug lines stay out; a start time three hours back finds
    // the old line.
    out.clear();
    char start[32];
    const time_t then = tv.tv_sec - 3 * 3600;
    std::tm tm{};
    // The start time is passed as local wall-clock text, while the records hold microseconds since
    // 1970.
    localtime_r(&then, &tm);
    std::strftime(start, sizeof start, "%Y-%m-%d %H:%M:%S", &tm);
    ASSERT_EQ(
        Run({LOG_TOOL_PATH, "show", "--start", start, "--predicate", "eventMessage contains \"[Pyxa]\""},
            out),
        0);
    EXPECT_NE(out.find("two hours ago"), std::string::npos);
    EXPECT_NE(out.find("Get streams"), std::string::npos);
    EXPECT_EQ(out.find("SetProperty"), std::string::npos);
    EXPECT_EQ(out.find("debug line"), std::string::npos);

    // An unsupported command, a malformed duration and a predicate on another field must each end
    // with status 64, which differs from the 127 of a failed start.
    for (std::vector<std::string> bad : {std::vector<std::string>{LOG_TOOL_PATH, "stream"},
                                         {LOG_TOOL_PATH, "show", "--last", "soon"},
                                         {LOG_TOOL_PATH, "show", "--predicate", "subsystem == \"x\""}}) {
        out.clear();
        EXPECT_EQ(Run(bad, out), 64) << bad.back();
    }
}

} // namespace
