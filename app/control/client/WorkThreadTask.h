#pragma once

// The reply worker of a control client: takes the frames the client's reader queued, parses
// them, judges the status of each result and hands it to the client's handlers, on a thread of
// its own ("WorkedTask thread").

#include "control/Json.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace cameraman {

class CCameramanClient;
struct SCameraAnswer;

class CWorkThreadTask : public QObject
{
    Q_OBJECT
public:
    // Throws std::runtime_error("WorkThreadTask Error") for a null client.
    CWorkThreadTask(CCameramanClient* client, QObject* parent);
    ~CWorkThreadTask() override;

    // Wakes the loop for newly queued frames; the caller holds the client's receive-queue lock.
    void Wake();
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
    void HandleResults();
    void CheckResultStatus(SCameraAnswer& answer, const rapidjson::Document& reply);
    // Each returns whether it handled the answer's failure itself.
    bool StartWebSessionResult(SCameraAnswer& answer, const rapidjson::Document& reply);
    void StopWebSessionResult();
    void SetSettingsResult(SCameraAnswer& answer);
    void DisconnectOtherClientsResult(SCameraAnswer& answer);
    void Log(const QString& text) const;

    CCameramanClient* const m_client;
    std::atomic<bool> m_running{false};
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    bool m_wakePending = false; // under m_wakeLock: frames arrived since the last HandleResults
    bool m_stopRequested = false; // under m_wakeLock: a start that comes after Stop must not run
};

} // namespace cameraman
