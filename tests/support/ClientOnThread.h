#pragma once

// A control client as the stream session runs it, for tests: on a "Cameraman thread" of its own,
// connected and driven through queued calls, with the signals its owner sees recorded for the
// test's thread to wait on.

#include "control/client/CameramanClient.h"

#include <QStringList>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace test_support {

// The application object of the test program, made once; Qt's pool threads end before the
// program does.
void EnsureApplication(const char* programName);

// One signal as the owner received it, with its arguments as texts.
struct SEvent
{
    QString signal;
    QStringList args;
};

class CSignalRecorder
{
public:
    // Records the owner's signals of the client; "webSessionStarted" with the sync port, sync
    // session id, firmware, serial number, camera type, encoder and PVTP port.
    void Attach(cameraman::CCameramanClient& client);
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

struct SConnectParams
{
    QString password;
    uint width = 1280;
    uint height = 720;
    int encoder = 1;
    bool disconnectAll = false;
};

class CClientOnThread
{
public:
    // Takes the client over; it moves to its thread at Start.
    explicit CClientOnThread(std::unique_ptr<cameraman::CCameramanClient> client);
    // Stop, if the test did not.
    ~CClientOnThread();
    CClientOnThread(const CClientOnThread&) = delete;
    CClientOnThread& operator=(const CClientOnThread&) = delete;

    cameraman::CCameramanClient* Client() { return m_client.get(); }
    // Runs the client on its thread; connect to its signals before.
    void Start();
    void Connect(const SConnectParams& params = {});
    void StartSession();
    void StopSession();
    void ChangeFormat(uint width, uint height, int encoder);
    // Ends the client's thread and destroys the client, as its owner does.
    void Stop();
    // Waits until the client reached `state` (bounded).
    bool WaitForState(int state, int timeoutMs) const;

private:
    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<cameraman::CCameramanClient> m_client;
    std::mutex m_endLock; // taken by the thread as it ends, and by Stop after the join
};

} // namespace test_support
