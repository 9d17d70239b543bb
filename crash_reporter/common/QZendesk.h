#pragma once

// Client of the support desk's REST interface: uploads one file as an attachment (handing back
// its upload token) and creates a ticket, optionally with that attachment. One request at a
// time; each yields exactly one of its two signals, unless it was ignored because another was
// pending.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class QNetworkReply;

// Where the client sends and as whom. The default is the build's settings; tests point it at a
// loopback server. Without an address or credentials nothing is sent.
struct SZendeskConfig
{
    QUrl baseUrl;     // the account's interface, ".../api/v2"
    QString email;    // the agent account
    QString apiToken; // never logged
    QString productName = QStringLiteral("Pyxa Webcam App");
    int uploadTimeoutMs = 20000;
    int ticketTimeoutMs = 10000;

    static SZendeskConfig FromBuild(const QString& productName = QStringLiteral("Pyxa Webcam App"));
};

class QZendesk : public QObject
{
    Q_OBJECT

public:
    static const QString c_api_make_request_action;      // "requests.json"
    static const QString c_api_attachment_upload_action; // "uploads.json"

    explicit QZendesk(QObject* parent = nullptr, const SZendeskConfig& config = SZendeskConfig::FromBuild());
    ~QZendesk() override;

    // Uploads folder + fileName under fileName; `token` adds it to an earlier upload.
    void UploadFile(const QString& folder, const QString& fileName, const QString& token);
    void CreateTicket(const QString& name, const QString& text, const QString& email, const QString& token,
                      const QString& version);

    QByteArray GenJson(const QString& name, const QString& text, const QString& email, const QString& token,
                       const QString& version) const;
    QByteArray AuthHeader() const;
    // Why nothing may be sent with this configuration ("The support desk is not configured in
    // this build"); empty when it may.
    QString ConfigurationError() const;

signals:
    void ErrorCreatingTicket(const QString& error);
    void ErrorUploadingFile(const QString& error);
    void FileUploaded(const QString& token);
    void TicketCreated();

private slots:
    void onUploadFinished();
    void onTicketFinished();
    void onTimeout(const QString& action);

private:
    // Emits the failure of a request that was never sent, after the caller's call has returned.
    void FailLater(const QString& action, const QString& error);
    QNetworkReply* Post(const QString& action, const QString& query, const QByteArray& contentType,
                        QIODevice* body, const QByteArray& data);
    // Takes the pending reply, which the client then no longer hears from.
    QNetworkReply* TakeReply();

    const SZendeskConfig m_config;
    QNetworkReply* m_reply = nullptr;
    QString m_pendingAction;
    QNetworkAccessManager m_network{this};
    QTimer m_timeout;
};
