// The system log: os_log and friends.
//
// Each call writes one line (line breaks in the text are escaped) at a priority of syslog(3):
// fault 2, error 3, default 5, info 6, debug 7. The line goes to the file named by
// PYXA_SYSTEM_LOG when that variable is set (or to the one SetSystemLogFile names), otherwise
// to syslog(3), which the journal keeps on a desktop. pyxa-log, the query tool of this layer,
// reads either back.
//
// Formats are printf's with the platform's additions: %@ takes a Core Foundation object and
// prints its description; %{public}, %{private} ("<private>"), %{bool} (true/false), %{BOOL}
// (YES/NO) and %{errno} (the error's text) annotate a conversion.
#pragma once

#include <stdint.h>

typedef struct os_log_s* os_log_t;
typedef uint8_t os_log_type_t;

enum : os_log_type_t
{
    OS_LOG_TYPE_DEFAULT = 0x00,
    OS_LOG_TYPE_INFO = 0x01,
    OS_LOG_TYPE_DEBUG = 0x02,
    OS_LOG_TYPE_ERROR = 0x10,
    OS_LOG_TYPE_FAULT = 0x11,
};

extern "C" {
extern struct os_log_s _os_log_default;
}
#define OS_LOG_DEFAULT (&_os_log_default)
#define OS_LOG_DISABLED ((os_log_t) nullptr)

extern "C" {

// One object per subsystem and category, living for the process.
os_log_t os_log_create(const char* subsystem, const char* category);
bool os_log_type_enabled(os_log_t log, os_log_type_t type);
void _os_log_impl(os_log_t log, os_log_type_t type, const char* format, ...);

// Stand-in extension: one line at a syslog(3) priority (LOG_ERR, LOG_NOTICE, ...), through the
// same sink, for code written as single system-log calls with priorities.
void os_log_syslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // extern "C"

#define os_log_with_type(log, type, format, ...) _os_log_impl(log, type, format, ##__VA_ARGS__)
#define os_log(log, format, ...) _os_log_impl(log, OS_LOG_TYPE_DEFAULT, format, ##__VA_ARGS__)
#define os_log_info(log, format, ...) _os_log_impl(log, OS_LOG_TYPE_INFO, format, ##__VA_ARGS__)
#define os_log_debug(log, format, ...) _os_log_impl(log, OS_LOG_TYPE_DEBUG, format, ##__VA_ARGS__)
#define os_log_error(log, format, ...) _os_log_impl(log, OS_LOG_TYPE_ERROR, format, ##__VA_ARGS__)
#define os_log_fault(log, format, ...) _os_log_impl(log, OS_LOG_TYPE_FAULT, format, ##__VA_ARGS__)

namespace pyxa_os_log {

// Writes to `path` from now on (appending; the file is made 0600 when missing); null or empty
// goes back to syslog(3). Overrides PYXA_SYSTEM_LOG.
void SetSystemLogFile(const char* path);

} // namespace pyxa_os_log
