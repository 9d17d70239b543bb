#pragma once

#include "control/PyxaReplies.h"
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
    // What a message changed in the settings map, announced once the settings lock is released.
    struct SChanges
    {
        std::vector<QString> updated;
        bool oisRemoved = false;
    };

    // Each applies part of a reader's record to the session; callers hold the settings lock.
    void ApplyCameraState(const SPyxaSettingsReply& reply, SChanges& changes);
    void ApplyLensStatus(const SPyxaLensStatus& lens, float minZoom, float maxZoom, SChanges& changes);
    void ApplyTouchArea(const SPyxaTouchArea& area, const char* debugPrefix, SChanges& changes);
    // Brings the settings of the default table that the message names up to date, in name order.
    void ApplySettingValues(const std::vector<SPyxaSettingValue>& values, EPass pass,
                            const SIndexList& shutters, const SIndexList& isos, SChanges& changes);
    // The notification's shutter and ISO lists narrow the ranges of exposure time and ISO limit.
    void ApplyListRanges(const SIndexList& shutters, const SIndexList& isos, SChanges& changes);
    void ApplyFirmwareVersion(const std::string& text, SChanges& changes);
    void Announce(const SChanges& changes);
};

} // namespace cameraman
