#pragma once

// The camera list's sessions (ISourceSessions) over the real sessions manager, which it owns:
// calls go through unchanged and the manager's signals come out as the interface's. Main thread.

#include "shell/windows/SourceSessions.h"
#include "streaming/QStreamSessionsManager.h"

class QStreamSessionsAdapter : public ISourceSessions
{
    Q_OBJECT
public:
    explicit QStreamSessionsAdapter(QStreamSessionsManager::SDependencies dependencies = {},
                                    QObject* parent = nullptr);
    ~QStreamSessionsAdapter() override;

    void AddDevice(const QString& id, const QString& name, const QHostAddress& address, quint16 port,
                   const QHostAddress& localAddress, int cameraType, const QString& os,
                   const QString& password, const QByteArray& certificatePin, bool disconnectAll,
                   bool autoConnect, quint8 capabilityFlag, cameraman::EServiceType family) override;
    void RemoveDevice(const QString& id) override;
    QString GetConnectedDeviceId() override;
    void ResetFirstFrame(const QString& id) override;
    bool IsVirtualCameraAvailable() override;
    void InitVirtualCamera() override;
    void SetForce1080(bool force) override;
    void SetLatency(int milliseconds) override;
    void SetStreamStopDelay(int milliseconds) override;
    void ResetDebugInfo() override;
    bool HasStartedClients() override;

    QStreamSessionsManager& Manager() { return *m_Manager; }

private:
    // No parent: destroyed here, before the adapter's signals go.
    std::unique_ptr<QStreamSessionsManager> m_Manager;
};
