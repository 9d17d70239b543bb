#pragma once

// Inner parts of the simulated camera's control service; tests use CSimControlService.

#include "camera_sim/control/SimCertificate.h"
#include "camera_sim/control/SimControlService.h"

#include <QMutex>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QWaitCondition>

#include <QJsonObject>

#include <map>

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

    mutable QMutex lock;
    mutable QWaitCondition changed;
    SSimBehaviour behaviour;
    SSimCertificate certificate;
    std::map<QString, QByteArray> overrides;
    std::vector<SSimCommand> commands;
    int connections = 0;
    int openConnections = 0;
    bool streaming = false;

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
};

// "CMAN", big-endian length, payload.
QByteArray SimFrame(const QByteArray& payload);

} // namespace camera_sim
