#pragma once

// Checks that stay on in every build: a broken caller contract stops the process with a clear
// message instead of silently producing a wrong result in release builds.
namespace base {
[[noreturn]] void AssertionFailed(const char* expr, const char* file, int line) noexcept;
} // namespace base

#define PYXA_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::base::AssertionFailed(#expr, __FILE__, __LINE__))
