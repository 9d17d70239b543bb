#pragma once

// Sends the application's usage events to the analytics service, fire and forget: one when the
// application starts (sent by the constructor) and one when a camera's stream to a client
// starts and stops. Exists only when the user agreed to send diagnostics.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

// Where events go and what identifies them. The default is the build's settings and this
// installation's identifier; tests point it at a loopback server.
struct SMixpanelConfig
{
    QUrl endpoint;      // the event-tracking address
    QString token;      // the analytics project's token; sent in every event, never logged
    QString distinctId; // left out of the events when empty

    static SMixpanelConfig FromBuild();
};

// A random identifier made the first time it is asked for and kept in the application's
// settings, so that events of one installation belong together without naming the machine.
QString AnalyticsInstallId();

class QMixpanel : public QObject
{
    Q_OBJECT

public:
    explicit QMixpanel(const SMixpanelConfig& config = SMixpanelConfig::FromBuild());

    void SendOpen();
    void SendSessionStarted(const QString& firmwareVersion, const QString& serialNumber, int sourceType,
                            const QString& os);
    void SendSessionStopped(qint64 duration, const QString& firmwareVersion, const QString& serialNumber,
                            int sourceType, const QString& os);
    // A negative duration means none.
    void PostEvent(const QString& event, const QString& firmwareVersion, const QString& serialNumber,
                   int sourceType, const QString& os, qint64 duration);
    QByteArray BuildEventBody(const QString& event, const QString& firmwareVersion,
                              const QString& serialNumber, int sourceType, const QString& os,
                              const QString& duration) const;

signals:
    void EventPosted();
    void ErrorSendingEvent(const QString& error);

private slots:
    void onNetworkError(QNetworkReply::NetworkError code);
    void onEventSent();

private:
    void Fail(const QString& text);

    const SMixpanelConfig m_config;
    QNetworkAccessManager m_network;
};
