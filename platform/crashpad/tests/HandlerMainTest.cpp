/*
 * Drives the crash handler's entry point inside the test process and checks its result, its
 * messages on standard error and how it treats the handshake socket. The tests that reach the
 * handshake make a socket pair, pass one end to the handler by descriptor number and play the
 * client on the other. One byte from the handler means it is serving, and end of stream means it
 * has gone. Each test works in its own temporary folder.
 */
#include "handler/handler_main.h"

#include <gtest/gtest.h>
#include <support/TempFolder.h>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the handler with these arguments after the program name; returns its result.
int RunHandler(std::vector<std::string> args)
{
    args.insert(args.begin(), "/opt/Pyxa Crash Reporter");
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so they are collected only after the insert
    // above, which may move the strings. args outlives the call.
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    // As for main, argv ends with a null that argc leaves out: two arguments give argc 3 and four
    // entries in argv.
    argv.push_back(nullptr);
    return crashpad::HandlerMain(static_cast<int>(args.size()), argv.data(), nullptr);
}

} // namespace

TEST(HandlerMainTest, RefusesToServeWithoutItsOptions)
{
    test_support::TempFolder temp("crashpad-test");
    const std::string db = "--database=" + temp.Path();
    struct Case
    {
        std::vector<std::string> args;
        // Looked up anywhere in the error output, so a fragment is enough.
        const char* hint;
    } cases[] = {
        {{},
         "Pyxa Crash Reporter: --database is required\n"
         "Try 'Pyxa Crash Reporter --help' for more information.\n"},
        {{"--annotation=version=1.5.68"}, "--database is required"},
        {{db}, "--handshake-fd is required"},
        {{db, "--mach-service=com.example.handler"}, "--mach-service is not available"},
        {{db, "--handshake-fd=x"}, "--handshake-fd requires a descriptor number"},
        {{db, "--handshake-fd=999"}, "--handshake-fd names no open descriptor"},
        {{db, "--handshake-fd"}, "option '--handshake-fd' requires an argument"},
        {{"-platform", "offscreen", db}, "unrecognized argument '-platform'"},
        {{"--bogus", db}, "unrecognized option '--bogus'"},
        {{db, "--no-rate-limit=1"}, "doesn't allow an argument"},
        {{db, "--annotation=version"}, "--annotation requires KEY=VALUE"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunHandler(c.args), 1) << c.hint;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.hint), std::string::npos) << err;
    }
}

TEST(HandlerMainTest, ServesUntilTheClientHasGone)
{
    test_support::TempFolder temp("crashpad-test");
    // Neither "data" nor "app" exists yet, so the handler has to create the parent folder too.
    const fs::path database = fs::path(temp.Path()) / "data" / "app";
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // The handler blocks while it serves, so it runs on a thread of its own and this one acts as
    // the client.
    auto result = std::async(std::launch::async, [&] {
        return RunHandler({"--database", database.string(), "--metrics-dir=" + database.string(),
                           "--annotation=version=1.5.68", "--no-rate-limit",
                           "--url=", "--handshake-fd=" + std::to_string(ends[1])});
    });

    // Ready once the database is there; then it waits, even for bytes the client sends.
    pollfd fd{ends[0], POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 30000), 1);
    char ready = 0;
    ASSERT_EQ(recv(ends[0], &ready, 1, 0), 1);
    EXPECT_TRUE(fs::is_directory(database / "pending"));
    ASSERT_EQ(send(ends[0], "hello", 5, MSG_NOSIGNAL), 5);
    // A time-out is the wanted outcome here: the handler is still running 200 ms after the
    // client's bytes.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    // Hanging up is what ends the run, so this must come before the long wait for the result.
    close(ends[0]);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    // The handler closed its end.
    EXPECT_EQ(fcntl(ends[1], F_GETFD), -1);
}

TEST(HandlerMainTest, ADatabaseThatCannotBeMadeEndsTheRun)
{
    test_support::TempFolder temp("crashpad-test");
    // A regular file stands where the database path needs a folder, so "file/db" cannot be
    // created.
    std::ofstream(fs::path(temp.Path()) / "file") << "x";
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunHandler({"--database=" + (fs::path(temp.Path()) / "file" / "db").string(),
                          "--handshake-fd=" + std::to_string(ends[1])}),
              1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot open the database"), std::string::npos);
    // The client sees the handler gone.
    char byte;
    // Zero is end of stream: the handler sent no ready byte and closed its end although it failed.
    EXPECT_EQ(recv(ends[0], &byte, 1, 0), 0);
    close(ends[0]);
}
