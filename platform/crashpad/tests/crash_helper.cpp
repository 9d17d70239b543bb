// A program that starts crash capture and then dies the way its first argument says:
//   crash_helper <segv|abort|thread-segv|exit> <database> [--handler=PATH] [--restartable]
//                [--log=FILE] [--wait]
// With --log it appends lines to FILE before dying; with --wait it prints "started" and waits for
// a line on standard input first.

#include "client/crashpad_client.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// An address nothing is mapped at, out of the compiler's sight.
volatile std::uintptr_t g_unmapped = 0x10;

// Distinct, never inlined, so that the report's stack names each of them.
__attribute__((noinline)) void CrashLevel3(int how)
{
    if (how == 0) {
        *reinterpret_cast<volatile int*>(g_unmapped) = 1;
    } else {
        std::abort();
    }
    asm volatile("");
}

__attribute__((noinline)) void CrashLevel2(int how)
{
    CrashLevel3(how);
    asm volatile("");
}

__attribute__((noinline)) void CrashLevel1(int how)
{
    CrashLevel2(how);
    asm volatile("");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: crash_helper <segv|abort|thread-segv|exit> <database> [options]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string database = argv[2];
    std::string handler;
    std::string log;
    bool restartable = false;
    bool wait = false;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--handler=", 0) == 0)
            handler = arg.substr(10);
        else if (arg.rfind("--log=", 0) == 0)
            log = arg.substr(6);
        else if (arg == "--restartable")
            restartable = true;
        else if (arg == "--wait")
            wait = true;
    }

    std::vector<base::FilePath> attachments;
    if (!log.empty())
        attachments.emplace_back(log);
    crashpad::CrashpadClient client;
    if (!client.StartHandler(base::FilePath(handler), base::FilePath(database), base::FilePath(database), "",
                             {{"version", "1.5.68"}}, {"--no-rate-limit"}, restartable, true, attachments)) {
        std::fprintf(stderr, "crash_helper: capture did not start\n");
        return 3;
    }
    if (!log.empty()) {
        std::ofstream out(log, std::ios::app);
        // More than a report keeps, so that only the end of it is in the report.
        for (int i = 0; i < 400; ++i)
            out << "2026.01.01 10:00:00.000 (Thread ID=1) [INFO] filler line " << i << " of the log\r\n";
        out << "2026.01.01 10:00:01.000 (Thread ID=1) [ERROR] last words before the crash\r\n";
    }
    if (wait) {
        std::cout << "started" << std::endl;
        std::string line;
        std::getline(std::cin, line);
    }

    if (mode == "segv") {
        CrashLevel1(0);
    } else if (mode == "abort") {
        CrashLevel1(1);
    } else if (mode == "thread-segv") {
        std::thread worker([] {
            pthread_setname_np(pthread_self(), "CrashingWorker");
            CrashLevel1(0);
        });
        worker.join();
    } else if (mode == "exit") {
        return 0;
    }
    return 4;
}
