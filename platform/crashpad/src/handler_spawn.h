#pragma once

// Starting the handler program, also from inside a signal handler.

namespace crashpad {
namespace internal {

// The descriptor number the handler's end of the connection has in the handler.
constexpr int c_handlerConnectionFd = 3;

// Starts `path` with `argv` in a session of its own, as a grandchild so that it never waits to be
// reaped by this process: standard input from /dev/null, standard output and error inherited,
// `connectionFd` as descriptor 3 and no other descriptor, default signal handling and mask.
// Async-signal-safe. False when the program could not be forked; a failing exec ends the child
// with 127, which the connection shows as a handler that has gone at once.
bool SpawnHandler(const char* path, char* const argv[], int connectionFd);

} // namespace internal
} // namespace crashpad
