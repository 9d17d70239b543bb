/*
 * Turns trace text into UTF-8 for the process-wide log call and formats the time and thread
 * prefixes.
 */
#include "control/client/ClientTrace.h"

#include "base/utils_CWLogManager.h"

#include <QDateTime>
#include <QThread>

namespace cameraman {

void TraceLine(const QString& text, int level)
{
    // A named variable, because the pointer passed below is valid only while the array lives.
    const QByteArray utf8 = text.toUtf8();
    strnlog(static_cast<logrec>(level), utf8.constData(), static_cast<unsigned long>(utf8.size()));
}

QString TraceTime()
{
    return QStringLiteral("[%1] ").arg(
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss.zzz")));
}

QString TraceThread()
{
    return QString::number(reinterpret_cast<quintptr>(QThread::currentThread()), 16);
}

} // namespace cameraman
