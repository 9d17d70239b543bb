/*
 * Handles the authorization and identity answers of the Ostrek handshake. A successful
 * authorization drives the shared handshake on, error 101 is retried a second later up to a limit,
 * and other failures go to the base class's common ending. The identity reply is read into a
 * record and then mapped onto the session.
 */
#include "control/client/OstrekCameramanClient.h"

#include "control/CameraTables.h"
#include "control/Messages.h"
#include "control/Replies.h"

#include <QDebug>
#include <QTimer>

namespace cameraman {

SMappedMessage MapOstrekIdentity(const SIdentityReply& identity, SSessionInfo& session, int unlockState)
{
    return MapIdentityReply(identity, "Ostrek", "broadcaster", session, unlockState);
}

COstrekCameramanClient::COstrekCameramanClient(const QHostAddress& host, quint16 port, const QString& name,
                                               const QString& client_id, const QString& app_name,
                                               const QString& app_version, QObject* parent)
    : CCameramanClient(host, port, name, client_id, app_name, app_version, eOstrek, c_deviceTypeOstrek,
                       parent)
{
}

const QString& COstrekCameramanClient::CommandName(quint32 code) const
{
    // The web session codes borrow the composite session's names, so a lookup by either code of a
    // pair gives the same text.
    if (code == c_startWebSession)
        return CCameramanClient::CommandName(c_startCompositeSession);
    if (code == c_stopWebSession)
        return CCameramanClient::CommandName(c_stopCompositeSession);
    return CCameramanClient::CommandName(code);
}

bool COstrekCameramanClient::GetSettingsCmd()
{
    if (!IsRunning())
        return false;
    const SIdentityKeys& keys = g_ostrekIdentity;
    return SendLocked(GetSettingsBody("get_settings", {keys.id, keys.name, keys.version}), "GetSettingsCmd");
}

void COstrekCameramanClient::AuthorizeResult(SCameraAnswer& answer, const rapidjson::Document&)
{
    if (answer.success) {
        m_waits = 0;
        ContinueHandshake(EHandshakeEvent::Authorized, answer);
    } else if (answer.error_code == 101) {
        const int connection = ConnectionNumber();
        // The count belongs to one connection: a new connection number restarts it at 0, so
        // earlier waits do not shorten the new connection's allowance.
        if (connection != m_waitConnection) {
            m_waitConnection = connection;
            m_waits = 0;
        }
        // The camera asks the client to wait; a camera that never stops asking is reported,
        // not waited for without end.
        if (++m_waits <= m_maxAuthorizeWaits) {
            // This runs on the worker thread; the queued call starts the timer on the thread this
            // client lives on, whose event loop serves it.
            QMetaObject::invokeMethod(
                this,
                [this, connection] {
                    QTimer::singleShot(1000, this, [this, connection] {
                        // By now the client may have stopped, left the handshake or reconnected;
                        // the retry is then dropped.
                        if (IsRunning() && HandshakeRunning() && ConnectionNumber() == connection)
                            emit sendCameraCommand(c_authorize);
                    });
                },
                Qt::QueuedConnection);
            qDebug() << "AuthorizeResult";
            // Waiting is not a failure, so the answer is marked successful and the common ending
            // below is skipped.
            answer.success = true;
            return;
        }
        // With the limit at 60, answers 1 to 60 are each retried and the 61st arrives here.
        WriteLog(QStringLiteral("[CCameramanClient::%1]: the camera kept asking to wait; giving up.")
                     .arg(QStringLiteral("AuthorizeResult")));
    } else if (answer.error_code == 2) {
        answer.error_description = QString::fromStdString(ErrorText(2));
    }
    FinishAuthorizeResult(answer);
}

void COstrekCameramanClient::GetSettingsResult(SCameraAnswer& answer, const rapidjson::Document& reply)
{
    if (!answer.success)
        return;
    const SIdentityReply identity = ReadIdentityReply(reply, g_ostrekIdentity);
    ApplyMapping(answer, [&identity](SSessionInfo& session, int unlockState) {
        return MapOstrekIdentity(identity, session, unlockState);
    });
}

void COstrekCameramanClient::SettingsUpdatedNotification(SCameraAnswer&, const rapidjson::Document&) {}

} // namespace cameraman
