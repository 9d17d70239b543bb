#include "ClientHarness.h"

#include "control/client/OstrekCameramanClient.h"
#include "control/client/PyxaCameramanClient.h"
#include "control/client/TallysetCameramanClient.h"

#include "base/utils_CWLogManager.h"

#include <QCoreApplication>
#include <QJsonDocument>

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

void EnsureApplication()
{
    test_support::EnsureApplication("control_client_tests");
    static CLogObserver observer;
    static utils::CWLogManager manager(&observer);
}

QJsonObject Body(const camera_sim::SSimCommand& command)
{
    return QJsonDocument::fromJson(command.json).object();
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
    return Count(text) > 0;
}

int CLogCapture::Count(const QString& text) const
{
    std::lock_guard<std::mutex> locker(m_lock);
    int n = 0;
    for (const QString& record : m_records)
        n += record.contains(text) ? 1 : 0;
    return n;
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
    std::unique_ptr<CCameramanClient> client;
    switch (m_camera->Family()) {
    case camera_sim::ESimFamily::Tallyset:
        client = std::make_unique<CTallysetCameramanClient>(host, port, "Camera", "client-1", "Pyxa Webcam",
                                                            "1.0.0");
        break;
    case camera_sim::ESimFamily::Ostrek:
        client = std::make_unique<COstrekCameramanClient>(host, port, "Camera", "client-1", "Pyxa Webcam",
                                                          "1.0.0");
        break;
    case camera_sim::ESimFamily::Pyxa:
        // The model as the camera's serial number announces it, with the capability flag set.
        client = std::make_unique<CPyxaCameramanClient>(
            host, port, "Camera", "client-1", "Pyxa Webcam", "1.0.0",
            DeviceTypeFromId(m_camera->Behaviour().serialNumber.toStdString()), true);
        break;
    }
    RunClient(std::move(client), pin, pingIntervalMs, configure);
}

void CClientHarness::RunClient(std::unique_ptr<CCameramanClient> client, const QByteArray& pin,
                               int pingIntervalMs, const std::function<void(CCameramanClient&)>& configure)
{
    client->SetCertificatePin(pin);
    client->SetPingTimerInterval(pingIntervalMs);
    if (configure)
        configure(*client);
    m_signals.Clear();
    m_signals.Attach(*client);
    m_client = std::make_unique<test_support::CClientOnThread>(std::move(client));
    m_client->Start();
}

} // namespace cameraman::test
