/*
 * Drives one camera connection from construction to teardown, with m_state deciding what a late
 * event may still do. On_Process opens the connection, On_StartConnectCamera dials, and an
 * accepted certificate starts the handshake that On_ConnectionDone completes. Received frames go
 * to the reply worker, and what it decides about the handshake comes back to the client's thread
 * as queued calls. An unrequested loss runs from OnStateChanged through ReconnectAfterLoss to
 * another Connect, while EndConnection sets the idle state and so breaks that cycle. On_Finished
 * must run on the client's thread before the destructor, which stops the worker itself if that did
 * not happen.
 */
#include "control/client/CameramanClient.h"

#include "base/QueuedHandOff.h"
#include "control/CameraTables.h"
#include "control/Messages.h"
#include "control/client/ClientTrace.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace cameraman {
namespace {

// Text shown when the camera presents another certificate than the one pinned for it.
const char* const c_identityChanged = "The camera's identity has changed";

} // namespace

// The worker thread already runs when the constructor returns, but the connection is first opened
// in On_Process. Calls queued to the client before its own thread runs wait in its event queue and
// move with it.
CCameramanClient::CCameramanClient(const QHostAddress& host, quint16 port, const QString& name,
                                   const QString& client_id, const QString& app_name,
                                   const QString& app_version, EServiceType family, DeviceType model,
                                   QObject* parent)
    : QObject(parent), m_name(name), m_clientId(client_id), m_appName(app_name), m_appVersion(app_version),
      m_family(family), m_model(model)
{
    WriteLog(QStringLiteral("%1[CCameramanClient::%2]: %3, id=%4, th=%5 +")
                 .arg(TraceTime(), QStringLiteral("CCameramanClient"), m_name, m_clientId, TraceThread()));
    // A queued call copies its arguments through Qt's meta-type system, so these types have to be
    // registered. The names repeat the text of the signatures, such as cameraman::SVideoFrameRate
    // in On_StartConnectCamera.
    qRegisterMetaType<QAbstractSocket::SocketState>("QAbstractSocket::SocketState");
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<SVideoFrameRate>("cameraman::SVideoFrameRate");

    // Children of the client, so that they move with it to its thread.
    CControlConnection::IListener& listener = *this;
    m_connection = std::make_unique<CControlConnection>(host, port, name, listener, this);
    auto makeTimer = [this](int interval, void (CCameramanClient::*slot)()) {
        auto timer = std::make_unique<QTimer>(this);
        timer->setInterval(interval);
        connect(timer.get(), &QTimer::timeout, this, slot);
        return timer;
    };
    // The timers are only configured here; StartTimers starts them once the handshake is done. At
    // 50 ms a burst of changes is looked at up to 20 times a second, while the 500 ms timer ticks
    // twice a second.
    m_commandTimer = makeTimer(50, &CCameramanClient::On_SetCmdTimerEvent);
    m_pollTimer = makeTimer(500, &CCameramanClient::On_HalfSecondTimerEvent);

    m_workerThread = std::make_unique<QThread>();
    m_workerThread->setObjectName(QStringLiteral("WorkedTask thread"));
    // IReplyTarget is a private base, so the conversion has to be made inside the class;
    // make_unique could not make it from a plain this.
    IReplyTarget* target = this;
    m_worker = std::make_unique<CWorkThreadTask>(target, nullptr);
    // Qt refuses to move an object that has a parent, so the worker has none and belongs to
    // m_worker alone.
    m_worker->moveToThread(m_workerThread.get());
    // The thread emits finished after its event loop has ended, when a queued call would no longer
    // be delivered. The direct connection runs On_Stop at once on the ending thread.
    connect(m_workerThread.get(), &QThread::finished, m_worker.get(), &CWorkThreadTask::On_Stop,
            Qt::DirectConnection);
    connect(m_workerThread.get(), &QThread::started, m_worker.get(), &CWorkThreadTask::On_Start);
    // Queued to the same object, so a pass starts from the event loop and not nested inside the
    // code that emitted the signal; quit() can take effect between passes.
    connect(m_worker.get(), &CWorkThreadTask::process_loop, m_worker.get(), &CWorkThreadTask::On_ProcessLoop,
            Qt::QueuedConnection);
    // Queued, so that the slot runs on the client's thread although the worker emits the signal on
    // its own.
    connect(m_worker.get(), &CWorkThreadTask::disconnectionOccurred, this,
            &CCameramanClient::On_DisconnectionOccurred, Qt::QueuedConnection);
    connect(m_worker.get(), &CWorkThreadTask::shouldDisconnect, this, &CCameramanClient::On_ShouldDisconnect,
            Qt::QueuedConnection);
    m_workerThread->start(QThread::InheritPriority);
    WriteLog(QStringLiteral("[CCameramanClient::%1]: %2 -").arg(QStringLiteral("CCameramanClient"), m_name));
}

