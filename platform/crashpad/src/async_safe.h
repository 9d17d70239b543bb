#pragma once

// Helpers that may run inside a handler of a fatal signal: no allocation, no locks, no stdio,
// only async-signal-safe system calls.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace crashpad {
namespace internal {

std::size_t SafeLength(const char* text);
bool SafeEqual(const char* a, const char* b);
// Copies `text` into `out` of `capacity` bytes, always terminated; false when it was cut.
bool SafeCopy(char* out, std::size_t capacity, const char* text);

// Fills `buffer` from the kernel's random source; false when it could not.
bool SafeRandom(void* buffer, std::size_t size);
// 36 characters, 8-4-4-4-12 lower-case hexadecimal, not terminated.
void FormatUuid(const std::uint8_t bytes[16], char out[36]);

pid_t SafeGetTid();
int SafeTgkill(pid_t pid, pid_t tid, int signal);

// Buffered writing to a file descriptor; numbers are formatted without the C library.
class SafeWriter
{
public:
    explicit SafeWriter(int fd) : m_fd(fd) {}
    ~SafeWriter() { Flush(); }
    SafeWriter(const SafeWriter&) = delete;
    SafeWriter& operator=(const SafeWriter&) = delete;

    SafeWriter& Bytes(const char* data, std::size_t size);
    SafeWriter& Str(const char* text) { return Bytes(text, SafeLength(text)); }
    SafeWriter& Char(char c) { return Bytes(&c, 1); }
    SafeWriter& Dec(std::int64_t value);
    // "0x" followed by the digits, at least `width` of them.
    SafeWriter& Hex(std::uint64_t value, int width = 1);
    // Two digits per byte, no prefix.
    SafeWriter& HexBytes(const std::uint8_t* data, std::size_t size);
    void Flush();
    // False once a write has failed.
    bool Ok() const { return m_ok; }

private:
    int m_fd;
    bool m_ok = true;
    std::size_t m_used = 0;
    char m_buffer[1024];
};

} // namespace internal
} // namespace crashpad
