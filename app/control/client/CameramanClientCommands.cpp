// Commands of the control client: the builders, their dispatch, sending, and the media session.

#include "control/client/CameramanClient.h"

#include "base/QueuedHandOff.h"
#include "control/CommandBodies.h"
#include "control/Messages.h"
#include "control/client/ClientTrace.h"

namespace cameraman {

namespace {

// What this application is to the camera, in "authorize" and "start_web_session".
constexpr quint32 c_clientType = 3;

} // namespace

// Hands the JSON to the connection and logs a failure under the caller's operation name; nothing
// is tried again here. The result speaks for the write alone: the camera's answer comes back later
// through the connection's listener.
bool CCameramanClient::SendLocked(const std::string& json, const char* operation)
{
    QString error;
    const bool sent = m_connection->Send(QByteArray::fromStdString(json), error);
    if (!sent)
        WriteLog(QStringLiteral("[CCameramanClient::%1]: Sending data error: %2!")
                     .arg(QString::fromLatin1(operation), error));
    return sent;
}

// Drops the result and the error text, so the lens, crop and focus point commands that use it
// report true once their body was built, whether or not the write went through.
void CCameramanClient::SendQuietly(const std::string& json)
{
    QString error;
    m_connection->Send(QByteArray::fromStdString(json), error);
}

bool CCameramanClient::AuthorizeCmd(const QString& password)
{
    if (!IsRunning())
        return false;
    return SendLocked(AuthorizeBody(CommandName(c_authorize).toStdString(), password.toStdString(),
                                    m_clientId.toStdString(), m_appName.toStdString(),
                                    m_appVersion.toStdString(), m_features.load(), c_clientType),
                      "AuthorizeCmd");
}

// Copies the request under the settings lock and sends with the lock released, since a send can
// block while the socket writes.
bool CCameramanClient::StartWebSessionCmd()
{
    if (!IsRunning())
        return false;
    SWebSessionParams p;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        const SSessionRequest& request = m_session.request;
        // SessionStarted compares this copy with the request of that moment: a format changed
        // between here and the camera's answer shows up as a difference and leads to a restart.
        m_sentRequest = request;
        p.clientType = c_clientType;
        p.encType = request.enc_type;
        p.pingInterval = CControlConnection::c_pingIntervalSeconds;
        p.force = request.force;
        p.ffovNetProtocolType = request.ffov_net_protocol_type;
        p.videoWidth = request.video_width;
        p.videoHeight = request.video_height;
        p.videoBitrateMaxKbps = request.video_bitrate_max_kbps;
        p.videoBitrateMinKbps = request.video_bitrate_min_kbps;
        p.audioBitrateKbps = request.audio_bitrate_kbps;
        p.statusId = request.status_id;
        p.frameRateTimeScale = m_frameRate.time_scale;
        p.frameRateValue = m_frameRate.value;
    }
    p.syncSessionId = m_syncSessionId.load();
    const bool sent = SendLocked(StartWebSessionBody(CommandName(c_startWebSession).toStdString(), p),
                                 "StartWebSessionCmd");
    // The id advances only after a successful send: with id 5, a start that went out carried 5 and
    // leaves 6, while a failed one leaves 5 for the next attempt.
    if (sent)
        ++m_syncSessionId;
    return sent;
}

bool CCameramanClient::StopWebSessionCmd()
{
    // m_finishing lets the stop out when the client no longer counts as running.
    if (!IsRunning() && !m_finishing)
        return false;
    // Set before the send, so that a start requested from now on is noted by On_StartPvtpSession
    // for later instead of being sent into the stop.
    m_state = c_stateStopping;
    SendLocked(NameOnlyBody(CommandName(c_stopWebSession).toStdString()), "StopWebSessionCmd");
    return true;
}

bool CCameramanClient::PingCmd()
{
    if (!IsRunning())
        return false;
    return SendLocked(NameOnlyBody(CommandName(c_ping).toStdString()), "PingCmd");
}

bool CCameramanClient::SetTimeCmd()
{
    if (!IsRunning())
        return false;
    return SendLocked(SetTimeBody(CommandName(c_setTime).toStdString(), CurrentTimeValues()), "SetTimeCmd");
}

