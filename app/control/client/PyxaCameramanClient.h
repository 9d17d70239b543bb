#pragma once

#include "control/PyxaReplies.h"
#include "control/client/CameramanClient.h"

#include <optional>
#include <string>
#include <vector>

namespace cameraman {

// Control client of the Pyxa family: the camera's full settings, its exclusive modes (UVC, NDI,
// SRT) that the handshake may switch off, and the notifications of every settings change.
class CPyxaCameramanClient : public CCameramanClient
{
    Q_OBJECT
public:
    // Without the announced capability the camera is authorized without feature bit 1.
    CPyxaCameramanClient(const QHostAddress& host, quint16 port, const QString& name,
                         const QString& client_id, const QString& app_name, const QString& app_version,
                         DeviceType device_type, bool capability, QObject* parent = nullptr);

    void SettingsUpdatedNotification(SCameraAnswer& answer, const rapidjson::Document& reply) override;
    void AuthorizeResult(SCameraAnswer& answer, const rapidjson::Document& reply) override;
    void GetSettingsResult(SCameraAnswer& answer, const rapidjson::Document& reply) override;
    bool GetSettingsCmd() override;

    // The names of the handshake's full "get_settings" request.
    static std::vector<std::string> FullSettingsRequest();
};

// The Pyxa family's mapping from the records of its camera's messages to the client's session.
// Each writes only the session it is given, which the client holds under its settings lock, and
// returns what is left to do (SMappedMessage); besides, they write only diagnostics (Qt's debug
// output and the control log).

// The names a "get_settings" request asks for: the poll list's, which it empties, or the full
// list when it has none.
std::vector<std::string> PyxaSettingsRequest(SSessionInfo& session);
// A successful "authorize_result" with its protocol version (a failure when it has none).
SMappedMessage MapPyxaAuthorized(std::optional<int> protocolVersion, SSessionInfo& session, int unlockState);
// "get_settings_result": the handshake's full reply, which continues the handshake, or a poll's.
// Throws std::out_of_range for index lists beyond the camera tables, as the reader does.
SMappedMessage MapPyxaSettingsReply(const SPyxaSettingsReply& reply, SSessionInfo& session, int unlockState);
// "settings_updated_notification", which ends the unlock step when it reports the modes. Throws
// as MapPyxaSettingsReply does.
SMappedMessage MapPyxaNotification(const SPyxaNotification& notification, SSessionInfo& session,
                                   int unlockState);

} // namespace cameraman
