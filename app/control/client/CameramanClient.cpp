#include "control/client/CameramanClient.h"

#include "control/client/WorkThreadTask.h"

#include "base/QueuedHandOff.h"
#include "base/utils_CWLogManager.h"
#include "control/CameraTables.h"
#include "control/Framing.h"
#include "control/Messages.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>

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

// Text shown when the camera presents another certificate than the one pinned for it.
const char* const c_identityChanged = "The camera's identity has changed";

} // namespace

void SSessionInfo::Reset()
{
    const bool keepHdr = hdr_mode;
    const quint16 keepPvtp = pvtp_pgm_port;
    const quint16 keepTemp = white_balance_color_temp;
    std::vector<std::string> keepPoll = std::move(poll_list);
    *this = SSessionInfo();
    hdr_mode = keepHdr;
    pvtp_pgm_port = keepPvtp;
    white_balance_color_temp = keepTemp;
    poll_list = std::move(keepPoll);
}

bool SSessionRequest::VideoDiffers(const SSessionRequest& other) const
{
    return video_bitrate_max_kbps != other.video_bitrate_max_kbps ||
           video_bitrate_min_kbps != other.video_bitrate_min_kbps || video_height != other.video_height ||
           video_width != other.video_width || audio_bitrate_kbps != other.audio_bitrate_kbps ||
           enc_type != other.enc_type;
}

CCameramanClient::CCameramanClient(const QHostAddress& host, quint16 port, const QString& name,
                                   const QString& client_id, const QString& app_name,
                                   const QString& app_version, EServiceType family, int model,
                                   QObject* parent)
    : QObject(parent), m_name(name), m_host(host), m_port(port), m_clientId(client_id), m_appName(app_name),
      m_appVersion(app_version), m_family(family), m_model(model)
{
    WriteLog(QStringLiteral("%1[CCameramanClient::%2]: %3, id=%4, th=%5 +")
                 .arg(TimeStamp(), QStringLiteral("CCameramanClient"), m_name, m_clientId, ThreadId()));
    qRegisterMetaType<QAbstractSocket::SocketState>("QAbstractSocket::SocketState");
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<SVideoFrameRate>("cameraman::SVideoFrameRate");

    auto makeTimer = [this](int interval, void (CCameramanClient::*slot)()) {
        auto timer = std::make_unique<QTimer>(this);
        timer->setInterval(interval);
        connect(timer.get(), &QTimer::timeout, this, slot);
        return timer;
    };
    m_pingTimer = makeTimer(m_pingInterval * 1000, &CCameramanClient::On_PingTimerEvent);
    m_commandTimer = makeTimer(50, &CCameramanClient::On_SetCmdTimerEvent);
    m_pollTimer = makeTimer(500, &CCameramanClient::On_HalfSecondTimerEvent);
    // Reconnection waits on a timer of the client, so that teardown can cancel it.
    m_reconnectTimer = makeTimer(2000, &CCameramanClient::On_Reconnecting);
    m_reconnectTimer->setSingleShot(true);

    m_workerThread = std::make_unique<QThread>();
    m_workerThread->setObjectName(QStringLiteral("WorkedTask thread"));
    m_worker = std::make_unique<CWorkThreadTask>(this, nullptr);
    m_worker->moveToThread(m_workerThread.get());
    connect(m_workerThread.get(), &QThread::finished, m_worker.get(), &CWorkThreadTask::On_Stop,
            Qt::DirectConnection);
    connect(m_workerThread.get(), &QThread::started, m_worker.get(), &CWorkThreadTask::On_Start);
    connect(m_worker.get(), &CWorkThreadTask::process_loop, m_worker.get(), &CWorkThreadTask::On_ProcessLoop,
            Qt::QueuedConnection);
    connect(m_worker.get(), &CWorkThreadTask::disconnectionOccurred, this,
            &CCameramanClient::On_DisconnectionOccurred, Qt::QueuedConnection);
    connect(m_worker.get(), &CWorkThreadTask::shouldDisconnect, this, &CCameramanClient::On_ShouldDisconnect,
            Qt::QueuedConnection);
    m_workerThread->start(QThread::InheritPriority);
    WriteLog(QStringLiteral("[CCameramanClient::%1]: %2 -").arg(QStringLiteral("CCameramanClient"), m_name));
}