// Repeats the teardown in the order worker, timers, connection. After a full On_Finished the
// worker and timer pointers are already null, so just the connection is left to free.
CCameramanClient::~CCameramanClient()
{
    // The teardown of On_Finished ran on the client's thread: all of it is seen from here.
    std::lock_guard<std::mutex> teardown(m_teardownLock);
    WriteLog(QStringLiteral("[CCameramanClient::%1]: (%2) th=%3 +")
                 .arg(QStringLiteral("~CCameramanClient"), m_name, TraceThread()));
    // A client destroyed without On_Finished (its thread never ran) still stops its worker, and
    // before anything the worker reads goes.
    StopWorker();
    WriteLog(
        QStringLiteral("[CCameramanClient::%1]: (%2) -").arg(QStringLiteral("~CCameramanClient"), m_name));
    // The worker is gone by now, but the timers and the connection still exist for a directly
    // connected receiver. A queued receiver may run after the client is destroyed and must not use
    // a pointer to it.
    emit finished();
    // Deleting a child takes it out of its parent's list, so the QObject base does not delete the
    // timers and the connection a second time.
    m_pollTimer.reset();
    m_commandTimer.reset();
    m_connection.reset();
}

// May be called twice: the null tests make the second call do nothing. Must not run on the
// worker's thread, which cannot wait for itself, nor with the settings lock held, because a
// handler still running may need that lock to finish.
void CCameramanClient::StopWorker()
{
    if (m_worker)
        m_worker->Stop();
    if (m_workerThread) {
        // quit() only asks the event loop to end; wait() returns when the thread has ended, and
        // not before that may the worker living on it be deleted.
        m_workerThread->quit();
        m_workerThread->wait();
    }
    // The worker's end takes the lock its loop last held: what it did is seen from here on.
    m_worker.reset();
    m_workerThread.reset();
}

void CCameramanClient::SetCertificatePin(const QByteArray& publicKeyHash)
{
    m_connection->SetCertificatePin(publicKeyHash);
}

QByteArray CCameramanClient::CertificatePin(const QSslCertificate& certificate)
{
    return CControlConnection::CertificatePin(certificate);
}

void CCameramanClient::SetPingTimerInterval(int milliseconds)
{
    m_connection->SetPingInterval(milliseconds);
}

const QString& CCameramanClient::CommandName(quint32 code) const
{
    // Filled once, on the first call; C++ makes the initialization of a local static thread-safe.
    // Because both statics live as long as the program, the returned reference stays valid.
    static const std::vector<QString> names = [] {
        std::vector<QString> all;
        for (const auto& name : g_commandNames)
            all.push_back(QString::fromLatin1(name.data(), int(name.size())));
        return all;
    }();
    static const QString none;
    // The lower bound also protects the unsigned subtraction below, which would wrap for a smaller
    // code. The first command code gives index 0, and c_messageCodeCount itself is already
    // outside. The index is not compared with the size of the table, so the table has to cover the
    // whole range.
    if (code < c_firstCommandCode || code >= c_messageCodeCount)
        return none;
    return names[code - c_firstCommandCode];
}

