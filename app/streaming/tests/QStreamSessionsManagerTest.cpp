// The sessions manager with real stream sessions (their camera never answers) and a facade that
// records what it is asked: client counting and the stop delay, format choice, the statistics
// pass, pictures and the placeholder, the animation files, and the order of destruction.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <CoreVideo/CoreVideo.h>

#include "ManagerFixture.h"
#include "resources/AppResources.h"

#include <chrono>
#include <thread>

using namespace manager_test;

namespace {

CVPixelBufferRef Picture(size_t width, size_t height)
{
    CVPixelBufferRef picture = nullptr;
    CVPixelBufferCreate(nullptr, width, height, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr,
                        &picture);
    return picture;
}

// What the session was asked to do, seen on its signals to the control client.
struct SSessionSpies
{
    explicit SSessionSpies(QStreamSession* session)
        : starts(session, &QStreamSession::cameramanStartPvtpSession),
          stops(session, &QStreamSession::cameramanStopPvtpSession),
          formats(session, &QStreamSession::cameramanChangeVideoFormat)
    {
    }
    // Height asked for by the last format change, 0 when none.
    uint LastHeight() const { return formats.isEmpty() ? 0 : formats.last().at(1).toUInt(); }

    QSignalSpy starts, stops, formats;
};

// Delivers pictures from a decoder thread until one is pushed as the first of its stream; returns
// the drop count the first one reported, or -1 when none was first.
int64_t DeliverUntilFirst(QStreamSessionsManager& manager, CRecordingFacade& facade, CVPixelBufferRef picture)
{
    for (int64_t t = 1; t < 3000; t += 2) {
        uint64_t drops = 99;
        std::thread([&] { manager.OnVideoFrame("cam", picture, t, t + 1, &drops); }).join();
        if (facade.Pushes().back().first)
            return int64_t(drops);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

} // namespace

// Each row: calls from the platform's listener threads (S = start, P = stop: kind, format), then
// what the session was asked once everything queued ran and the stop delay passed.
TEST_F(ManagerTest, ClientCountingAndStopDelay)
{
    struct SCall
    {
        char op;
        int64_t kind;
        int format;
    };
    const struct
    {
        const char* name;
        std::vector<SCall> calls;
        int starts, stops;
        uint height; // last format asked for, 0 for none
    } rows[] = {
        {"video then audio: one start, format of the video", {{'S', 0, 4}, {'S', 1, 0}}, 1, 0, 720},
        {"audio alone: no format change", {{'S', 1, 0}}, 1, 0, 0},
        {"video twice: the second is refused", {{'S', 0, 4}, {'S', 0, 5}}, 1, 0, 720},
        {"both leave: one stop after the delay",
         {{'S', 0, 4}, {'S', 1, 0}, {'P', 0, 0}, {'P', 1, 0}},
         1,
         1,
         720},
        {"720p to 1080p, microphone idle", {{'S', 0, 4}, {'P', 0, 0}, {'S', 0, 5}}, 1, 0, 1080},
        {"720p to 1080p, microphone running",
         {{'S', 1, 0}, {'S', 0, 4}, {'P', 0, 0}, {'S', 0, 5}},
         1,
         0,
         1080},
        {"both leave and one returns",
         {{'S', 0, 4}, {'S', 1, 0}, {'P', 0, 0}, {'P', 1, 0}, {'S', 1, 0}},
         1,
         0,
         720},
        {"stop of a kind never started", {{'S', 0, 4}, {'P', 1, 0}}, 1, 0, 720},
    };
    m_Manager->SetStreamStopDelay(200);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Add("cam");
        QStreamSession* session = Session("cam");
        ASSERT_TRUE(session);
        SSessionSpies spies(session);
        // Back to back, as the platform reports a switch: nothing queued has run in between.
        OnListenerThread([&] {
            for (const SCall& call : row.calls) {
                if (call.op == 'S')
                    m_Manager->DeviceStreamStart("cam", call.format, call.kind);
                else
                    m_Manager->DeviceStreamStop("cam", call.kind);
            }
        });
        if (row.stops)
            EXPECT_TRUE(SpinUntil([&] { return spies.stops.count() >= row.stops; }));
        else
            Spin(600);
        EXPECT_EQ(spies.starts.count(), row.starts);
        EXPECT_EQ(spies.stops.count(), row.stops);
        EXPECT_EQ(spies.LastHeight(), row.height);
        m_Manager->RemoveDevice("cam");
    }
}

TEST_F(ManagerTest, StreamRestartsAfterTheStopAndDoubleStartIsLogged)
{
    m_Manager->SetStreamStopDelay(0);
    Add("cam");
    SSessionSpies spies(Session("cam"));
    OnListenerThread([&] { m_Manager->DeviceStreamStart("cam", 4, 0); });
    OnListenerThread([&] { m_Manager->DeviceStreamStart("cam", 4, 0); });
    EXPECT_TRUE(m_Log.Contains("DeviceStreamStart: Error this client has been already started "));
    OnListenerThread([&] { m_Manager->DeviceStreamStop("cam", 0); });
    ASSERT_TRUE(SpinUntil([&] { return spies.stops.count() == 1; }));
    EXPECT_FALSE(m_Manager->HasStartedClients());
    OnListenerThread([&] { m_Manager->DeviceStreamStart("cam", 4, 0); });
    ASSERT_TRUE(SpinUntil([&] { return spies.starts.count() == 2; }));
    EXPECT_TRUE(m_Manager->HasStartedClients());
}

TEST_F(ManagerTest, UnknownCamerasAreLoggedAndChangeNothing)
{
    OnListenerThread([&] {
        m_Manager->DeviceStreamStart("nobody", 4, 0);
        m_Manager->DeviceStreamStop("nobody", 0);
    });
    m_Manager->AuthorizeDevice("nobody", "secret");
    m_Manager->RemoveDevice("nobody");
    EXPECT_TRUE(m_Log.Contains("DeviceStreamStart: invalid pyxa id nobody"));
    EXPECT_TRUE(m_Log.Contains("DeviceStreamStop: No such camera nobody !!!!"));
    EXPECT_TRUE(m_Log.Contains("AuthorizeDevice: Error, no device nobody"));
    EXPECT_FALSE(m_Log.Contains("secret"));
    EXPECT_TRUE(m_Facade->Calls().empty());
    EXPECT_FALSE(m_Manager->HasStartedClients());
    EXPECT_TRUE(m_Manager->GetConnectedDeviceId().isEmpty());
}

TEST_F(ManagerTest, AddDeviceAnnouncesEachCameraOnce)
{
    Add("b-cam", "Beta");
    Add("b-cam", "Beta again");
    m_Manager->SetForce1080(true);
    Add("a-cam", "Alpha");
    const auto creates = m_Facade->Creates();
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].name, "Beta (Wireless)");
    EXPECT_EQ(creates[0].id, "b-cam");
    EXPECT_EQ(creates[0].resolutions, (std::vector<uint32_t>{5, 4, 2}));
    EXPECT_EQ(creates[1].name, "Alpha (Wireless)");
    EXPECT_EQ(creates[1].resolutions, (std::vector<uint32_t>{5}));
    EXPECT_GT(creates[1].anchorNs, creates[0].anchorNs);
    EXPECT_EQ(m_Manager->findChildren<QStreamSession*>().size(), 2);
    EXPECT_EQ(m_Manager->GetConnectedDeviceId(), "a-cam");

    m_Manager->RemoveDevice("a-cam");
    EXPECT_EQ(m_Facade->Calls(), (std::vector<std::string>{"destroy a-cam"}));
    EXPECT_EQ(m_Manager->findChildren<QStreamSession*>().size(), 1);
    EXPECT_EQ(m_Manager->GetConnectedDeviceId(), "b-cam");
}

