#pragma once

// Fetches one resource with an HTTP GET and hands it over in memory or as a file, stopping a
// transfer that makes no progress for the given time. Each request ends in exactly one signal:
// finished with the body, finished without arguments (file written), or error with a text.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkReply;

class QFileDownloader : public QObject
{
    Q_OBJECT

public:
    explicit QFileDownloader(QObject* parent = nullptr);
    ~QFileDownloader() override;

    // An empty file path hands the body over in memory. A request still running is aborted
    // first, and its error arrives before this returns. Only https, or http to this machine's
    // loopback, is fetched; another address fails after the call returns.
    void start(const QUrl& url, const QString& filePath, int timeoutMs);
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

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void RestartTimer();
    void KillTimer();

    QNetworkAccessManager m_manager;
    QNetworkReply* m_reply = nullptr;
    QString m_filePath;
    int m_timerId = 0;
    int m_timeoutMs = 0;
    // A request to a refused address, whose error is still to come.
    bool m_refused = false;
};