void CCameramanClient::WriteLog(const QString& text, int level) const
{
    TraceLine(text, level);
}

void CCameramanClient::On_Process()
{
    WriteLog(QStringLiteral("[CCameramanClient::%1]: (%2) + th=%3")
                 .arg(QStringLiteral("On_Process"), m_name, TraceThread()));
    try {
        m_connection->Open();
        // Queued to itself, a command is sent after the emitting slot has returned:
        // On_ConnectionDone emits the ping before cameraConnected, yet the ping leaves later. If
        // Open throws, neither connection is made.
        connect(this, &CCameramanClient::sendCameraCommand, this, &CCameramanClient::On_sendCameraCommand,
                Qt::QueuedConnection);
        connect(this, &CCameramanClient::reconnectingProc, this, &CCameramanClient::On_Reconnecting,
                Qt::QueuedConnection);
    } catch (const std::exception& e) {
        const QString text = QStringLiteral("Error: \"%1\"").arg(QString::fromUtf8(e.what()));
        WriteLog(QStringLiteral("[CCameramanClient:%1]: %2").arg(QStringLiteral("On_Process"), text));
        emit cameraError(m_name, text);
    } catch (...) {
        const QString text = QStringLiteral("Error: exception!");
        WriteLog(QStringLiteral("[CCameramanClient:%1]: %2").arg(QStringLiteral("On_Process"), text));
        emit cameraError(m_name, text);
    }
    // Set even after a failed Open, so that On_Finished still goes through its full teardown.
    // On_StartConnectCamera and On_Reconnecting test IsOpen for themselves.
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
            .arg(TraceTime(), QStringLiteral("On_StartConnectCamera"), m_name)
            .arg(frame_rate.value)
            .arg(frame_rate.time_scale)
            .arg(QString::fromStdString(EncoderTypeName(enc_type)))
            .arg(disconnect_all ? QStringLiteral("true") : QStringLiteral("false"), TraceThread()));
    // Only an idle client starts. A second call while connecting returns here and leaves the
    // stored password and request as they were; EndConnection makes the client idle again.
    if (!IsRunning() || !m_connection->IsOpen() || m_state != c_stateIdle)
        return;
    m_state = c_stateConnecting;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        // The request is part of the session, so the reset has to come before it is filled in. One
        // lock spans it all, so a handler on the worker's thread never sees the new password with
        // half of the old request.
        m_session.Reset();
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
    m_connection->ResetPollTrace();
    // Left set from an earlier attempt, the first flag would make OnStateChanged skip the
    // reconnection, and the second would also silence OnError. Both are cleared before the socket
    // can report anything about this attempt.
    m_waitingForPassword = false;
    m_disconnecting = false;
    m_connection->Connect();
}

void CCameramanClient::OnEncrypted(const QByteArray& publicKeyHash, bool trusted)
{
    // Emitted before the verdict is looked at, so receiving this signal does not mean that the
    // certificate was accepted.
    emit cameraCertificate(m_name, publicKeyHash);
    if (!trusted) {
        WriteLog(QStringLiteral("[CCameramanClient::%1]: (%2) the camera presented another certificate; "
                                "not authorizing.")
                     .arg(QStringLiteral("On_SocketEncrypted"), m_name));
        EndConnection(QString::fromLatin1(c_identityChanged));
        return;
    }
    // Set before the authorize command is queued, since On_ConnectionDone ignores a completion
    // that finds the flag cleared. A reconnection passes through here again and gets its own
    // handshake.
    m_handshakeRunning = true;
    emit sendCameraCommand(c_authorize);
}

// The exchange reads and clears the flag in one step: of two completions queued for one handshake,
// the first gets true and goes on, the second gets false and is ignored.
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

void CCameramanClient::OnPingDue()
{
    if (!IsRunning() || (m_state != c_stateConnected && m_state != c_stateStreaming))
        return;
    emit sendCameraCommand(c_ping);
}

