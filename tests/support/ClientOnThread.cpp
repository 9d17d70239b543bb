/*
 * Runs a control client on a QThread of its own and turns the signals it emits into a list that
 * the test's thread can wait on. The driving calls are posted to the client's thread and return at
 * once, so a test learns their outcome from the recorder or by polling the client's state. The
 * recorder's event list is shared between the emitting threads and the test under one mutex. A
 * test makes the application object, attaches the recorder, starts the client, drives it and then
 * stops it.
 */
#include "ClientOnThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace test_support {

namespace {

// Qt's pool threads (host lookups, TLS set-up) keep per-thread TLS library state; end them
// before the program exits so that nothing is left behind.
class CPoolDrain : public ::testing::Environment
{
public:
    // The wait is bounded: a pool task that hangs delays the program's end by five seconds at
    // most.
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(5000); }
};

cameraman::SVideoFrameRate Rate()
{
    // 30000 over 1001 is about 29.97 a second. Connect and ChangeFormat both pass this rate, so a
    // format change leaves it as it was.
    cameraman::SVideoFrameRate rate;
    rate.time_scale = 1001;
    rate.value = 30000;
    return rate;
}

} // namespace

void EnsureApplication(const char* programName)
{
    // The static makes the registration happen on the first call only. googletest owns the
    // environment from then on and runs its TearDown after the last test.
    static ::testing::Environment* const drain = ::testing::AddGlobalTestEnvironment(new CPoolDrain);
    (void)drain;
    // QCoreApplication keeps references to argc and argv for as long as it lives, so they and the
    // name's characters must be static. Later calls do not change the name, since each static is
    // initialised once.
    static int argc = 1;
    static std::string name = programName;
    static char* argv[] = {name.data(), nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
}

// The lambdas have no receiver object, so Qt runs them on the emitting thread and drops them only
// when the client is destroyed. They capture this, so the recorder must outlive the client.
void CSignalRecorder::Attach(cameraman::CCameramanClient& client)
{
    using cameraman::CCameramanClient;
    // Direct connections: the recorder is thread-safe and the test's thread has no event loop.
    QObject::connect(&client, &CCameramanClient::cameraConnected, [this] { Add("cameraConnected"); });
    QObject::connect(&client, &CCameramanClient::cameraDisconnected, [this](QString name, QString error) {
        Add("cameraDisconnected", {name, error});
    });
    QObject::connect(&client, &CCameramanClient::cameraError, [this](QString name, QString error) {
        Add("cameraError", {name, error});
    });
    QObject::connect(&client, &CCameramanClient::cameraReconnecting,
                     [this](QString name) { Add("cameraReconnecting", {name}); });
    QObject::connect(&client, &CCameramanClient::cameraAutorizeFinished,
                     [this](int code, QString text, QString password) {
                         Add("cameraAutorizeFinished", {QString::number(code), text, password});
                     });
    // The arguments left unnamed are not recorded, so positions in the list differ from those in
    // the signal: the PVTP port, last here, is Args("webSessionStarted").at(6).
    QObject::connect(&client, &CCameramanClient::webSessionStarted,
                     [this](int, qulonglong, ushort syncPort, uint sessionId, int, QString firmware,
                            QString serial, int, int, int cameraType, int encoder, qulonglong,
                            ushort pvtpPort) {
                         Add("webSessionStarted", {QString::number(syncPort), QString::number(sessionId),
                                                   firmware, serial, QString::number(cameraType),
                                                   QString::number(encoder), QString::number(pvtpPort)});
                     });
    QObject::connect(&client, &CCameramanClient::webSessionStopped, [this] { Add("webSessionStopped"); });
    QObject::connect(&client, &CCameramanClient::cameraShouldDisconnect,
                     [this] { Add("cameraShouldDisconnect"); });
    // The pin is raw bytes and is stored as lower-case hex, two characters a byte; a test must
    // compare it in that form.
    QObject::connect(&client, &CCameramanClient::cameraCertificate, [this](QString, QByteArray pin) {
        Add("cameraCertificate", {QString::fromLatin1(pin.toHex())});
    });
}

void CSignalRecorder::Add(const QString& signal, const QStringList& args)
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_events.push_back({signal, args});
    m_changed.notify_all();
}

int CSignalRecorder::Count(const QString& signal) const
{
    std::lock_guard<std::mutex> locker(m_lock);
    int count = 0;
    for (const SEvent& event : m_events)
        count += event.signal == signal ? 1 : 0;
    return count;
}

// n goes down only on events of the wanted name, because && skips the decrement for the others.
// With A, B, A recorded and n = 1, the first A lowers n to 0, B is passed over and the second A is
// returned.
QStringList CSignalRecorder::Args(const QString& signal, int n) const
{
    std::lock_guard<std::mutex> locker(m_lock);
    for (const SEvent& event : m_events)
        if (event.signal == signal && n-- == 0)
            return event.args;
    return {};
}

