/*
 * Reports usage events to the analytics service, one independent POST per event. The Send methods
 * differ only in what they hand to PostEvent, which checks the configuration, lets BuildEventBody
 * make the form body and connects the reply. onEventSent then reads the answer and emits
 * EventPosted or, through Fail, ErrorSendingEvent. A failed event is logged but not sent again.
 * Results come through the event loop, so the thread that owns the object has to run one.
 */
#include "services/QMixpanel.h"

#include "services/ServicesBuildSettings.h"

#include <PyxaAppVersion.h>

#include "control/CameraTables.h"
#include "crash_reporter/common/ServiceNetwork.h"
#include "crash_reporter/common/WriteLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QSettings>
#include <QSysInfo>
#include <QUuid>

namespace {

const QString c_product_name = QStringLiteral("Pyxa Webcam App");
const QString c_version = QStringLiteral(PYXA_APP_VERSION_VALUE);
const QString c_invalid_data = QStringLiteral("Invalid data sent!");
constexpr int c_source_tallyset = 4;

} // namespace

SMixpanelConfig SMixpanelConfig::FromBuild()
{
    SMixpanelConfig config;
    const QString host = QStringLiteral(PYXA_ANALYTICS_URL_VALUE);
    // An empty host leaves the endpoint empty, and PostEvent then refuses each event. What follows
    // '#' is a URL fragment, which HTTP does not send to the server.
    if (!host.isEmpty())
        config.endpoint = QUrl(host + QStringLiteral("/track#live-event"));
    config.token = QStringLiteral(PYXA_ANALYTICS_TOKEN_VALUE);
    config.distinctId = AnalyticsInstallId();
    return config;
}

QString AnalyticsInstallId()
{
    QSettings settings(QStringLiteral("vendraco"), QStringLiteral("Pyxa Webcam App"));
    const QString key = QStringLiteral("AnalyticsId");
    QString id = settings.value(key).toString();
    // The first call makes a random id and stores it; later calls return the same one for as long
    // as the setting exists. It is random, not derived from the machine or the user.
    if (id.isEmpty()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        settings.setValue(key, id);
    }
    return id;
}

QMixpanel::QMixpanel(const SMixpanelConfig& config) : m_config(config)
{
    // The open event goes out during construction, but its outcome is signalled later from the
    // event loop, so the creator still has time to connect.
    SendOpen();
}

void QMixpanel::SendOpen()
{
    WriteLog(QStringLiteral("Send event open"));
    // No device is involved yet: the empty firmware text leaves out source_type, and -1 leaves out
    // the duration.
    PostEvent(QStringLiteral("pww_open"), QString(), QString(), cameraman::c_deviceTypeUnknown, QString(),
              -1);
}

void QMixpanel::SendSessionStarted(const QString& firmwareVersion, const QString& serialNumber,
                                   int sourceType, const QString& os)
{
    PostEvent(QStringLiteral("pww_session_started"), firmwareVersion, serialNumber, sourceType, os, -1);
}

void QMixpanel::SendSessionStopped(qint64 duration, const QString& firmwareVersion,
                                   const QString& serialNumber, int sourceType, const QString& os)
{
    // Only this event carries a duration. Zero is a valid one and is sent as "0"; a negative value
    // would drop the property.
    PostEvent(QStringLiteral("pww_session_stopped"), firmwareVersion, serialNumber, sourceType, os, duration);
}

void QMixpanel::Fail(const QString& text)
{
    // Both refused events and those that failed on the network end here, so the log line names
    // onEventSent in either case.
    emit ErrorSendingEvent(text);
    WriteLog(QStringLiteral("%1 %2").arg(QStringLiteral("onEventSent"), text));
}