CCameramanClient::~CCameramanClient()
{
    // The teardown of On_Finished ran on the client's thread: all of it is seen from here.
    std::lock_guard<std::mutex> teardown(m_teardownLock);
    WriteLog(QStringLiteral("[CCameramanClient::%1]: (%2) th=%3 +")
                 .arg(QStringLiteral("~CCameramanClient"), m_name, ThreadId()));
    // A client destroyed without On_Finished (its thread never ran) still stops its worker, and
    // before anything the worker reads goes.
    StopWorker();
    WriteLog(
        QStringLiteral("[CCameramanClient::%1]: (%2) -").arg(QStringLiteral("~CCameramanClient"), m_name));
    emit finished();
    m_pollTimer.reset();
    m_commandTimer.reset();
    m_pingTimer.reset();
    m_reconnectTimer.reset();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket.reset();
    }
}

void CCameramanClient::StopWorker()
{
    if (m_worker)
        m_worker->Stop();
    if (m_workerThread) {
        m_workerThread->quit();
        m_workerThread->wait();
    }
    // The worker's end takes the lock its loop last held: what it did is seen from here on.
    m_worker.reset();
    m_workerThread.reset();
}

void CCameramanClient::SetCertificatePin(const QByteArray& publicKeyHash)
{
    std::unique_lock<std::mutex> locker(m_settingsLock);
    m_expectedPin = publicKeyHash;
}

void CCameramanClient::SetPingTimerInterval(int milliseconds)
{
    if (m_pingTimer)
        m_pingTimer->setInterval(milliseconds);
}

QByteArray CCameramanClient::CertificatePin(const QSslCertificate& certificate)
{
    if (certificate.isNull())
        return QByteArray();
    return QCryptographicHash::hash(certificate.publicKey().toDer(), QCryptographicHash::Sha256);
}

const QString& CCameramanClient::CommandName(quint32 code) const
{
    static const std::vector<QString> names = [] {
        std::vector<QString> all;
        for (const auto& name : g_commandNames)
            all.push_back(QString::fromLatin1(name.data(), int(name.size())));
        return all;
    }();
    static const QString none;
    if (code < c_firstCommandCode || code >= c_messageCodeCount)
        return none;
    return names[code - c_firstCommandCode];
}

void CCameramanClient::WriteLog(const QString& text, int level) const
{
    const QByteArray utf8 = text.toUtf8();
    strnlog(static_cast<logrec>(level), utf8.constData(), static_cast<unsigned long>(utf8.size()));
}