bool CCameramanClient::StartPvtp_Cmd()
{
    if (!IsRunning())
        return false;
    return SendLocked(NameOnlyBody(CommandName(c_startPvtpSession).toStdString()), "StartPvtp_Cmd");
}

bool CCameramanClient::StopPvtp_Cmd()
{
    if (!IsRunning())
        return false;
    return SendLocked(NameOnlyBody(CommandName(c_stopPvtpSession).toStdString()), "StopPvtp_Cmd");
}

bool CCameramanClient::DisconnectOtherClientsCmd()
{
    if (!IsRunning())
        return false;
    SendLocked(NameOnlyBody("disconnect_other_clients"), "DisconnectOtherClientsCmd");
    return true;
}

// Runs the builder that belongs to a command code. A failed authorize, session start, ping, time
// or settings query stops the camera; the other results are ignored. The check for a running
// client comes first, so a stop sent by this route is dropped once the client has ended, even
// while m_finishing is set.
void CCameramanClient::On_sendCameraCommand(uint code)
{
    if (!IsRunning())
        return;
    switch (code) {
    case c_authorize: {
        QString password;
        {
            // Only the copy is made under the lock; holding it through AuthorizeCmd would block
            // the settings for as long as the write takes.
            std::unique_lock<std::mutex> locker(m_settingsLock);
            password = m_password;
        }
        if (!AuthorizeCmd(password))
            StopCamera();
        break;
    }
    case c_startWebSession:
        if (!StartWebSessionCmd())
            StopCamera();
        break;
    case c_stopWebSession:
        StopWebSessionCmd();
        break;
    case c_ping:
        if (PingCmd()) {
            // Reported only after a successful write, so a ping that never left is not taken for
            // one awaiting its answer.
            m_connection->PingSent();
        } else {
            // A ping that cannot be written counts as a lost connection: the state and the signal
            // announce a reconnect before StopCamera runs.
            m_state = c_stateConnecting;
            emit cameraReconnecting(m_name);
            StopCamera();
        }
        break;
    case c_setTime:
        if (!SetTimeCmd())
            StopCamera();
        break;
    case c_getSettings:
        if (!GetSettingsCmd())
            StopCamera();
        break;
    case c_startPvtpSession:
        StartPvtp_Cmd();
        break;
    case c_stopPvtpSession:
        StopPvtp_Cmd();
        break;
    case c_disconnectOtherClients:
        DisconnectOtherClientsCmd();
        break;
    // False from this builder or the lens one can also mean that no body could be built from the
    // pending data, so it is no sign of a broken connection.
    case c_setSettings:
        SetSettingsCmd();
        break;
    case c_setMftLensControl:
        SetLensControl_Cmd();
        break;
    case c_setCrop:
        SetCropCmd();
        break;
    case c_lensParamsLock:
        LensParamsLockCmd();
        break;
    default:
        WriteLog(QStringLiteral("[CCameramanClient::%1]: Error: unknown commad (%2)!")
                     .arg(QStringLiteral("On_sendCameraCommand"))
                     .arg(code));
        break;
    }
}

// During a stop the start is only noted, and SessionStopped queues it once the camera has
// answered. When connected it goes out at once; in other states, streaming among them, the call
// does nothing.
void CCameramanClient::On_StartPvtpSession()
{
    const int state = m_state;
    if (state == c_stateStopping) {
        m_restartPending = true;
    } else if (state == c_stateConnected) {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        // Gives each requested start its own single retry in RetrySessionWithEncoder.
        m_encoderRetries = 0;
        locker.unlock();
        emit sendCameraCommand(c_startWebSession);
    }
}

void CCameramanClient::On_StopPvtpSession()
{
    // Cleared in every state: if a stop is already under way, no second one is sent, but
    // SessionStopped then ends the session instead of starting it again.
    m_restartPending = false;
    if (m_state == c_stateStreaming)
        emit sendCameraCommand(c_stopWebSession);
}