TEST_F(ManagerTest, CameraWhoseSessionCannotBeMadeIsNotAnnounced)
{
    m_Manager->AddDevice("cam", "Cam", QHostAddress::LocalHost, m_DeadCamera.serverPort(),
                         QHostAddress::LocalHost, DeviceType(0), QString(), QString(), QByteArray(), false,
                         false, false, cameraman::EServiceType(7));
    EXPECT_TRUE(m_Log.Contains("AddDevice: no stream session for device cam: NO SUCH SERVICE TYPE"));
    EXPECT_TRUE(m_Facade->Creates().empty());
    EXPECT_TRUE(m_Manager->GetConnectedDeviceId().isEmpty());
    Add("cam"); // the camera can still be added once it can be served
    EXPECT_EQ(m_Facade->Creates().size(), 1u);
}

TEST_F(ManagerTest, ReportsOfARemovedSessionDoNotReachItsSuccessor)
{
    QSignalSpy disconnected(m_Manager.get(), &QStreamSessionsManager::sessionDisconnected);
    QSignalSpy certificates(m_Manager.get(), &QStreamSessionsManager::sessionCertificate);
    Add("cam");
    QStreamSession* old = Session("cam");
    // Reported, but still queued when the camera is removed and added again.
    emit old->sessionCertificate("cam", QByteArray(32, '\x01'));
    emit old->sessionDisconnected("cam", "The camera's identity has changed");
    m_Manager->RemoveDevice("cam");
    Add("cam");
    emit Session("cam")->sessionCertificate("cam", QByteArray(32, '\x02'));
    Spin(100);
    EXPECT_EQ(disconnected.count(), 0);
    ASSERT_EQ(certificates.count(), 1);
    EXPECT_EQ(certificates[0][1].toByteArray(), QByteArray(32, '\x02'));
}

