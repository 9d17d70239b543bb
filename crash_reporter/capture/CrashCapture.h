#pragma once

// Crash capture for both Qt programs, and the data folder they share.

#include <QString>

// The folder of the programs' data: the log files and the crash-report database. The user's
// generic data folder followed by the bundle identifier; ends with "/". Made when missing.
QString PyxaDataFolder();

// The crash reporter installed beside this program.
QString CrashReporterPath();

// Starts crash capture for this process: a crash leaves a report in the data folder's
// database, with the version and the end of "webcam.log". `handler` is started as the handler
// process that finds the report once this process has gone (the application passes the crash
// reporter); with an empty one nothing is started and the report waits for the next run of the
// crash reporter (the crash reporter's own crashes). Uploads of the database stay off. False
// when capture could not start.
bool StartCrashHandler(const QString& handler = CrashReporterPath());
