#pragma once

#include "control/client/CameramanClient.h"

#include <optional>

namespace cameraman {

// Control client of the Tallyset family: the camera's identity completes the handshake.
class CTallysetCameramanClient : public CCameramanClient
{
    Q_OBJECT
public:
    CTallysetCameramanClient(const QHostAddress& host, quint16 port, const QString& name,
                             const QString& client_id, const QString& app_name, const QString& app_version,
                             QObject* parent = nullptr);

    void SettingsUpdatedNotification(SCameraAnswer& answer, const rapidjson::Document& reply) override;
    void AuthorizeResult(SCameraAnswer& answer, const rapidjson::Document& reply) override;
    void GetSettingsResult(SCameraAnswer& answer, const rapidjson::Document& reply) override;
    bool GetSettingsCmd() override;
};

// The Tallyset family's mapping from the records of its camera's messages to the client's
// session, as the Pyxa family's (PyxaCameramanClient.h).

// The identity reply: the serial number "tallyset", the camera's version as the firmware.
SMappedMessage MapTallysetIdentity(const SIdentityReply& identity, SSessionInfo& session, int unlockState);
// A settings notification's NDI mode, which only the unlock step follows.
SMappedMessage MapTallysetNdiMode(bool ndiMode, SSessionInfo& session, int unlockState);

} // namespace cameraman
