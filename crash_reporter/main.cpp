// Pyxa Crash Reporter: the handler program of the crash-reporting library, which afterwards
// offers to send the pending crash reports with the logs to the support desk.

#include "crash_reporter/CrashReporterRun.h"
#include "crash_reporter/capture/CrashCapture.h"

int main(int argc, char** argv)
{
    return RunCrashReporter(argc, argv, PyxaDataFolder(), ShowCrashDialog);
}