QString CCameramanClient::TimeStamp()
{
    return QStringLiteral("[%1] ").arg(
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss.zzz")));
}

QString CCameramanClient::ThreadId()
{
    return QString::number(reinterpret_cast<quintptr>(QThread::currentThread()), 16);
}

void CCameramanClient::On_Process()
{
    WriteLog(QStringLiteral("[CCameramanClient::%1]: (%2) + th=%3")
                 .arg(QStringLiteral("On_Process"), m_name, ThreadId()));
    try {
        m_socket = std::make_unique<QSslSocket>();
        if (m_socket && m_pingTimer) {
            QSslSocket* socket = m_socket.get();
            connect(socket, &QSslSocket::encrypted, this, &CCameramanClient::On_SocketEncrypted);
            connect(socket, &QAbstractSocket::errorOccurred, this, &CCameramanClient::On_SocketError);
            connect(socket, &QAbstractSocket::disconnected, this, &CCameramanClient::On_SocketDisconnected);
            connect(socket, &QAbstractSocket::stateChanged, this, &CCameramanClient::On_SocketStateChanged);
            connect(socket, &QIODevice::readyRead, this, &CCameramanClient::On_ReadData);
            // The camera's certificate is self-signed: it is not verified against an authority but
            // checked against the pin in On_SocketEncrypted, before any password is sent.
            connect(socket, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), this,
                    [this](const QList<QSslError>& errors) {
                        for (const QSslError& error : errors)
                            WriteLog(QStringLiteral("[CCameramanClient::%1]: (%2) TLS error: %3")
                                         .arg(QStringLiteral("On_SslErrors"), m_name, error.errorString()));
                    });
            connect(this, &CCameramanClient::sendCameraCommand, this, &CCameramanClient::On_sendCameraCommand,
                    Qt::QueuedConnection);
            connect(this, &CCameramanClient::reconnectingProc, this, &CCameramanClient::On_Reconnecting,
                    Qt::QueuedConnection);
            socket->setProtocol(QSsl::TlsV1_2);
            socket->setPeerVerifyMode(QSslSocket::QueryPeer);
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        }
    } catch (const std::exception& e) {
        const QString text = QStringLiteral("Error: \"%1\"").arg(QString::fromUtf8(e.what()));
        WriteLog(QStringLiteral("[CCameramanClient:%1]: %2").arg(QStringLiteral("On_Process"), text));
        emit cameraError(m_name, text);
    } catch (...) {
        const QString text = QStringLiteral("Error: exception!");
        WriteLog(QStringLiteral("[CCameramanClient:%1]: %2").arg(QStringLiteral("On_Process"), text));
        emit cameraError(m_name, text);
    }
    m_running = true;
}

void CCameramanClient::On_StartConnectCamera(QString pwd, uint video_width, uint video_height, int enc_type,
                                             uint video_bitrate_max_kbps, uint video_bitrate_min_kbps,
                                             uint audio_bitrate_kbps, SVideoFrameRate frame_rate,
                                             bool disconnect_all)
{
    base::CQueuedHandOff::Arrived(this);
    WriteLog(
        QStringLiteral("%1[CCameramanClient::%2]: '%3' fps=%4/%5, enc_type=%6, disconnect_all=%7, th=%8 +")
            .arg(TimeStamp(), QStringLiteral("On_StartConnectCamera"), m_name)
            .arg(frame_rate.value)
            .arg(frame_rate.time_scale)
            .arg(QString::fromStdString(EncoderTypeName(enc_type)))
            .arg(disconnect_all ? QStringLiteral("true") : QStringLiteral("false"), ThreadId()));
    if (!IsRunning() || !m_socket || m_state != c_stateIdle)
        return;
    m_state = c_stateConnecting;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        m_session.Reset();
        m_pollLog.Reset();
        m_password = pwd;
        SSessionRequest& request = m_session.request;
        request.force = disconnect_all;
        request.enc_type = enc_type;
        request.ffov_net_protocol_type = 1;
        request.video_width = video_width;
        request.video_height = video_height;
        request.video_bitrate_max_kbps = video_bitrate_max_kbps;
        request.video_bitrate_min_kbps = video_bitrate_min_kbps;
        request.audio_bitrate_kbps = audio_bitrate_kbps;
        m_requested = request;
        m_frameRate = frame_rate;
        m_encoderRetries = 0;
    }
    m_waitingForPassword = false;
    m_disconnecting = false;
    m_readBuffer.clear();
    m_socket->connectToHostEncrypted(m_host.toString(), m_port, QIODevice::ReadWrite,
                                     QAbstractSocket::AnyIPProtocol);
}