void CCameramanClient::OnPingUnanswered()
{
    if (!IsRunning() || (m_state != c_stateConnected && m_state != c_stateStreaming))
        return;
    WriteLog(QStringLiteral("[CCameramanClient::%1]: No camera response to ping command.")
                 .arg(QStringLiteral("On_PingTimerEvent")));
    emit cameraError(m_name, QStringLiteral("Connection lost"));
    emit cameraReconnecting(m_name);
    // The state stays connected or streaming on purpose of the range test in ReconnectAfterLoss:
    // when the socket reports that it is unconnected, the client still counts as one that should
    // reconnect. Setting it idle here would end the attempts.
    StopCamera();
}

void CCameramanClient::PingAnswered()
{
    m_connection->PingAnswered();
}

void CCameramanClient::OnStateChanged(QAbstractSocket::SocketState state)
{
    if (state != QAbstractSocket::UnconnectedState)
        return;
    // A completion already queued for the lost connection then finds the flag cleared and cannot
    // mark the client connected.
    m_handshakeRunning = false;
    // Set by FinishAuthorizeResult after a refusal with code 2. Reconnecting now would have just
    // the refused password to offer.
    if (m_waitingForPassword) {
        WriteLog(QStringLiteral("%1[CCameramanClient::%2]: %3: waiting for the new camera password...")
                     .arg(TraceTime(), QStringLiteral("On_SocketStateChanged"), m_name));
        return;
    }
    ReconnectAfterLoss();
}

void CCameramanClient::ReconnectAfterLoss()
{
    // Only a loss that nobody asked for reconnects: not after the client reported the
    // connection ended (state 0), nor while it or the camera is closing it.
    const int state = m_state;
    // Both comparisons use the one value read above, so a change in between cannot split them.
    // They rely on the order of EState: 1 to 3 pass, idle 0 and stopping 4 do not.
    if (!IsRunning() || m_disconnecting || state < c_stateConnecting || state > c_stateStreaming)
        return;
    m_connection->ScheduleReconnect();
}

void CCameramanClient::OnReconnectDue()
{
    On_Reconnecting();
}

void CCameramanClient::On_Reconnecting()
{
    // The conditions are tested again because time passes between scheduling and this call: the
    // connection may have been ended or the client stopped meanwhile. Both the connection's timer
    // and the queued reconnectingProc signal lead here.
    const int state = m_state;
    if (!IsRunning() || !m_connection->IsOpen() || m_disconnecting || state < c_stateConnecting ||
        state > c_stateStreaming)
        return;
    WriteLog(QStringLiteral("%1[CCameramanClient::%2]: (%3) reconnecting")
                 .arg(TraceTime(), QStringLiteral("On_Reconnecting"), m_name));
    m_connection->Connect();
}

void CCameramanClient::OnDisconnected()
{
    // Streaming, 3, falls back to connecting, 1, which ReconnectAfterLoss still accepts, and the
    // next handshake can raise it again. A loss in another state is not announced here.
    if (m_state == c_stateStreaming) {
        m_state = c_stateConnecting;
        emit cameraReconnecting(m_name);
    }
}

void CCameramanClient::OnError(QAbstractSocket::SocketError error, const QString& text)
{
    const int state = m_state;
    if (state == c_stateIdle || state == c_stateStopping || m_disconnecting)
        return;
    // These three are reported as a disconnection; others, such as a refused connection, as an
    // error. The state is left alone, as reconnecting is decided in OnStateChanged.
    if (error == QAbstractSocket::RemoteHostClosedError || error == QAbstractSocket::SocketTimeoutError ||
        error == QAbstractSocket::UnknownSocketError)
        emit cameraDisconnected(m_name, text);
    else
        emit cameraError(m_name, text);
}

void CCameramanClient::OnFrames(std::vector<QByteArray>& frames)
{
    // Null once StopWorker has run; frames that arrive after that are dropped.
    if (m_worker)
        m_worker->Post(frames);
}

void CCameramanClient::OnProtocolError()
{
    // Cancels a completion that is still queued: On_ConnectionDone will find no handshake in
    // progress.
    m_handshakeRunning = false;
}

