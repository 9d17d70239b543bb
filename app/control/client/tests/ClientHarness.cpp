#include "ClientHarness.h"

#include "control/client/OstrekCameramanClient.h"
#include "control/client/PyxaCameramanClient.h"
#include "control/client/TallysetCameramanClient.h"

#include "base/utils_CWLogManager.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <QMutex>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

// Qt's library is not built for ThreadSanitizer, which therefore never sees a QMutex being taken
// or released. For the code of this program these definitions stand in front of the library's
// and tell it; Qt's inner uses of its mutexes are left as they are.
namespace {
template <typename TFn> TFn RealQtFunction(const char* name)
{
    return reinterpret_cast<TFn>(dlsym(RTLD_NEXT, name));
}
} // namespace

void QMutex::lock()
{
    static const auto real = RealQtFunction<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    real(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout)
{
    static const auto real = RealQtFunction<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto real = RealQtFunction<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    real(this);
}

// Qt's libraries allocate and free the records of queued calls out of the sanitizer's sight;
// only accesses from this program's own code are judged.
extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// The TLS library keeps per-thread error and random-generator state that it frees when a thread
// ends; threads of Qt's that still run at exit leave it behind. It is not memory of this program.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libcrypto.so\n";
}
#endif

namespace cameraman::test {
namespace {

class CLogObserver : public utils::CWLogManager::IObserver
{
public:
    void MakeRecord(logrec, const wchar_t* text, unsigned long length) override
    {
        CLogCapture::Instance().Add(QString::fromWCharArray(text, int(length)));
    }
    void Flush() override {}
};

} // namespace

// Qt's pool threads (host lookups, TLS set-up) keep per-thread TLS library state; end them
// before the program exits so that nothing is left behind.
class CPoolDrain : public ::testing::Environment
{
public:
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(5000); }
};

void EnsureApplication()
{
    static ::testing::Environment* const drain = ::testing::AddGlobalTestEnvironment(new CPoolDrain);
    (void)drain;
    static int argc = 1;
    static char name[] = "control_client_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    static CLogObserver observer;
    static utils::CWLogManager manager(&observer);
    (void)app;
}

CLogCapture& CLogCapture::Instance()
{
    static CLogCapture capture;
    return capture;
}

void CLogCapture::Add(const QString& text)
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_records << text;
}

bool CLogCapture::Contains(const QString& text) const
{
    std::lock_guard<std::mutex> locker(m_lock);
    for (const QString& record : m_records)
        if (record.contains(text))
            return true;
    return false;
}

void CSignalRecorder::Attach(CCameramanClient& client)
{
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

QStringList CSignalRecorder::Args(const QString& signal, int n) const
{
    std::lock_guard<std::mutex> locker(m_lock);
    for (const SEvent& event : m_events)
        if (event.signal == signal && n-- == 0)
            return event.args;
    return {};
}

bool CSignalRecorder::WaitFor(const QString& signal, int count, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> locker(m_lock);
    for (;;) {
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

std::vector<SEvent> CSignalRecorder::Events() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_events;
}

CClientHarness::CClientHarness(camera_sim::ESimFamily family, const camera_sim::SSimBehaviour& behaviour)
{
    EnsureApplication();
    m_camera = std::make_unique<camera_sim::CSimControlService>(family);
    m_camera->SetBehaviour(behaviour);
    QString error;
    if (!m_camera->Start(error))
        qFatal("the simulated camera did not start: %s", qPrintable(error));
}

CClientHarness::~CClientHarness()
{
    DestroyClient();
    m_camera.reset();
}

void CClientHarness::MakeClient(const QByteArray& pin, int pingIntervalMs,
                                const std::function<void(CCameramanClient&)>& configure)
{
    const QHostAddress host(QHostAddress::LocalHost);
    const quint16 port = m_camera->Port();
    switch (m_camera->Family()) {
    case camera_sim::ESimFamily::Tallyset:
        m_client = std::make_unique<CTallysetCameramanClient>(host, port, "Camera", "client-1", "Pyxa Webcam",
                                                              "1.0.0");
        break;
    case camera_sim::ESimFamily::Ostrek:
        m_client = std::make_unique<COstrekCameramanClient>(host, port, "Camera", "client-1", "Pyxa Webcam",
                                                            "1.0.0");
        break;
    case camera_sim::ESimFamily::Pyxa:
        // The model as the camera's serial number announces it, with the capability flag set.
        m_client = std::make_unique<CPyxaCameramanClient>(
            host, port, "Camera", "client-1", "Pyxa Webcam", "1.0.0",
            DeviceTypeFromId(m_camera->Behaviour().serialNumber.toStdString()), true);
        break;
    }
    m_client->SetCertificatePin(pin);
    m_client->SetPingTimerInterval(pingIntervalMs);
    if (configure)
        configure(*m_client);
    m_signals.Clear();
    m_signals.Attach(*m_client);
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName("Cameraman thread");
    m_client->moveToThread(m_thread.get());
    CCameramanClient* client = m_client.get();
    QObject::connect(m_thread.get(), &QThread::started, client, &CCameramanClient::On_Process,
                     Qt::DirectConnection);
    QObject::connect(m_thread.get(), &QThread::finished, client, &CCameramanClient::On_Finished,
                     Qt::DirectConnection);
    // Qt's threads are detached: the TLS library's per-thread state must go before the thread
    // reports it has finished, or the program may end while it is still being freed.
    QObject::connect(m_thread.get(), &QThread::finished, [] { OPENSSL_thread_stop(); });
    m_thread->start();
}

void CClientHarness::Connect(const SConnectParams& p)
{
    SVideoFrameRate rate;
    rate.time_scale = 1001;
    rate.value = 30000;
    QMetaObject::invokeMethod(m_client.get(), "On_StartConnectCamera", Qt::QueuedConnection,
                              Q_ARG(QString, p.password), Q_ARG(uint, p.width), Q_ARG(uint, p.height),
                              Q_ARG(int, p.encoder), Q_ARG(uint, 8000), Q_ARG(uint, 2000), Q_ARG(uint, 128),
                              Q_ARG(cameraman::SVideoFrameRate, rate), Q_ARG(bool, p.disconnectAll));
}

void CClientHarness::StartSession()
{
    QMetaObject::invokeMethod(m_client.get(), "On_StartPvtpSession", Qt::QueuedConnection);
}

void CClientHarness::StopSession()
{
    QMetaObject::invokeMethod(m_client.get(), "On_StopPvtpSession", Qt::QueuedConnection);
}

void CClientHarness::ChangeFormat(uint width, uint height, int encoder)
{
    SVideoFrameRate rate;
    rate.time_scale = 1001;
    rate.value = 30000;
    QMetaObject::invokeMethod(m_client.get(), "On_ChangeVideoFormat", Qt::QueuedConnection,
                              Q_ARG(uint, width), Q_ARG(uint, height), Q_ARG(int, encoder), Q_ARG(uint, 8000),
                              Q_ARG(uint, 2000), Q_ARG(uint, 128), Q_ARG(cameraman::SVideoFrameRate, rate));
}

void CClientHarness::DestroyClient()
{
    if (m_thread) {
        m_thread->quit();
        m_thread->wait();
    }
    m_client.reset();
    m_thread.reset();
}

bool CClientHarness::WaitForState(int state, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_client->State() != state) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace cameraman::test
