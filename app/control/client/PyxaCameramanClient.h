#pragma once

#include "control/client/CameramanClient.h"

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

private:
    enum class EPass
    {
        GetSettings,
        Notification,
    };
    // Brings the settings of the default table that the reply names up to date, in name order.
    // Returns the names it did not skip; `updated` collects the signals to emit.
    std::vector<std::string> UpdatePass(const rapidjson::Document& reply, EPass pass,
                                        std::vector<QString>& updated);
    // The touch-focus area into "af_point", when the map has it.
    void ReadTouchArea(const rapidjson::Document& reply, const char* debugPrefix,
                       std::vector<QString>& updated);
};

} // namespace cameraman
