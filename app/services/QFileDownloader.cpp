/*
 * Drives one GET at a time through the signals of its reply. start clears the state of the
 * previous request and arms two timers; OnReadyRead drains the reply through Take, and
 * replyFinished turns the end of the transfer into a signal. A limit broken on the way is noted in
 * m_failure and the reply is aborted, so these failures also pass through replyFinished. Slots
 * compare sender() with m_reply, because a reply already replaced may still report.
 */
#include "services/QFileDownloader.h"

#include "crash_reporter/common/ServiceNetwork.h"
#include "crash_reporter/common/WriteLog.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimerEvent>

#include <utility>

namespace {

QString CurrentThread()
{
    return QString::number(reinterpret_cast<quintptr>(QThread::currentThread()), 16);
}

void LogLine(const char* function, const char* tail)
{
    WriteLog(QStringLiteral("[QFileDownloader::%1]: %2").arg(QLatin1String(function), QLatin1String(tail)));
}

} // namespace

QFileDownloader::QFileDownloader(QObject* parent) : QObject(parent)
{
    LogLine("QFileDownloader", "+");
    connect(&m_manager, &QNetworkAccessManager::finished, this, &QFileDownloader::replyFinished);
    LogLine("QFileDownloader", "-");
}

QFileDownloader::~QFileDownloader()
{
    LogLine("~QFileDownloader", "+");
    // The reply goes while the manager still exists, and both are disconnected first, so that
    // deleting a running transfer cannot call back into an object being destroyed.
    KillTimers();
    if (m_reply) {
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        m_manager.disconnect(this);
        delete reply;
    }
    m_file.reset();
    LogLine("~QFileDownloader", "-");
}

void QFileDownloader::start(const QUrl& url, const QString& filePath, int timeoutMs,
                            const SDownloadLimits& limits)
{
    WriteLog(
        QStringLiteral("[QFileDownloader::%1]: +, thr=%2").arg(QStringLiteral("start"), CurrentThread()));
    // One request at a time: the earlier one ends, with its own error, before this one begins.
    abort();
    m_filePath = filePath;
    m_timeoutMs = timeoutMs;
    // A positive limit from the caller wins. Otherwise the target decides: 262,144 bytes for a
    // body in memory, 1,073,741,824 for a file.
    m_maxBytes = limits.maxBytes > 0  ? limits.maxBytes
                 : filePath.isEmpty() ? c_maxBytesInMemory
                                      : c_maxBytesToFile;
    m_received = 0;
    m_body.clear();
    m_file.reset();
    m_failure.clear();
    if (!IsAllowedServiceUrl(url)) {
        // The error is queued so that it comes after start returns. Should abort or another start
        // come first, it is delivered from there and the flag is cleared, so the queued call does
        // not report it again.
        m_refused = true;
        QMetaObject::invokeMethod(this, &QFileDownloader::OnRefused, Qt::QueuedConnection);
        LogLine("start", "-  address refused");
        return;
    }
    // Nothing but the address: redirects are not followed and fail like any other status.
    m_reply = m_manager.get(QNetworkRequest(url));
    // What the network layer holds for us stays small: it is taken as it arrives.
    m_reply->setReadBufferSize(64 * 1024);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &QFileDownloader::OnDownloadProgress);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &QFileDownloader::downloadProgress);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &QFileDownloader::OnMetaDataChanged);
    connect(m_reply, &QNetworkReply::readyRead, this, &QFileDownloader::OnReadyRead);
    // Progress restarts this timer, while the deadline timer below is set once: a transfer that
    // keeps trickling still ends after 1,800,000 ms by default.
    RestartTimer();
    m_deadlineMs = limits.deadlineMs > 0 ? limits.deadlineMs : c_deadlineMs;
    m_deadlineTimerId = startTimer(m_deadlineMs, Qt::CoarseTimer);
    LogLine("start", "-");
}

void QFileDownloader::abort()
{
    // QNetworkReply::abort emits finished before it returns, so replyFinished has run and m_reply
    // is null by the next statement.
    if (m_reply)
        m_reply->abort();
    else if (m_refused)
        OnRefused();
}

void QFileDownloader::OnRefused()
{
    if (!m_refused)
        return;
    // Cleared before the signal, so that a slot calling start or abort from it does not report the
    // same refusal twice.
    m_refused = false;
    emit error(QStringLiteral("Invalid http response: only https addresses are fetched"));
}

void QFileDownloader::RestartTimer()
{
    // Qt timers repeat until killed; without this, an old one would go on firing beside the new
    // one.
    if (m_timerId != 0)
        killTimer(m_timerId);
    m_timerId = startTimer(m_timeoutMs, Qt::CoarseTimer);
}

void QFileDownloader::KillTimers()
{
    // Zeroing the ids matters because Qt may reuse them: a stale id could later kill or match
    // another timer.
    for (int* id : {&m_timerId, &m_deadlineTimerId}) {
        if (*id != 0)
            killTimer(*id);
        *id = 0;
    }
}

void QFileDownloader::OnDownloadProgress(qint64, qint64)
{
    // A report of a request that has already ended must not leave a timer behind.
    if (m_reply && sender() == m_reply)
        RestartTimer();
}

