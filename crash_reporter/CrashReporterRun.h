#pragma once

// The run of Pyxa Crash Reporter: first the handler of the crash-reporting library, serving the
// program that started it until that program has gone; then, when the crash-report database
// holds pending reports, the crash dialog that offers to send them. Reports the user sent or
// dismissed are deleted afterwards, so that each crash is offered until then and no longer.

#include "crash_reporter/QCrashDialog.h"

#include <QString>

#include <functional>

// Shows the dialog for the reports of `pendingFolder` and returns what became of them. Called
// with the arguments as the program got them; it may make the application object, which takes
// out Qt's own options.
using CrashDialogRunner =
    std::function<QCrashDialog::EOutcome(int& argc, char** argv, const QString& pendingFolder)>;

// The program's run with the database at `databaseFolder` (ending with "/"). Always 0.
int RunCrashReporter(int& argc, char** argv, const QString& databaseFolder,
                     const CrashDialogRunner& runDialog);

// The program's own dialog phase: the application object, capture of its own crashes (offered
// at the next run), and the crash dialog run modally.
QCrashDialog::EOutcome ShowCrashDialog(int& argc, char** argv, const QString& pendingFolder);
