#pragma once

// The plug-in's log lines: one system-log call each, "[Pyxa][undef] <function> <line>: " and the
// level's mark, then the text. Errors at priority 3, the notices at 5, the trace at 6.

#include <os/log.h>

#define PYXA_VCAM_LOG(priority, mark, format, ...)                                                           \
    os_log_syslog(priority, "[Pyxa][undef] %s %d: " mark " " format, __PRETTY_FUNCTION__, __LINE__,          \
                  ##__VA_ARGS__)

#define LOG_ERROR(format, ...) PYXA_VCAM_LOG(3, "\xF0\x9F\x94\xB4", format, ##__VA_ARGS__)  // red
#define LOG_INFO(format, ...) PYXA_VCAM_LOG(5, "\xF0\x9F\x9F\xA2", format, ##__VA_ARGS__)   // green
#define LOG_YELLOW(format, ...) PYXA_VCAM_LOG(5, "\xF0\x9F\x9F\xA1", format, ##__VA_ARGS__) // yellow
#define LOG_PURPLE(format, ...) PYXA_VCAM_LOG(5, "\xF0\x9F\x9F\xAA", format, ##__VA_ARGS__) // purple
#define LOG_TRACE(format, ...) PYXA_VCAM_LOG(6, "\xF0\x9F\x94\xB5", format, ##__VA_ARGS__)  // blue
