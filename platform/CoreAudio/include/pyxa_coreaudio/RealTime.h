#pragma once

namespace pyxa_coreaudio {

// Asks for a real-time schedule for the calling IO thread; nothing happens when the system
// refuses (an unprivileged process).
void TryRealTimePriority();

} // namespace pyxa_coreaudio
