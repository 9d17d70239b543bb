/*
 * Carries the Tallyset camera's replies into the shared handshake. Each reply is first read into a
 * plain record, then ApplyMapping runs a mapping on the session with the current unlock state. The
 * mappings only fix the family's constants and pass on to the shared ones in SessionInfo.cpp.
 */
#include "control/client/TallysetCameramanClient.h"

#include "control/CameraTables.h"
#include "control/Messages.h"
#include "control/Replies.h"

namespace cameraman {

SMappedMessage MapTallysetIdentity(const SIdentityReply& identity, SSessionInfo& session, int unlockState)
{
    return MapIdentityReply(identity, "Tallyset", "tallyset", session, unlockState);
}

SMappedMessage MapTallysetNdiMode(bool ndiMode, SSessionInfo& session, int unlockState)
{
    // The UVC and SRT modes are passed as not reported, so the values stored in the session stand
    // in for them.
    return MapModesReported(std::nullopt, ndiMode, std::nullopt, session, unlockState);
}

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
    // Returns false without sending anything when the client is not running.
    if (!IsRunning())
        return false;
    // The same key table reads the reply in GetSettingsResult, so the keys asked for and the keys
    // looked up stay in step.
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
    // A refused request leaves the session as it was; the failed answer then ends in the worker's
    // disconnection signal.
    if (!answer.success)
        return;
    const SIdentityReply identity = ReadIdentityReply(reply, g_tallysetIdentity);
    ApplyMapping(answer, [&identity](SSessionInfo& session, int unlockState) {
        return MapTallysetIdentity(identity, session, unlockState);
    });
}

void CTallysetCameramanClient::SettingsUpdatedNotification(SCameraAnswer& answer,
                                                           const rapidjson::Document& reply)
{
    const std::optional<bool> ndi = ReadNdiMode(reply);
    // A notification without an NDI mode is no failure: the answer keeps its status and no mapping
    // runs.
    if (!ndi)
        return;
    ApplyMapping(answer, [&ndi](SSessionInfo& session, int unlockState) {
        return MapTallysetNdiMode(*ndi, session, unlockState);
    });
}

} // namespace cameraman
