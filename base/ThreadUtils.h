#pragma once

#include <exception>
#include <string>

namespace base {

// A failed operating-system call: a constant message and the error number it returned.
class CErrnoException : public std::exception
{
public:
    // The message must live as long as the program (a string literal); it is not copied.
    CErrnoException(const char* message, int error) noexcept : m_Message(message), m_Error(error) {}
    ~CErrnoException() override;

    // "<message> (err_code=<n>: <description of n>)", built on the first call.
    const char* what() const noexcept override;

    int Error() const noexcept { return m_Error; }

private:
    const char* m_Message;
    int m_Error;
    mutable std::string m_What;
};

} // namespace base
