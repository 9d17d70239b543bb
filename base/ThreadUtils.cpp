#include "base/ThreadUtils.h"

#include <cstring>
#include <new>

namespace base {

namespace {
// Picks the right result handling for whichever strerror_r the C library declares.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer)
{
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* ErrorText(const char* result, const char*)
{
    return result;
}
} // namespace

CErrnoException::~CErrnoException() = default;

const char* CErrnoException::what() const noexcept
{
    if (!m_What.empty())
        return m_What.c_str();
    try {
        char buffer[256] = {};
        // strerror_r rather than strerror: what() may run on any thread.
        const char* description = ErrorText(strerror_r(m_Error, buffer, sizeof buffer), buffer);
        std::string text(m_Message);
        text += " (err_code=";
        text += std::to_string(m_Error);
        text += ": ";
        text += description;
        text += ")";
        m_What = std::move(text);
        return m_What.c_str();
    } catch (const std::bad_alloc&) {
        return m_Message;
    }
}

} // namespace base
