// A program of the system as far as crash capture goes: it starts capture as the application
// does, with the crash reporter given as its handler, writes a line to the application's log,
// and then ends normally or dies of a fault.
//   crashing_program <exit|crash> <crash reporter>

#include "crash_reporter/capture/CrashCapture.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

volatile std::uintptr_t g_unmapped = 0x20;

__attribute__((noinline)) void ReadSettingsOfUnpluggedCamera()
{
    *reinterpret_cast<volatile int*>(g_unmapped) = 1;
    asm volatile("");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: crashing_program <exit|crash> <crash reporter>\n");
        return 2;
    }
    QCoreApplication application(argc, argv);
    if (!StartCrashHandler(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "crashing_program: capture did not start\n");
        return 3;
    }
    QFile log(PyxaDataFolder() + QStringLiteral("webcam.log"));
    if (log.open(QIODevice::Append)) {
        log.write("2026.01.01 10:00:00.000 (Thread ID=1) [ERROR] the camera went away\r\n");
        log.close();
    }
    if (std::strcmp(argv[1], "crash") == 0)
        ReadSettingsOfUnpluggedCamera();
    return 0;
}