void CCameramanClient::On_ChangeVideoFormat(uint video_width, uint video_height, int enc_type,
                                            uint video_bitrate_max_kbps, uint video_bitrate_min_kbps,
                                            uint audio_bitrate_kbps, SVideoFrameRate frame_rate)
{
    base::CQueuedHandOff::Arrived(this);
    WriteLog(QStringLiteral("[CCameramanClient::%1]: (%2) enc_type=%3, video=%4x%5, fps=%6/%7, th=%8 +")
                 .arg(QStringLiteral("On_ChangeVideoFormat"), m_name)
                 .arg(enc_type)
                 .arg(video_width)
                 .arg(video_height)
                 .arg(frame_rate.time_scale)
                 .arg(frame_rate.value)
                 .arg(TraceThread()));
    if (!IsRunning() || !m_connection->IsOpen())
        return;
    bool restart = false;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        // While a restart is pending the new format goes to m_requested alone, and SessionStarted
        // finds the difference. For example, a change to 1920x1080 restarts the stream, and a
        // change to 1280x720 during that restart waits in m_requested until the 1920x1080 session
        // has started, then causes one more restart.
        SSessionRequest& target = m_restartPending ? m_requested : m_session.request;
        target.video_width = video_width;
        target.video_height = video_height;
        target.enc_type = enc_type;
        target.video_bitrate_max_kbps = video_bitrate_max_kbps;
        target.video_bitrate_min_kbps = video_bitrate_min_kbps;
        target.audio_bitrate_kbps = audio_bitrate_kbps;
        if (!m_restartPending) {
            // Keeps the two requests equal outside a restart; otherwise SessionStarted would take
            // an old m_requested for a newer wish and go back to it.
            m_requested = m_session.request;
            m_frameRate = frame_rate;
            // Only a running stream has to be stopped. When merely connected, the next start reads
            // the new request by itself.
            restart = m_state == c_stateStreaming;
        }
    }
    if (restart) {
        // Set before the stop is sent, because SessionStopped reads it to decide whether a start
        // follows.
        m_restartPending = true;
        emit sendCameraCommand(c_stopWebSession);
    }
    WriteLog(
        QStringLiteral("[CCameramanClient::%1]: (%2) -").arg(QStringLiteral("On_ChangeVideoFormat"), m_name));
}

// The camera's answers about the media session, on the worker's thread.

void CCameramanClient::SessionStarted(const SStartSessionReply& reply)
{
    bool restart = false;
    {
        std::lock_guard<std::mutex> locker(m_settingsLock);
        m_session.start_timestamp = reply.syncTimestamp;
        m_session.sync_port = reply.syncPort;
        m_session.pvtp_pgm_port = reply.pvtpPort;
        // This start completes the pending restart; the comparison below may call for another one.
        m_restartPending = false;
        if (m_session.request.VideoDiffers(m_requested)) {
            m_session.request = m_requested;
            restart = true;
        } else if (m_sentRequest.VideoDiffers(m_session.request)) {
            // The format changed while the start was on its way: the camera streams the old one.
            restart = true;
        }
    }
    if (restart) {
        m_restartPending = true;
        emit sendCameraCommand(c_stopWebSession);
    } else {
        // Queued, so the slot runs from the event loop after this handler has returned. A session
        // about to be restarted is not announced.
        QMetaObject::invokeMethod(this, "On_WebSessionStarted", Qt::QueuedConnection);
    }
}

bool CCameramanClient::RetrySessionWithEncoder(int encoder)
{
    {
        std::lock_guard<std::mutex> locker(m_settingsLock);
        // One retry per start, and only with another encoder: a camera that keeps refusing must
        // not make the client loop its start requests.
        if (encoder == m_session.request.enc_type || m_encoderRetries > 0)
            return false;
        ++m_encoderRetries;
        m_session.request.enc_type = encoder;
        // Both requests take the encoder: if they disagreed, SessionStarted could restart the
        // session with the one just refused.
        m_requested.enc_type = encoder;
    }
    QueueCommand(c_startWebSession);
    return true;
}

bool CCameramanClient::SessionStopped()
{
    QMetaObject::invokeMethod(this, "On_WebSessionStopped", Qt::QueuedConnection);
    // The flag stays set here and is cleared by SessionStarted, so format changes made until then
    // still go to m_requested. A true result tells the caller that a new session follows.
    if (m_restartPending) {
        QueueCommand(c_startWebSession);
        return true;
    }
    // Ends the wait of a teardown for the stop's result.
    m_disconnecting = false;
    return false;
}

void CCameramanClient::OtherClientsDisconnected()
{
    // The next SessionStopped then queues no start and releases a waiting teardown.
    m_restartPending = false;
}

} // namespace cameraman
