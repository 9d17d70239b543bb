/*
 * Takes raw camera frames from other threads and handles them one by one in a worker loop. Post
 * queues the frames and wakes On_ProcessLoop; HandleResults empties the queue, and HandleAnswer
 * parses each frame, judges its status and passes it to the reply target. A failure that no
 * handler has dealt with leaves as disconnectionOccurred. The mutex guards the queue and the wake
 * flag, and is not held while the target's methods run.
 */
#include "control/client/WorkThreadTask.h"

#include "control/CameraTables.h"
#include "control/Messages.h"
#include "control/client/ClientTrace.h"

#include <QDebug>

#include <stdexcept>

namespace cameraman {

CWorkThreadTask::CWorkThreadTask(IReplyTarget* target, QObject* parent) : QObject(parent), m_target(target)
{
    // HandleAnswer uses the target without a check, so a null one is refused at construction.
    if (!target)
        throw std::runtime_error("WorkThreadTask Error");
}

CWorkThreadTask::~CWorkThreadTask()
{
    const QString thread = TraceThread();
    TraceLine(
        QStringLiteral("[CWorkThreadTask::%1]: th=%2 +").arg(QStringLiteral("~CWorkThreadTask"), thread));
    // Stop only sets flags and wakes the loop; it does not wait for it. The loop must have
    // returned before the members are destroyed.
    Stop();
    TraceLine(
        QStringLiteral("[CWorkThreadTask::%1]: th=%2 -").arg(QStringLiteral("~CWorkThreadTask"), thread));
    emit finished();
}

void CWorkThreadTask::Post(std::vector<QByteArray>& frames)
{
    if (frames.empty())
        return;
    std::lock_guard<std::mutex> locker(m_lock);
    for (QByteArray& frame : frames) {
        SCameraAnswer answer;
        // The frames are moved out: the caller's vector keeps its length, but its elements no
        // longer hold the data.
        answer.payload = std::move(frame);
        m_queue.push_back(std::move(answer));
    }
    // Noted even before the loop runs, so that no frame waits for a later one.
    m_wakePending = true;
    m_wake.notify_all();
}

// Needs no frame: a wake with an empty queue costs one pass through HandleResults that does
// nothing.
void CWorkThreadTask::Wake()
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_wakePending = true;
    m_wake.notify_all();
}

void CWorkThreadTask::Stop()
{
    std::lock_guard<std::mutex> locker(m_lock);
    // Stopping is final, as nothing here clears this flag. Clearing m_running alone would not do,
    // because On_Start sets it again.
    m_stopRequested = true;
    m_running = false;
    m_wake.notify_all();
}

void CWorkThreadTask::On_Start()
{
    {
        // A client destroyed right after its construction may stop the worker before its thread
        // started; the loop must not start then, or the thread never ends.
        std::lock_guard<std::mutex> locker(m_lock);
        if (m_stopRequested)
            return;
        m_running = true;
    }
    // Emitted after the lock is released: with a direct connection the loop runs inside this call
    // and takes the same mutex, which is not recursive.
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
    // The loop ends holding the lock, after all it did: whoever takes the lock after Stop and the
    // thread's end sees all of it.
    for (;;) {
        {
            std::unique_lock<std::mutex> locker(m_lock);
            // The flag keeps a wake that came before the wait began, and the predicate sends
            // spurious wake-ups back to waiting.
            m_wake.wait(locker, [this] { return !m_running || m_wakePending; });
            // Tested before the queue is touched, so a stop wins over frames that are still
            // waiting; they are not handled.
            if (!m_running)
                return;
            // Cleared before the queue is emptied. A Post during HandleResults sets it again and
            // the next wait returns at once; clearing it afterwards would leave that frame lying
            // until another wake.
            m_wakePending = false;
        }
        HandleResults();
    }
}

