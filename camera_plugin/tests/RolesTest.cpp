// Both roles in one process through the camera device layer's host: the application's plug-in
// (the server) and another process's (a client), with the assistant between them.
#include "PluginHarness.h"
#include "PyxaVirtualCamBundle.h"

#include <camera_assistant/CameraAssistant.h>

#include <CoreMediaIO/CMIOSampleBuffer.h>
#include <CoreMediaIO/CMIOStandIn.h>
#include <mach/mach_time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

using namespace vcam_test;

namespace {

// SetUp starts the assistant, then a server and a client plug-in, and adopts both, so that one
// process sees the devices of each. A command to the server makes a camera that appears under
// both. Pictures pushed into the application's sink come out of the client's source queue, while
// the client's format and drop count travel back and are read from the application's device as
// kMcaf and kDrps. News crosses the assistant with a delay, so the tests wait for a condition with
// RunUntil or FeedUntil before they check a result from the other side.
CMIOObjectPropertyAddress At(CMIOObjectPropertySelector s,
                             CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal)
{
    return CMIOObjectPropertyAddress{s, scope, 0};
}

// The status is dropped and a failed read shows as 0xFFFFFFFF. A caller that tests for "at least"
// has to rule that value out itself.
UInt32 U32(CMIOObjectID o, CMIOObjectPropertySelector s)
{
    const CMIOObjectPropertyAddress a = At(s);
    UInt32 v = 0xFFFFFFFF, used = 0;
    CMIOObjectGetPropertyData(o, &a, 0, nullptr, sizeof v, &used, &v);
    return v;
}

std::vector<CMIOObjectID> Ids(CMIOObjectID o, CMIOObjectPropertySelector s)
{
    const CMIOObjectPropertyAddress a = At(s);
    UInt32 size = 0, used = 0;
    if (CMIOObjectGetPropertyDataSize(o, &a, 0, nullptr, &size) != noErr)
        return {};
    // Four bytes to an ID, so a size of 8 gives two. The list is cut to what was really written,
    // in case it shrank between the two calls; if the second call fails, used stays 0 and the
    // result is empty.
    std::vector<CMIOObjectID> ids(size / 4);
    if (!ids.empty())
        CMIOObjectGetPropertyData(o, &a, 0, nullptr, size, &used, ids.data());
    ids.resize(used / 4);
    return ids;
}

// The published device of that plug-in object, 0 when none.
CMIOObjectID DeviceOf(CMIOObjectID plugIn)
{
    // The system object lists the devices of both plug-ins together, and only the owner property
    // tells the server's camera from the client's copy.
    for (CMIOObjectID d : Ids(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices))
        if (U32(d, kCMIODevicePropertyPlugIn) == plugIn)
            return d;
    return 0;
}

// Nanoseconds of the uptime clock, the one mach time counts, so stamps made from it can be
// compared with the pacing's time. Wall-clock time would not do.
int64_t Now()
{
    return static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
}

// What a client program reads from its source stream.
struct Reader
{
    // May run on another thread than the test, so it touches nothing but the atomic counter. The
    // queue is emptied by Drain on the test's own thread.
    static void Altered(CMIOStreamID, void*, void* refCon) { static_cast<Reader*>(refCon)->arrived++; }
    // Takes all that has arrived, and nothing while there is no queue yet. A dequeued buffer
    // belongs to the reader, which releases it after noting the stamp and the sequence number that
    // Push wrote into the first eight bytes of the picture.
    void Drain()
    {
        while (auto s = static_cast<CMSampleBufferRef>(
                   const_cast<void*>(queue ? CMSimpleQueueDequeue(queue) : nullptr))) {
            CVPixelBufferRef p = CMSampleBufferGetImageBuffer(s);
            uint64_t seq = 0;
            std::memcpy(&seq, CVPixelBufferGetBaseAddressOfPlane(p, 0), sizeof seq);
            sequences.push_back(seq);
            times.push_back(CMSampleBufferGetPresentationTimeStamp(s).value);
            CFRelease(s);
        }
    }
    std::atomic<int> arrived{0};
    CMSimpleQueueRef queue = nullptr;
    std::vector<uint64_t> sequences;
    std::vector<int64_t> times;
};

// The feeder keeps its own time and needs no word from the sink's queue.
void Ignore(CMIOStreamID, void*, void*) {}

class Roles : public ::testing::Test
{
protected:
    // The order counts: the assistant must be listening before a plug-in is created, because
    // XpcError is checked straight after and is empty only if the connection was accepted. The
    // server comes before the client.
    void SetUp() override
    {
        pyxa_cmio::ResetClientForTest();
        m_Assistant = StartAssistant();
        ASSERT_TRUE(m_Assistant);
        m_Server = CPlugInInterface::CreateWithRole(CXpcWrapper::eServer);
        ASSERT_EQ(CPlugInInterface::FromRef(m_Server)->XpcError(), "");
        m_ServerId = pyxa_cmio::AdoptDALPlugIn(m_Server, "test.server");
        m_Client = CPlugInInterface::CreateWithRole(CXpcWrapper::eClient);
        ASSERT_EQ(CPlugInInterface::FromRef(m_Client)->XpcError(), "");
        m_ClientId = pyxa_cmio::AdoptDALPlugIn(m_Client, "test.client");
        ASSERT_NE(m_ServerId, 0u);
        ASSERT_NE(m_ClientId, 0u);
    }
    // Also runs when SetUp gave up early, hence the test for a missing assistant. The plug-ins go
    // first, while the assistant can still hear them, and the queues last, when no stream uses
    // them any more.
    void TearDown() override
    {
        pyxa_cmio::UnloadDALPlugIns();
        if (m_Assistant)
            m_Assistant->Stop();
        ReleaseQueues();
    }
    // The queues hold buffers of their own once their streams are gone.
    void ReleaseQueues()
    {
        for (CMSimpleQueueRef* q : {&m_Sink, &m_Reader.queue}) {
            if (!*q)
                continue;
            // A simple queue neither retains nor releases its items, so buffers left in it would
            // leak with the queue.
            while (const void* b = CMSimpleQueueDequeue(*q))
                CFRelease(static_cast<CFTypeRef>(b));
            // The pointer is cleared after this, so a test may call ReleaseQueues itself and
            // TearDown then finds nothing to do.
            CFRelease(*q);
            *q = nullptr;
        }
    }
    // The second setting is the program allowed to be the server. Here it is this test's own
    // executable, with links resolved, so that the server made in this process is accepted. The
    // result is null if the assistant cannot listen.
    static std::shared_ptr<pyxa_camera_assistant::CameraAssistant> StartAssistant()
    {
        auto a = pyxa_camera_assistant::CameraAssistant::Create(
            {PYXA_VCAM_ASSISTANT_SERVICE, std::filesystem::canonical("/proc/self/exe").string()});
        std::string error;
        return a->Listen(&error) ? a : nullptr;
    }

