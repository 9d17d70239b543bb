#include "control/client/WorkThreadTask.h"

#include "control/client/CameramanClient.h"

#include "control/CameraTables.h"
#include "control/Messages.h"
#include "control/Replies.h"

#include <QDebug>

#include <stdexcept>

namespace cameraman {

CWorkThreadTask::CWorkThreadTask(CCameramanClient* client, QObject* parent)
    : QObject(parent), m_client(client)
{
    if (!client)
        throw std::runtime_error("WorkThreadTask Error");
}

CWorkThreadTask::~CWorkThreadTask()
{
    const QString thread = CCameramanClient::ThreadId();
    Log(QStringLiteral("[CWorkThreadTask::%1]: th=%2 +").arg(QStringLiteral("~CWorkThreadTask"), thread));
    Stop();
    Log(QStringLiteral("[CWorkThreadTask::%1]: th=%2 -").arg(QStringLiteral("~CWorkThreadTask"), thread));
    emit finished();
}

void CWorkThreadTask::Log(const QString& text) const
{
    m_client->WriteLog(text);
}

void CWorkThreadTask::Wake()
{
    // Noted even before the loop runs, so that no frame waits for a later one.
    std::lock_guard<std::mutex> locker(m_wakeLock);
    m_wakePending = true;
    m_wake.notify_all();
}

void CWorkThreadTask::Stop()
{
    std::lock_guard<std::mutex> locker(m_wakeLock);
    m_stopRequested = true;
    m_running = false;
    m_wake.notify_all();
}

void CWorkThreadTask::On_Start()
{
    {
        // A client destroyed right after its construction may stop the worker before its thread
        // started; the loop must not start then, or the thread never ends.
        std::lock_guard<std::mutex> locker(m_wakeLock);
        if (m_stopRequested)
            return;
        m_running = true;
    }
    emit process_loop();
}

void CWorkThreadTask::On_Stop()
{
    Stop();
}

void CWorkThreadTask::On_DispatchQueue()
{
    Wake();
}

void CWorkThreadTask::On_ProcessLoop()
{
    // The loop ends holding the wake lock, after all it did: whoever takes the lock after Stop
    // and the thread's end sees all of it.
    for (;;) {
        {
            std::unique_lock<std::mutex> locker(m_wakeLock);
            m_wake.wait(locker, [this] { return !m_running || m_wakePending; });
            if (!m_running)
                return;
            m_wakePending = false;
        }
        HandleResults();
    }
}

void CWorkThreadTask::HandleResults()
{
    std::deque<SCameraAnswer> answers;
    {
        std::lock_guard<std::mutex> locker(m_client->m_queueLock);
        answers.swap(m_client->m_receiveQueue);
    }
    for (SCameraAnswer& answer : answers) {
        if (!m_running)
            return;
        try {
            HandleAnswer(answer);
        } catch (const std::exception& e) {
            Log(QStringLiteral("[CWorkThreadTask::%1]: Exception: \"%2\"")
                    .arg(QStringLiteral("HandleResults"), QString::fromUtf8(e.what())));
        } catch (...) {
            Log(QStringLiteral("[CWorkThreadTask::%1]: parsing error: \"exception!\"")
                    .arg(QStringLiteral("HandleResults")));
        }
    }
}

void CWorkThreadTask::CheckResultStatus(SCameraAnswer& answer, const rapidjson::Document& reply)
{
    const SResultStatus status = ReadResultStatus(reply);
    answer.success = status.success;
    answer.error_code = status.errorCode;
    answer.error_description = QString::fromStdString(status.errorDescription);
    if (status.defaulted)
        qDebug() << "Failed on check command";
}

void CWorkThreadTask::HandleAnswer(SCameraAnswer& answer)
{
    if (answer.payload.isEmpty()) {
        Log(QStringLiteral("[CWorkThreadTask::%1]: Empty camera answer!")
                .arg(QStringLiteral("HandleResults")));
        return;
    }
    rapidjson::Document reply;
    unsigned code = c_messageCodeCount;
    std::string error;
    if (!GetJsonCommanCode(answer.payload.constData(), reply, code, error)) {
        Log(QStringLiteral("[CWorkThreadTask::%1]: Error: %2 (%3)")
                .arg(QStringLiteral("HandleResults"), QString::fromStdString(error),
                     QString::fromStdString(RedactSecrets(answer.payload.toStdString()))));
        return;
    }
    if (code >= c_firstCommandCode)
        CheckResultStatus(answer, reply);

    bool handled = false;
    CCameramanClient& client = *m_client;
    switch (code) {
    case c_settingsUpdatedNotification:
        client.SettingsUpdatedNotification(answer, reply);
        break;
    case c_cameraWillShutdownNotification:
        client.m_disconnecting = true;
        emit disconnectionOccurred(QString());
        Log(QStringLiteral("[CWorkThreadTask::%1]: 'WillShutdownNotification' received.")
                .arg(QStringLiteral("HandleResults")));
        break;
    case c_clientShouldDisconnectNotification:
        if (!client.m_disconnecting.exchange(true))
            emit shouldDisconnect();
        Log(QStringLiteral("[CWorkThreadTask::%1]: 'ClientShouldDisconnectNotification' received.")
                .arg(QStringLiteral("HandleResults")));
        break;
    case c_otherClientsDisconnectedNotification:
        client.ContinueHandshake(EHandshakeEvent::OthersDisconnected, answer);
        break;
    case c_authorize:
        client.AuthorizeResult(answer, reply);
        handled = !answer.success && answer.error_code == 2;
        break;
    case c_startWebSession:
    case c_startCompositeSession:
        handled = StartWebSessionResult(answer, reply);
        break;
    case c_stopWebSession:
    case c_stopCompositeSession:
        StopWebSessionResult();
        break;
    case c_ping:
        client.m_pingPending = false;
        break;
    case c_setTime:
        client.ContinueHandshake(EHandshakeEvent::TimeSet, answer);
        break;
    case c_getSettings:
        client.GetSettingsResult(answer, reply);
        break;
    case c_setSettings:
        SetSettingsResult(answer);
        break;
    case c_disconnectOtherClients:
        DisconnectOtherClientsResult(answer);
        break;
    default:
        break;
    }
    if (answer.success || handled)
        return;
    QString text = answer.error_description;
    if (answer.error_code == 1 || answer.error_code == 22)
        text = QStringLiteral("In use");
    else if (answer.error_code == 23)
        text = QStringLiteral("Busy");
    emit disconnectionOccurred(text);
}

bool CWorkThreadTask::StartWebSessionResult(SCameraAnswer& answer, const rapidjson::Document& reply)
{
    CCameramanClient& client = *m_client;
    const SStartSessionReply started = ReadStartSessionReply(reply);
    if (answer.success && started.complete) {
        bool restart = false;
        {
            std::unique_lock<std::mutex> locker(client.m_settingsLock);
            client.m_session.start_timestamp = started.syncTimestamp;
            client.m_session.sync_port = started.syncPort;
            client.m_session.pvtp_pgm_port = started.pvtpPort;
            client.m_restartPending = false;
            if (client.m_session.request.VideoDiffers(client.m_requested)) {
                client.m_session.request = client.m_requested;
                restart = true;
            } else if (client.m_sentRequest.VideoDiffers(client.m_session.request)) {
                // The format changed while the start was on its way: the camera streams the old one.
                restart = true;
            }
        }
        if (restart) {
            client.m_restartPending = true;
            emit client.sendCameraCommand(c_stopWebSession);
        } else {
            QMetaObject::invokeMethod(&client, "On_WebSessionStarted", Qt::QueuedConnection);
        }
        return false;
    }
    answer.success = false;
    if (answer.error_description.isEmpty()) {
        qDebug() << "Failed on start web session cmd";
        answer.error_code = 31;
        answer.error_description = QString::fromStdString(ErrorText(31));
    }
    // Nothing to retry with: the failure ends the connection with the camera's text.
    if (answer.error_code != 89 || started.actualEncoder < 0)
        return false;
    const int encoder = started.actualEncoder;
    {
        std::unique_lock<std::mutex> locker(client.m_settingsLock);
        // One retry per start, and only with another encoder: a camera that keeps refusing must
        // not make the client loop its start requests.
        if (encoder == client.m_session.request.enc_type || client.m_encoderRetries > 0)
            return false;
        ++client.m_encoderRetries;
        client.m_session.request.enc_type = encoder;
        client.m_requested.enc_type = encoder;
    }
    Log(QStringLiteral("[CWorkThreadTask::%1]: Need to change type of encoder to %2.")
            .arg(QStringLiteral("StartWebSessionResult"), QString::fromStdString(EncoderTypeName(encoder))));
    client.QueueCommand(c_startWebSession);
    return true;
}

void CWorkThreadTask::StopWebSessionResult()
{
    CCameramanClient& client = *m_client;
    QMetaObject::invokeMethod(&client, "On_WebSessionStopped", Qt::QueuedConnection);
    if (client.m_restartPending) {
        client.QueueCommand(c_startWebSession);
        return;
    }
    Log(QStringLiteral("[CWorkThreadTask::%1]: 'StopWebSession' result was received.")
            .arg(QStringLiteral("StopWebSessionResult")));
    client.m_disconnecting = false;
}

void CWorkThreadTask::SetSettingsResult(SCameraAnswer& answer)
{
    if (m_client->ContinueHandshake(EHandshakeEvent::ModesWritten, answer).action == EHandshakeAction::Fail)
        Log(QStringLiteral("[CWorkThreadTask::%1]: 'Set settings' command error!")
                .arg(QStringLiteral("SetSettingsResult")));
}

void CWorkThreadTask::DisconnectOtherClientsResult(SCameraAnswer& answer)
{
    if (answer.success) {
        m_client->m_restartPending = false;
        return;
    }
    if (answer.error_description.isEmpty()) {
        qDebug() << "Failed on disconnecting all clients";
        answer.error_code = 31;
        answer.error_description = QString::fromStdString(ErrorText(31));
    }
}

} // namespace cameraman
