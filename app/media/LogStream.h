// The socket layer's diagnostic stream, the sink for traces nobody reads, and the core error
// lines of the media components.
#pragma once

#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>

// Collects text and hands each completed line to the process-wide line sink.
class LogStream : public std::stringbuf
{
public:
    using LineSink = void (*)(const char* text);

    LogStream() = default;

    // The sink does nothing unless one is set (tests set one to read the lines).
    static void SetLineSink(LineSink sink);

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type ch) override;

private:
    std::ostringstream m_Collected;
    std::mutex m_Mutex;
};

// The process-wide log stream (through a stream object of the calling thread).
std::ostream& GetLogStream();

class NullStream : public std::ostream
{
public:
    class NullBuffer : public std::streambuf
    {
    protected:
        int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };

    NullStream() : std::ostream(&m_Buffer) {}

private:
    NullBuffer m_Buffer;
};

// The stream that swallows traces (one per thread).
std::ostream& GetNullStream();

// "(ERROR) [CORE] <message>\r\n" on the standard error stream, printf-style.
void CoreLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "(INFO) [CORE] <message>\r\n" on the standard output stream, printf-style.
void CoreLogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