void CCameramanClient::On_WebSessionStarted()
{
    m_state = c_stateStreaming;
    int protocolVersion = 0, streamingInterface = 0, streaming = 0, recording = 0, encoder = 0;
    quint64 startTimestamp = 0, features = 0;
    quint16 syncPort = 0, pvtpPort = 0;
    QString firmware, serial;
    {
        // Values are copied under the lock and emitted after its release. A directly connected
        // receiver that calls GetSettings would otherwise lock the same non-recursive mutex twice.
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
    // Only the media session has ended. The control connection, its pings and the timers go on, so
    // the client returns to connected and not to idle.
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
    // A loss just before may already have scheduled a reconnection, which would otherwise still
    // come due.
    m_connection->CancelReconnect();
    // An empty text ends the connection without an error, as when the handshake gives up;
    // cameraDisconnected follows in both cases.
    if (!err.isEmpty())
        emit cameraError(m_name, err);
    StopCamera();
    emit cameraDisconnected(m_name, err);
    // Written again because the signals and the abort above can run other handlers before this
    // line.
    m_state = c_stateIdle;
}

void CCameramanClient::On_ShouldDisconnect()
{
    emit cameraShouldDisconnect();
}

void CCameramanClient::CameraWillShutdown()
{
    // Makes the coming loss an expected one: ReconnectAfterLoss and OnError both return while the
    // flag is set. On_StartConnectCamera clears it.
    m_disconnecting = true;
}

bool CCameramanClient::ShouldDisconnect()
{
    // The exchange returns the old value, so the first caller gets true and later ones false until
    // the flag is cleared again.
    return !m_disconnecting.exchange(true);
}

void CCameramanClient::StopCamera()
{
    WriteLog(QStringLiteral("%1[CCameramanClient::%2]: (%3) th=%4 +")
                 .arg(TraceTime(), QStringLiteral("StopCamera"), m_name, TraceThread()));
    // Before On_Process there is nothing to stop. For the same reason On_Finished must call
    // StartDisconnectCamera before it clears m_running. The state is not changed here; that is
    // left to the caller.
    if (!m_running)
        return;
    try {
        StopTimers();
        m_connection->Abort();
    } catch (...) {
        WriteLog(QStringLiteral("[CCameramanClient::%1]: exception!").arg(QStringLiteral("StopCamera")));
    }
}

void CCameramanClient::StartDisconnectCamera()
{
    // Set before the command goes out: set afterwards, it could overwrite the clearing by a quick
    // answer, and the loop would wait its full second. It also keeps a loss during the wait from
    // reconnecting.
    m_disconnecting = true;
    StopWebSessionCmd();
    QElapsedTimer elapsed;
    elapsed.start();
    // The flag doubles as the wait condition, so clearing it ends the loop early. The limit is
    // tested between steps, so a pass begun at 999 ms still runs to its end.
    while (m_disconnecting && elapsed.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        if (!m_disconnecting)
            break;
        // The thread's event loop has ended: wait on the socket itself for the stop result.
        if (!m_connection->AwaitInput(20))
            QThread::msleep(10);
    }
    m_disconnecting = false;
    StopCamera();
}

void CCameramanClient::On_Finished()
{
    std::lock_guard<std::mutex> teardown(m_teardownLock);
    WriteLog(QStringLiteral("[CCameramanClient::%1]: (%2) + th=%3")
                 .arg(QStringLiteral("On_Finished"), m_name, TraceThread()));
    if (m_running) {
        if (m_state == c_stateStreaming) {
            // Stopping, 4, lies outside the range that reconnects, and OnError stays silent in it.
            m_state = c_stateStopping;
            StartDisconnectCamera();
        }
        // From here on no queued slot that still runs may start anything.
        m_finishing = true;
        // m_finishing is set before m_running is cleared, and it is not cleared again, so
        // IsRunning stays false from here on.
        m_running = false;
        // The worker reads the timers and the socket: it ends first.
        WriteLog(QStringLiteral("[CCameramanClient::%1]: Finish thread WorkedTask...")
                     .arg(QStringLiteral("On_Finished")));
        StopWorker();
        WriteLog(QStringLiteral("[CCameramanClient::%1]: Thread WorkedTask finished.")
                     .arg(QStringLiteral("On_Finished")));
        // Deleted here on the client's thread, because an active QTimer cannot be stopped from
        // another one.
        m_pollTimer.reset();
        m_commandTimer.reset();
        // Closed but not freed: SetCertificatePin and ConnectionNumber use the pointer without a
        // null test. The destructor frees it.
        m_connection->Close();
    }
    // Also set when the client never ran, so that a late On_Process cannot make IsRunning true.
    m_finishing = true;
}

void CCameramanClient::StartTimers()
{
    if (!IsRunning())
        return;
    m_connection->StartKeepAlive();
    for (QTimer* timer : {m_commandTimer.get(), m_pollTimer.get()}) {
        if (!IsRunning())
            return;
        // Queued, so the start runs on the timer's own thread. Starting a timer that already runs,
        // as after a reconnection, just restarts its interval.
        if (timer)
            QMetaObject::invokeMethod(timer, "start", Qt::QueuedConnection);
    }
}

// The stops are queued like the starts: events for one timer arrive in the order posted, so a
// start still waiting is followed by its stop.
void CCameramanClient::StopTimers()
{
    m_connection->StopKeepAlive();
    for (QTimer* timer : {m_commandTimer.get(), m_pollTimer.get()})
        if (timer)
            QMetaObject::invokeMethod(timer, "stop", Qt::QueuedConnection);
}

void CCameramanClient::QueueCommand(quint32 code)
{
    // Invokes the signal by name, so it is emitted on the client's thread and then queued once
    // more to On_sendCameraCommand. The name and the uint argument are matched at run time;
    // renaming the signal would still compile.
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

void CCameramanClient::QueueDisconnection(const QString& err)
{
    QMetaObject::invokeMethod(this, "On_DisconnectionOccurred", Qt::QueuedConnection, Q_ARG(QString, err));
}

void CCameramanClient::FinishAuthorizeResult(SCameraAnswer& answer)
{
    // Code 2 sets the waiting flag before the outcome is queued and passes on as 2. Code 0 leaves
    // as 31, because the signal carries no success flag and a failure needs a non-zero code.
    // Another code, say 5, clears the flag and passes unchanged.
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

SHandshakeStep CCameramanClient::ContinueHandshake(EHandshakeEvent event, SCameraAnswer& answer)
{
    SHandshakeState state;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        // The step is worked out from one consistent snapshot, and CarryOut later compares against
        // that same snapshot to tell whether the unlock state changed.
        state = HandshakeStateOf(m_session, m_unlockState);
    }
    const SHandshakeStep step = NextHandshakeStep(event, answer.success, state);
    CarryOut(state, step, answer);
    return step;
}

void CCameramanClient::CarryOut(const SMappedMessage& mapped, SCameraAnswer& answer)
{
    // Receivers read the map: the signals go out with the lock released, in order.
    if (mapped.oisRemoved)
        emit SettingRemoved(QStringLiteral("ois"));
    for (const QString& name : mapped.updated)
        emit SettingsUpdated(name);
    // Only ever lowers the status: a message that did not read fails the answer, and a good one
    // leaves an earlier failure standing.
    if (mapped.failed)
        answer.success = false;
    CarryOut(mapped.before, mapped.step, answer);
}

// If the snapshot and the step both hold 2, nothing is written, and a 3 stored meanwhile by the
// client's thread survives.
void CCameramanClient::CarryOut(const SHandshakeState& before, const SHandshakeStep& step,
                                SCameraAnswer& answer)
{
    // Only a change is written: the client's thread moves the state on too, when it sends.
    if (step.unlockState != before.unlockState)
        m_unlockState = step.unlockState;
    // Commands and endings are queued, so they run on the client's thread later; only Fail takes
    // effect at once, on the caller's answer.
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

} // namespace cameraman
