#pragma once

// The handler process's entry. Options (each "--name=value" or "--name value"):
//   --database=PATH         the crash-report database (required)
//   --handshake-fd=FD       the connection to the client process (this or --mach-service)
//   --mach-service=NAME     not available on this system
//   --metrics-dir=PATH, --url=URL, --annotation=KEY=VALUE, --no-rate-limit,
//   --no-upload-gzip, --no-periodic-tasks, --no-identify-client-via-url   accepted
//   --help
// The client process writes its own report into the database when it crashes; the handler
// serves until the client has gone (its end of the connection closed), then returns 0.
// Bad options print a hint to standard error and return 1 at once.

#include <vector>

namespace crashpad {

class UserStreamDataSource;
using UserStreamDataSources = std::vector<UserStreamDataSource*>;

int HandlerMain(int argc, char* argv[], const UserStreamDataSources* user_stream_sources);

} // namespace crashpad
