// Formatting of os_log calls and the sink that writes their lines.
#include <os/log.h>

#include "Record.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

// Holds only the tags copied into each record. The default log has both empty, so its syslog lines
// carry no prefix.
struct os_log_s
{
    std::string subsystem;
    std::string category;
};

extern "C" {
os_log_s _os_log_default;
}

namespace pyxa_os_log {
namespace {

// Limit in bytes for the message text; the "..." that marks a cut comes on top of it.
constexpr size_t kMaxMessage = 8192;

// The process-wide destination. All fields are used under the mutex, and `configured` records that
// a destination was chosen, even when that choice was syslog(3).
struct Sink
{
    std::mutex mutex;
    bool configured = false;
    int fd = -1; // the log file, or -1 for syslog(3)
    bool syslogOpen = false;
};

Sink& GetSink()
{
    static Sink* sink = new Sink(); // never destroyed: logging may happen during exit
    return *sink;
}

// Under the sink's mutex.
void OpenFile(Sink& s, const char* path)
{
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
    if (path && *path)
        s.fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // Set even when the open fails, so later lines go to syslog(3) and the environment is not
    // consulted again.
    s.configured = true;
}

// Fills in the record before taking the lock, so only the destination's state and the output
// itself are serialized. A file gets the whole record, while syslog(3) gets the text with its tags
// in front.
void Write(int priority, const os_log_s* log, const std::string& message)
{
    Record r;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    r.timeUs = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    r.priority = priority;
    r.process = program_invocation_short_name;
    r.pid = getpid();
    r.tid = gettid();
    if (log) {
        r.subsystem = log->subsystem;
        r.category = log->category;
    }
    r.message = message;

    Sink& s = GetSink();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The variable is read at the first line, and only if SetSystemLogFile has not run by then;
    // that is how the explicit choice wins.
    if (!s.configured)
        OpenFile(s, std::getenv("PYXA_SYSTEM_LOG"));
    if (s.fd >= 0) {
        // One write per line: lines of several processes appending to the file never mix.
        const std::string line = FormatRecord(r) + '\n';
        ssize_t ignored = write(s.fd, line.data(), line.size());
        static_cast<void>(ignored);
        return;
    }
    if (!s.syslogOpen) {
        // openlog keeps the pointer it is given rather than a copy, so the name must stay valid;
        // this one lasts for the process.
        openlog(program_invocation_short_name, LOG_PID, LOG_USER);
        s.syslogOpen = true;
    }
    // Escaped here because this path does not go through FormatRecord, and line breaks would
    // otherwise split the entry.
    std::string text = Escape(message);
    // Subsystem "com.example" with category "tests" gives "[com.example:tests] " before the text;
    // an empty category drops the colon.
    if (!r.subsystem.empty())
        text = "[" + r.subsystem + (r.category.empty() ? "" : ":" + r.category) + "] " + text;
    syslog(priority, "%s", text.c_str());
}

int PriorityOf(os_log_type_t type)
{
    switch (type) {
    case OS_LOG_TYPE_FAULT:
        return LOG_CRIT;
    case OS_LOG_TYPE_ERROR:
        return LOG_ERR;
    case OS_LOG_TYPE_INFO:
        return LOG_INFO;
    case OS_LOG_TYPE_DEBUG:
        return LOG_DEBUG;
    default:
        return LOG_NOTICE;
    }
}

void Append(std::string& out, const char* text)
{
    out += text ? text : "(null)";
}

// One conversion: `spec` is the printf specification without its annotations.
void Convert(std::string& out, const std::string& spec, char conv, const std::string& length,
             const std::string& note, int width, int precision, va_list* args)
{
    char buffer[512];
    // A `*` in the specification takes an int argument before the value, width first and then
    // precision. The value -1 means there was no `*`, because digits written in the format are
    // already part of `spec`. Output beyond 511 bytes is cut by the buffer.
    auto printf1 = [&](auto value) {
        if (width >= 0 && precision >= 0)
            std::snprintf(buffer, sizeof buffer, spec.c_str(), width, precision, value);
        else if (width >= 0)
            std::snprintf(buffer, sizeof buffer, spec.c_str(), width, value);
        else if (precision >= 0)
            std::snprintf(buffer, sizeof buffer, spec.c_str(), precision, value);
        else
            std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
        out += buffer;
    };
    // A private value is still taken from the argument list in each case below; skipping it would
    // shift every later conversion onto the wrong argument.
    const bool hidden = note.find("private") != std::string::npos;
    switch (conv) {
    case 'd':
    case 'i': {
        long long v;
        // Reads the type the caller passed and widens it to long long, to match the "ll" that
        // Format put in the specification. The lengths h and hh need no case of their own, as such
        // arguments are promoted to int.
        if (length == "l")
            v = va_arg(*args, long);
        else if (length == "ll" || length == "q" || length == "j")
            v = va_arg(*args, long long);
        else if (length == "z" || length == "t")
            v = va_arg(*args, ptrdiff_t);
        else
            v = va_arg(*args, int);
        if (hidden)
            out += "<private>";
        else if (note.find("BOOL") != std::string::npos)
            out += v ? "YES" : "NO";
        else if (note.find("bool") != std::string::npos)
            out += v ? "true" : "false";
        else if (note.find("errno") != std::string::npos)
            Append(out, std::strerror(static_cast<int>(v)));
        else
            printf1(v);
        return;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        unsigned long long v;
        if (length == "l")
            v = va_arg(*args, unsigned long);
        else if (length == "ll" || length == "q" || length == "j")
            v = va_arg(*args, unsigned long long);
        else if (length == "z" || length == "t")
            v = va_arg(*args, size_t);
        else
            v = va_arg(*args, unsigned int);
        if (hidden)
            out += "<private>";
        else
            printf1(v);
        return;
    }
    case 'c': {
        const int v = va_arg(*args, int);
        if (hidden)
            out += "<private>";
        else
            printf1(v);
        return;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
        if (length == "L") {
            const long double v = va_arg(*args, long double);
            if (hidden)
                out += "<private>";
            else
                printf1(v);
        } else {
            const double v = va_arg(*args, double);
            if (hidden)
                out += "<private>";
            else
                printf1(v);
        }
        return;
    }
    // A plain %s is appended directly and can exceed the 512-byte buffer. With flags, width or
    // precision it goes through snprintf, and so is limited to 511 bytes.
    case 's': {
        const char* v = va_arg(*args, const char*);
        if (hidden)
            out += "<private>";
        else if (!v)
            out += "(null)";
        else if (width < 0 && precision < 0 && spec == "%s")
            out += v; // no size limit beyond the message's
        else
            printf1(v);
        return;
    }
    case 'p': {
        void* v = va_arg(*args, void*);
        if (hidden)
            out += "<private>";
        else
            printf1(v);
        return;
    }
    case '@': {
        const void* v = va_arg(*args, const void*);
        if (hidden) {
            out += "<private>";
        } else if (!v) {
            out += "(null)";
        } else {
            // The description is owned by this code under the Copy rule, hence the release once
            // its text has been appended.
            CFStringRef d = CFCopyDescription(v);
            out += static_cast<const NSString*>(d)->utf8();
            CFRelease(d);
        }
        return;
    }
    default:
        // An unknown conversion is printed as its specification and takes no argument, as its type
        // cannot be known.
        out += spec;
    }
}

// Walks the format once, handing each conversion to Convert. The argument list is passed by
// pointer so that what Convert consumes is also consumed here. For "%{public}05.1f" the note is
// "public" and the specification rebuilt for printf is "%05.1f".
std::string Format(const char* format, va_list* args)
{
    std::string out;
    for (const char* p = format; p && *p && out.size() < kMaxMessage;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string note;
        if (*p == '{') {
            const char* close = std::strchr(p, '}');
            // Without a closing brace the remainder of the format, from the percent sign on, is
            // copied literally.
            if (!close) {
                out += start;
                break;
            }
            note.assign(p + 1, close);
            p = close + 1;
        }
        std::string spec = "%";
        // The test for the end of the string is needed, since strchr also finds the terminating
        // zero; the length loop below has it for the same reason.
        while (*p && std::strchr("-+ #0'", *p))
            spec += *p++;
        int width = -1, precision = -1;
        if (*p == '*') {
            width = va_arg(*args, int);
            spec += *p++;
        } else {
            while (*p >= '0' && *p <= '9')
                spec += *p++;
        }
        if (*p == '.') {
            spec += *p++;
            if (*p == '*') {
                precision = va_arg(*args, int);
                spec += *p++;
            } else {
                while (*p >= '0' && *p <= '9')
                    spec += *p++;
            }
        }
        std::string length;
        while (*p && std::strchr("hlqjztL", *p))
            length += *p++;
        // The format ended inside a conversion, which is dropped together with its percent sign.
        if (!*p)
            break;
        const char conv = *p++;
        // The length is re-applied by the argument's own type below.
        std::string printfSpec = spec;
        // Integers arrive in printf1 as 64-bit values whatever their original length, so "%ld" and
        // "%d" both become "%lld".
        if (conv == 'd' || conv == 'i' || conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X')
            printfSpec += "ll";
        else if ((conv == 'e' || conv == 'E' || conv == 'f' || conv == 'F' || conv == 'g' || conv == 'G' ||
                  conv == 'a' || conv == 'A') &&
                 length == "L")
            printfSpec += "L";
        printfSpec += conv;
        // The pointer is consumed to keep the later arguments in step, but nothing is output.
        if (conv == 'n') {
            static_cast<void>(va_arg(*args, void*)); // never written through
            continue;
        }
        Convert(out, printfSpec, conv, length, note, width, precision, args);
    }
    // The loop checks the size only between steps, so one long string can overshoot. The text is
    // cut to 8192 bytes and grows to 8195 with the marker.
    if (out.size() > kMaxMessage) {
        out.resize(kMaxMessage);
        out += "...";
    }
    return out;
}

} // namespace

void SetSystemLogFile(const char* path)
{
    Sink& s = GetSink();
    std::lock_guard<std::mutex> lock(s.mutex);
    OpenFile(s, path);
}

} // namespace pyxa_os_log

using namespace pyxa_os_log;

extern "C" {

// Looks the pair up under a lock, so equal names yield the same pointer even from several threads.
// A null name counts as empty. Entries are never removed, which keeps returned pointers valid.
os_log_t os_log_create(const char* subsystem, const char* category)
{
    static std::mutex mutex;
    static auto* logs = new std::map<std::pair<std::string, std::string>, os_log_s*>();
    std::lock_guard<std::mutex> lock(mutex);
    auto key = std::make_pair(std::string(subsystem ? subsystem : ""), std::string(category ? category : ""));
    auto it = logs->find(key);
    if (it != logs->end())
        return it->second;
    auto* log = new os_log_s{key.first, key.second};
    logs->emplace(key, log);
    return log;
}

// The type plays no part: every level is enabled on any log but the disabled one.
bool os_log_type_enabled(os_log_t log, os_log_type_t)
{
    return log != OS_LOG_DISABLED;
}

void _os_log_impl(os_log_t log, os_log_type_t type, const char* format, ...)
{
    if (log == OS_LOG_DISABLED)
        return;
    va_list args;
    va_start(args, format);
    const std::string message = Format(format, &args);
    va_end(args);
    Write(PriorityOf(type), log, message);
}

void os_log_syslog(int priority, const char* format, ...)
{
    // Room for 8192 bytes and the terminator. vsnprintf returns the length the full text would
    // have had, so a result above 8192 means the text was cut.
    char buffer[kMaxMessage + 1];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::string message = n < 0 ? std::string() : std::string(buffer);
    if (n > static_cast<int>(kMaxMessage))
        message += "...";
    // LOG_PRI strips any facility bits and leaves a level from 0 to 7, the range ParseRecord
    // accepts.
    Write(LOG_PRI(priority), nullptr, message);
}

} // extern "C"
