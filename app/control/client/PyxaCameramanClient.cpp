#include "control/client/PyxaCameramanClient.h"

#include "control/CameraTables.h"
#include "control/Messages.h"
#include "control/Replies.h"

#include <QDebug>

namespace cameraman {

CPyxaCameramanClient::CPyxaCameramanClient(const QHostAddress& host, quint16 port, const QString& name,
                                           const QString& client_id, const QString& app_name,
                                           const QString& app_version, DeviceType device_type,
                                           bool capability, QObject* parent)
    : CCameramanClient(host, port, name, client_id, app_name, app_version, ePyxa, device_type, parent)
{
    if (!capability)
        m_features &= ~quint64(2);
}

std::vector<std::string> CPyxaCameramanClient::FullSettingsRequest()
{
    std::vector<std::string> names = {"streaming_interface",
                                      "firmware_version",
                                      "serial_number",
                                      "streaming",
                                      "recording",
                                      "frame_rate",
                                      "features",
                                      "uvc_mode",
                                      "ndi_mode",
                                      "srt_mode",
                                      "hdr_mode",
                                      "shutter_speed_list",
                                      "iso_list",
                                      "firmware_version",
                                      "audio_mixer_config"};
    for (const auto& entry : g_defaultSettings) {
        const auto protocol = g_settingProtocolNames.find(entry.first);
        names.push_back(protocol == g_settingProtocolNames.end() ? entry.first : protocol->second);
    }
    return names;
}

bool CPyxaCameramanClient::GetSettingsCmd()
{
    if (!IsRunning())
        return false;
    std::vector<std::string> names;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        if (m_session.poll_list.empty())
            names = FullSettingsRequest();
        else
            names.swap(m_session.poll_list);
    }
    return SendLocked(GetSettingsBody(CommandName(c_getSettings).toStdString(), names), "GetSettingsCmd");
}

void CPyxaCameramanClient::AuthorizeResult(SCameraAnswer& answer, const rapidjson::Document& reply)
{
    if (answer.success) {
        const std::optional<int> version = ReadProtocolVersion(reply);
        if (!version) {
            answer.success = false;
        } else {
            {
                std::unique_lock<std::mutex> locker(m_settingsLock);
                m_session.protocol_version = *version;
            }
            ContinueHandshake(EHandshakeEvent::Authorized, answer);
        }
    }
    FinishAuthorizeResult(answer);
}

void CPyxaCameramanClient::GetSettingsResult(SCameraAnswer& answer, const rapidjson::Document& reply)
{
    if (!answer.success)
        return;
    const SPyxaSettingsReply r = ReadPyxaSettingsReply(reply);
    if (!r.valid)
        answer.success = false;
    SChanges changes;
    SHandshakeState before;
    SHandshakeStep step;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        ApplyCameraState(r, changes);
        before = HandshakeState();
        step = NoHandshakeStep(before);
        if (r.lensStatus)
            ApplyLensStatus(*r.lensStatus, r.minZoom, r.maxZoom, changes);
        if (r.touchArea)
            ApplyTouchArea(*r.touchArea, " x = ", changes);
        ApplySettingValues(r.values, EPass::GetSettings, r.shutterList, r.isoList, changes);
        // Only the handshake's full request asks for the frame rate, and only it continues the
        // handshake.
        if (r.frameRate) {
            WriteLog(QStringLiteral("[CWorkThreadTask::%1]: Camera fps=%2/%3")
                         .arg(QStringLiteral("GetSettingsResult"))
                         .arg(r.frameRateScale)
                         .arg(r.frameRateValue));
            step = NextHandshakeStep(EHandshakeEvent::SettingsRead, true, before);
            if (step.forceSpent) {
                m_session.request.force = false;
                QStringList modes;
                if (before.uvcMode)
                    modes << QStringLiteral("UVC");
                if (before.ndiMode)
                    modes << QStringLiteral("NDI");
                if (before.srtMode)
                    modes << QStringLiteral("SRT");
                WriteLog(QStringLiteral("[CWorkThreadTask::%1]: Now the camera is in %2 mode. Turn it off...")
                             .arg(QStringLiteral("GetSettingsResult"), modes.join(QStringLiteral(" and "))));
            }
        }
        if (r.firmwareVersion)
            ApplyFirmwareVersion(*r.firmwareVersion, changes);
    }
    // Receivers read the map: signals go out with the lock released, in order.
    Announce(changes);
    CarryOut(before, step, answer);
}

void CPyxaCameramanClient::SettingsUpdatedNotification(SCameraAnswer& answer,
                                                       const rapidjson::Document& reply)
{
    const SPyxaNotification n = ReadPyxaNotification(reply);
    SChanges changes;
    SHandshakeState before;
    SHandshakeStep step;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        SSessionInfo& s = m_session;
        if (n.hdr)
            s.hdr_mode = *n.hdr;
        ApplyListRanges(n.shutterList, n.isoList, changes);
        if (n.touchArea)
            ApplyTouchArea(*n.touchArea,
                           "[CPyxaCameramanClient::SettingsUpdatedNotification] Touch area: x = ", changes);
        ApplySettingValues(n.values, EPass::Notification, n.shutterList, n.isoList, changes);

        // The camera's modes end the unlock step of the handshake; only that step follows them.
        before = HandshakeState();
        step = NoHandshakeStep(before);
        if (n.modes.Any()) {
            SHandshakeState reported = before;
            reported.uvcMode = n.modes.uvc.value_or(before.uvcMode);
            reported.ndiMode = n.modes.ndi.value_or(before.ndiMode);
            reported.srtMode = n.modes.srt.value_or(before.srtMode);
            step = NextHandshakeStep(EHandshakeEvent::ModesReported, true, reported);
            if (step.action != EHandshakeAction::None) {
                s.uvc_mode = reported.uvcMode;
                s.ndi_mode = reported.ndiMode;
                s.srt_mode = reported.srtMode;
                WriteLog(QStringLiteral("[CWorkThreadTask::%1]: Unlocking the camera: %2")
                             .arg(QStringLiteral("SettingsUpdatedNotification"),
                                  step.action == EHandshakeAction::Fail
                                      ? QStringLiteral("something went wrong...")
                                      : QStringLiteral("done.")));
            }
        }
    }
    Announce(changes);
    CarryOut(before, step, answer);
}

void CPyxaCameramanClient::Announce(const SChanges& changes)
{
    if (changes.oisRemoved)
        emit SettingRemoved(QStringLiteral("ois"));
    for (const QString& name : changes.updated)
        emit SettingsUpdated(name);
}

} // namespace cameraman
