// Stand-in extensions of the client calls.
#pragma once

#include <string>

namespace pyxa_cmio {

// The reason the device gave for the calling thread's last refused call, when it gave one
// ("Stream already exists"); empty otherwise. Each call that reaches a device resets it.
std::string LastErrorDescription();

// Forgets the connection to the camera service and every listener and queue of this process, so
// that the next call connects again (to the runtime folder then set). For tests that start a
// service of their own.
void ResetClientForTest();

} // namespace pyxa_cmio
