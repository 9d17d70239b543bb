// The control client's TLS connection to one camera's control service: the socket, the "CMAN"
// framing of what goes out and what comes in, the keep-alive ping and the timer of a
// reconnection. It decides nothing of the protocol: its listener, the control client, says when
// to connect, send, abort or reconnect, and hears of every socket event.
//
// Threads. The connection belongs to the client's thread ("Cameraman thread"): it is made a child
// of the client and moves with it, Open makes the socket there, and every socket event, timer
// tick and listener call happens there. Only the certificate pin, the ping's pending flag, the
// connection number and starting or stopping the keep-alive (a queued call to the timer) may be
// used from any thread: the owner sets the pin, the reply worker answers the ping.
//
// Ordering. The listener hears the socket's events in the order the socket reports them, and a
// read's frames together, in the order the camera wrote them. A frame split across reads waits
// for the rest of it, which only the same connection can supply: the bytes kept are dropped at
// every new connection and whenever the socket becomes unconnected. Bytes that cannot be framed
// (another magic, a length beyond c_maxFramePayload) cannot be brought back into step: the frames
// before them are delivered, then the listener hears OnProtocolError and the socket is aborted.
//
// Time-outs. A frame is written at once and waited for up to 5 s, so a blocked socket stalls the
// client's thread, never another; Abort waits up to 20 s for a socket that still disconnects. The
// keep-alive ticks every ping interval (10 s; tests shorten it): a ping sent and not answered by
// the next tick is reported as unanswered. A scheduled reconnection is due 2 s later unless it is
// cancelled.
//
// Trust. The camera's certificate is self-signed, so it is not verified against an authority;
// its public-key hash (SHA-256 over the DER key) is compared with the pin. Without a pin the first
// certificate seen is trusted and then held for this connection's later reconnections. The
// listener hears whether the certificate is trusted before anything is sent, so that the password
// goes to no other peer. What is sent and received is traced with its secrets redacted, and a
// settings poll that only repeats the last one is traced once.
//
// Ownership. The client owns the connection and is its listener for the connection's whole life.
// The connection owns its socket and its two timers; Close (or the destructor) ends them, and no
// listener call follows.
#pragma once

#include "control/ControlLog.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class QSslCertificate;
class QSslSocket;
class QTimer;

namespace cameraman {

class CControlConnection : public QObject
{
public:
    // The period of the keep-alive ping; the camera is told it when a media session starts.
    static constexpr int c_pingIntervalSeconds = 10;
    static constexpr int c_reconnectDelayMs = 2000;

    // What the connection reports; every call on the client's thread.
    class IListener
    {
    public:
        // TLS is up; `publicKeyHash` names the certificate the camera presented, and `trusted`
        // says whether it is the pinned one (or the first one seen).
        virtual void OnEncrypted(const QByteArray& publicKeyHash, bool trusted) = 0;
        // The socket's state changed (the connection has noted it).
        virtual void OnStateChanged(QAbstractSocket::SocketState state) = 0;
        virtual void OnDisconnected() = 0;
        // A socket error, with the text to show for it.
        virtual void OnError(QAbstractSocket::SocketError error, const QString& text) = 0;
        // The payloads of the frames of one read, in order.
        virtual void OnFrames(std::vector<QByteArray>& frames) = 0;
        // The camera's bytes cannot be framed; the socket is aborted next.
        virtual void OnProtocolError() = 0;
        // The keep-alive's tick: a ping is due, or the last one was not answered in time.
        virtual void OnPingDue() = 0;
        virtual void OnPingUnanswered() = 0;
        // A scheduled reconnection is due.
        virtual void OnReconnectDue() = 0;

    protected:
        ~IListener() = default;
    };

    // `name` leads the trace lines; `listener` must outlive the connection.
    CControlConnection(const QHostAddress& host, quint16 port, const QString& name, IListener& listener,
                       QObject* parent);
    ~CControlConnection() override;
    CControlConnection(const CControlConnection&) = delete;
    CControlConnection& operator=(const CControlConnection&) = delete;

    // Makes and sets up the socket (TLS 1.2, low delay); throws when it cannot.
    void Open();
    bool IsOpen() const { return m_socket != nullptr; }
    // Connects, or connects again, to the camera; the bytes of an earlier connection are dropped.
    void Connect();
    // A new start traces its first poll again.
    void ResetPollTrace() { m_pollTrace.Reset(); }
    // Aborts the socket, and waits for one that still disconnects.
    void Abort();
    // Waits on a connected socket for the camera's bytes (their frames are delivered meanwhile);
    // false at once when the socket is not connected.
    bool AwaitInput(int milliseconds);
    // Ends the socket and the timers; nothing is reported any more.
    void Close();

    // Frames one compact JSON text and writes it whole, one writer at a time. False, with the
    // reason in `error`, when the socket is not connected or the write fell short.
    bool Send(const QByteArray& json, QString& error);

    void ScheduleReconnect();
    void CancelReconnect();

    // Keep-alive. The interval is set before the connection moves to its thread.
    void SetPingInterval(int milliseconds);
    void StartKeepAlive();
    void StopKeepAlive();
    void PingSent() { m_pingPending = true; }
    void PingAnswered() { m_pingPending = false; }

    // Trust; any thread.
    void SetCertificatePin(const QByteArray& publicKeyHash);
    static QByteArray CertificatePin(const QSslCertificate& certificate);

    // The number of the current encrypted connection, counted from 1; any thread.
    int ConnectionNumber() const { return m_connectionNumber.load(); }

private:
    void OnSocketEncrypted();
    void OnSocketStateChanged(QAbstractSocket::SocketState state);
    void OnSocketDisconnected();
    void OnSocketError(QAbstractSocket::SocketError error);
    void OnReadyRead();
    void OnPingTick();

    const QHostAddress m_host;
    const quint16 m_port;
    const QString m_name;
    IListener& m_listener;
    std::unique_ptr<QSslSocket> m_socket;
    QAbstractSocket::SocketState m_lastState = QAbstractSocket::UnconnectedState;
    QByteArray m_readBuffer; // bytes of a frame not yet complete, of this connection only
    std::mutex m_sendLock;   // frames are written whole, one at a time
    CPollLogFilter m_pollTrace;
    std::unique_ptr<QTimer> m_pingTimer;
    std::unique_ptr<QTimer> m_reconnectTimer;
    std::atomic<bool> m_pingPending{false};
    std::atomic<int> m_connectionNumber{0};
    mutable std::mutex m_pinLock;
    QByteArray m_pin; // under m_pinLock
};

} // namespace cameraman
