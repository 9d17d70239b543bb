/*
 * Converts the text to UTF-8 and passes it to strnlog with its byte count.
 */
#include "crash_reporter/common/WriteLog.h"

void WriteLog(const QString& text, logrec level)
{
    const QByteArray utf8 = text.toUtf8();
    strnlog(level, utf8.constData(), static_cast<unsigned long>(utf8.size()));
}