void QFileDownloader::timerEvent(QTimerEvent* event)
{
    if (!m_reply)
        return;
    // A stall is aborted without a reason of its own, so the reply's error or status supplies the
    // text; the deadline sets its own message through Fail.
    if (event->timerId() == m_timerId)
        m_reply->abort();
    else if (event->timerId() == m_deadlineTimerId)
        Fail(QStringLiteral("The download did not end within %1 ms").arg(m_deadlineMs));
}

void QFileDownloader::Fail(const QString& reason)
{
    // The first reason wins, and it must be stored before the abort, since replyFinished reads it
    // during that call.
    if (m_failure.isEmpty())
        m_failure = reason;
    if (m_reply)
        m_reply->abort();
}

void QFileDownloader::OnMetaDataChanged()
{
    if (!m_reply || sender() != m_reply)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The body of any other answer is not wanted: the request fails with its status at once.
    if (status.isValid() && status.toInt() != 200) {
        // Aborting without Fail leaves m_failure empty, so replyFinished builds its text from the
        // status.
        m_reply->abort();
        return;
    }
    const QVariant declared = m_reply->header(QNetworkRequest::ContentLengthHeader);
    // The header may be missing, as in a chunked answer; then only the count in Take enforces the
    // bound.
    if (declared.isValid() && declared.toLongLong() > m_maxBytes)
        Fail(QStringLiteral("The answer announces %1 bytes, more than the %2 allowed")
                 .arg(declared.toLongLong())
                 .arg(m_maxBytes));
}

void QFileDownloader::OnReadyRead()
{
    // Take has already stored the reason, so Fail keeps it and just aborts.
    if (m_reply && sender() == m_reply && !Take())
        Fail(m_failure);
}

bool QFileDownloader::Take()
{
    if (!m_failure.isEmpty())
        return false;
    const QByteArray bytes = m_reply->readAll();
    // Bytes are counted before they are stored, so the block that crosses the bound is not kept.
    // With the memory default, 262,144 bytes pass and 262,145 fail.
    m_received += bytes.size();
    if (m_received > m_maxBytes) {
        m_failure = QStringLiteral("The answer is larger than the %1 bytes allowed").arg(m_maxBytes);
        return false;
    }
    if (m_filePath.isEmpty()) {
        m_body += bytes;
        return true;
    }
    // The file is made (or emptied) with the first bytes of the answer, or at its end.
    if (!m_file && !OpenFile())
        return false;
    if (m_file->write(bytes) != bytes.size()) {
        m_failure = QStringLiteral("Failed to write file \"%1\" to disk").arg(m_filePath);
        return false;
    }
    return true;
}

bool QFileDownloader::OpenFile()
{
    // m_file is set only once the file is open, so a non-null m_file can be written to. An
    // existing file at that path loses its content here; callers may rely on the new content only
    // after finished().
    auto file = std::make_unique<QFile>(m_filePath);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_failure = QStringLiteral("Failed to open file \"%1\" for writing").arg(m_filePath);
        return false;
    }
    m_file = std::move(file);
    return true;
}

void QFileDownloader::replyFinished(QNetworkReply* reply)
{
    WriteLog(QStringLiteral("[QFileDownloader::%1]: +, thr=%2")
                 .arg(QStringLiteral("replyFinished"), CurrentThread()));
    // Deletion is deferred because the reply is still emitting; it stays readable for the rest of
    // this method.
    reply->deleteLater();
    // Only the running request's completion counts.
    if (reply != m_reply)
        return;
    KillTimers();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool answered =
        status.isValid() && status.toInt() == 200 && reply->error() == QNetworkReply::NoError;
    // What arrived with the end of the answer; an empty body still makes (or empties) the file.
    const bool taken = !answered || (Take() && (m_filePath.isEmpty() || m_file || OpenFile()));
    // The request's state is moved out before any signal goes out, so a slot may call start again
    // from error or finished.
    m_reply = nullptr;
    const QByteArray body = std::exchange(m_body, QByteArray());
    const std::unique_ptr<QFile> file = std::move(m_file);
    const QString failure = std::exchange(m_failure, QString());

    // Reasons noted here come first: after an abort the reply itself would only say that the
    // operation was cancelled.
    if (!failure.isEmpty() || !taken) {
        LogLine("replyFinished", "-");
        emit error(failure);
        return;
    }
    // Without a status no HTTP answer arrived, as when the connection fails.
    if (!status.isValid()) {
        LogLine("replyFinished", "-  status_code is not valid");
        emit error(QStringLiteral("Invalid http response: ") + ReplyErrorText(*reply));
        return;
    }
    if (status.toInt() != 200) {
        LogLine("replyFinished", "-  status code isn't equal 200");
        emit error(QStringLiteral("Invalid http response (%1)")
                       .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        return;
    }
    // The status was 200, but the transfer broke off afterwards.
    if (reply->error() != QNetworkReply::NoError) {
        LogLine("replyFinished", "-");
        emit error(ReplyErrorText(*reply));
        return;
    }
    if (!file) {
        LogLine("replyFinished", "-");
        emit finished(body);
        return;
    }
    // A write that fails only when the buffer is flushed is as short as one that fails at once.
    const bool written = file->flush();
    // Closed before finished() is emitted, so the receiver can open the complete file.
    file->close();
    LogLine("replyFinished", "-");
    if (!written) {
        emit error(QStringLiteral("Failed to write file \"%1\" to disk").arg(m_filePath));
        return;
    }
    emit finished();
}
