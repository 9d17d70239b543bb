#include "webcam_log_CLogger.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QThread>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace webcam_log {
namespace {

const char* const c_LevelMarks[] = {") [INFO] ", ") [WARNING] ", ") [ERROR] ", ") [DEBUG] "};

// Whether an open sink (of this process or another) holds the file: each holds a shared lock.
bool WrittenByAnother(const QString& path)
{
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd); // also ends a lock taken here
    return held;
}

} // namespace

CLogger::CLogger() = default;

CLogger::CLogger(const QString& folder, QObject* debugWindow) : m_Folder(folder), m_DebugWindow(debugWindow)
{
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("webcam.log");
    m_File.setFileName(path);
    const QFileInfo info(path);
    // Always appended to, also when new: a second copy of the program that starts (and is
    // refused) meanwhile writes to the same file, and its lines must not be overwritten.
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Append;
    // rename(2) replaces an earlier old file in one step. Should it fail, the log is kept and
    // appended to; the next start tries again. A file that a running copy still writes stays:
    // moved aside under it, that copy's lines would go to the old file while the next problem
    // report sends the new one.
    if (info.exists() && info.size() >= c_RotateSize && !WrittenByAnother(path))
        std::rename(QFile::encodeName(path).constData(),
                    QFile::encodeName(folder + QStringLiteral("webcam_old.log")).constData());
    // a file that cannot be opened leaves standard output only
    if (m_File.open(mode))
        flock(m_File.handle(), LOCK_SH); // tells later sinks that this one writes the file
}

CLogger::~CLogger()
{
    m_File.close();
}

void CLogger::MakeRecord(logrec level, const wchar_t* text, unsigned long length)
{
    const QDateTime now = QDateTime::currentDateTime();
    QString line = now.toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")) + QStringLiteral(" (Thread ID=") +
                   QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()));
    // Any 32-bit value may come; negative ones are as far out of range as large ones.
    const uint32_t index = static_cast<uint32_t>(level);
    if (index >= 4)
        return;
    line += QLatin1String(c_LevelMarks[index]);
    const QString message = QString::fromWCharArray(text, static_cast<int>(length));
    if (index == logrec_debug && m_DebugWindow) {
        const QString windowLine =
            QLatin1Char('[') + now.toString(QStringLiteral("hh:mm:ss.zzz")) + QStringLiteral("] ") + message;
        QMetaObject::invokeMethod(m_DebugWindow, "AddLogMessage", Qt::AutoConnection,
                                  Q_ARG(QString, windowLine));
    }
    line += message + QStringLiteral("\r\n");
    const QByteArray utf8 = line.toUtf8();
    if (m_File.isOpen()) {
        m_File.write(utf8);
        m_File.flush();
    }
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void CLogger::Flush()
{
    if (m_File.isOpen())
        m_File.flush();
}

} // namespace webcam_log
