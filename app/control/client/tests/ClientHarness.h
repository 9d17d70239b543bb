#pragma once

// A control client of one family against the simulated camera, over TLS on loopback, with every
// signal the owner sees recorded for the test's thread.

#include "control/client/CameramanClient.h"

#include "camera_sim/control/SimControlService.h"
#include "support/ClientOnThread.h"

#include <QJsonObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

namespace cameraman::test {

// Captures every log record of the test program, to look for secrets.
class CLogCapture
{
public:
    static CLogCapture& Instance();
    bool Contains(const QString& text) const;
    // The records that contain the text.
    int Count(const QString& text) const;
    void Add(const QString& text);

private:
    mutable std::mutex m_lock;
    QStringList m_records;
};

// How long a test waits for what the camera or the client does: generous, since a loaded machine
// may leave the client's thread unscheduled for seconds.
constexpr int kWait = 20000;

// The JSON body of a command that the camera received.
QJsonObject Body(const camera_sim::SSimCommand& command);

using test_support::CSignalRecorder;
using test_support::SConnectParams;
using test_support::SEvent;

class CClientHarness
{
public:
    // Starts the camera (its behaviour first set from `behaviour`).
    explicit CClientHarness(camera_sim::ESimFamily family, const camera_sim::SSimBehaviour& behaviour = {});
    ~CClientHarness();

    camera_sim::CSimControlService& Camera() { return *m_camera; }
    CSignalRecorder& Signals() { return m_signals; }
    CCameramanClient* Client() { return m_client ? m_client->Client() : nullptr; }

    // Makes the family's client for this camera, sets it running on its "Cameraman thread".
    void MakeClient(const QByteArray& pin = QByteArray(), int pingIntervalMs = 10000,
                    const std::function<void(CCameramanClient&)>& configure = {});
    // The same with a client the test made.
    void RunClient(std::unique_ptr<CCameramanClient> client, const QByteArray& pin = QByteArray(),
                   int pingIntervalMs = 10000, const std::function<void(CCameramanClient&)>& configure = {});
    void Connect(const SConnectParams& params = {}) { m_client->Connect(params); }
    void StartSession() { m_client->StartSession(); }
    void StopSession() { m_client->StopSession(); }
    void ChangeFormat(uint width, uint height, int encoder)
    {
        m_client->ChangeFormat(width, height, encoder);
    }
    // Ends the client's thread and destroys the client, as its owner does.
    void DestroyClient() { m_client.reset(); }

    // Waits until the client reached `state` (bounded).
    bool WaitForState(int state, int timeoutMs) const { return m_client->WaitForState(state, timeoutMs); }

private:
    std::unique_ptr<camera_sim::CSimControlService> m_camera;
    CSignalRecorder m_signals;
    std::unique_ptr<test_support::CClientOnThread> m_client;
};

// The application object every test program needs, made once, with the log capture installed.
void EnsureApplication();

} // namespace cameraman::test
