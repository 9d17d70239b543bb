/*
 * Sends one HTTP request at a time to a support desk and turns its outcome into a signal.
 * UploadFile and CreateTicket check the configuration, let Post build the request, start the
 * shared timer and connect the reply's finished signal. Whichever comes first, the end of the
 * reply or the timeout, claims the reply through TakeReply. That makes the client idle again
 * before a signal goes out, so a slot may start the next request at once. To attach a file to a
 * ticket, wait for FileUploaded and hand its token to CreateTicket.
 */
#include "crash_reporter/common/QZendesk.h"

#include "crash_reporter/common/ReportBuildSettings.h"
#include "crash_reporter/common/ServiceNetwork.h"
#include "crash_reporter/common/WriteLog.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>

// Besides ending the request's address, these strings tell FailLater and onTimeout which error
// signal to emit, so the two must differ.
const QString QZendesk::c_api_make_request_action = QStringLiteral("requests.json");
const QString QZendesk::c_api_attachment_upload_action = QStringLiteral("uploads.json");

namespace {

const QString c_unreachable = QStringLiteral("Unable To Reach Server");

// Drains the reply, so it works once per reply. A body that is not a JSON object gives an empty
// object, and lookups in it end in empty strings.
QJsonObject ReadObject(QNetworkReply* reply)
{
    return QJsonDocument::fromJson(reply->readAll()).object();
}

} // namespace

// The timeouts keep the struct's defaults. Empty settings are accepted here and refused by
// ConfigurationError when a request is made.
SZendeskConfig SZendeskConfig::FromBuild(const QString& productName)
{
    SZendeskConfig config;
    config.baseUrl = QUrl(QStringLiteral(PYXA_SUPPORT_DESK_URL_VALUE));
    config.email = QStringLiteral(PYXA_SUPPORT_DESK_USER_VALUE);
    config.apiToken = QStringLiteral(PYXA_SUPPORT_DESK_TOKEN_VALUE);
    config.productName = productName;
    return config;
}

QZendesk::QZendesk(QObject* parent, const SZendeskConfig& config) : QObject(parent), m_config(config)
{
    m_timeout.setSingleShot(true);
    // One connection for every request: the action names the request that is pending now.
    connect(&m_timeout, &QTimer::timeout, this, [this] { onTimeout(m_pendingAction); });
}

QZendesk::~QZendesk()
{
    // A request in flight ends without a signal.
    delete TakeReply();
}

// Both request methods ask this first. The credentials go out in a header of each request, so the
// address must also pass IsAllowedServiceUrl.
QString QZendesk::ConfigurationError() const
{
    if (m_config.baseUrl.isEmpty() || m_config.email.isEmpty() || m_config.apiToken.isEmpty())
        return QStringLiteral("The support desk is not configured in this build");
    if (!IsAllowedServiceUrl(m_config.baseUrl))
        return QStringLiteral("The support desk's address is not secure");
    return QString();
}

// The lambda holds copies, since it runs from the event loop when the caller's strings may be
// gone. With this object as its context, the call is dropped if the client is destroyed first.
void QZendesk::FailLater(const QString& action, const QString& error)
{
    QMetaObject::invokeMethod(
        this,
        [this, action, error] {
            if (action == c_api_attachment_upload_action)
                emit ErrorUploadingFile(error);
            else
                emit ErrorCreatingTicket(error);
        },
        Qt::QueuedConnection);
}

// HTTP Basic credentials: for email E and token T, the base64 form of "E/token:T" after "Basic ".
// Base64 hides nothing, hence the demand for https.
QByteArray QZendesk::AuthHeader() const
{
    const QString credentials = m_config.email + QStringLiteral("/token:") + m_config.apiToken;
    return QByteArrayLiteral("Basic ") + credentials.toLocal8Bit().toBase64();
}

// A non-null body is sent and data is then ignored; the device must stay open until the reply is
// done. Setting m_reply here marks the client as busy.
QNetworkReply* QZendesk::Post(const QString& action, const QString& query, const QByteArray& contentType,
                              QIODevice* body, const QByteArray& data)
{
    // Stripping the slash lets a base of ".../api/v2" or ".../api/v2/" give the same
    // ".../api/v2/uploads.json". A non-empty query brings its own "?".
    QString address = m_config.baseUrl.toString(QUrl::StripTrailingSlash) + QLatin1Char('/') + action + query;
    QNetworkRequest request(QUrl(address, QUrl::TolerantMode));
    request.setRawHeader("Authorization", AuthHeader());
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    m_reply = body ? m_network.post(request, body) : m_network.post(request, data);
    m_pendingAction = action;
    return m_reply;
}

// Ends the pending state; the caller then has to delete the reply. A null result means that
// nothing is pending, and the slots return on it without a signal.
QNetworkReply* QZendesk::TakeReply()
{
    m_timeout.stop();
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    // onTimeout aborts the reply after this, and abort() emits finished; disconnected, it cannot
    // reach the slots here.
    if (reply)
        reply->disconnect(this);
    return reply;
}