void CCameramanClient::On_SocketEncrypted()
{
    if (!m_socket)
        return;
    const QSslCipher cipher = m_socket->sessionCipher();
    WriteLog(QStringLiteral("'%1': %2, %3 (%4/%5)")
                 .arg(m_host.toString(), cipher.authenticationMethod(), cipher.name())
                 .arg(cipher.usedBits())
                 .arg(cipher.supportedBits()));
    m_readBuffer.clear();
    ++m_connectionNumber;

    const QByteArray seen = CertificatePin(m_socket->peerCertificate());
    bool trusted = false;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        if (m_expectedPin.isEmpty() && !seen.isEmpty())
            m_expectedPin = seen; // first contact: trust it, and hold reconnections to it
        trusted = !seen.isEmpty() && seen == m_expectedPin;
    }
    emit cameraCertificate(m_name, seen);
    if (!trusted) {
        WriteLog(QStringLiteral("[CCameramanClient::%1]: (%2) the camera presented another certificate; "
                                "not authorizing.")
                     .arg(QStringLiteral("On_SocketEncrypted"), m_name));
        EndConnection(QString::fromLatin1(c_identityChanged));
        return;
    }
    m_handshakeRunning = true;
    emit sendCameraCommand(c_authorize);
}

void CCameramanClient::On_ConnectionDone()
{
    // Only the handshake completes a connection: a late or repeated reply after it must not
    // reset a streaming client or announce the camera again.
    if (!m_handshakeRunning.exchange(false)) {
        WriteLog(QStringLiteral("[CCameramanClient::%1]: (%2) no handshake in progress, ignored.")
                     .arg(QStringLiteral("On_ConnectionDone"), m_name));
        return;
    }
    if (!IsRunning())
        return;
    m_state = c_stateConnected;
    StartTimers();
    emit sendCameraCommand(c_ping);
    emit cameraConnected();
}

void CCameramanClient::On_PingTimerEvent()
{
    if (!IsRunning() || (m_state != c_stateConnected && m_state != c_stateStreaming))
        return;
    if (!m_pingPending) {
        emit sendCameraCommand(c_ping);
        return;
    }
    WriteLog(QStringLiteral("[CCameramanClient::%1]: No camera response to ping command.")
                 .arg(QStringLiteral("On_PingTimerEvent")));
    emit cameraError(m_name, QStringLiteral("Connection lost"));
    emit cameraReconnecting(m_name);
    StopCamera();
}

void CCameramanClient::On_SocketStateChanged(QAbstractSocket::SocketState state)
{
    m_lastSocketState = state;
    WriteLog(QStringLiteral("%1[CCameramanClient::%2]: '%3' -> %4")
                 .arg(TimeStamp(), QStringLiteral("On_SocketStateChanged"), m_name,
                      QString::fromLatin1(SocketStateName(state))));
    if (state != QAbstractSocket::UnconnectedState)
        return;
    m_readBuffer.clear();
    m_handshakeRunning = false;
    if (m_waitingForPassword) {
        WriteLog(QStringLiteral("%1[CCameramanClient::%2]: %3: waiting for the new camera password...")
                     .arg(TimeStamp(), QStringLiteral("On_SocketStateChanged"), m_name));
        return;
    }
    ReconnectAfterLoss();
}

void CCameramanClient::ReconnectAfterLoss()
{
    // Only a loss that nobody asked for reconnects: not after the client reported the
    // connection ended (state 0), nor while it or the camera is closing it.
    const int state = m_state;
    if (!IsRunning() || m_disconnecting || state < c_stateConnecting || state > c_stateStreaming)
        return;
    if (m_reconnectTimer)
        m_reconnectTimer->start();
}

void CCameramanClient::On_Reconnecting()
{
    const int state = m_state;
    if (!IsRunning() || !m_socket || m_disconnecting || state < c_stateConnecting || state > c_stateStreaming)
        return;
    WriteLog(QStringLiteral("%1[CCameramanClient::%2]: (%3) reconnecting")
                 .arg(TimeStamp(), QStringLiteral("On_Reconnecting"), m_name));
    m_readBuffer.clear();
    m_socket->connectToHostEncrypted(m_host.toString(), m_port, QIODevice::ReadWrite,
                                     QAbstractSocket::AnyIPProtocol);
}

