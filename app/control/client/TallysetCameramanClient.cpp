#include "control/client/TallysetCameramanClient.h"

#include "FamilyIdentity.h"

#include "control/CameraTables.h"
#include "control/Messages.h"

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
    return SendLocked(IdentityRequest("tallyset_id", "tallyset_name", "tallyset_version"), "GetSettingsCmd");
}

void CTallysetCameramanClient::AuthorizeResult(SCameraAnswer& answer, const rapidjson::Document&)
{
    if (answer.success)
        QueueCommand(c_getSettings);
    else if (answer.error_code == 2)
        answer.error_description = QString::fromStdString(ErrorText(2));
    FinishAuthorizeResult(answer);
}

void CTallysetCameramanClient::GetSettingsResult(SCameraAnswer& answer, const rapidjson::Document& reply)
{
    if (!answer.success)
        return;
    const QString version = StringMember(reply, "tallyset_version", answer, false);
    const QString id = StringMember(reply, "tallyset_id", answer, true);
    const QString name = StringMember(reply, "tallyset_name", answer, true);
    if (!answer.success)
        return;
    qDebug() << "Tallyset: \nid = " << id << "\nname = " << name << "\nversion = " << version << ".";
    {
        QMutexLocker locker(&m_settingsLock);
        m_session.serial_number = QStringLiteral("tallyset");
        m_session.firmware_version = version;
    }
    QueueConnectionDone();
}

void CTallysetCameramanClient::SettingsUpdatedNotification(SCameraAnswer& answer,
                                                           const rapidjson::Document& reply)
{
    const auto member = reply.FindMember("ndi_mode");
    if (member == reply.MemberEnd() || !member->value.IsBool())
        return;
    const int unlock = m_unlockState;
    if (unlock != 1 && unlock != 2)
        return;
    const bool ndi = member->value.GetBool();
    {
        QMutexLocker locker(&m_settingsLock);
        m_session.ndi_mode = ndi;
    }
    if (ndi) {
        WriteLog(QStringLiteral("[CWorkThreadTask::%1]: Unlocking the camera: something went wrong...")
                     .arg(QStringLiteral("SettingsUpdatedNotification")));
        m_unlockState = 3;
        answer.success = false;
        answer.error_description = QStringLiteral("Error");
        return;
    }
    WriteLog(QStringLiteral("[CWorkThreadTask::%1]: Unlocking the camera: done.")
                 .arg(QStringLiteral("SettingsUpdatedNotification")));
    m_unlockState = 0;
    QueueCommand(c_setTime);
}

} // namespace cameraman