void CWorkThreadTask::HandleResults()
{
    std::deque<SCameraAnswer> answers;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        // Taking the whole queue in one swap keeps the order of arrival and lets Post go on while
        // the handlers run.
        answers.swap(m_queue);
    }
    for (SCameraAnswer& answer : answers) {
        // A stop between two answers drops the rest of the batch.
        if (!m_running)
            return;
        // Caught per answer, so that one bad reply, such as a table index out of range, ends
        // neither the loop nor the batch. The answer that threw skips the failure report at the
        // end of HandleAnswer.
        try {
            HandleAnswer(answer);
        } catch (const std::exception& e) {
            TraceLine(QStringLiteral("[CWorkThreadTask::%1]: Exception: \"%2\"")
                          .arg(QStringLiteral("HandleResults"), QString::fromUtf8(e.what())));
        } catch (...) {
            TraceLine(QStringLiteral("[CWorkThreadTask::%1]: parsing error: \"exception!\"")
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
    // A defaulted status is only logged; its values are used like those of any other.
    if (status.defaulted)
        qDebug() << "Failed on check command";
}

void CWorkThreadTask::HandleAnswer(SCameraAnswer& answer)
{
    if (answer.payload.isEmpty()) {
        TraceLine(QStringLiteral("[CWorkThreadTask::%1]: Empty camera answer!")
                      .arg(QStringLiteral("HandleResults")));
        return;
    }
    rapidjson::Document reply;
    unsigned code = c_messageCodeCount;
    std::string error;
    if (!GetJsonCommanCode(answer.payload.constData(), reply, code, error)) {
        // The rejected payload is traced for diagnosis, but only after RedactSecrets has gone over
        // it.
        TraceLine(QStringLiteral("[CWorkThreadTask::%1]: Error: %2 (%3)")
                      .arg(QStringLiteral("HandleResults"), QString::fromStdString(error),
                           QString::fromStdString(RedactSecrets(answer.payload.toStdString()))));
        return;
    }
    // Codes below the first command keep the answer's defaults, success with code 0, unless their
    // handler changes them.
    if (code >= c_firstCommandCode)
        CheckResultStatus(answer, reply);

    // Set when a failure has been dealt with, so that it does not end in a disconnection signal
    // below.
    bool handled = false;
    IReplyTarget& target = *m_target;
    switch (code) {
    case c_settingsUpdatedNotification:
        target.SettingsUpdatedNotification(answer, reply);
        break;
    case c_cameraWillShutdownNotification:
        target.CameraWillShutdown();
        emit disconnectionOccurred(QString());
        TraceLine(QStringLiteral("[CWorkThreadTask::%1]: 'WillShutdownNotification' received.")
                      .arg(QStringLiteral("HandleResults")));
        break;
    case c_clientShouldDisconnectNotification:
        // The target decides whether the signal goes out; the trace line is written either way.
        if (target.ShouldDisconnect())
            emit shouldDisconnect();
        TraceLine(QStringLiteral("[CWorkThreadTask::%1]: 'ClientShouldDisconnectNotification' received.")
                      .arg(QStringLiteral("HandleResults")));
        break;
    case c_otherClientsDisconnectedNotification:
        target.ContinueHandshake(EHandshakeEvent::OthersDisconnected, answer);
        break;
    case c_authorize:
        target.AuthorizeResult(answer, reply);
        // The authorization failure with code 2 does not count as a lost connection; other failed
        // authorizations do.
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
        target.PingAnswered();
        break;
    case c_setTime:
        target.ContinueHandshake(EHandshakeEvent::TimeSet, answer);
        break;
    case c_getSettings:
        target.GetSettingsResult(answer, reply);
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
    // These codes replace the camera's own text: 22 is reported as "In use" whatever the
    // description says, while 31 keeps its description.
    if (answer.error_code == 1 || answer.error_code == 22)
        text = QStringLiteral("In use");
    else if (answer.error_code == 23)
        text = QStringLiteral("Busy");
    emit disconnectionOccurred(text);
}

bool CWorkThreadTask::StartWebSessionResult(SCameraAnswer& answer, const rapidjson::Document& reply)
{
    const SStartSessionReply started = ReadStartSessionReply(reply);
    // Both are needed: a reply that reports success but is incomplete goes on below as a failure.
    if (answer.success && started.complete) {
        m_target->SessionStarted(started);
        return false;
    }
    answer.success = false;
    // A failure without text is given code 31 as well as its text, so the retry below is open only
    // to a code 89 that came with a description.
    if (answer.error_description.isEmpty()) {
        qDebug() << "Failed on start web session cmd";
        answer.error_code = 31;
        answer.error_description = QString::fromStdString(ErrorText(31));
    }
    // Nothing to retry with: the failure ends the connection with the camera's text.
    if (answer.error_code != 89 || started.actualEncoder < 0)
        return false;
    // The target may decline the retry; the failure then goes on to HandleAnswer and is reported.
    if (!m_target->RetrySessionWithEncoder(started.actualEncoder))
        return false;
    TraceLine(QStringLiteral("[CWorkThreadTask::%1]: Need to change type of encoder to %2.")
                  .arg(QStringLiteral("StartWebSessionResult"),
                       QString::fromStdString(EncoderTypeName(started.actualEncoder))));
    // Marks the failure as handled, which keeps the connection up for the second attempt.
    return true;
}

void CWorkThreadTask::StopWebSessionResult()
{
    // A true result means that the target has taken care of the stop, and nothing is traced.
    if (m_target->SessionStopped())
        return;
    TraceLine(QStringLiteral("[CWorkThreadTask::%1]: 'StopWebSession' result was received.")
                  .arg(QStringLiteral("StopWebSessionResult")));
}

void CWorkThreadTask::SetSettingsResult(SCameraAnswer& answer)
{
    // The returned step only decides the trace line; whether a disconnection follows depends on
    // the answer's status.
    if (m_target->ContinueHandshake(EHandshakeEvent::ModesWritten, answer).action == EHandshakeAction::Fail)
        TraceLine(QStringLiteral("[CWorkThreadTask::%1]: 'Set settings' command error!")
                      .arg(QStringLiteral("SetSettingsResult")));
}

void CWorkThreadTask::DisconnectOtherClientsResult(SCameraAnswer& answer)
{
    // The handshake does not move on here: it continues when the notification that the other
    // clients have disconnected arrives.
    if (answer.success) {
        m_target->OtherClientsDisconnected();
        return;
    }
    // The answer stays failed, so HandleAnswer reports the disconnection with the text filled in
    // here, or with the camera's own if it sent one.
    if (answer.error_description.isEmpty()) {
        qDebug() << "Failed on disconnecting all clients";
        answer.error_code = 31;
        answer.error_description = QString::fromStdString(ErrorText(31));
    }
}

} // namespace cameraman