// The count covers everything since the last Clear, not since the call: with one such event
// already recorded, a count of 2 needs just one more.
bool CSignalRecorder::WaitFor(const QString& signal, int count, int timeoutMs) const
{
    // One fixed deadline for the whole wait, so that wake-ups for other signals do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> locker(m_lock);
    for (;;) {
        // Counted here rather than with Count, which would lock the mutex this thread already
        // holds.
        int seen = 0;
        for (const SEvent& event : m_events)
            seen += event.signal == signal ? 1 : 0;
        if (seen >= count)
            return true;
        if (m_changed.wait_until(locker, deadline) == std::cv_status::timeout)
            return false;
    }
}

void CSignalRecorder::Clear()
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_events.clear();
}

// Returns a copy, so the test can walk it while the client goes on emitting.
std::vector<SEvent> CSignalRecorder::Events() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_events;
}

CClientOnThread::CClientOnThread(std::unique_ptr<cameraman::CCameramanClient> client)
    : m_client(std::move(client))
{
}

CClientOnThread::~CClientOnThread()
{
    Stop();
}

void CClientOnThread::Start()
{
    using cameraman::CCameramanClient;
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName("Cameraman thread");
    // Must come before the thread starts, and from the thread the client belongs to now: Qt lets
    // an object be pushed to another thread, not pulled. Queued calls then run on the new thread.
    m_client->moveToThread(m_thread.get());
    CCameramanClient* client = m_client.get();
    QObject::connect(m_thread.get(), &QThread::started, client, &CCameramanClient::On_Process,
                     Qt::DirectConnection);
    // Direct, so that it runs on the ending thread itself, whose event loop is over and would not
    // deliver a queued call. The finished handlers run in the order they are connected: the
    // client's clean-up, then the TLS state, then the lock.
    QObject::connect(m_thread.get(), &QThread::finished, client, &CCameramanClient::On_Finished,
                     Qt::DirectConnection);
    // Qt's threads are detached: the TLS library's per-thread state must go before the thread
    // reports it has finished, or the program may end while it is still being freed.
    QObject::connect(m_thread.get(), &QThread::finished, [] { OPENSSL_thread_stop(); });
    // The thread's last word, under a lock of the standard library: Stop takes it after the
    // join, so that the thread checker sees all the thread did (Qt's join is invisible to it).
    QObject::connect(m_thread.get(), &QThread::finished,
                     [this] { std::lock_guard<std::mutex> ended(m_endLock); });
    m_thread->start();
}

void CClientOnThread::Connect(const SConnectParams& p)
{
    // The slot is looked up by name and argument types at run time, so a change to its signature
    // must be repeated here; the compiler will not point it out. Queued arguments are copied,
    // which requires SVideoFrameRate to be a type known to Qt's meta-object system.
    QMetaObject::invokeMethod(m_client.get(), "On_StartConnectCamera", Qt::QueuedConnection,
                              Q_ARG(QString, p.password), Q_ARG(uint, p.width), Q_ARG(uint, p.height),
                              Q_ARG(int, p.encoder), Q_ARG(uint, 8000), Q_ARG(uint, 2000), Q_ARG(uint, 128),
                              Q_ARG(cameraman::SVideoFrameRate, Rate()), Q_ARG(bool, p.disconnectAll));
}

void CClientOnThread::StartSession()
{
    QMetaObject::invokeMethod(m_client.get(), "On_StartPvtpSession", Qt::QueuedConnection);
}

void CClientOnThread::StopSession()
{
    QMetaObject::invokeMethod(m_client.get(), "On_StopPvtpSession", Qt::QueuedConnection);
}

void CClientOnThread::ChangeFormat(uint width, uint height, int encoder)
{
    QMetaObject::invokeMethod(m_client.get(), "On_ChangeVideoFormat", Qt::QueuedConnection,
                              Q_ARG(uint, width), Q_ARG(uint, height), Q_ARG(int, encoder), Q_ARG(uint, 8000),
                              Q_ARG(uint, 2000), Q_ARG(uint, 128), Q_ARG(cameraman::SVideoFrameRate, Rate()));
}

// Can be called again, as the destructor does after a test's own Stop: the thread is then null and
// the resets do nothing. Client() returns null afterwards.
void CClientOnThread::Stop()
{
    if (m_thread) {
        m_thread->quit();
        m_thread->wait();
    }
    std::lock_guard<std::mutex> ended(m_endLock);
    // Destroyed only after the join, when the client's thread can no longer be running its code.
    m_client.reset();
    m_thread.reset();
}

// Needs a client that has not been stopped. The state is compared before the deadline, so a
// timeout of 0 still succeeds when the state is already reached. It is sampled every 5 ms, which
// suits states that last.
bool CClientOnThread::WaitForState(int state, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_client->State() != state) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace test_support
