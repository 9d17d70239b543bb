#include "media/LogStream.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
void NoSink(const char*) {}

std::atomic<LogStream::LineSink> g_LineSink{&NoSink};

void CoreLine(FILE* out, const char* level, const char* format, va_list args)
{
    char message[1024];
    vsnprintf(message, sizeof(message), format, args);
    // One write per line, so that lines of different threads do not mix.
    std::string line = std::string("(") + level + ") [CORE] " + message + "\r\n";
    fwrite(line.data(), 1, line.size(), out);
    fflush(out);
}
} // namespace

void LogStream::SetLineSink(LineSink sink)
{
    g_LineSink.store(sink ? sink : &NoSink);
}

std::streamsize LogStream::xsputn(const char* s, std::streamsize n)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Collected.write(s, n);
    if (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n')) {
        g_LineSink.load()(m_Collected.str().c_str());
        m_Collected.str(std::string());
    }
    return n;
}

LogStream::int_type LogStream::overflow(int_type ch)
{
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    xsputn(&c, 1);
    return ch;
}

std::ostream& GetLogStream()
{
    // One buffer for the process, built at first use and kept until exit so that late writers
    // still find it. Each thread formats through a stream of its own: a stream's format state
    // (its field width, reset by every insertion) must not be shared between threads.
    static LogStream* buffer = new LogStream();
    thread_local std::ostream stream(buffer);
    return stream;
}

std::ostream& GetNullStream()
{
    thread_local NullStream stream;
    return stream;
}

void CoreLogError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    CoreLine(stderr, "ERROR", format, args);
    va_end(args);
}

void CoreLogInfo(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    CoreLine(stdout, "INFO", format, args);
    va_end(args);
}
