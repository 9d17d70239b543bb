// Commands of the control client: the builders, their dispatch, sending, and the media session.

#include "control/client/CameramanClient.h"

#include "base/QueuedHandOff.h"
#include "control/CommandBodies.h"
#include "control/Framing.h"
#include "control/Messages.h"

namespace cameraman {

bool CCameramanClient::Send(const QByteArray& json, QString& error)
{
    error.clear();
    try {
        if (m_pollLog.ShouldLog(CPollLogFilter::Sent, json.toStdString()))
            WriteLog(QStringLiteral("%1[CCameramanClient::%2]: th=%3, \"%4\"")
                         .arg(TimeStamp(), QStringLiteral("Send"), ThreadId(),
                              QString::fromStdString(RedactSecrets(json.toStdString()))));
        const QByteArray frame = BuildFrame(json);
        if (m_socket && m_lastSocketState == QAbstractSocket::ConnectedState) {
            const qint64 written = m_socket->write(frame);
            m_socket->waitForBytesWritten(5000);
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

bool CCameramanClient::SendLocked(const std::string& json, const char* operation)
{
    QMutexLocker locker(&m_sendLock);
    QString error;
    const bool sent = Send(QByteArray::fromStdString(json), error);
    if (!sent)
        WriteLog(QStringLiteral("[CCameramanClient::%1]: Sending data error: %2!")
                     .arg(QString::fromLatin1(operation), error));
    return sent;
}

bool CCameramanClient::AuthorizeCmd(const QString& password)
{
    if (!IsRunning())
        return false;
    return SendLocked(AuthorizeBody(CommandName(c_authorize).toStdString(), password.toStdString(),
                                    m_clientId.toStdString(), m_appName.toStdString(),
                                    m_appVersion.toStdString(), m_features.load(), quint32(m_clientType)),
                      "AuthorizeCmd");
}

bool CCameramanClient::StartWebSessionCmd()
{
    if (!IsRunning())
        return false;
    SWebSessionParams p;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        const SSessionRequest& request = m_session.request;
        m_sentRequest = request;
        p.clientType = quint32(m_clientType);
        p.encType = request.enc_type;
        p.pingInterval = m_pingInterval;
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
    if (sent)
        ++m_syncSessionId;
    return sent;
}

bool CCameramanClient::StopWebSessionCmd()
{
    if (!IsRunning() && !m_finishing)
        return false;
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

void CCameramanClient::On_sendCameraCommand(uint code)
{
    if (!IsRunning())
        return;
    switch (code) {
    case c_authorize: {
        QString password;
        {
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
            m_pingPending = true;
        } else {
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

void CCameramanClient::On_StartPvtpSession()
{
    const int state = m_state;
    if (state == c_stateStopping) {
        m_restartPending = true;
    } else if (state == c_stateConnected) {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        m_encoderRetries = 0;
        locker.unlock();
        emit sendCameraCommand(c_startWebSession);
    }
}

void CCameramanClient::On_StopPvtpSession()
{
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
                 .arg(ThreadId()));
    if (!IsRunning() || !m_socket)
        return;
    bool restart = false;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        SSessionRequest& target = m_restartPending ? m_requested : m_session.request;
        target.video_width = video_width;
        target.video_height = video_height;
        target.enc_type = enc_type;
        target.video_bitrate_max_kbps = video_bitrate_max_kbps;
        target.video_bitrate_min_kbps = video_bitrate_min_kbps;
        target.audio_bitrate_kbps = audio_bitrate_kbps;
        if (!m_restartPending) {
            m_requested = m_session.request;
            m_frameRate = frame_rate;
            restart = m_state == c_stateStreaming;
        }
    }
    if (restart) {
        m_restartPending = true;
        emit sendCameraCommand(c_stopWebSession);
    }
    WriteLog(
        QStringLiteral("[CCameramanClient::%1]: (%2) -").arg(QStringLiteral("On_ChangeVideoFormat"), m_name));
}

} // namespace cameraman
