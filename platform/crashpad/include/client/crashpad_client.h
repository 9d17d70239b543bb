#pragma once

// Crash capture for a process of the system.
//
// StartHandler installs, for the whole process, handlers of the fatal signals (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) that write a report into the database's pending
// folder before the process dies: the signal and its cause, the crashing thread's registers and
// stack, the loaded modules with their build identifiers, the annotations, and the last lines
// of each attachment (log files). Writing the report uses only async-signal-safe calls and
// memory reserved at start. The signal then goes on to the handler that was installed before
// (or the default action), so the process still dies of it.
//
// With a handler program, that program is started in a session of its own and connected to
// this process; it serves until this process has gone, and then finds the report.

#include "base/files/file_path.h"

#include <map>
#include <string>
#include <vector>

namespace crashpad {

class CrashpadClient
{
public:
    CrashpadClient() = default;

    // `handler` is started with "--database", "--metrics-dir" (when given), "--url" (when given),
    // one "--annotation=KEY=VALUE" per annotation, `arguments`, and "--handshake-fd". An empty
    // `handler` starts no program: reports then wait in the database for the next handler run.
    // A restartable handler that has gone is started again when the crash happens. Without
    // `asynchronous_start` this waits (a few seconds at most) until the handler has opened the
    // database. False when the database cannot be made, the handler cannot be started, or
    // capture was already started in this process.
    bool StartHandler(const base::FilePath& handler, const base::FilePath& database,
                      const base::FilePath& metrics_dir, const std::string& url,
                      const std::map<std::string, std::string>& annotations,
                      const std::vector<std::string>& arguments, bool restartable, bool asynchronous_start,
                      const std::vector<base::FilePath>& attachments = {});
};

} // namespace crashpad
