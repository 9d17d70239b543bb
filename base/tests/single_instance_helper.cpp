// One application start for the single-instance test: waits for the start signal (a file that
// the test creates), runs the check, reports on standard output, and, when it passed, keeps
// running until its standard input closes.
#include "base/MacWorkarounds.h"
#include "base/utils_CWLogManager.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace {
class PrintingObserver : public utils::CWLogManager::IObserver
{
public:
    void MakeRecord(logrec, const wchar_t* text, unsigned long length) override
    {
        std::string narrow;
        for (unsigned long i = 0; i < length; ++i)
            narrow += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
        std::printf("log: %s\n", narrow.c_str());
    }
    void Flush() override {}
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    PrintingObserver observer;
    utils::CWLogManager manager(&observer);
    NSBundle::mainBundle()->setBundleIdentifier(argv[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access(argv[2], F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return 4;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    try {
        MacWorkarounds::EnsureSingleInstance();
    } catch (const std::exception& e) {
        std::printf("refused: %s\n", e.what());
        return 3;
    }
    std::printf("passed\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
