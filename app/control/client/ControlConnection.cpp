/*
 * Carries framed JSON to and from one camera over TLS and turns socket events, timers and received
 * bytes into calls on a listener. Open makes and wires the socket, Connect starts the handshake,
 * and Close removes the socket and the timers; calls that find them missing do nothing or report
 * failure. Once the link is encrypted the camera's key is compared with the pin, and the listener
 * gets the verdict and decides what follows. Received bytes gather in one buffer until whole
 * frames can be cut from it, and the last state the socket reported decides whether Send may
 * write.
 */
#include "control/client/ControlConnection.h"

#include "control/Framing.h"
#include "control/Messages.h"
#include "control/client/ClientTrace.h"

#include <QCryptographicHash>
#include <QSslCipher>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

namespace cameraman {
namespace {

const char* SocketStateName(QAbstractSocket::SocketState state)
{
    switch (state) {
    case QAbstractSocket::UnconnectedState:
        return "Unconnected";
    case QAbstractSocket::HostLookupState:
        return "HostLookup";
    case QAbstractSocket::ConnectingState:
        return "Connecting";
    case QAbstractSocket::ConnectedState:
        return "Connected";
    case QAbstractSocket::BoundState:
        return "Bound";
    case QAbstractSocket::ListeningState:
        return "Listening";
    case QAbstractSocket::ClosingState:
        return "Closing";
    }
    return "Unknown";
}

constexpr int c_writeTimeoutMs = 5000;
constexpr int c_disconnectTimeoutMs = 20000;

} // namespace

CControlConnection::CControlConnection(const QHostAddress& host, quint16 port, const QString& name,
                                       IListener& listener, QObject* parent)
    : QObject(parent), m_host(host), m_port(port), m_name(name), m_listener(listener)
{
    // Children of the connection, so that they move with it to the client's thread.
    m_pingTimer = std::make_unique<QTimer>(this);
    m_pingTimer->setInterval(c_pingIntervalSeconds * 1000);
    connect(m_pingTimer.get(), &QTimer::timeout, this, &CControlConnection::OnPingTick);
    m_reconnectTimer = std::make_unique<QTimer>(this);
    m_reconnectTimer->setInterval(c_reconnectDelayMs);
    // One shot for each ScheduleReconnect; a further attempt needs a further call.
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer.get(), &QTimer::timeout, this, [this] { m_listener.OnReconnectDue(); });
}

CControlConnection::~CControlConnection()
{
    Close();
}

void CControlConnection::Open()
{
    // The socket has no parent and belongs to the thread that runs Open, so Open has to be called
    // on the client's thread after the move. An earlier socket is destroyed by the assignment.
    m_socket = std::make_unique<QSslSocket>();
    QSslSocket* socket = m_socket.get();
    connect(socket, &QSslSocket::encrypted, this, &CControlConnection::OnSocketEncrypted);
    connect(socket, &QAbstractSocket::errorOccurred, this, &CControlConnection::OnSocketError);
    connect(socket, &QAbstractSocket::disconnected, this, &CControlConnection::OnSocketDisconnected);
    connect(socket, &QAbstractSocket::stateChanged, this, &CControlConnection::OnSocketStateChanged);
    connect(socket, &QIODevice::readyRead, this, &CControlConnection::OnReadyRead);
    // The camera's certificate is self-signed: it is not verified against an authority but
    // checked against the pin once encrypted, before the listener sends anything.
    connect(socket, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), this,
            [this](const QList<QSslError>& errors) {
                for (const QSslError& error : errors)
                    TraceLine(QStringLiteral("[CCameramanClient::%1]: (%2) TLS error: %3")
                                  .arg(QStringLiteral("On_SslErrors"), m_name, error.errorString()));
            });
    socket->setProtocol(QSsl::TlsV1_2);
    // Asks for the certificate but lets the handshake go on when it does not verify; the errors
    // are only logged above.
    socket->setPeerVerifyMode(QSslSocket::QueryPeer);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

void CControlConnection::Connect()
{
    if (!m_socket)
        return;
    // Part of a frame left from an earlier connection would put the new stream out of step.
    m_readBuffer.clear();
    m_socket->connectToHostEncrypted(m_host.toString(), m_port, QIODevice::ReadWrite,
                                     QAbstractSocket::AnyIPProtocol);
}

