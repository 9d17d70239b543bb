#include "services/QFileDownloader.h"

#include "crash_reporter/common/ServiceNetwork.h"
#include "crash_reporter/common/WriteLog.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimerEvent>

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
    KillTimer();
    if (m_reply) {
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        m_manager.disconnect(this);
        delete reply;
    }
    LogLine("~QFileDownloader", "-");
}

void QFileDownloader::start(const QUrl& url, const QString& filePath, int timeoutMs)
{
    WriteLog(
        QStringLiteral("[QFileDownloader::%1]: +, thr=%2").arg(QStringLiteral("start"), CurrentThread()));
    // One request at a time: the earlier one ends, with its own error, before this one begins.
    abort();
    m_filePath = filePath;
    m_timeoutMs = timeoutMs;
    if (!IsAllowedServiceUrl(url)) {
        m_refused = true;
        QMetaObject::invokeMethod(this, &QFileDownloader::OnRefused, Qt::QueuedConnection);
        LogLine("start", "-  address refused");
        return;
    }
    // Nothing but the address: redirects are not followed and fail like any other status.
    m_reply = m_manager.get(QNetworkRequest(url));
    connect(m_reply, &QNetworkReply::downloadProgress, this, &QFileDownloader::OnDownloadProgress);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &QFileDownloader::downloadProgress);
    RestartTimer();
    LogLine("start", "-");
}

void QFileDownloader::abort()
{
    if (m_reply)
        m_reply->abort();
    else if (m_refused)
        OnRefused();
}

void QFileDownloader::OnRefused()
{
    if (!m_refused)
        return;
    m_refused = false;
    emit error(QStringLiteral("Invalid http response: only https addresses are fetched"));
}

void QFileDownloader::RestartTimer()
{
    KillTimer();
    m_timerId = startTimer(m_timeoutMs, Qt::CoarseTimer);
}

void QFileDownloader::KillTimer()
{
    if (m_timerId != 0)
        killTimer(m_timerId);
    m_timerId = 0;
}

void QFileDownloader::OnDownloadProgress(qint64, qint64)
{
    // A report of a request that has already ended must not leave a timer behind.
    if (m_reply && sender() == m_reply)
        RestartTimer();
}

void QFileDownloader::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_timerId && m_reply)
        m_reply->abort();
}

void QFileDownloader::replyFinished(QNetworkReply* reply)
{
    WriteLog(QStringLiteral("[QFileDownloader::%1]: +, thr=%2")
                 .arg(QStringLiteral("replyFinished"), CurrentThread()));
    reply->deleteLater();
    // Only the running request's completion counts.
    if (reply != m_reply)
        return;
    m_reply = nullptr;
    KillTimer();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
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
    if (reply->error() != QNetworkReply::NoError) {
        LogLine("replyFinished", "-");
        emit error(ReplyErrorText(*reply));
        return;
    }
    const QByteArray body = reply->readAll();
    if (m_filePath.isEmpty()) {
        LogLine("replyFinished", "-");
        emit finished(body);
        return;
    }
    QFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        LogLine("replyFinished", "-");
        emit error(QStringLiteral("Failed to open file \"%1\" for writing").arg(m_filePath));
        return;
    }
    // A write that fails only when the buffer is flushed is as short as one that fails at once.
    if (file.write(body) != body.size() || !file.flush()) {
        LogLine("replyFinished", "-");
        emit error(QStringLiteral("Failed to write file \"%1\" to disk").arg(m_filePath));
        return;
    }
    file.close();
    LogLine("replyFinished", "-");
    emit finished();
}
