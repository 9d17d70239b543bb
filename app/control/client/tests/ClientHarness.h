#pragma once

// A control client of one family against the simulated camera, over TLS on loopback, with every
// signal the owner sees recorded for the test's thread.

#include "control/client/CameramanClient.h"

#include "camera_sim/control/SimControlService.h"

#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace cameraman::test {

// One signal as the owner received it, with its arguments as texts.
struct SEvent
{
    QString signal;
    QStringList args;
};

class CSignalRecorder
{
public:
    void Attach(CCameramanClient& client);
    void Add(const QString& signal, const QStringList& args = {});
    int Count(const QString& signal) const;
    // The arguments of the n-th (0-based) emission; empty when there was none.
    QStringList Args(const QString& signal, int n = 0) const;
    bool WaitFor(const QString& signal, int count, int timeoutMs) const;
    std::vector<SEvent> Events() const;
    void Clear();

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<SEvent> m_events;
};

// Captures every log record of the test program, to look for secrets.
class CLogCapture
{
public:
    static CLogCapture& Instance();
    bool Contains(const QString& text) const;
    void Add(const QString& text);

private:
    mutable std::mutex m_lock;
    QStringList m_records;
};

struct SConnectParams
{
    QString password;
    uint width = 1280;
    uint height = 720;
    int encoder = 1;
    bool disconnectAll = false;
};

class CClientHarness
{
public:
    // Starts the camera (its behaviour first set from `behaviour`).
    explicit CClientHarness(camera_sim::ESimFamily family, const camera_sim::SSimBehaviour& behaviour = {});
    ~CClientHarness();

    camera_sim::CSimControlService& Camera() { return *m_camera; }
    CSignalRecorder& Signals() { return m_signals; }
    CCameramanClient* Client() { return m_client.get(); }

    // Makes the family's client, sets it running on its "Cameraman thread".
    void MakeClient(const QByteArray& pin = QByteArray(), int pingIntervalMs = 10000,
                    const std::function<void(CCameramanClient&)>& configure = {});
    void Connect(const SConnectParams& params = {});
    void StartSession();
    void StopSession();
    void ChangeFormat(uint width, uint height, int encoder);
    // Ends the client's thread and destroys the client, as its owner does.
    void DestroyClient();

    // Waits until the client reached `state` (bounded).
    bool WaitForState(int state, int timeoutMs) const;

private:
    std::unique_ptr<camera_sim::CSimControlService> m_camera;
    CSignalRecorder m_signals;
    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<CCameramanClient> m_client;
};

// The application object every test program needs, made once.
void EnsureApplication();

} // namespace cameraman::test
