#pragma once

// Fetches one resource with an HTTP GET and hands it over in memory or as a file, stopping a
// transfer that makes no progress for the given time. Each request ends in exactly one signal:
// finished with the body, finished without arguments (file written), or error with a text.
//
// A server decides neither how much arrives nor how long it takes: a body held in memory or
// written to a file is bounded (a larger one, announced or arriving, fails the request), and
// every request has a deadline, which bytes trickling in do not move. A file is written as its
// bytes arrive. Runs on the thread that owns it (the main thread), in its event loop.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QFile;
class QNetworkReply;

// What one request may hold and how long it may take in all; 0 takes the downloader's default.
struct SDownloadLimits
{
    qint64 maxBytes = 0;
    int deadlineMs = 0;
};

class QFileDownloader : public QObject
{
    Q_OBJECT

public:
    // A body handed over in memory (a description, a few kilobytes in truth), and one written to
    // a file (an update package).
    static constexpr qint64 c_maxBytesInMemory = 256 * 1024;
    static constexpr qint64 c_maxBytesToFile = qint64(1) << 30;
    static constexpr int c_deadlineMs = 30 * 60 * 1000;

    explicit QFileDownloader(QObject* parent = nullptr);
    ~QFileDownloader() override;

    // An empty file path hands the body over in memory. A request still running is aborted
    // first, and its error arrives before this returns. Only https, or http to this machine's
    // loopback, is fetched; another address fails after the call returns.
    void start(const QUrl& url, const QString& filePath, int timeoutMs,
               const SDownloadLimits& limits = SDownloadLimits());
    // Ends the running request; its error arrives before this returns.
    void abort();

signals:
    void error(const QString& msg);
    void finished();
    void finished(const QByteArray& data);
    void downloadProgress(qint64 current, qint64 total);

private slots:
    void replyFinished(QNetworkReply* reply);
    void OnDownloadProgress(qint64, qint64);
    void OnRefused();
    void OnMetaDataChanged();
    void OnReadyRead();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void RestartTimer();
    void KillTimers();
    // Ends the running request with `reason` as its error (unless it already has one).
    void Fail(const QString& reason);
    // Takes what the reply holds, into memory or the file, within the bound; false, with the
    // failure set, when it could not.
    bool Take();
    // Opens (and truncates) the file; false, with the failure set, when it cannot.
    bool OpenFile();

    QNetworkAccessManager m_manager;
    QNetworkReply* m_reply = nullptr;
    QString m_filePath;
    int m_timerId = 0;
    int m_timeoutMs = 0;
    // A request to a refused address, whose error is still to come.
    bool m_refused = false;

    int m_deadlineTimerId = 0;
    int m_deadlineMs = 0;
    qint64 m_maxBytes = 0;
    qint64 m_received = 0;
    QByteArray m_body;
    std::unique_ptr<QFile> m_file;
    // Why the running request was ended here; empty while nothing went wrong.
    QString m_failure;
};
