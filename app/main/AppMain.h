#pragma once

// The two modes of the application's entry point and its fatal-error path. `main` builds the
// QApplication and the command line and hands over to one of these.

#include "CommandLine.h"
#include "QVirtualCamera.h"

#include <functional>

// Installs (or with "-extension uninstall" removes) the camera extension with `installExtension`
// (whose argument is the uninstall flag and whose result is the exit code), after setting launch
// at login from "-run_after_install"; uninstalling also erases the settings and the stored camera
// passwords. Logs to standard output only; no window but the installer's own messages.
int RunInstallerMode(const CommandLineMap& options,
                     const std::function<int(bool uninstall)>& installExtension);

// Builds the controller and runs the event loop; returns its exit code, or the fatal-error
// path's when the controller cannot be built or an exception leaves the loop. A second launch
// that brought the running instance's window forward returns 0.
int RunNormalMode(SControllerConfig config);

// What a start that failed with `message` shows: the "Error" message with Report and Ignore,
// and on Report the problem report. Without a display nobody could answer it, so the message
// goes to standard error only. Returns the exit code, never 0.
int RunFatalErrorPath(const QString& message, bool interactive);

// From now on SIGTERM, SIGINT and SIGHUP end the event loop as "Quit Application" does, so that
// the virtual devices are taken down and the log file ends as usual.
void QuitOnTerminationSignals();

// Registers the compiled-in resources of the application (images, placeholder animations).
void InitApplicationResources();

// Whether windows of this process can be seen and answered.
bool HasDisplay();