void CControlConnection::Abort()
{
    if (!m_socket)
        return;
    m_socket->abort();
    // abort() normally reports the unconnected state at once, which updates m_lastState and skips
    // this block. Otherwise the call closes the connection and blocks for up to 20 seconds.
    if (m_lastState != QAbstractSocket::UnconnectedState) {
        m_socket->disconnectFromHost();
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->waitForDisconnected(c_disconnectTimeoutMs);
    }
}

// True means that there was a connection to wait on, not that data came; a timeout returns true as
// well. Data that arrives is handled during the wait, as the socket signals readyRead from inside
// it.
bool CControlConnection::AwaitInput(int milliseconds)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    m_socket->waitForReadyRead(milliseconds);
    return true;
}

void CControlConnection::Close()
{
    // Deleting a child takes it off its parent's list, so the timers are not deleted twice. The
    // null pointers turn later timer calls into no-ops.
    m_pingTimer.reset();
    m_reconnectTimer.reset();
    if (m_socket) {
        // Comes before abort(), whose state change and disconnect signals would otherwise still
        // reach the listener during teardown.
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket.reset();
    }
}

bool CControlConnection::Send(const QByteArray& json, QString& error)
{
    // Held through the write and the wait, so frames from different callers go out whole and one
    // after another.
    std::lock_guard<std::mutex> locker(m_sendLock);
    error.clear();
    try {
        if (m_pollTrace.ShouldLog(CPollLogFilter::Sent, json.toStdString()))
            TraceLine(QStringLiteral("%1[CCameramanClient::%2]: th=%3, \"%4\"")
                          .arg(TraceTime(), QStringLiteral("Send"), TraceThread(),
                               QString::fromStdString(RedactSecrets(json.toStdString()))));
        const QByteArray frame = BuildFrame(json);
        if (m_socket && m_lastState == QAbstractSocket::ConnectedState) {
            const qint64 written = m_socket->write(frame);
            // Pushes the bytes out and blocks for up to 5 seconds. Its result is not used: success
            // means that the socket accepted the whole frame, so for a frame of 120 bytes write()
            // must return 120, and -1 fails.
            m_socket->waitForBytesWritten(c_writeTimeoutMs);
            if (written >= frame.size())
                return true;
        }
        const QString socketError = m_socket ? m_socket->errorString() : QString();
        error = QStringLiteral("Error sending data %1")
                    .arg(socketError.isEmpty() ? QString() : QStringLiteral("\"%1\"").arg(socketError));
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("Error sending data");
    }
    return error.isEmpty();
}

void CControlConnection::ScheduleReconnect()
{
    if (m_reconnectTimer)
        m_reconnectTimer->start();
}

void CControlConnection::CancelReconnect()
{
    if (m_reconnectTimer)
        m_reconnectTimer->stop();
}

void CControlConnection::SetPingInterval(int milliseconds)
{
    if (m_pingTimer)
        m_pingTimer->setInterval(milliseconds);
}

void CControlConnection::StartKeepAlive()
{
    // A QTimer may be started only on its own thread; the queued call runs there, whichever thread
    // asks.
    if (m_pingTimer)
        QMetaObject::invokeMethod(m_pingTimer.get(), "start", Qt::QueuedConnection);
}

void CControlConnection::StopKeepAlive()
{
    // Queued like the start, so a start followed by a stop from the same thread takes effect in
    // that order.
    if (m_pingTimer)
        QMetaObject::invokeMethod(m_pingTimer.get(), "stop", Qt::QueuedConnection);
}

void CControlConnection::SetCertificatePin(const QByteArray& publicKeyHash)
{
    std::lock_guard<std::mutex> locker(m_pinLock);
    // An empty hash clears the pin, and the next certificate seen is then adopted as on first
    // contact.
    m_pin = publicKeyHash;
}

QByteArray CControlConnection::CertificatePin(const QSslCertificate& certificate)
{
    if (certificate.isNull())
        return QByteArray();
    // Hashes the public key rather than the whole certificate, so a certificate renewed with the
    // same key still matches.
    return QCryptographicHash::hash(certificate.publicKey().toDer(), QCryptographicHash::Sha256);
}