void CCameramanClient::On_SocketDisconnected()
{
    WriteLog(QStringLiteral("%1[CCameramanClient::%2]: '%3' : camera disconnected, th=%4")
                 .arg(TimeStamp(), QStringLiteral("On_SocketDisconnected"), m_name, ThreadId()));
    if (m_state == c_stateStreaming) {
        m_state = c_stateConnecting;
        emit cameraReconnecting(m_name);
    }
}

void CCameramanClient::On_SocketError(QAbstractSocket::SocketError error)
{
    const QString text =
        m_socket ? m_socket->errorString() : QStringLiteral("Socket error %1.").arg(int(error));
    WriteLog(QStringLiteral("%1[CCameramanClient::%2]: '%3' : error: (%4) %5")
                 .arg(TimeStamp(), QStringLiteral("On_SocketError"), m_host.toString())
                 .arg(int(error))
                 .arg(text));
    const int state = m_state;
    if (state == c_stateIdle || state == c_stateStopping || m_disconnecting)
        return;
    if (error == QAbstractSocket::RemoteHostClosedError || error == QAbstractSocket::SocketTimeoutError ||
        error == QAbstractSocket::UnknownSocketError)
        emit cameraDisconnected(m_name, text);
    else
        emit cameraError(m_name, text);
}

void CCameramanClient::On_ReadData()
{
    if (!IsRunning() || !m_socket)
        return;
    m_readBuffer += m_socket->readAll();
    while (m_socket->bytesAvailable() > 0 && IsRunning())
        m_readBuffer += m_socket->readAll();
    if (m_readBuffer.isEmpty())
        return;

    std::vector<QByteArray> frames;
    const SSplitResult split = ByteStreamSplitter(m_readBuffer, frames);
    if (split.status == ESplitStatus::Ok)
        m_readBuffer.remove(0, int(split.consumed));
    {
        std::lock_guard<std::mutex> locker(m_queueLock);
        for (QByteArray& frame : frames) {
            if (m_pollLog.ShouldLog(CPollLogFilter::Received, frame.toStdString()))
                WriteLog(QStringLiteral("%1[CCameramanClient::%2]: Input_data: \"%3\"")
                             .arg(TimeStamp(), QStringLiteral("On_ReadData"),
                                  QString::fromStdString(RedactSecrets(frame.toStdString()))));
            SCameraAnswer answer;
            answer.payload = std::move(frame);
            m_receiveQueue.push_back(std::move(answer));
        }
        if (!frames.empty() && m_worker)
            m_worker->Wake();
    }
    if (split.status != ESplitStatus::Ok) {
        // The stream cannot be brought back into step: start over on a new connection.
        WriteLog(QStringLiteral("[CCameramanClient::%1]: (%2) protocol error: %3, dropping the connection.")
                     .arg(QStringLiteral("On_ReadData"), m_name,
                          split.status == ESplitStatus::BadMagic ? QStringLiteral("bad frame magic")
                                                                 : QStringLiteral("frame too long")));
        m_readBuffer.clear();
        m_handshakeRunning = false;
        m_socket->abort();
    }
}

