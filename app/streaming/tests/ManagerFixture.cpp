#include "ManagerFixture.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QHostAddress>

#include <algorithm>
#include <chrono>
#include <codecvt>
#include <locale>
#include <thread>

namespace manager_test {

QCoreApplication& App()
{
    // QCoreApplication keeps references to argc and argv, so both have to live as long as it does.
    // The application is created at the first call and not deleted, which avoids tearing it down
    // among other static objects.
    static int argc = 1;
    static char name[] = "streaming_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* s_App = new QCoreApplication(argc, argv);
    return *s_App;
}

bool SpinUntil(const std::function<bool()>& done, int timeoutMs)
{
    App();
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() outside a running event loop does not carry out deleteLater(), so those
        // deletions are delivered by hand. The null receiver stands for every object of this
        // thread.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void Spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    // The limit lies a second past the goal so that the condition ends the loop: Spin(50) stops at
    // 50 ms, well before its limit of 1050.
    SpinUntil([&] { return timer.elapsed() >= ms; }, ms + 1000);
}

void OnListenerThread(const std::function<void()>& call)
{
    // The call has finished when this returns, but whatever it queued for the calling thread is
    // still waiting, since that thread handles no events during the join.
    std::thread(call).join();
}

CRecordingFacade::~CRecordingFacade()
{
    // The recorder dies with the manager, so this copy is the only way to see calls made during
    // shutdown.
    if (m_LastCalls)
        *m_LastCalls = m_Calls;
}

void CRecordingFacade::CreateCamera(const std::string& displayName, const std::string& identifier,
                                    const std::vector<uint32_t>& resolutions, int64_t anchorNs)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Creates.push_back({displayName, identifier, resolutions, anchorNs});
}

void CRecordingFacade::DestroyCamera(const std::string& identifier)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Calls.push_back("destroy " + identifier);
}

void CRecordingFacade::DestroyAllCameras()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Calls.push_back("destroy all");
}

void CRecordingFacade::PushVideoFrame(const std::string& identifier, CVPixelBufferRef picture, int64_t,
                                      int64_t presentationNs, uint32_t& dropCount, bool firstPicture)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // The animation's pictures are its own 420f buffers; the tests' real pictures are not.
    const bool placeholder =
        CVPixelBufferGetPixelFormatType(picture) == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    if (placeholder) {
        // Announces the held picture to WaitUntilPlaceholderHeld() and then waits for
        // HoldPlaceholders(false). The wait gives up the mutex, so other calls are still recorded
        // meanwhile. With no hold set it passes straight through.
        m_Held = m_Hold;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return !m_Hold; });
        m_Held = false;
    }
    // Looked up after the hold, so a "destroy all" that arrives while the picture is held marks
    // this push as late.
    if (std::find(m_Calls.begin(), m_Calls.end(), "destroy all") != m_Calls.end())
        m_Calls.push_back("late push");
    m_Pushes.push_back({identifier, CVPixelBufferGetWidth(picture), CVPixelBufferGetHeight(picture),
                        presentationNs, firstPicture, placeholder});
    dropCount = dropsToReport;
    m_Changed.notify_all();
}

void CRecordingFacade::PushAudio(const std::string& identifier, int64_t, uint64_t, uint64_t, const float*,
                                 uint64_t)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Calls.push_back("audio " + identifier);
}

void CRecordingFacade::ResetDrops()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Repeated resets in a row become one entry, so comparisons do not depend on how many there
    // were; a reset after another call is listed again.
    if (m_Calls.empty() || m_Calls.back() != "reset drops")
        m_Calls.push_back("reset drops");
}

std::vector<CRecordingFacade::SCreate> CRecordingFacade::Creates()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Creates;
}

std::vector<std::string> CRecordingFacade::Calls()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Calls;
}

std::vector<CRecordingFacade::SPush> CRecordingFacade::Pushes()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Pushes;
}

size_t CRecordingFacade::PlaceholderPushes(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t count = 0;
    for (const SPush& push : m_Pushes)
        count += push.placeholder && push.id == id;
    return count;
}

bool CRecordingFacade::WaitForPlaceholders(const std::string& id, size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Each round takes the mutex only while counting, so pushes can go on between the polls.
    // ClearPushes() starts the count again from zero.
    while (PlaceholderPushes(id) < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void CRecordingFacade::ClearPushes()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Pushes.clear();
}

void CRecordingFacade::HoldPlaceholders(bool hold)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Hold = hold;
    m_Changed.notify_all();
}

bool CRecordingFacade::WaitUntilPlaceholderHeld()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_Held; });
}

CLogLines::CLogLines() : m_Manager(std::make_unique<utils::CWLogManager>(this)) {}

CLogLines::~CLogLines()
{
    // The log manager goes first, while the mutex and the lines it reports into still exist,
    // whatever order the members are declared in.
    m_Manager.reset();
}

void CLogLines::MakeRecord(logrec, const wchar_t* text, unsigned long length)
{
    std::wstring_convert<std::codecvt_utf8<wchar_t>> convert;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The length bounds the text, so no terminating zero is needed.
    m_Lines.push_back(convert.to_bytes(text, text + length));
}

bool CLogLines::Contains(const std::string& part)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const std::string& line : m_Lines) {
        if (line.find(part) != std::string::npos)
            return true;
    }
    return false;
}

void ManagerTest::SetUp()
{
    App();
    ASSERT_TRUE(m_DeadCamera.listen(QHostAddress::LocalHost));
    m_Manager = std::make_unique<QStreamSessionsManager>(Dependencies());
    m_Manager->InitVirtualCamera();
    // Filled in by createFacade, so this fails unless InitVirtualCamera() has really created the
    // recorder.
    ASSERT_TRUE(m_Facade);
}

void ManagerTest::TearDown()
{
    // m_Facade points to nothing valid after this; only m_LastFacadeCalls can still be read.
    m_Manager.reset();
    SpinUntil([] { return true; });
}

QStreamSessionsManager::SDependencies ManagerTest::Dependencies()
{
    QStreamSessionsManager::SDependencies dependencies;
    dependencies.createFacade = [this](IVirtualDeviceFacade::IObserver&) {
        auto facade = std::make_unique<CRecordingFacade>(&m_LastFacadeCalls);
        // The plain pointer is taken before ownership moves to the manager, and is valid only as
        // long as the manager keeps the facade.
        m_Facade = facade.get();
        return std::unique_ptr<IVirtualDeviceFacade>(std::move(facade));
    };
    dependencies.checkH265 = [] { return false; };
    return dependencies;
}

void ManagerTest::Add(const QString& id, const QString& name)
{
    m_Manager->AddDevice(id, name, QHostAddress::LocalHost, m_DeadCamera.serverPort(),
                         QHostAddress::LocalHost, DeviceType(0), QString(), QString(), QByteArray(), false,
                         false, false, cameraman::EServiceType(0));
}

QStreamSession* ManagerTest::Session(const QString& id)
{
    for (QStreamSession* session : m_Manager->findChildren<QStreamSession*>()) {
        if (session->objectName().isEmpty() || session->objectName() == id)
            return session;
    }
    return nullptr;
}

} // namespace manager_test
