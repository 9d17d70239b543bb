#pragma once

// Inner parts of the simulated camera's control service; tests use CSimControlService.

#include "SimCertificate.h"
#include "camera_sim/control/SimControlService.h"
#include "camera_sim/control/SimPyxaFamily.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>

#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace camera_sim {

class CSimListener;

// State shared between the test's thread and the camera's thread, all under one lock.
class CSimControlServer
{
public:
    CSimControlServer(ESimFamily family, const QString& identity);
    ~CSimControlServer();

    ESimFamily family;
    QString identity;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    SSimBehaviour behaviour;
    SSimCertificate certificate;
    std::map<QString, QByteArray> overrides;
    std::vector<SSimCommand> commands;
    int connections = 0;
    int openConnections = 0;
    bool streaming = false;
    SSimPyxaOptics optics; // the lens and crop a Pyxa camera reports

    QThread thread;
    CSimListener* listener = nullptr; // lives on thread
    quint16 port = 0;
};

// One accepted control connection.
struct SSimConnection
{
    int number = 0;
    QPointer<QSslSocket> socket;
    QByteArray pending; // bytes of a frame not yet complete
    bool authorized = false;
    bool closed = false; // erased from the listener's map once the current call returns
};

class CSimListener : public QTcpServer
{
    Q_OBJECT
public:
    explicit CSimListener(CSimControlServer& shared);
    ~CSimListener() override;

    void CloseAll();
    void SendToAll(const QByteArray& bytes, bool frame);
    // Runs fn on the camera's thread and returns when it is done; any other thread.
    void RunAndWait(const std::function<void()>& fn);

public slots:
    void RunPending();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void OnReadyRead(SSimConnection* connection);
    void OnClosed(SSimConnection* connection);
    void HandleCommand(SSimConnection& connection, const QByteArray& json);
    QByteArray Reply(SSimConnection& connection, const QString& name, const QJsonObject& command,
                     QByteArray& after);
    void Write(SSimConnection& connection, const QList<QByteArray>& payloads);
    void WriteBytes(SSimConnection& connection, const QByteArray& bytes);

    CSimControlServer& m_shared;
    std::map<SSimConnection*, std::unique_ptr<SSimConnection>> m_connections;
    // Work handed over from other threads, under a lock of the standard library so that thread
    // checkers see the hand-over.
    std::mutex m_pendingLock;
    std::condition_variable m_pendingDone;
    std::deque<std::function<void()>> m_pending;
    quint64 m_queued = 0;
    quint64 m_finished = 0;
};

// "CMAN", big-endian length, payload.
QByteArray SimFrame(const QByteArray& payload);

} // namespace camera_sim
