#pragma once

#include "camera_sim/control/SimPyxaFamily.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace camera_sim {

enum class ESimFamily
{
    Pyxa = 0,
    Tallyset = 1,
    Ostrek = 2,
};

// How the camera writes its frames, for the reader's tests.
enum ESimWriteMode : unsigned
{
    kWriteWhole = 0,
    kWriteFragmented = 1, // every write cut into pieces with short pauses between them
    kWriteCoalesced = 2,  // a notification frame rides in the same write as every reply
};

// One command as the camera received it.
struct SSimCommand
{
    QString name;
    QByteArray json;
    int connection = 0; // 1 for the first connection the camera accepted, and so on
};

// Behaviour of the camera that a test may change at any time.
struct SSimBehaviour
{
    QString password;          // empty: no password is wanted
    int authorizeError = 0;    // non-zero: every "authorize" fails with this code
    int authorizeWaits = 0;    // so many "authorize" get error 101 before one is judged
    int encoderMismatches = 0; // so many starts get error 89 ...
    int actualEncoder = 1;     // ... with this "actual_enc_type" (-1: none given)
    QString mismatchDescription = QStringLiteral("Encoder is not supported");
    bool answerPings = true;
    int replyDelayMs = 0;
    unsigned writeMode = kWriteWhole;
    qint64 syncCameraPort = 9013;                           // -1: left out of the start result
    qint64 pvtpPort = 9012;                                 // -1: left out of the start result
    bool uvcMode = false, ndiMode = false, srtMode = false; // exclusive modes of the Pyxa family
    QString firmwareVersion = QStringLiteral("1.4.2");
    QString serialNumber = QStringLiteral("PX200A0001");
};

class CSimControlServer;

// The control service of the simulated camera: TLS on 127.0.0.1 with a certificate made when it
// starts, "CMAN" frames, the handshake of one camera family, and scripted faults. It runs on a
// thread of its own; every call is safe from any thread.
class CSimControlService
{
public:
    explicit CSimControlService(ESimFamily family, const QString& identity = QStringLiteral("sim-camera"));
    ~CSimControlService();
    CSimControlService(const CSimControlService&) = delete;
    CSimControlService& operator=(const CSimControlService&) = delete;

    // Listens on `address`, 127.0.0.1 unless a test's own network asks for another (port 0: any
    // free port).
    bool Start(QString& error, quint16 port = 0,
               const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));
    quint16 Port() const;
    ESimFamily Family() const;

    // The public-key hash of the certificate presented to new connections.
    QByteArray CertificatePin() const;
    // New connections get a certificate with a fresh key from now on.
    bool PresentNewCertificate(QString& error);

    SSimBehaviour Behaviour() const;
    void SetBehaviour(const SSimBehaviour& behaviour);

    // Replaces the camera's next reply to the command by this payload (framed as usual).
    void OverrideNextReply(const QString& command, const QByteArray& payload);

    // Scripted events, carried out on the camera's thread.
    void CloseConnections();
    void SendNotification(const QByteArray& json); // framed and sent on every connection
    void SendRaw(const QByteArray& bytes);         // sent as they are, no frame added

    // What the camera saw.
    std::vector<SSimCommand> Commands() const;
    std::vector<SSimCommand> Commands(const QString& name) const;
    int CommandCount(const QString& name) const;
    bool WaitForCommand(const QString& name, int count, int timeoutMs) const;
    int ConnectionCount() const;
    int OpenConnectionCount() const;
    bool WaitForConnections(int count, int timeoutMs) const;
    bool WaitForOpenConnections(int count, int timeoutMs) const;
    bool IsStreaming() const;
    // The lens and crop the camera holds now (a Pyxa camera's; the others keep the defaults).
    SSimPyxaOptics Optics() const;
    void ClearRecord();

private:
    std::unique_ptr<CSimControlServer> m_server;
};

} // namespace camera_sim
