/*
 * Puts one sessions manager behind the interface the camera list uses. Calls travel down, each
 * method handing its arguments to the manager, with two conversions in `AddDevice`. Reports travel
 * up through the connections made in the constructor, so a listener needs to know only the
 * adapter. Nothing is cached here: a getter answers with what the manager says at the time of the
 * call.
 */
#include "shell/backends/StreamSessionsAdapter.h"

QStreamSessionsAdapter::QStreamSessionsAdapter(QStreamSessionsManager::SDependencies dependencies,
                                               QObject* parent)
    : ISourceSessions(parent), m_Manager(std::make_unique<QStreamSessionsManager>(std::move(dependencies)))
{
    // Direct: the manager already delivers its sessions' reports queued, on this thread and in the
    // order they happened; the camera list picks its own connection types.
    QStreamSessionsManager* m = m_Manager.get();
    using M = QStreamSessionsManager;
    using S = ISourceSessions;
    // Signal to signal, so the arguments pass on as they are and a directly connected listener
    // runs inside the manager's own emission. A signal added to the manager reaches the camera
    // list only when it gets its own line here.
    connect(m, &M::sessionConnected, this, &S::sessionConnected);
    connect(m, &M::sessionDisconnected, this, &S::sessionDisconnected);
    connect(m, &M::sessionReconnecting, this, &S::sessionReconnecting);
    connect(m, &M::sessionError, this, &S::sessionError);
    connect(m, &M::sessionAuthorized, this, &S::sessionAuthorized);
    connect(m, &M::sessionShouldDisconnect, this, &S::sessionShouldDisconnect);
    connect(m, &M::sessionCertificate, this, &S::sessionCertificate);
    connect(m, &M::sessionSyncStats, this, &S::sessionSyncStats);
    connect(m, &M::sessionAudioStats, this, &S::sessionAudioStats);
    connect(m, &M::sessionVideoStats, this, &S::sessionVideoStats);
    connect(m, &M::sessionUserStats, this, &S::sessionUserStats);
    connect(m, &M::sessionVideoStarted, this, &S::sessionVideoStarted);
    connect(m, &M::sessionVideoStopped, this, &S::sessionVideoStopped);
}

QStreamSessionsAdapter::~QStreamSessionsAdapter() = default;

void QStreamSessionsAdapter::AddDevice(const QString& id, const QString& name, const QHostAddress& address,
                                       quint16 port, const QHostAddress& localAddress, int cameraType,
                                       const QString& os, const QString& password,
                                       const QByteArray& certificatePin, bool disconnectAll, bool autoConnect,
                                       quint8 capabilityFlag, cameraman::EServiceType family)
{
    // The interface's plain values become the manager's types here: `cameraType` is converted to
    // `DeviceType` by value, and every nonzero `capabilityFlag` becomes true, so 1 and 4 mean the
    // same to the manager.
    m_Manager->AddDevice(id, name, address, port, localAddress, DeviceType(cameraType), os, password,
                         certificatePin, disconnectAll, autoConnect, capabilityFlag != 0, family);
}

void QStreamSessionsAdapter::RemoveDevice(const QString& id)
{
    // Takes effect before it returns: in the adapter's test `GetConnectedDeviceId` is empty right
    // after the connected device is removed.
    m_Manager->RemoveDevice(id);
}

QString QStreamSessionsAdapter::GetConnectedDeviceId()
{
    return m_Manager->GetConnectedDeviceId();
}

void QStreamSessionsAdapter::ResetFirstFrame(const QString& id)
{
    m_Manager->ResetFirstFrame(id);
}

bool QStreamSessionsAdapter::IsVirtualCameraAvailable()
{
    return m_Manager->IsVirtualCameraAvailable();
}

void QStreamSessionsAdapter::InitVirtualCamera()
{
    m_Manager->InitVirtualCamera();
}

void QStreamSessionsAdapter::SetForce1080(bool force)
{
    m_Manager->SetForce1080(force);
}

void QStreamSessionsAdapter::SetLatency(int milliseconds)
{
    m_Manager->SetLatency(milliseconds);
}

void QStreamSessionsAdapter::SetStreamStopDelay(int milliseconds)
{
    m_Manager->SetStreamStopDelay(milliseconds);
}

void QStreamSessionsAdapter::ResetDebugInfo()
{
    m_Manager->ResetDebugInfo();
}

bool QStreamSessionsAdapter::HasStartedClients()
{
    return m_Manager->HasStartedClients();
}