TEST_F(ManagerTest, StatisticsPassAtOnceWhenTheFirstCameraArrives)
{
    QSignalSpy stats(m_Manager.get(), &QStreamSessionsManager::sessionUserStats);
    Add("cam");
    ASSERT_EQ(stats.count(), 1);
    EXPECT_EQ(stats[0][0].toString(), "cam");
    EXPECT_EQ(stats[0][1].toDouble(), 0.0);
    EXPECT_EQ(stats[0][2].toString(), "480p");
    EXPECT_EQ(stats[0][3].toString(), "H.264");
    Add("other");
    EXPECT_EQ(stats.count(), 1); // the timer already runs
    m_Manager->RemoveDevice("cam");
    m_Manager->RemoveDevice("other");
    Add("cam");
    EXPECT_EQ(stats.count(), 2); // the last removal stopped the timer; this add started it again
}

TEST_F(ManagerTest, FirstRealPictureEndsThePlaceholder)
{
    Add("cam");
    OnListenerThread([&] {
        m_Manager->DeviceStreamStart("cam", 4, 0);
        m_Manager->DeviceStreamStart("cam", 0, 1);
    });
    ASSERT_TRUE(m_Facade->WaitForPlaceholders("cam", 5));
    // One picture per tick, however many clients read the camera.
    auto pushes = m_Facade->Pushes();
    for (size_t i = 1; i < pushes.size(); ++i)
        EXPECT_NE(pushes[i].presentationNs, pushes[i - 1].presentationNs);
    EXPECT_EQ(pushes[0].width, 1280u);
    EXPECT_EQ(pushes[0].height, 720u);
    EXPECT_FALSE(pushes[0].first);

    CVPixelBufferRef picture = Picture(1280, 720);
    m_Facade->dropsToReport = 7;
    EXPECT_EQ(DeliverUntilFirst(*m_Manager, *m_Facade, picture), 0);
    uint64_t drops = 99;
    std::thread([&] { m_Manager->OnVideoFrame("cam", picture, 3, 4, &drops); }).join();
    EXPECT_EQ(drops, 7u);
    const size_t placeholders = m_Facade->PlaceholderPushes("cam");
    pushes = m_Facade->Pushes();
    ASSERT_GE(pushes.size(), 2u);
    EXPECT_TRUE(pushes[pushes.size() - 2].first);
    EXPECT_FALSE(pushes.back().first);
    EXPECT_EQ(m_Facade->Calls().back(), "reset drops");
    // No more placeholder pictures: a tick holds the manager's lock, so none was under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_Facade->PlaceholderPushes("cam"), placeholders);

    // Shown again on request; the next real picture is a first one again.
    m_Manager->ResetFirstFrame("cam");
    ASSERT_TRUE(m_Facade->WaitForPlaceholders("cam", placeholders + 3));
    EXPECT_EQ(DeliverUntilFirst(*m_Manager, *m_Facade, picture), 0);
    CVPixelBufferRelease(picture);
}

