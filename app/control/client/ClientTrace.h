#pragma once

// The control client's trace lines: through the process-wide log call, most at information
// level, many led by the time and naming the current thread.

#include <QString>

namespace cameraman {

void TraceLine(const QString& text, int level = 0);
// "[yyyy-MM-dd  HH:mm:ss.zzz] ", for the lines that carry the time.
QString TraceTime();
// The current thread's address in hexadecimal.
QString TraceThread();

} // namespace cameraman
