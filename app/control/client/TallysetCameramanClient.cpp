#include "control/client/TallysetCameramanClient.h"

#include "control/CameraTables.h"
#include "control/Messages.h"
#include "control/Replies.h"

#include <QDebug>

namespace cameraman {

CTallysetCameramanClient::CTallysetCameramanClient(const QHostAddress& host, quint16 port,
                                                   const QString& name, const QString& client_id,
                                                   const QString& app_name, const QString& app_version,
                                                   QObject* parent)
    : CCameramanClient(host, port, name, client_id, app_name, app_version, eTallyset, c_deviceTypeTallyset,
                       parent)
{
}

bool CTallysetCameramanClient::GetSettingsCmd()
{
    if (!IsRunning())
        return false;
    const SIdentityKeys& keys = g_tallysetIdentity;
    return SendLocked(GetSettingsBody("get_settings", {keys.id, keys.name, keys.version}), "GetSettingsCmd");
}

void CTallysetCameramanClient::AuthorizeResult(SCameraAnswer& answer, const rapidjson::Document&)
{
    if (answer.success)
        ContinueHandshake(EHandshakeEvent::Authorized, answer);
    else if (answer.error_code == 2)
        answer.error_description = QString::fromStdString(ErrorText(2));
    FinishAuthorizeResult(answer);
}

void CTallysetCameramanClient::GetSettingsResult(SCameraAnswer& answer, const rapidjson::Document& reply)
{
    if (!answer.success)
        return;
    const SIdentityReply identity = ReadIdentityReply(reply, g_tallysetIdentity);
    if (!identity.complete) {
        answer.success = false;
        return;
    }
    qDebug() << "Tallyset: \nid = " << QString::fromStdString(identity.id)
             << "\nname = " << QString::fromStdString(identity.name)
             << "\nversion = " << QString::fromStdString(identity.version) << ".";
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        m_session.serial_number = QStringLiteral("tallyset");
        m_session.firmware_version = QString::fromStdString(identity.version);
    }
    ContinueHandshake(EHandshakeEvent::IdentityRead, answer);
}

void CTallysetCameramanClient::SettingsUpdatedNotification(SCameraAnswer& answer,
                                                           const rapidjson::Document& reply)
{
    const std::optional<bool> ndi = ReadNdiMode(reply);
    if (!ndi)
        return;
    SHandshakeState state;
    SHandshakeStep step;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        state = HandshakeState();
        SHandshakeState reported = state;
        reported.ndiMode = *ndi;
        step = NextHandshakeStep(EHandshakeEvent::ModesReported, true, reported);
        // Only the unlock step follows the camera's mode.
        if (step.action != EHandshakeAction::None)
            m_session.ndi_mode = *ndi;
    }
    if (step.action == EHandshakeAction::None)
        return;
    WriteLog(QStringLiteral("[CWorkThreadTask::%1]: Unlocking the camera: %2")
                 .arg(QStringLiteral("SettingsUpdatedNotification"),
                      step.action == EHandshakeAction::Fail ? QStringLiteral("something went wrong...")
                                                            : QStringLiteral("done.")));
    CarryOut(state, step, answer);
}

} // namespace cameraman
