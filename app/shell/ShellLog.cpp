/*
 * Passes records on as UTF-8 bytes with an explicit length, swallowing any exception.
 */
#include "ShellLog.h"

namespace shell {

void Log(const QString& text, logrec level) noexcept
{
    try {
        const QByteArray utf8 = text.toUtf8();
        strnlog(level, utf8.constData(), static_cast<unsigned long>(utf8.size()));
    } catch (...) {
    }
}

} // namespace shell