void CCameramanClient::On_WebSessionStarted()
{
    m_state = c_stateStreaming;
    int protocolVersion = 0, streamingInterface = 0, streaming = 0, recording = 0, encoder = 0;
    quint64 startTimestamp = 0, features = 0;
    quint16 syncPort = 0, pvtpPort = 0;
    QString firmware, serial;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        const SSessionInfo& s = m_session;
        protocolVersion = s.protocol_version;
        startTimestamp = s.start_timestamp;
        syncPort = s.sync_port;
        streamingInterface = s.streaming_interface;
        firmware = s.firmware_version;
        serial = s.serial_number;
        streaming = s.streaming;
        recording = s.recording ? 1 : 0;
        encoder = s.request.enc_type;
        features = s.features;
        pvtpPort = s.pvtp_pgm_port;
        m_encoderRetries = 0;
    }
    // The Tallyset and Ostrek families have one model each; only the Pyxa family's serial tells it.
    const int cameraType = m_family == ePyxa ? int(DeviceTypeFromId(serial.toStdString())) : m_model;
    emit webSessionStarted(protocolVersion, startTimestamp, syncPort, m_syncSessionId.load(),
                           streamingInterface, firmware, serial, streaming, recording, cameraType, encoder,
                           features, pvtpPort);
}

void CCameramanClient::On_WebSessionStopped()
{
    m_state = c_stateConnected;
    emit webSessionStopped();
}

void CCameramanClient::On_DisconnectionOccurred(QString err)
{
    EndConnection(err);
}

void CCameramanClient::EndConnection(const QString& err)
{
    // State 0 first: the socket closing below must not schedule a reconnection.
    m_state = c_stateIdle;
    m_handshakeRunning = false;
    if (m_reconnectTimer)
        m_reconnectTimer->stop();
    if (!err.isEmpty())
        emit cameraError(m_name, err);
    StopCamera();
    emit cameraDisconnected(m_name, err);
    m_state = c_stateIdle;
}

void CCameramanClient::On_ShouldDisconnect()
{
    emit cameraShouldDisconnect();
}

void CCameramanClient::StopCamera()
{
    WriteLog(QStringLiteral("%1[CCameramanClient::%2]: (%3) th=%4 +")
                 .arg(TimeStamp(), QStringLiteral("StopCamera"), m_name, ThreadId()));
    if (!m_running)
        return;
    try {
        StopTimers();
        if (m_socket) {
            m_socket->abort();
            if (m_lastSocketState != QAbstractSocket::UnconnectedState) {
                m_socket->disconnectFromHost();
                if (m_socket->state() != QAbstractSocket::UnconnectedState)
                    m_socket->waitForDisconnected(20000);
            }
        }
    } catch (...) {
        WriteLog(QStringLiteral("[CCameramanClient::%1]: exception!").arg(QStringLiteral("StopCamera")));
    }
}

void CCameramanClient::StartDisconnectCamera()
{
    m_disconnecting = true;
    StopWebSessionCmd();
    QElapsedTimer elapsed;
    elapsed.start();
    while (m_disconnecting && elapsed.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        if (!m_disconnecting)
            break;
        // The thread's event loop has ended: wait on the socket itself for the stop result.
        if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
            m_socket->waitForReadyRead(20);
        else
            QThread::msleep(10);
    }
    m_disconnecting = false;
    StopCamera();
}

void CCameramanClient::On_Finished()
{
    std::lock_guard<std::mutex> teardown(m_teardownLock);
    WriteLog(QStringLiteral("[CCameramanClient::%1]: (%2) + th=%3")
                 .arg(QStringLiteral("On_Finished"), m_name, ThreadId()));
    if (m_running) {
        if (m_state == c_stateStreaming) {
            m_state = c_stateStopping;
            StartDisconnectCamera();
        }
        // From here on no queued slot that still runs may start anything.
        m_finishing = true;
        m_running = false;
        // The worker reads the timers and the socket: it ends first.
        WriteLog(QStringLiteral("[CCameramanClient::%1]: Finish thread WorkedTask...")
                     .arg(QStringLiteral("On_Finished")));
        StopWorker();
        WriteLog(QStringLiteral("[CCameramanClient::%1]: Thread WorkedTask finished.")
                     .arg(QStringLiteral("On_Finished")));
        m_pingTimer.reset();
        m_pollTimer.reset();
        m_commandTimer.reset();
        m_reconnectTimer.reset();
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
            m_socket.reset();
        }
    }
    m_finishing = true;
}

