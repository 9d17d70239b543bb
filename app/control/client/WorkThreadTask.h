// The reply worker of a control client: takes the frames the client's connection received,
// parses each one, judges the status of a result and hands the message to its target, the
// client, on a thread of its own ("WorkedTask thread"), so that parsing never delays the socket,
// the timers or the command builders.
//
// Threads. Post is called on the client's thread; Stop on any thread. The loop and every call on
// the target run on the worker's thread. The target changes the client's connection state only
// by queued calls onto the client's thread; it writes its flags and, under its settings lock, its
// session directly.
//
// Ordering. Messages are handled one at a time in the order they were posted. Posting wakes the
// loop even while it is busy with earlier messages, so that no message waits for a later one.
// After Stop the messages not yet handled are dropped, and the loop ends.
//
// Failures. Empty frames and frames that do not parse or have an unknown name are logged and
// dropped. A failed result ends the connection (disconnectionOccurred) with the camera's text,
// "In use" (error codes 1 and 22) or "Busy" (23), unless its route handled the failure: a
// password asked for (authorize error 2), an encoder the camera cannot use (start error 89,
// retried with the camera's). An exception while handling one message is logged, and the next
// one is handled.
//
// Ownership. The client owns the worker and its thread and is its target for the worker's whole
// life; it stops the worker and waits for its thread before anything the target reads goes.
#pragma once

#include "control/Handshake.h"
#include "control/Json.h"
#include "control/Replies.h"
#include "control/client/SessionInfo.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace cameraman {

// What the worker hands the judged messages to; every call on the worker's thread.
class IReplyTarget
{
public:
    // The family's handlers (the family clients implement them).
    virtual void SettingsUpdatedNotification(SCameraAnswer& answer, const rapidjson::Document& reply) = 0;
    virtual void AuthorizeResult(SCameraAnswer& answer, const rapidjson::Document& reply) = 0;
    virtual void GetSettingsResult(SCameraAnswer& answer, const rapidjson::Document& reply) = 0;

    // The handshake's step after `event`, carried out; a failing step fails the answer.
    virtual SHandshakeStep ContinueHandshake(EHandshakeEvent event, SCameraAnswer& answer) = 0;
    virtual void PingAnswered() = 0;
    // The camera announced its shutdown: what follows is no connection error.
    virtual void CameraWillShutdown() = 0;
    // The camera asks this client to go; false when the client is closing already.
    virtual bool ShouldDisconnect() = 0;
    // The media session started with these ports (it may restart at once with newer parameters).
    virtual void SessionStarted(const SStartSessionReply& reply) = 0;
    // The camera refused the encoder and names one it can use: false when that is no retry (the
    // same encoder, or a second refusal of this start).
    virtual bool RetrySessionWithEncoder(int encoder) = 0;
    // The media session stopped; true when it starts again at once.
    virtual bool SessionStopped() = 0;
    // The other clients were disconnected.
    virtual void OtherClientsDisconnected() = 0;

protected:
    ~IReplyTarget() = default;
};

class CWorkThreadTask : public QObject
{
    Q_OBJECT
public:
    // Throws std::runtime_error("WorkThreadTask Error") for a null target.
    CWorkThreadTask(IReplyTarget* target, QObject* parent);
    ~CWorkThreadTask() override;

    // Queues the payloads of received frames, in order, and wakes the loop; client's thread.
    void Post(std::vector<QByteArray>& frames);
    // Ends the loop; any thread.
    void Stop();
    bool IsRunning() const { return m_running.load(); }
    // Judges and routes one received frame; the loop calls it for each queued frame, on the
    // worker's thread.
    void HandleAnswer(SCameraAnswer& answer);

signals:
    void webSessionStarted();
    void disconnectionOccurred(QString error);
    void finished();
    void process_loop();
    void shouldDisconnect();

public slots:
    void On_ProcessLoop();
    void On_Start();
    void On_Stop();
    void On_DispatchQueue();

private:
    void Wake();
    void HandleResults();
    void CheckResultStatus(SCameraAnswer& answer, const rapidjson::Document& reply);
    // Each returns whether it handled the answer's failure itself.
    bool StartWebSessionResult(SCameraAnswer& answer, const rapidjson::Document& reply);
    void StopWebSessionResult();
    void SetSettingsResult(SCameraAnswer& answer);
    void DisconnectOtherClientsResult(SCameraAnswer& answer);

    IReplyTarget* const m_target;
    std::atomic<bool> m_running{false};
    std::mutex m_lock; // the queue and the loop's wake-up
    std::condition_variable m_wake;
    std::deque<SCameraAnswer> m_queue; // under m_lock
    bool m_wakePending = false;        // under m_lock: frames arrived since the last HandleResults
    bool m_stopRequested = false;      // under m_lock: a start that comes after Stop must not run
};

} // namespace cameraman
