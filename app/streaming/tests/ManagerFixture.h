// What the sessions manager's tests share: a Qt application, a facade that records what the
// manager asks of it, a log sink that keeps the lines, and a way to call the manager from another
// thread as the platform's listeners do.
#pragma once

#include <QCoreApplication>
#include <QTcpServer>
#include <atomic>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utils_CWLogManager.h"
#include "streaming/IVirtualDeviceFacade.h"
#include "streaming/QStreamSessionsManager.h"

namespace manager_test {

QCoreApplication& App();

// Runs the event loop until `done` holds or `timeoutMs` passed; true when it holds.
bool SpinUntil(const std::function<bool()>& done, int timeoutMs = 20000);
// Runs the event loop for a while.
void Spin(int ms);
// Runs `call` on a thread of its own and waits for it.
void OnListenerThread(const std::function<void()>& call);

class CRecordingFacade : public IVirtualDeviceFacade
{
public:
    struct SPush
    {
        std::string id;
        size_t width, height;
        int64_t presentationNs;
        bool first;
        bool placeholder; // pushed by the animation
    };
    struct SCreate
    {
        std::string name, id;
        std::vector<uint32_t> resolutions;
        int64_t anchorNs;
    };

    // `lastCalls` receives the calls when the manager destroys the facade.
    explicit CRecordingFacade(std::vector<std::string>* lastCalls = nullptr) : m_LastCalls(lastCalls) {}
    ~CRecordingFacade() override;

    void CreateCamera(const std::string& displayName, const std::string& identifier,
                      const std::vector<uint32_t>& resolutions, int64_t anchorNs) override;
    void DestroyCamera(const std::string& identifier) override;
    void DestroyAllCameras() override;
    void PushVideoFrame(const std::string& identifier, CVPixelBufferRef picture, int64_t timestamp,
                        int64_t presentationNs, uint32_t& dropCount, bool firstPicture) override;
    void PushAudio(const std::string& identifier, int64_t sampleTime, uint64_t hostTime, uint64_t frameCount,
                   const float* samples, uint64_t byteCount) override;
    void ResetDrops() override;

    std::vector<SCreate> Creates();
    // "destroy id", "destroy all", "reset drops", "audio id", "late push" (a picture after "destroy all")
    std::vector<std::string> Calls();
    std::vector<SPush> Pushes();
    size_t PlaceholderPushes(const std::string& id);
    // Waits (without the event loop) until `count` placeholder pictures reached `id`.
    bool WaitForPlaceholders(const std::string& id, size_t count);
    void ClearPushes();

    // While held, placeholder pushes wait inside the facade (the animation keeps the manager's
    // lock meanwhile).
    void HoldPlaceholders(bool hold);
    bool WaitUntilPlaceholderHeld();

    std::atomic<uint32_t> dropsToReport{0};

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<SCreate> m_Creates;
    std::vector<std::string> m_Calls;
    std::vector<SPush> m_Pushes;
    std::vector<std::string>* m_LastCalls;
    bool m_Hold = false;
    bool m_Held = false;
};

class CLogLines : public utils::CWLogManager::IObserver
{
public:
    CLogLines();
    ~CLogLines();
    void MakeRecord(logrec level, const wchar_t* text, unsigned long length) override;
    void Flush() override {}
    bool Contains(const std::string& part);

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
    std::unique_ptr<utils::CWLogManager> m_Manager;
};

// A manager with a recording facade, and a port where no camera answers.
class ManagerTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    QStreamSessionsManager::SDependencies Dependencies();
    void Add(const QString& id, const QString& name = "Cam");
    QStreamSession* Session(const QString& id);

    CLogLines m_Log;
    CRecordingFacade* m_Facade = nullptr;
    std::vector<std::string> m_LastFacadeCalls;
    std::unique_ptr<QStreamSessionsManager> m_Manager;
    QTcpServer m_DeadCamera;
};

} // namespace manager_test