TEST_F(ManagerTest, PictureArrivingDuringAPlaceholderPushIsTheFirstAndNoPlaceholderFollows)
{
    Add("cam");
    OnListenerThread([&] { m_Manager->DeviceStreamStart("cam", 2, 0); });
    // The animation holds the manager's lock while its push waits in the facade; the camera's
    // picture arrives meanwhile (a loaded machine's painter can hold the lock for every picture).
    m_Facade->HoldPlaceholders(true);
    ASSERT_TRUE(m_Facade->WaitUntilPlaceholderHeld());
    CVPixelBufferRef picture = Picture(848, 480);
    m_Facade->dropsToReport = 7;
    uint64_t drops = 99;
    std::thread decoder([&] { m_Manager->OnVideoFrame("cam", picture, 1, 2, &drops); });
    m_Facade->HoldPlaceholders(false);
    decoder.join();
    // Pushed once, as the stream's first (its drop count reset), after the placeholder under way.
    auto pushes = m_Facade->Pushes();
    ASSERT_FALSE(pushes.empty());
    EXPECT_FALSE(pushes.back().placeholder);
    EXPECT_TRUE(pushes.back().first);
    EXPECT_EQ(drops, 0u);
    EXPECT_EQ(std::count_if(pushes.begin(), pushes.end(), [](const auto& p) { return !p.placeholder; }), 1);
    // The painter does not push another placeholder between the camera's pictures.
    const size_t placeholders = m_Facade->PlaceholderPushes("cam");
    for (int64_t t = 3; t < 30; t += 2) {
        std::thread([&] { m_Manager->OnVideoFrame("cam", picture, t, t + 1, &drops); }).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(m_Facade->PlaceholderPushes("cam"), placeholders);
    EXPECT_FALSE(m_Facade->Pushes().back().placeholder);
    CVPixelBufferRelease(picture);
}

TEST_F(ManagerTest, DestructionEndsTheAnimationThenDestroysAllDevicesOnce)
{
    Add("cam");
    OnListenerThread([&] { m_Manager->DeviceStreamStart("cam", 4, 0); });
    ASSERT_TRUE(m_Facade->WaitForPlaceholders("cam", 1));
    m_Manager.reset();
    m_Facade = nullptr;
    const auto& calls = m_LastFacadeCalls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "destroy all"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "late push"), 0);
}

TEST(ManagerSetUp, FacadeThatCannotBeMadeLeavesNoVirtualDevices)
{
    App();
    CLogLines log;
    QStreamSessionsManager::SDependencies dependencies;
    dependencies.checkH265 = [] { return true; };
    dependencies.createFacade =
        [](IVirtualDeviceFacade::IObserver&) -> std::unique_ptr<IVirtualDeviceFacade> {
        throw std::runtime_error("no endpoint");
    };
    QStreamSessionsManager manager(dependencies);
    manager.InitVirtualCamera();
    EXPECT_FALSE(manager.IsVirtualCameraAvailable());
    EXPECT_TRUE(log.Contains("Extensions/Plugins haven't been found"));
    EXPECT_TRUE(log.Contains("hevc_available: 1"));
}

TEST(ManagerSetUp, MissingOrBrokenAnimationStopsConstruction)
{
    App();
    InitAppResources();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    auto copy = [&](const char* name, qint64 bytes) {
        QFile source(QString(":/animation/images/%1").arg(name));
        source.open(QIODevice::ReadOnly);
        QFile target(folder.filePath(name));
        target.open(QIODevice::WriteOnly | QIODevice::Truncate);
        target.write(source.read(bytes < 0 ? source.size() : bytes));
    };
    QStreamSessionsManager::SDependencies dependencies;
    dependencies.checkH265 = [] { return false; };
    dependencies.animationFolder = folder.path() + "/";
    const struct
    {
        qint64 bytes1080, bytes720, bytes480;
        const char* error;
    } rows[] = {
        {-1, -1, -2, "QStreamSessionsManager: Can't load 480p animation binary"},  // missing
        {0, -1, -1, "QStreamSessionsManager: Can't load 1080p animation binary"},  // empty
        {-1, 200, -1, "QStreamSessionsManager: Can't load 720p animation binary"}, // cut short
    };
    for (const auto& row : rows) {
        QDir(folder.path()).removeRecursively();
        QDir().mkpath(folder.path());
        const std::pair<const char*, qint64> files[] = {{"animation_1080p.bin", row.bytes1080},
                                                        {"animation_720p.bin", row.bytes720},
                                                        {"animation_480p.bin", row.bytes480}};
        for (const auto& [name, bytes] : files) {
            if (bytes != -2)
                copy(name, bytes);
        }
        try {
            QStreamSessionsManager manager(dependencies);
            ADD_FAILURE() << row.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), row.error);
        }
    }
}
