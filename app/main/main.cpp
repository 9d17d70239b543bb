// Pyxa Webcam App: the status-bar application that connects the cameras and feeds the virtual
// camera and microphone. "-extension [uninstall] [-run_after_install]" runs the installer mode.

#include "AppBackends.h"
#include "AppMain.h"
#include "main/AppBuildSettings.h"

#include "crash_reporter/capture/CrashCapture.h"
#include "settings/DeviceLookup.h"

#include <AppKit/AppKit.h>

#include <QApplication>

int main(int argc, char** argv)
{
    // Takes Qt's own options out of the command line before it is read.
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Pyxa Webcam App"));
    NSBundle::mainBundle()->setBundleIdentifier(PYXA_BUNDLE_ID_VALUE);
    StartCrashHandler();

    const CommandLineMap options = ParseCommandLine(argc, argv);
    if (IsFlagSet(options, QStringLiteral("extension")))
        return RunInstallerMode(options, InstallCameraExtension);

    QuitOnTerminationSignals();
    SControllerConfig config;
    config.makeBackends = MakeApplicationBackends;
    config.helpUrl = QStringLiteral(PYXA_HELP_URL_VALUE);
    return CDeviceLookup::Finish(RunNormalMode(std::move(config)));
}
