#pragma once

#include <cstddef>
#include <string>

namespace base {

// Converts `count` bytes in the current locale's multibyte encoding and appends them to `dest`.
// Zero bytes become zero wide characters. Throws std::runtime_error("unconvertible multibyte
// sequence encountered") on an invalid or truncated sequence; what was converted before stays.
void AppendStringToWideString(std::wstring& dest, const char* src, size_t count);

// Same, but never throws for bad bytes: tries the current locale first and, if the text is not
// valid there, decodes it as UTF-8 with U+FFFD in place of every byte that does not decode.
// Used on the log path, which must accept any bytes in any locale.
void AppendStringToWideStringLenient(std::wstring& dest, const char* src, size_t count);

} // namespace base
