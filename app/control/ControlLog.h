#pragma once

// Information-level records of the control protocol, through the process-wide log call.

#include <string>

namespace cameraman {

// Never throws; a record that cannot be built is dropped.
void LogInfo(const std::string& text) noexcept;

} // namespace cameraman