    // The application: a camera, its sink stream started and fed.
    void CreateCamera()
    {
        ASSERT_EQ(CreateDevice(m_Server, m_ServerId, "cam-1"), noErr);
        // The server's device and the client's copy are published separately, the latter only once
        // word has come through the assistant.
        ASSERT_TRUE(RunUntil([&] { return DeviceOf(m_ServerId) && DeviceOf(m_ClientId); }));
        m_AppDevice = DeviceOf(m_ServerId);
        m_ClientDevice = DeviceOf(m_ClientId);
        const std::vector<CMIOObjectID> app = Ids(m_AppDevice, kCMIODevicePropertyStreams);
        ASSERT_EQ(app.size(), 2u);
        // The application's camera lists its source first and its sink second.
        m_AppSink = app[1];
        const std::vector<CMIOObjectID> client = Ids(m_ClientDevice, kCMIODevicePropertyStreams);
        ASSERT_EQ(client.size(), 1u); // a client's camera has no sink
        m_ClientSource = client[0];
        ASSERT_EQ(CMIOStreamCopyBufferQueue(m_AppSink, &Ignore, nullptr, &m_Sink), noErr);
        ASSERT_NE(m_Sink, nullptr);
        ASSERT_EQ(CMIODeviceStartStream(m_AppDevice, m_AppSink), noErr);
        // 7 is what kMcaf reads while no client asks for a format.
        EXPECT_EQ(U32(m_AppDevice, kMcaf), 7u) << "the application's own sink is no client";
    }
    // The format is set before the stream starts. 1920 by 1080 then shows as 5 in the
    // application's kMcaf, and 1280 by 720 as 4.
    void OpenClient(int32_t width, int32_t height)
    {
        CMVideoFormatDescriptionRef d = nullptr;
        CMVideoFormatDescriptionCreate(nullptr, 0x34323066, width, height, nullptr, &d);
        const CMIOObjectPropertyAddress pft = At(kCMIOStreamPropertyFormatDescription);
        ASSERT_EQ(CMIOObjectSetPropertyData(m_ClientSource, &pft, 0, nullptr, sizeof d, &d), noErr);
        CFRelease(d);
        ASSERT_EQ(CMIOStreamCopyBufferQueue(m_ClientSource, &Reader::Altered, &m_Reader, &m_Reader.queue),
                  noErr);
        ASSERT_EQ(CMIODeviceStartStream(m_ClientDevice, m_ClientSource), noErr);
    }
    // One picture into the sink, stamped `pts`, its sequence number in its first bytes.
    void Push(int64_t pts)
    {
        // Forty pictures are made on first use and used in turn, so sequence number 41 writes into
        // picture 1 again. At the feeding rate a picture's memory is overwritten after about 1.3
        // seconds, and the reader must have drained it by then.
        if (m_Pool.empty())
            for (int i = 0; i < 40; ++i) {
                CVPixelBufferRef p = nullptr;
                CVPixelBufferCreate(nullptr, 64, 36, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
                                    &p);
                m_Pool.push_back(p);
            }
        CVPixelBufferRef p = m_Pool[m_Sequence % m_Pool.size()];
        std::memcpy(CVPixelBufferGetBaseAddressOfPlane(p, 0), &m_Sequence, sizeof m_Sequence);
        CMVideoFormatDescriptionRef d = nullptr;
        CMVideoFormatDescriptionCreateForImageBuffer(nullptr, p, &d);
        const CMSampleTimingInfo t{CMTimeMake(1000, 29970), CMTimeMake(pts, 1000000000), kCMTimeInvalid};
        CMSampleBufferRef s = nullptr;
        // Counted up only here, after the copy into the picture, so both carry the same number.
        CMIOSampleBufferCreateForImageBuffer(nullptr, p, d, &t, m_Sequence++, 0, &s);
        CFRelease(d);
        // A successful enqueue hands the reference to whoever dequeues. A full queue refuses the
        // buffer, which is then released here; its number is spent, so a reader may see gaps but
        // no step back.
        if (CMSimpleQueueEnqueue(m_Sink, s) != noErr)
            CFRelease(s);
    }
    // Feeds at 29.97 frames per second, 40 ms ahead, while the main run loop runs, until `pred`.
    template <class Pred> bool FeedUntil(Pred pred, std::chrono::seconds bound = std::chrono::seconds(60))
    {
        return RunUntil(Feeder(pred), bound);
    }
    // The same while the main run loop never runs, as in a host whose main thread is busy.
    template <class Pred> bool FeedWithoutRunLoopUntil(Pred pred)
    {
        // Feeder drains and tests as well as feeds, so this loop needs nothing from the run loop.
        auto step = Feeder(pred);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!step()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Each call pushes at most one picture, then drains, then asks pred, which thus sees what has
    // just arrived. The next time moves on from the last one by 33.3667 ms, not from the present,
    // so stamps stay one period apart even when calls come late: after a delay of 100 ms the
    // following calls catch up one picture at a time. Each Feeder starts afresh at the present
    // time.
    template <class Pred> auto Feeder(Pred pred)
    {
        return [this, pred, next = Now()]() mutable {
            if (Now() >= next) {
                Push(next + 40000000);
                next += 33366700;
            }
            m_Reader.Drain();
            return pred();
        };
    }
    // Runs after TearDown, so the plug-ins and queues are gone before the pool lets go of its
    // pictures.
    ~Roles() override
    {
        for (CVPixelBufferRef p : m_Pool)
            CVPixelBufferRelease(p);
    }

    // First member, so it is set up before an assistant or plug-in exists and removed after the
    // others.
    RuntimeFolder m_Folder;
    std::shared_ptr<pyxa_camera_assistant::CameraAssistant> m_Assistant;
    CMIOHardwarePlugInRef m_Server = nullptr, m_Client = nullptr;
    CMIOObjectID m_ServerId = 0, m_ClientId = 0;
    CMIOObjectID m_AppDevice = 0, m_AppSink = 0, m_ClientDevice = 0, m_ClientSource = 0;
    CMSimpleQueueRef m_Sink = nullptr;
    Reader m_Reader;
    std::vector<CVPixelBufferRef> m_Pool;
    uint64_t m_Sequence = 0;
};

TEST_F(Roles, ACameraOfTheApplicationStreamsToAClient)
{
    ASSERT_NO_FATAL_FAILURE(CreateCamera());
    const CMIOObjectPropertyAddress uid = At(kCMIODevicePropertyDeviceUID);
    CFStringRef name = nullptr;
    UInt32 used = 0;
    ASSERT_EQ(CMIOObjectGetPropertyData(m_ClientDevice, &uid, 0, nullptr, sizeof name, &used, &name), noErr);
    EXPECT_EQ(name->utf8(), "cam-1");
    CFRelease(name);

    ASSERT_NO_FATAL_FAILURE(OpenClient(1920, 1080));
    ASSERT_TRUE(RunUntil([&] { return U32(m_AppDevice, kMcaf) == 5; }))
        << "the client's 1080p reaches the application";

    // 45 pictures are about a second and a half of feeding.
    ASSERT_TRUE(FeedUntil([&] { return m_Reader.sequences.size() >= 45; }));
    // In order, one period apart, the pictures' own memory.
    for (size_t i = 1; i < m_Reader.sequences.size(); ++i) {
        EXPECT_GT(m_Reader.sequences[i], m_Reader.sequences[i - 1]);
        EXPECT_GT(m_Reader.times[i], m_Reader.times[i - 1]);
    }

    // A picture a second late is dropped by the client's pacing; the application reads the total,
    // and its reset reaches the client.
    Push(Now() - 1000000000);
    // The second test excludes a failed read, which as 0xFFFFFFFF would pass for a large count.
    ASSERT_TRUE(
        FeedUntil([&] { return U32(m_AppDevice, kDrps) >= 1 && U32(m_AppDevice, kDrps) != 0xFFFFFFFF; }));
    auto clientDevice = CPlugInInterface::FromRef(m_Client)->Devices().at(0);
    EXPECT_GE(clientDevice->Drops(), 1u);
    // Feeding has stopped; on a loaded machine more pictures may still come due late and be dropped.
    // Once each is read or dropped, the application holds the client's total, and nothing is in
    // flight that could overwrite the reset.
    ASSERT_TRUE(RunUntil([&] {
        m_Reader.Drain();
        return U32(m_AppDevice, kDrps) == clientDevice->Drops();
    }));
    const UInt32 zero = 0;
    const CMIOObjectPropertyAddress drps = At(kDrps);
    ASSERT_EQ(CMIOObjectSetPropertyData(m_AppDevice, &drps, 0, nullptr, sizeof zero, &zero), noErr);
    // The application's own value changes at once; the client's follows through the assistant and
    // has to be waited for.
    EXPECT_EQ(U32(m_AppDevice, kDrps), 0u);
    ASSERT_TRUE(RunUntil([&] { return clientDevice->Drops() == 0; }));

    ASSERT_EQ(CMIODeviceStopStream(m_ClientDevice, m_ClientSource), noErr);
    // With its only client stopped, the camera has no active format again.
    ASSERT_TRUE(RunUntil([&] { return U32(m_AppDevice, kMcaf) == 7; }));

    // The application destroys its camera: the client's goes too.
    ASSERT_EQ(Command(m_Server, m_ServerId, Archive("destroy_device", {{"uuid", Str("cam-1")}})), noErr);
    ASSERT_TRUE(RunUntil([&] { return !DeviceOf(m_ClientId) && !DeviceOf(m_ServerId); }));
}

TEST_F(Roles, ASecondServerIsRefused)
{
    CMIOHardwarePlugInRef second = CPlugInInterface::CreateWithRole(CXpcWrapper::eServer);
    EXPECT_EQ(CPlugInInterface::FromRef(second)->XpcError(), "Another instance is already running");
    EXPECT_TRUE(m_Assistant->HasServer());
    // The fixture's server and client; the refused one is not counted.
    EXPECT_EQ(m_Assistant->PeerCount(), 2u);
    // It was never adopted, so the creator's reference is the only one and the count falls
    // straight to 0.
    EXPECT_EQ((*second)->Release(second), 0u);
}

TEST_F(Roles, OnlyTheTrustedApplicationIsTheServer)
{
    // The permitted program is fixed when an assistant is created, so the fixture's plug-ins and
    // assistant have to make way for one that expects another program.
    pyxa_cmio::UnloadDALPlugIns();
    m_Assistant->Stop();
    m_Assistant = pyxa_camera_assistant::CameraAssistant::Create({PYXA_VCAM_ASSISTANT_SERVICE, "/bin/true"});
    std::string error;
    ASSERT_TRUE(m_Assistant->Listen(&error)) << error;
    CMIOHardwarePlugInRef impostor = CPlugInInterface::CreateWithRole(CXpcWrapper::eServer);
    // The text is the same as for a second server, although none is registered here; HasServer
    // tells the two cases apart.
    EXPECT_EQ(CPlugInInterface::FromRef(impostor)->XpcError(), "Another instance is already running");
    EXPECT_FALSE(m_Assistant->HasServer());
    EXPECT_EQ((*impostor)->Release(impostor), 0u);
}

TEST_F(Roles, DestroyingAllCamerasReachesTheClients)
{
    ASSERT_NO_FATAL_FAILURE(CreateCamera());
    ASSERT_EQ(Command(m_Server, m_ServerId, Archive("destroy_all_devices")), noErr);
    ASSERT_TRUE(RunUntil([&] { return !DeviceOf(m_ClientId); }));
    // The assistant keeps a count of its own, which must not retain a camera the client has
    // already lost.
    EXPECT_EQ(m_Assistant->DeviceCount(), 0u);
}

TEST_F(Roles, BothRolesRegisterAgainWhenTheAssistantReturns)
{
    ASSERT_NO_FATAL_FAILURE(CreateCamera());
    ASSERT_NO_FATAL_FAILURE(OpenClient(1280, 720));
    ASSERT_TRUE(RunUntil([&] { return U32(m_AppDevice, kMcaf) == 4; }));
    m_Assistant->Stop();
    // The new assistant is made before the assignment lets the old one go, so the old one must
    // have stopped by now to free the service.
    m_Assistant = StartAssistant();
    ASSERT_TRUE(m_Assistant);
    // No command is sent again. The device count returns to 1 only if the server announces its
    // existing camera to the new assistant by itself.
    ASSERT_TRUE(RunUntil([&] { return m_Assistant->PeerCount() == 2 && m_Assistant->DeviceCount() == 1; }));
    EXPECT_EQ(CPlugInInterface::FromRef(m_Server)->Role(), CXpcWrapper::eServer);
    // The client asks again for its format, and pictures flow again.
    ASSERT_TRUE(RunUntil([&] { return U32(m_AppDevice, kMcaf) == 4; }));
    // Takes out pictures left from before, so that the 15 awaited below are counted from here.
    m_Reader.Drain();
    const size_t before = m_Reader.sequences.size();
    ASSERT_TRUE(FeedUntil([&] { return m_Reader.sequences.size() >= before + 15; }));
}

TEST_F(Roles, PicturesMoveWhileTheHostsMainThreadIsBusy)
{
    ASSERT_NO_FATAL_FAILURE(CreateCamera());
    ASSERT_NO_FATAL_FAILURE(OpenClient(1280, 720));
    ASSERT_TRUE(RunUntil([&] { return U32(m_AppDevice, kMcaf) == 4; }));
    // With the main run loop at rest, pictures arrive only if the sink and source are served from
    // elsewhere.
    ASSERT_TRUE(FeedWithoutRunLoopUntil([&] { return m_Reader.sequences.size() >= 15; }));
    EXPECT_TRUE(std::is_sorted(m_Reader.sequences.begin(), m_Reader.sequences.end()));
}

TEST_F(Roles, CamerasGoWhileTheirTimersRun)
{
    ASSERT_NO_FATAL_FAILURE(CreateCamera());
    ASSERT_NO_FATAL_FAILURE(OpenClient(1920, 1080));
    ASSERT_TRUE(FeedUntil([&] { return m_Reader.sequences.size() >= 5; }));
    // Unpublished from another thread while both timers fire.
    std::atomic<bool> done{false};
    std::thread destroyer([&] {
        Command(m_Server, m_ServerId, Archive("destroy_device", {{"uuid", Str("cam-1")}}));
        // Set once the command has returned. The wait below needs this as well as the device's
        // absence, so the main thread keeps feeding and running its loop for as long as the
        // command works.
        done = true;
    });
    ASSERT_TRUE(FeedUntil([&] { return done.load() && !DeviceOf(m_ClientId); }));
    destroyer.join();
    // Done before the loop runs again: a timer that outlived its stream would now meet a released
    // queue in the passes below.
    ReleaseQueues();
    // The run loop goes on without them.
    RunUntil([] { return false; }, std::chrono::seconds(0));
    // Up to 200 ms in all, about six frame periods, enough for a leftover timer to fire.
    for (int i = 0; i < 20; ++i)
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
}

} // namespace
