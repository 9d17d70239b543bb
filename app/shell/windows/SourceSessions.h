#pragma once

// What the camera list needs of the sessions manager and of the camera-extension installer, as
// two small interfaces: the application hands it the real ones, tests hand it fakes. Main thread.

#include "discovery/ServiceType.h"
#include "discovery/wireless/WirelessDevice.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>

// The stream sessions of the connected network cameras, keyed by camera id.
class ISourceSessions : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts a session. `certificatePin` is the public-key hash that the camera's certificate must
    // have before `password` is sent (empty: the first certificate seen is trusted).
    virtual void AddDevice(const QString& id, const QString& name, const QHostAddress& address, quint16 port,
                           const QHostAddress& localAddress, int cameraType, const QString& os,
                           const QString& password, const QByteArray& certificatePin, bool disconnectAll,
                           bool autoConnect, quint8 capabilityFlag, cameraman::EServiceType family) = 0;
    virtual void RemoveDevice(const QString& id) = 0;
    // Empty when no camera has a session.
    virtual QString GetConnectedDeviceId() = 0;
    virtual void ResetFirstFrame(const QString& id) = 0;
    virtual bool IsVirtualCameraAvailable() = 0;
    virtual void InitVirtualCamera() = 0;
    virtual void SetForce1080(bool force) = 0;
    virtual void SetLatency(int milliseconds) = 0;
    virtual void SetStreamStopDelay(int milliseconds) = 0;
    virtual void ResetDebugInfo() = 0;
    virtual bool HasStartedClients() = 0;

signals:
    void sessionConnected(const QString& name, const std::shared_ptr<wireless::Device>& device);
    void sessionDisconnected(const QString& name, const QString& error);
    void sessionReconnecting(const QString& name);
    void sessionError(const QString& name, const QString& msg);
    void sessionAuthorized(const QString& name, int err_code, const QString& err_msg, const QString& password,
                           bool auto_connect);
    void sessionShouldDisconnect(const QString& name);
    // The public-key hash of the certificate the camera presented, at every encrypted connect.
    void sessionCertificate(const QString& name, const QByteArray& publicKeyHash);
    void sessionSyncStats(const QString& id, const QString& text);
    void sessionAudioStats(const QString& id, const QString& text);
    void sessionVideoStats(const QString& id, const QString& text);
    void sessionUserStats(const QString& name, double bitrate, const QString& resolution,
                          const QString& enc_type);
    void sessionVideoStarted(QString fw_version, QString serial_number, qlonglong source_type, QString os);
    void sessionVideoStopped(QString fw_version, QString serial_number, qlonglong source_type, QString os,
                             qlonglong duration);
};

// Whether the virtual cameras can be published.
class IExtensionReadiness
{
public:
    virtual ~IExtensionReadiness() = default;
    // Waits for the start-up check: 1 when the camera extension is active.
    virtual int WaitForCheck() = 0;
    // True when the camera extension is active; otherwise shows its own prompt and returns false.
    virtual bool EnsureReady() = 0;
};

struct SSourceBackends
{
    std::unique_ptr<ISourceSessions> sessions;
    std::unique_ptr<IExtensionReadiness> installer;
};