void CCameramanClient::StartTimers()
{
    if (!IsRunning())
        return;
    for (QTimer* timer : {m_pingTimer.get(), m_commandTimer.get(), m_pollTimer.get()}) {
        if (!IsRunning())
            return;
        if (timer)
            QMetaObject::invokeMethod(timer, "start", Qt::QueuedConnection);
    }
}

void CCameramanClient::StopTimers()
{
    for (QTimer* timer : {m_pingTimer.get(), m_commandTimer.get(), m_pollTimer.get()})
        if (timer)
            QMetaObject::invokeMethod(timer, "stop", Qt::QueuedConnection);
}

void CCameramanClient::QueueCommand(quint32 code)
{
    QMetaObject::invokeMethod(this, "sendCameraCommand", Qt::QueuedConnection, Q_ARG(uint, code));
}

void CCameramanClient::QueueConnectionDone()
{
    QMetaObject::invokeMethod(this, "On_ConnectionDone", Qt::QueuedConnection);
}

void CCameramanClient::QueueAutorizeFinished(int code, const QString& text, const QString& password)
{
    QMetaObject::invokeMethod(this, "cameraAutorizeFinished", Qt::QueuedConnection, Q_ARG(int, code),
                              Q_ARG(QString, text), Q_ARG(QString, password));
}

void CCameramanClient::FinishAuthorizeResult(SCameraAnswer& answer)
{
    if (!answer.success) {
        if (answer.error_code == 2) {
            m_waitingForPassword = true;
        } else if (answer.error_code == 0) {
            answer.error_code = 31;
            answer.error_description = QString::fromStdString(ErrorText(31));
        } else {
            m_waitingForPassword = false;
        }
    }
    QString password;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        password = m_password;
    }
    QueueAutorizeFinished(answer.error_code, answer.error_description, password);
}

SHandshakeState CCameramanClient::HandshakeState() const
{
    SHandshakeState state;
    state.unlockState = m_unlockState;
    state.force = m_session.request.force;
    state.uvcMode = m_session.uvc_mode;
    state.ndiMode = m_session.ndi_mode;
    state.srtMode = m_session.srt_mode;
    return state;
}

SHandshakeStep CCameramanClient::ContinueHandshake(EHandshakeEvent event, SCameraAnswer& answer)
{
    SHandshakeState state;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        state = HandshakeState();
    }
    const SHandshakeStep step = NextHandshakeStep(event, answer.success, state);
    CarryOut(state, step, answer);
    return step;
}

void CCameramanClient::CarryOut(const SHandshakeState& before, const SHandshakeStep& step,
                                SCameraAnswer& answer)
{
    // Only a change is written: the client's thread moves the state on too, when it sends.
    if (step.unlockState != before.unlockState)
        m_unlockState = step.unlockState;
    switch (step.action) {
    case EHandshakeAction::None:
        break;
    case EHandshakeAction::GetSettings:
        QueueCommand(c_getSettings);
        break;
    case EHandshakeAction::SetTime:
        QueueCommand(c_setTime);
        break;
    case EHandshakeAction::DisconnectOthers:
        QueueCommand(c_disconnectOtherClients);
        break;
    case EHandshakeAction::SwitchModesOff:
        QueueCommand(c_setSettings);
        break;
    case EHandshakeAction::ConnectionDone:
        QueueConnectionDone();
        break;
    case EHandshakeAction::GiveUp:
        QueueDisconnection(QString());
        break;
    case EHandshakeAction::Fail:
        answer.success = false;
        answer.error_description = QStringLiteral("Error");
        break;
    }
}

void CCameramanClient::QueueDisconnection(const QString& err)
{
    QMetaObject::invokeMethod(this, "On_DisconnectionOccurred", Qt::QueuedConnection, Q_ARG(QString, err));
}

} // namespace cameraman
