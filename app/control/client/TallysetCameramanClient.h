#pragma once

#include "control/client/CameramanClient.h"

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

} // namespace cameraman
