// Every thread that enters the sessions manager at once: the animation, two listener threads
// starting and stopping clients, decoder threads delivering pictures and sound, and the main
// thread adding and removing cameras. Run under the thread checker, it must show no race; under
// any build, no deadlock.
#include <atomic>
#include <thread>

#include <CoreVideo/CoreVideo.h>

#include "ManagerFixture.h"

using namespace manager_test;

namespace {

// Stands in for the virtual devices and keeps only atomic counts, so threads can enter it at the
// same time without a lock of its own.
class CCountingFacade : public IVirtualDeviceFacade
{
public:
    void CreateCamera(const std::string&, const std::string&, const std::vector<uint32_t>&, int64_t) override
    {
        ++creates;
    }
    void DestroyCamera(const std::string&) override { ++destroys; }
    void DestroyAllCameras() override {}
    void PushVideoFrame(const std::string&, CVPixelBufferRef, int64_t, int64_t, uint32_t& dropCount,
                        bool) override
    {
        ++pictures;
        dropCount = 0;
    }
    void PushAudio(const std::string&, int64_t, uint64_t, uint64_t, const float*, uint64_t) override
    {
        ++blocks;
    }
    void ResetDrops() override {}

    std::atomic<int> creates{0}, destroys{0}, pictures{0}, blocks{0};
};

} // namespace

TEST(ManagerStress, AllThreadsAtOnce)
{
    App();
    QTcpServer deadCamera;
    ASSERT_TRUE(deadCamera.listen(QHostAddress::LocalHost));
    CCountingFacade* facade = nullptr;
    QStreamSessionsManager::SDependencies dependencies;
    dependencies.checkH265 = [] { return false; };
    // The raw pointer is taken before ownership moves to the manager, so the test can read the
    // counts only while the manager lives.
    dependencies.createFacade = [&](IVirtualDeviceFacade::IObserver&) {
        auto made = std::make_unique<CCountingFacade>();
        facade = made.get();
        return std::unique_ptr<IVirtualDeviceFacade>(std::move(made));
    };
    auto manager = std::make_unique<QStreamSessionsManager>(dependencies);
    manager->InitVirtualCamera();
    manager->SetStreamStopDelay(1);

    const std::string ids[] = {"cam-a", "cam-b"};
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int listener = 0; listener < 2; ++listener) {
        threads.emplace_back([&, listener] {
            // The two listeners start on different cameras and swap each turn: at i = 0 listener 0
            // takes cam-a and listener 1 cam-b, at i = 1 the reverse. The second argument cycles
            // through 2 to 5.
            for (unsigned i = 0; running; ++i) {
                const std::string& id = ids[(i + listener) % 2];
                manager->DeviceStreamStart(id, int(2 + i % 4), listener);
                std::this_thread::yield();
                manager->DeviceStreamStop(id, listener);
            }
        });
    }
    CVPixelBufferRef picture = nullptr;
    CVPixelBufferCreate(nullptr, 64, 64, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &picture);
    const float sound[2 * 64] = {};
    for (int decoder = 0; decoder < 2; ++decoder) {
        threads.emplace_back([&, decoder] {
            uint64_t drops = 0;
            // These threads start before the first AddDevice and run on between rounds, so media
            // can also arrive for a camera that is not there. Sample times advance by the block
            // length: 0, 64, 128.
            for (int64_t t = 0; running; ++t) {
                manager->OnVideoFrame(ids[decoder], picture, t, t, &drops);
                manager->OnAudioFrame(ids[decoder], t * 64, 0, 64, sound, sizeof sound);
            }
        });
    }

    // Both cameras are gone at the end of each round, so the next adds them anew. The order of
    // removal alternates: cam-a goes first in round 0, cam-b in round 1.
    for (int round = 0; round < 8; ++round) {
        for (const std::string& id : ids) {
            manager->AddDevice(QString::fromStdString(id), "Cam", QHostAddress::LocalHost,
                               deadCamera.serverPort(), QHostAddress::LocalHost, DeviceType(0), QString(),
                               QString(), QByteArray(), false, false, false, cameraman::EServiceType(0));
        }
        Spin(50);
        manager->ResetFirstFrame(QString::fromStdString(ids[round % 2]));
        manager->SetLatency(150 + round);
        manager->ResetDebugInfo();
        manager->HasStartedClients();
        manager->RemoveDevice(QString::fromStdString(ids[round % 2]));
        Spin(20);
        manager->RemoveDevice(QString::fromStdString(ids[(round + 1) % 2]));
    }
    // The threads hold references to locals of this test, so they must be joined before the
    // manager goes. The fatal assertion waits until then too, because returning with joinable
    // threads would terminate the process.
    running = false;
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(facade);
    // 8 rounds with 2 cameras each make 16. The number of pictures depends on scheduling, so it
    // only has to be above zero.
    EXPECT_EQ(facade->creates, 16);
    EXPECT_EQ(facade->destroys, 16);
    EXPECT_GT(facade->pictures, 0);
    // Ends the manager before this test gives up its reference to the picture; `facade` must not
    // be used from here on.
    manager.reset();
    CVPixelBufferRelease(picture);
}
