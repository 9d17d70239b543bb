/*
 * Prints the failed expression and its place to stderr, then ends the process through abort.
 */
#include "base/Assert.h"

#include <cstdio>
#include <cstdlib>

namespace base {
void AssertionFailed(const char* expr, const char* file, int line) noexcept
{
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
    std::fflush(stderr);
    std::abort();
}
} // namespace base
