/*
 * Provides string, random-number, formatting and output helpers made of plain loops and direct
 * system calls, so that they can run in a signal handler. SafeWriter collects text in a fixed
 * buffer inside the object: its formatters all end in Bytes, which calls Flush whenever the buffer
 * is full. After a failed write, further output is dropped and callers simply carry on, so Ok
 * tells the outcome only of what has been flushed so far.
 */
#include "async_safe.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace crashpad {
namespace internal {

std::size_t SafeLength(const char* text)
{
    std::size_t n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

bool SafeEqual(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

bool SafeCopy(char* out, std::size_t capacity, const char* text)
{
    if (capacity == 0)
        return false;
    std::size_t i = 0;
    for (; text[i] != '\0'; ++i) {
        // Keeps the last byte for the terminator. With a capacity of 4, "abc" fits, while "abcd"
        // is stored as "abc" and gives false.
        if (i + 1 == capacity) {
            out[i] = '\0';
            return false;
        }
        out[i] = text[i];
    }
    out[i] = '\0';
    return true;
}

bool SafeRandom(void* buffer, std::size_t size)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // May deliver fewer bytes than asked or be interrupted, hence the loop.
        const long n = syscall(SYS_getrandom, bytes, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void FormatUuid(const std::uint8_t bytes[16], char out[36])
{
    static const char digits[] = "0123456789abcdef";
    int o = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[o++] = '-';
        out[o++] = digits[bytes[i] >> 4];
        out[o++] = digits[bytes[i] & 0xf];
    }
}

pid_t SafeGetTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

int SafeTgkill(pid_t pid, pid_t tid, int signal)
{
    return static_cast<int>(syscall(SYS_tgkill, pid, tid, signal));
}

SafeWriter& SafeWriter::Bytes(const char* data, std::size_t size)
{
    while (size > 0) {
        if (m_used == sizeof m_buffer)
            Flush();
        std::size_t n = sizeof m_buffer - m_used;
        if (n > size)
            n = size;
        for (std::size_t i = 0; i < n; ++i)
            m_buffer[m_used + i] = data[i];
        m_used += n;
        data += n;
        size -= n;
    }
    return *this;
}

SafeWriter& SafeWriter::Dec(std::int64_t value)
{
    char digits[24];
    int n = 0;
    // Works on the negative side so that the smallest value needs no special case.
    const bool negative = value < 0;
    if (!negative)
        value = -value;
    do {
        // The remainder of a negative number is zero or negative, so subtracting it gives the
        // digit: 47 is held as -47 and yields '7', then '4', which are sent out in reverse.
        digits[n++] = static_cast<char>('0' - value % 10);
        value /= 10;
    } while (value != 0);
    if (negative)
        Char('-');
    while (n > 0)
        Char(digits[--n]);
    return *this;
}

SafeWriter& SafeWriter::Hex(std::uint64_t value, int width)
{
    static const char digits[] = "0123456789abcdef";
    char text[16];
    int n = 0;
    do {
        text[n++] = digits[value & 0xf];
        value >>= 4;
    } while (value != 0);
    Str("0x");
    // For 0x1f and width 4, two digits exist, so two zeros are added: 0x001f.
    for (int pad = n; pad < width && pad < 16; ++pad)
        Char('0');
    while (n > 0)
        Char(text[--n]);
    return *this;
}

SafeWriter& SafeWriter::HexBytes(const std::uint8_t* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        Char(digits[data[i] >> 4]);
        Char(digits[data[i] & 0xf]);
    }
    return *this;
}

void SafeWriter::Flush()
{
    std::size_t done = 0;
    while (m_ok && done < m_used) {
        const ssize_t n = write(m_fd, m_buffer + done, m_used - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Emptied even after a failure, since Bytes relies on finding room after Flush; otherwise its
    // loop would not end.
    m_used = 0;
}

} // namespace internal
} // namespace crashpad
