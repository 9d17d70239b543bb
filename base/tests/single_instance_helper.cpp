// One application start for the single-instance test: waits for the start signal (a file that
// the test creates), runs the check, reports on standard output, and, when it passed, keeps
// running until its standard input closes. With "--reopen" a passed start answers reopen
// requests, as the application does, saying "reopened" for each.
#include "base/MacWorkarounds.h"
#include "base/utils_CWLogManager.h"

#include <QCoreApplication>
#include <QSocketNotifier>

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

class PrintingDelegate : public NSApplicationDelegate
{
public:
    bool applicationShouldHandleReopen(NSApplication*, bool) override
    {
        std::printf("reopened\n");
        std::fflush(stdout);
        return true;
    }
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    const bool answerReopen = argc == 4 && std::string(argv[3]) == "--reopen";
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
    } catch (const AnotherInstanceError& e) {
        std::printf("refused: %s\n", e.what());
        return e.Reopened() ? 5 : 3;
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 6;
    }
    if (answerReopen) {
        int qtArgc = 1;
        QCoreApplication app(qtArgc, argv);
        PrintingDelegate delegate;
        NSApplication::sharedApplication()->setDelegate(&delegate);
        QSocketNotifier input(0, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
            char c;
            if (read(0, &c, 1) <= 0)
                app.quit();
        });
        std::printf("passed\n");
        std::fflush(stdout);
        app.exec();
        NSApplication::sharedApplication()->setDelegate(nullptr);
        return 0;
    }
    std::printf("passed\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
