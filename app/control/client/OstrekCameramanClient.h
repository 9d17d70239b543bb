#pragma once

#include "control/client/CameramanClient.h"

namespace cameraman {

// Control client of the Ostrek family: the camera's identity completes the handshake, and the
// media session is a "composite session".
class COstrekCameramanClient : public CCameramanClient
{
    Q_OBJECT
public:
    COstrekCameramanClient(const QHostAddress& host, quint16 port, const QString& name,
                           const QString& client_id, const QString& app_name, const QString& app_version,
                           QObject* parent = nullptr);

    void SettingsUpdatedNotification(SCameraAnswer& answer, const rapidjson::Document& reply) override;
    void AuthorizeResult(SCameraAnswer& answer, const rapidjson::Document& reply) override;
    void GetSettingsResult(SCameraAnswer& answer, const rapidjson::Document& reply) override;
    bool GetSettingsCmd() override;
    const QString& CommandName(quint32 code) const override;

    // How many "wait" answers (error 101) in a row one connection accepts before it gives up
    // (one second apart).
    static constexpr int c_maxAuthorizeWaits = 60;
    void SetMaxAuthorizeWaits(int waits) { m_maxAuthorizeWaits = waits; }

private:
    std::atomic<int> m_maxAuthorizeWaits{c_maxAuthorizeWaits};
    // Worker thread only: 101 answers counted on the connection with this number.
    int m_waitConnection = 0;
    int m_waits = 0;
};

// The Ostrek family's mapping from the records of its camera's messages to the client's session,
// as the Pyxa family's (PyxaCameramanClient.h): the identity reply sets the serial number
// "broadcaster" and the camera's version as the firmware. Its settings notifications map to
// nothing.
SMappedMessage MapOstrekIdentity(const SIdentityReply& identity, SSessionInfo& session, int unlockState);

} // namespace cameraman