void QMixpanel::PostEvent(const QString& event, const QString& firmwareVersion, const QString& serialNumber,
                          int sourceType, const QString& os, qint64 duration)
{
    // Checked before the request is built, so the token does not leave for an address that
    // IsAllowedServiceUrl rejects. The failure is queued, so callers hear of it only after the
    // Send method has returned, as with a network failure.
    if (m_config.endpoint.isEmpty() || m_config.token.isEmpty() || !IsAllowedServiceUrl(m_config.endpoint)) {
        const QString text = m_config.endpoint.isEmpty() || m_config.token.isEmpty()
                                 ? QStringLiteral("Analytics is not configured in this build")
                                 : QStringLiteral("The analytics address is not secure");
        QMetaObject::invokeMethod(
            this, [this, text] { Fail(text); }, Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(m_config.endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "text/plain");
    const QString durationText = duration >= 0 ? QString::number(duration) : QString();
    // Each event has its own reply, so several can be under way at once; the slots find theirs
    // with sender(). Connecting after post is early enough, because the reply reports from the
    // event loop.
    QNetworkReply* reply = m_network.post(
        request, BuildEventBody(event, firmwareVersion, serialNumber, sourceType, os, durationText));
    connect(reply, &QNetworkReply::errorOccurred, this, &QMixpanel::onNetworkError);
    connect(reply, &QNetworkReply::finished, this, &QMixpanel::onEventSent);
}

QByteArray QMixpanel::BuildEventBody(const QString& event, const QString& firmwareVersion,
                                     const QString& serialNumber, int sourceType, const QString& os,
                                     const QString& duration) const
{
    QJsonObject properties;
    properties.insert(QStringLiteral("token"), m_config.token);
    // Optional values are left out when empty rather than sent as empty texts.
    if (!m_config.distinctId.isEmpty())
        properties.insert(QStringLiteral("distinct_id"), m_config.distinctId);
    // These describe the computer the application runs on. The `os` argument belongs to the device
    // and is used only further down.
    properties.insert(QStringLiteral("os"), QSysInfo::productType());
    properties.insert(QStringLiteral("os_version"), QSysInfo::productVersion());
    properties.insert(QStringLiteral("pretty_os"), QSysInfo::prettyProductName());
    properties.insert(QStringLiteral("version"), c_version);
    properties.insert(QStringLiteral("arch"), QSysInfo::currentCpuArchitecture());
    properties.insert(QStringLiteral("app_variant"), c_product_name);
    // The firmware text decides whether a device is named at all: without it, source_type is
    // missing even if sourceType is set.
    if (!firmwareVersion.isEmpty())
        properties.insert(QStringLiteral("source_type"), QString::fromStdString(cameraman::DeviceTypeName(
                                                             static_cast<DeviceType>(sourceType))));
    // The source type chooses the property names. Firmware "1.2" and serial "A7" with type 4 give
    // tallyset_version "1.2" and tallyset_os, and the serial is not sent; with another type they
    // give camera_firmware_version "1.2" and camera_serial_number "A7", and `os` is not sent.
    // tallyset_os goes in even when empty.
    if (sourceType == c_source_tallyset) {
        if (!firmwareVersion.isEmpty())
            properties.insert(QStringLiteral("tallyset_version"), firmwareVersion);
        properties.insert(QStringLiteral("tallyset_os"), os);
    } else {
        if (!firmwareVersion.isEmpty())
            properties.insert(QStringLiteral("camera_firmware_version"), firmwareVersion);
        if (!serialNumber.isEmpty())
            properties.insert(QStringLiteral("camera_serial_number"), serialNumber);
    }
    if (!duration.isEmpty())
        properties.insert(QStringLiteral("duration"), duration);
    // Only the JSON is percent-encoded, so '&' in a value becomes %26 and '+' becomes %2B, while
    // the "data=" and "&ip=1" around it keep their meaning as form syntax.
    const QJsonObject record{{QStringLiteral("event"), event}, {QStringLiteral("properties"), properties}};
    // A form body: the record is encoded, so that '+', '&' or '%' in a value reach the service intact.
    return QByteArrayLiteral("data=") +
           QUrl::toPercentEncoding(QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Indented))) +
           QByteArrayLiteral("&ip=1");
}

void QMixpanel::onNetworkError(QNetworkReply::NetworkError)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    // This only logs; the signal to the outside comes once, from onEventSent.
    WriteLog(QStringLiteral("%1 %2").arg(QStringLiteral("onNetworkError"), ReplyErrorText(*reply)));
    // Only the error report is cut. The reply is not deleted here: its finish may still be on its
    // way, and onEventSent, which reports the failure, deletes it.
    disconnect(reply, &QNetworkReply::errorOccurred, this, &QMixpanel::onNetworkError);
}

void QMixpanel::onEventSent()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    // Stands when the request succeeded but the answer does not begin with '1', for example "0".
    QString failure = c_invalid_data;
    bool posted = false;
    const QByteArray body = reply->readAll();
    // On a network or HTTP error the text comes from the "error" field of a JSON answer; if the
    // body is not JSON or lacks the field, the text is empty.
    if (reply->error() != QNetworkReply::NoError)
        failure = QJsonDocument::fromJson(body).object().value(QStringLiteral("error")).toString();
    else
        posted = body.startsWith('1');
    // The reply is still emitting finished, so it is cut off from this object at once but deleted
    // only when control returns to the event loop.
    reply->disconnect(this);
    reply->deleteLater();
    if (posted)
        emit EventPosted();
    else
        Fail(failure);
}
