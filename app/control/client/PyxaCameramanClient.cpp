/*
 * Asks a Pyxa camera for its settings and feeds its answers into the client's session. An incoming
 * message is first read into a plain record; ApplyMapping then runs a mapping function on that
 * record and the session, which changes the session and returns what is left to do. For a request
 * the names come from the session's poll list, or from the full list when that is empty.
 */
#include "control/client/PyxaCameramanClient.h"

#include "control/CameraTables.h"
#include "control/Messages.h"
#include "control/Replies.h"

namespace cameraman {

CPyxaCameramanClient::CPyxaCameramanClient(const QHostAddress& host, quint16 port, const QString& name,
                                           const QString& client_id, const QString& app_name,
                                           const QString& app_version, DeviceType device_type,
                                           bool capability, QObject* parent)
    : CCameramanClient(host, port, name, client_id, app_name, app_version, ePyxa, device_type, parent)
{
    // The complement clears bit 1 and keeps the others: a feature set of 7 would become 5.
    if (!capability)
        SetAuthorizeFeatures(c_defaultFeatures & ~quint64(2));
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
        // The camera knows some settings by another name; those are requested by that name, the
        // rest by the table's own key.
        names.push_back(protocol == g_settingProtocolNames.end() ? entry.first : protocol->second);
    }
    return names;
}

bool CPyxaCameramanClient::GetSettingsCmd()
{
    // Checked before the names are built, because PyxaSettingsRequest empties the poll list; a
    // client that is not running keeps its list.
    if (!IsRunning())
        return false;
    const std::vector<std::string> names = WithSession(PyxaSettingsRequest);
    return SendLocked(GetSettingsBody(CommandName(c_getSettings).toStdString(), names), "GetSettingsCmd");
}

void CPyxaCameramanClient::AuthorizeResult(SCameraAnswer& answer, const rapidjson::Document& reply)
{
    if (answer.success) {
        // A reply without a version gives an empty optional, which the mapping marks as failed.
        // FinishAuthorizeResult runs in either case.
        const std::optional<int> version = ReadProtocolVersion(reply);
        ApplyMapping(answer, [&version](SSessionInfo& session, int unlockState) {
            return MapPyxaAuthorized(version, session, unlockState);
        });
    }
    FinishAuthorizeResult(answer);
}

void CPyxaCameramanClient::GetSettingsResult(SCameraAnswer& answer, const rapidjson::Document& reply)
{
    // A refused request leaves the session as it was.
    if (!answer.success)
        return;
    const SPyxaSettingsReply record = ReadPyxaSettingsReply(reply);
    ApplyMapping(answer, [&record](SSessionInfo& session, int unlockState) {
        return MapPyxaSettingsReply(record, session, unlockState);
    });
}

void CPyxaCameramanClient::SettingsUpdatedNotification(SCameraAnswer& answer,
                                                       const rapidjson::Document& reply)
{
    const SPyxaNotification record = ReadPyxaNotification(reply);
    ApplyMapping(answer, [&record](SSessionInfo& session, int unlockState) {
        return MapPyxaNotification(record, session, unlockState);
    });
}

} // namespace cameraman