void QZendesk::UploadFile(const QString& folder, const QString& fileName, const QString& token)
{
    if (m_reply)
        return;
    const QString refusal = ConfigurationError();
    if (!refusal.isEmpty()) {
        FailLater(c_api_attachment_upload_action, refusal);
        return;
    }
    // The folder and name are joined as they are, so the folder must end with a separator.
    auto file = std::make_unique<QFile>(folder + fileName);
    // An attachment that cannot be read is not sent as an empty one.
    if (!file->open(QIODevice::ReadOnly)) {
        FailLater(c_api_attachment_upload_action,
                  QStringLiteral("Cannot read \"%1\": %2").arg(fileName, file->errorString()));
        return;
    }
    // For "logs.zip" and the token "abc" this gives "?filename=logs.zip&token=abc".
    QString query = QStringLiteral("?filename=") + fileName;
    if (!token.isEmpty())
        query += QStringLiteral("&token=%1").arg(token);
    QNetworkReply* reply =
        Post(c_api_attachment_upload_action, query, QByteArrayLiteral("application/binary"), file.get(), {});
    // The file is read while the request is sent, so it becomes the reply's child and lives
    // exactly as long as the reply.
    file.release()->setParent(reply);
    m_timeout.start(m_config.uploadTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, &QZendesk::onUploadFinished);
}

void QZendesk::CreateTicket(const QString& name, const QString& text, const QString& email,
                            const QString& token, const QString& version)
{
    if (m_reply)
        return;
    const QString refusal = ConfigurationError();
    if (!refusal.isEmpty()) {
        FailLater(c_api_make_request_action, refusal);
        return;
    }
    // With no device, Post sends the JSON bytes, which the request keeps for itself.
    QNetworkReply* reply = Post(c_api_make_request_action, QString(), QByteArrayLiteral("application/json"),
                                nullptr, GenJson(name, text, email, token, version));
    m_timeout.start(m_config.ticketTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, &QZendesk::onTicketFinished);
}

QByteArray QZendesk::GenJson(const QString& name, const QString& text, const QString& email,
                             const QString& token, const QString& version) const
{
    // One pass, so that placeholders typed by the user stay as typed.
    const QString body = QStringLiteral("%1\n-------------\n%2 version: %3\n OS: %4\n CPU arch: %5")
                             .arg(text, m_config.productName, version, QSysInfo::prettyProductName(),
                                  QSysInfo::currentCpuArchitecture());
    QJsonObject comment{{QStringLiteral("body"), body}};
    if (!token.isEmpty())
        comment.insert(QStringLiteral("uploads"), token);
    QJsonObject request{{QStringLiteral("subject"), m_config.productName},
                        {QStringLiteral("comment"), comment}};
    // An empty name or email is left out instead of being sent as "", and with both empty there is
    // no requester object.
    if (!name.isEmpty() || !email.isEmpty()) {
        QJsonObject requester;
        if (!name.isEmpty())
            requester.insert(QStringLiteral("name"), name);
        if (!email.isEmpty())
            requester.insert(QStringLiteral("email"), email);
        request.insert(QStringLiteral("requester"), requester);
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("request"), request}}).toJson(QJsonDocument::Indented);
}

void QZendesk::onUploadFinished()
{
    QNetworkReply* reply = TakeReply();
    if (!reply)
        return;
    // Both texts start empty: a reply without a network error but also without a token ends in
    // ErrorUploadingFile with an empty text.
    QString error;
    QString token;
    if (reply->error() != QNetworkReply::NoError) {
        // The reply's text is filled in last, so a "%1" inside it is not taken for a placeholder.
        WriteLog(QStringLiteral("%1: error = %2 [%3]")
                     .arg(QStringLiteral("onUploadFinished"))
                     .arg(static_cast<int>(reply->error()))
                     .arg(ReplyErrorText(*reply)));
        error = ReadObject(reply).value(QStringLiteral("description")).toString();
    } else {
        token = ReadObject(reply)
                    .value(QStringLiteral("upload"))
                    .toObject()
                    .value(QStringLiteral("token"))
                    .toString();
    }
    // The reply is the sender of the signal being handled, so its deletion waits for the event
    // loop.
    reply->deleteLater();
    if (!token.isEmpty())
        emit FileUploaded(token);
    else
        emit ErrorUploadingFile(error);
}

void QZendesk::onTicketFinished()
{
    QNetworkReply* reply = TakeReply();
    if (!reply)
        return;
    // This text stays only when the request went through but the ticket's status is neither "open"
    // nor "new". A network error replaces it with the service's description, which may be empty.
    QString error = QStringLiteral("error");
    bool created = false;
    if (reply->error() != QNetworkReply::NoError) {
        WriteLog(QStringLiteral("%1: error = %2 [%3]")
                     .arg(QStringLiteral("onTicketFinished"))
                     .arg(static_cast<int>(reply->error()))
                     .arg(ReplyErrorText(*reply)));
        error = ReadObject(reply).value(QStringLiteral("description")).toString();
    } else {
        const QJsonValue status =
            ReadObject(reply).value(QStringLiteral("request")).toObject().value(QStringLiteral("status"));
        created = status == QJsonValue(QStringLiteral("open")) || status == QJsonValue(QStringLiteral("new"));
    }
    reply->deleteLater();
    if (created)
        emit TicketCreated();
    else
        emit ErrorCreatingTicket(error);
}

void QZendesk::onTimeout(const QString& action)
{
    QNetworkReply* reply = TakeReply();
    if (!reply)
        return;
    // The reply was taken first, so this abort is not handled as a finished request.
    reply->abort();
    reply->deleteLater();
    // The action refers to m_pendingAction itself; it is compared before the emit, during which a
    // slot may start another request and change it.
    if (action == c_api_attachment_upload_action)
        emit ErrorUploadingFile(c_unreachable);
    else
        emit ErrorCreatingTicket(c_unreachable);
}