void CControlConnection::OnSocketEncrypted()
{
    if (!m_socket)
        return;
    const QSslCipher cipher = m_socket->sessionCipher();
    TraceLine(QStringLiteral("'%1': %2, %3 (%4/%5)")
                  .arg(m_host.toString(), cipher.authenticationMethod(), cipher.name())
                  .arg(cipher.usedBits())
                  .arg(cipher.supportedBits()));
    m_readBuffer.clear();
    ++m_connectionNumber;

    const QByteArray seen = CertificatePin(m_socket->peerCertificate());
    bool trusted = false;
    {
        std::lock_guard<std::mutex> locker(m_pinLock);
        if (m_pin.isEmpty() && !seen.isEmpty())
            m_pin = seen; // first contact: trust it, and hold reconnections to it
        // With no pin, key A becomes the pin and gives true; a later connection with key B gives
        // false and leaves the pin at A. A missing certificate hashes to an empty array, which
        // neither matches nor becomes the pin.
        trusted = !seen.isEmpty() && seen == m_pin;
    }
    // Called with the pin lock released. A mismatch does not close the socket here; that is up to
    // the listener.
    m_listener.OnEncrypted(seen, trusted);
}

void CControlConnection::OnSocketStateChanged(QAbstractSocket::SocketState state)
{
    // Recorded before the listener is told, so a Send from its callback already sees the new
    // state.
    m_lastState = state;
    TraceLine(QStringLiteral("%1[CCameramanClient::%2]: '%3' -> %4")
                  .arg(TraceTime(), QStringLiteral("On_SocketStateChanged"), m_name,
                       QString::fromLatin1(SocketStateName(state))));
    if (state == QAbstractSocket::UnconnectedState)
        m_readBuffer.clear();
    m_listener.OnStateChanged(state);
}

void CControlConnection::OnSocketDisconnected()
{
    TraceLine(QStringLiteral("%1[CCameramanClient::%2]: '%3' : camera disconnected, th=%4")
                  .arg(TraceTime(), QStringLiteral("On_SocketDisconnected"), m_name, TraceThread()));
    m_listener.OnDisconnected();
}

void CControlConnection::OnSocketError(QAbstractSocket::SocketError error)
{
    const QString text =
        m_socket ? m_socket->errorString() : QStringLiteral("Socket error %1.").arg(int(error));
    TraceLine(QStringLiteral("%1[CCameramanClient::%2]: '%3' : error: (%4) %5")
                  .arg(TraceTime(), QStringLiteral("On_SocketError"), m_host.toString())
                  .arg(int(error))
                  .arg(text));
    m_listener.OnError(error, text);
}

void CControlConnection::OnReadyRead()
{
    if (!m_socket)
        return;
    m_readBuffer += m_socket->readAll();
    while (m_socket->bytesAvailable() > 0)
        m_readBuffer += m_socket->readAll();
    if (m_readBuffer.isEmpty())
        return;

    std::vector<QByteArray> frames;
    const SSplitResult split = ByteStreamSplitter(m_readBuffer, frames);
    // Only the bytes the splitter used are removed: if it consumed 120 of 140, the last 20 stay as
    // the beginning of the next frame.
    if (split.status == ESplitStatus::Ok)
        m_readBuffer.remove(0, int(split.consumed));
    for (const QByteArray& frame : frames)
        if (m_pollTrace.ShouldLog(CPollLogFilter::Received, frame.toStdString()))
            TraceLine(QStringLiteral("%1[CCameramanClient::%2]: Input_data: \"%3\"")
                          .arg(TraceTime(), QStringLiteral("On_ReadData"),
                               QString::fromStdString(RedactSecrets(frame.toStdString()))));
    // Frames cut before a protocol error are still delivered, ahead of the error report.
    if (!frames.empty())
        m_listener.OnFrames(frames);
    if (split.status != ESplitStatus::Ok) {
        // The stream cannot be brought back into step: start over on a new connection.
        TraceLine(QStringLiteral("[CCameramanClient::%1]: (%2) protocol error: %3, dropping the connection.")
                      .arg(QStringLiteral("On_ReadData"), m_name,
                           split.status == ESplitStatus::BadMagic ? QStringLiteral("bad frame magic")
                                                                  : QStringLiteral("frame too long")));
        m_readBuffer.clear();
        // The listener learns the cause first; the state change that abort() brings then follows a
        // known protocol error.
        m_listener.OnProtocolError();
        m_socket->abort();
    }
}

void CControlConnection::OnPingTick()
{
    // The ping interval is also the time allowed for an answer: a ping still pending at the next
    // tick counts as unanswered, and no new one is asked for on that tick.
    if (m_pingPending)
        m_listener.OnPingUnanswered();
    else
        m_listener.OnPingDue();
}

} // namespace cameraman
