// The extension behind the in-process camera service, used through the client calls as the
// application and a client application use them.
#include "TestSupport.h"
#include <camera_extension/PyxaVirtualWebcamProviderSource.h>
#include <cmio_fake/CMIOFakeService.h>
#include <cmio_fake/CMIOTestClient.h>

#include <CoreMediaIO/CMIOStandIn.h>
#include <cmio_wire/Wire.h>
#include <mach/mach_time.h>

#include <gtest/gtest.h>

#include <thread>

using namespace cmio_test;
using namespace ext_test;
using namespace std::chrono_literals;

namespace {

// Registers the provider with a camera service running in this process and uses it through the
// client-side calls, as separate applications would. Commands travel as bytes written to a
// property of the provider; frames enter through the sink stream's queue and come back through the
// source stream's. Results arrive by notification, so the tests register a listener or callback
// and wait for it before they read. The order is fixed: service ready, provider added, its object
// looked up, camera created, streams opened. The last test sets up its own service, which does not
// take this program for the application.
const char kBundle[] = "org.pyxa.test.CameraExtension";

// Collects what a source stream delivers. Its address is given to the stream as the callback's
// refCon, so it must stay in place until the stream has stopped.
struct Received
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CMSampleBufferRef> frames;
    // Filled in by CMIOStreamCopyBufferQueue, whose caller owns the result; the destructor
    // releases it.
    CMSimpleQueueRef queue = nullptr;

    // Empties the queue on each call, since one notification may stand for several buffers. The
    // references taken out now belong to frames, and the lock covers the list because the test
    // reads it from another thread.
    static void Altered(CMIOStreamID, void*, void* refCon)
    {
        auto* self = static_cast<Received*>(refCon);
        std::lock_guard<std::mutex> lock(self->mutex);
        while (const void* e = CMSimpleQueueDequeue(self->queue))
            self->frames.push_back(static_cast<CMSampleBufferRef>(const_cast<void*>(e)));
        self->changed.notify_all();
    }
    // Counts the frames received since the start, including those that came before the call, and
    // gives false after 30 seconds.
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return frames.size() >= n; });
    }
    ~Received()
    {
        for (CMSampleBufferRef f : frames)
            CFRelease(f);
        if (queue)
            CFRelease(queue);
    }
};

// Builds a 64 x 36 frame that can be recognised on arrival: the tag is its brightness value and
// also its sequence number. The timestamp is in nanoseconds and the duration 1000/29970 of a
// second. The caller owns the result.
CMSampleBufferRef TaggedFrame(uint8_t tag, int64_t ptsNs)
{
    CVPixelBufferRef pixels = nullptr;
    CVPixelBufferCreate(nullptr, 64, 36, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &pixels);
    CVPixelBufferLockBaseAddress(pixels, 0);
    std::memset(CVPixelBufferGetBaseAddressOfPlane(pixels, 0), tag, 64 * 36);
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    CMVideoFormatDescriptionRef d = nullptr;
    CMVideoFormatDescriptionCreateForImageBuffer(nullptr, pixels, &d);
    CMSampleTimingInfo timing{CMTimeMake(1000, 29970), CMTimeMake(ptsNs, 1000000000), kCMTimeInvalid};
    CMSampleBufferRef s = nullptr;
    CMIOSampleBufferCreateForImageBuffer(nullptr, pixels, d, &timing, tag, 0, &s);
    // The sample buffer keeps its own references to the description and the pixels, so both are
    // released here.
    CFRelease(d);
    CVPixelBufferRelease(pixels);
    return s;
}

// Writes the archive to the command property as plain bytes; a status other than 0 means that the
// command was refused or failed.
OSStatus Send(CMIOObjectID provider, const NSRef<NSData>& command)
{
    return SetBytes(provider, Code("cmdc"), command->bytes(), static_cast<UInt32>(command->length()));
}

class ExtensionService : public testing::Test
{
protected:
    // The steps depend on each other: a provider can be added once the service is ready, and its
    // bundle identifier resolves once it has been added. An identifier that cannot be resolved
    // gives object 0.
    void SetUp() override
    {
        ASSERT_TRUE(m_Service.Ready());
        m_Source = PyxaVirtualWebcamProviderSource::Create(nullptr);
        ASSERT_TRUE(m_Service.AddProvider(m_Source->provider, kBundle));
        m_Provider = Translate(kCMIOHardwarePropertyPlugInForBundleID, kBundle);
        ASSERT_NE(m_Provider, 0u);
    }

    // Connects, creates a camera with the three resolutions 1080p, 720p and 480p, and gives the
    // object found under the UID, which the callers check against 0.
    CMIOObjectID CreateCamera(const std::string& uid)
    {
        Recorder devices;
        // Listens before the commands are sent, so that the change of the device list cannot slip
        // by unseen.
        devices.Listen(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices);
        EXPECT_EQ(Send(m_Provider, Command({{"cmd", std::string("connect")}, {"pid", (long long)getpid()}})),
                  0);
        EXPECT_EQ(Send(m_Provider, Command({{"cmd", std::string("create_device")},
                                            {"name", std::string("Cam (Wireless)")},
                                            {"uuid", uid},
                                            {"resolutions", std::vector<long long>{5, 4, 2}}})),
                  0);
        EXPECT_TRUE(devices.WaitFor(
            [&] { return devices.Count(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices); }));
        // The recorder is local, so it has to stop listening before it goes out of scope.
        devices.Unlisten(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices);
        return Translate(kCMIOHardwarePropertyDeviceForUID, uid);
    }

    LogCapture m_Log;
    pyxa_cmio::FakeCameraService m_Service;
    std::shared_ptr<PyxaVirtualWebcamProviderSource> m_Source;
    CMIOObjectID m_Provider = 0;
};

TEST_F(ExtensionService, TheApplicationsCommandsPublishACamera)
{
    EXPECT_EQ(GetString(m_Provider, Code("epvb")), "");
    EXPECT_EQ(GetString(m_Provider, kCMIOObjectPropertyManufacturer), "Vendraco");
    const CMIOObjectID device = CreateCamera("cam/../1"); // any text is a UID, never a path
    ASSERT_NE(device, 0u);
    EXPECT_EQ(GetIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices),
              std::vector<CMIOObjectID>{device});
    EXPECT_EQ(GetIds(m_Provider, kCMIOObjectPropertyOwnedObjects), std::vector<CMIOObjectID>{device});
    EXPECT_EQ(GetString(device, kCMIOObjectPropertyName), "Cam (Wireless)");
    EXPECT_EQ(GetString(device, kCMIODevicePropertyDeviceUID), "cam/../1");
    EXPECT_EQ(GetString(device, kCMIODevicePropertyModelUID), "Pyxa Camera");
    UInt32 plugIn = 0, transport = 0, mcaf = 0;
    EXPECT_EQ(GetU32(device, kCMIODevicePropertyPlugIn, plugIn), 0);
    EXPECT_EQ(plugIn, m_Provider);
    EXPECT_EQ(GetU32(device, kCMIODevicePropertyTransportType, transport), 0);
    EXPECT_EQ(transport, 0x76697274u);
    EXPECT_EQ(GetU32(device, Code("mcaf"), mcaf), 0);
    // 7 stands for a camera that nobody reads.
    EXPECT_EQ(mcaf, 7u);
    const std::vector<CMIOObjectID> streams = GetIds(device, kCMIODevicePropertyStreams);
    ASSERT_EQ(streams.size(), 2u);
    // The input scope holds the source stream alone, since that is the one clients read from.
    EXPECT_EQ(GetIds(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput),
              std::vector<CMIOObjectID>{streams[0]});
    // Starts at 9 so that the expected 0, an output stream, must have been written by the call.
    UInt32 direction = 9;
    EXPECT_EQ(GetU32(streams[1], kCMIOStreamPropertyDirection, direction), 0);
    EXPECT_EQ(direction, 0u);
    EXPECT_EQ(GetString(streams[0], kCMIOObjectPropertyName), "Cam (Wireless).Video.Source");

    // Reading the command channel gives its placeholder.
    const CMIOObjectPropertyAddress cmdc = Address(Code("cmdc"));
    char placeholder[64] = {};
    UInt32 used = 0;
    ASSERT_EQ(
        CMIOObjectGetPropertyData(m_Provider, &cmdc, 0, nullptr, sizeof placeholder, &used, placeholder), 0);
    // The length comes from the call, as the text arrives without a terminator.
    EXPECT_EQ(std::string(placeholder, used), "This is not a property you are looking for");

    // An unknown command is a failed write, with the extension's reason.
    EXPECT_NE(Send(m_Provider, Command({{"cmd", std::string("Connect")}})), 0);
    EXPECT_FALSE(pyxa_cmio::LastErrorDescription().empty());
    EXPECT_EQ(Send(m_Provider, Command({{"cmd", std::string("destroy_all_devices")}})), 0);
    // Read without waiting, so the camera must be gone by the time the write has returned.
    EXPECT_TRUE(GetIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).empty());
}

// Follows frames from the feeding application to a reading one, with both roles played by this
// process. The drop count must stay 0 while the sink is idle and rise once a late frame is sent.
TEST_F(ExtensionService, FramesFromTheSinkReachTheSourceAndDropsAreCountedOnlyWhenDropped)
{
    const CMIOObjectID device = CreateCamera("cam-1");
    const std::vector<CMIOObjectID> streams = GetIds(device, kCMIODevicePropertyStreams);
    ASSERT_EQ(streams.size(), 2u);
    Recorder changes;
    // Registered before the stream starts; otherwise the first change of the active format could
    // be missed.
    changes.Listen(device, Code("mcaf"));

    // A client application opens the camera at 720p.
    ASSERT_EQ(SetFormat(streams[0], 1280, 720), 0);
    Received received;
    ASSERT_EQ(CMIOStreamCopyBufferQueue(streams[0], &Received::Altered, &received, &received.queue), 0);
    ASSERT_EQ(CMIODeviceStartStream(device, streams[0]), 0);
    ASSERT_TRUE(changes.WaitFor([&] { return changes.Count(device, Code("mcaf")) >= 1; }));
    UInt32 mcaf = 0;
    EXPECT_EQ(GetU32(device, Code("mcaf"), mcaf), 0);
    // 4 is 720p, the format set above, which shows now that a client streams.
    EXPECT_EQ(mcaf, 4u);

    // The application feeds the sink; a second feeder is refused.
    CMSimpleQueueRef sink = nullptr;
    ASSERT_EQ(CMIOStreamCopyBufferQueue(streams[1], nullptr, nullptr, &sink), 0);
    ASSERT_EQ(CMIODeviceStartStream(device, streams[1]), 0);
    {
        std::string error;
        // Speaks the wire protocol over a connection of its own, so that the service sees a client
        // other than the one already feeding the sink.
        auto second = pyxa_ipc::Connection::Connect(
            pyxa_ipc::ServiceSocketPath(pyxa_cmio_wire::kServiceName, &error), &error);
        ASSERT_TRUE(second) << error;
        second->Start({});
        NSRef<NSMutableDictionary> body = pyxa_cmio_wire::NewDictionary();
        pyxa_cmio_wire::Put(body.get(), "d", (long long)device);
        pyxa_cmio_wire::Put(body.get(), "st", (long long)streams[1]);
        EXPECT_EQ(second->Request(pyxa_cmio_wire::kStartStream, body.get(), 30s).status,
                  kCMIODevicePermissionsError);
    }
    // Idle ticks drop nothing.
    std::this_thread::sleep_for(200ms);
    // Starts at 99, so a call that wrote nothing would not pass for a count of 0.
    UInt32 drops = 99;
    EXPECT_EQ(GetU32(device, Code("drps"), drops), 0);
    EXPECT_EQ(drops, 0u);

    // This clock runs with mach_absolute_time, so the timestamps built from it can be compared
    // with the present.
    const int64_t start = static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
    // Well ahead of their time, so that a loaded machine's late ticks still find them due.
    for (uint8_t i = 1; i <= 10; ++i)
        ASSERT_EQ(CMSimpleQueueEnqueue(sink, TaggedFrame(i, start + 200000000 + i * 33366700)), 0);
    ASSERT_TRUE(received.WaitFor(1));
    {
        // The callback may still be adding frames while the first one is examined.
        std::lock_guard<std::mutex> lock(received.mutex);
        CMSampleBufferRef first = received.frames.front();
        CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(first);
        ASSERT_NE(pixels, nullptr);
        // The camera runs at 1280 x 720, but the frame arrives in the size it was sent, unscaled.
        EXPECT_EQ(CVPixelBufferGetWidth(pixels), 64u);
        const uint8_t tag = *static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, 0));
        // On a slow machine the first frame received need not be the first one sent, so the tag
        // decides which timestamp is expected: tag 3 means start + 300.1001 ms.
        EXPECT_GE(tag, 1);
        EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(first).value, start + 200000000 + tag * 33366700);
    }
    // A frame that is already late is dropped, and counted.
    ASSERT_EQ(CMSimpleQueueEnqueue(sink, TaggedFrame(9, start - 1000000000)), 0);
    ASSERT_TRUE(changes.Listen(device, Code("drps")) == 0);
    ASSERT_TRUE(changes.WaitFor([&] { return changes.Count(device, Code("drps")) >= 1; }));
    EXPECT_EQ(GetU32(device, Code("drps"), drops), 0);
    // A lower bound, because a late tick may have dropped some of the ten earlier frames as well.
    EXPECT_GE(drops, 1u);
    const UInt32 zero = 0;
    EXPECT_EQ(SetBytes(device, Code("drps"), &zero, sizeof zero), 0);

    EXPECT_EQ(CMIODeviceStopStream(device, streams[0]), 0);
    // The recorder counts from the beginning: the first change came with the start, the second
    // comes with this stop.
    ASSERT_TRUE(changes.WaitFor([&] { return changes.Count(device, Code("mcaf")) >= 2; }));
    EXPECT_EQ(GetU32(device, Code("mcaf"), mcaf), 0);
    EXPECT_EQ(mcaf, 7u);
    EXPECT_EQ(CMIODeviceStopStream(device, streams[1]), 0);
    // The sink's queue came from a Copy call and belongs to the test; the source's queue is
    // released by Received.
    CFRelease(sink);
}

// The service is given an application path that does not exist, so the commands of this program
// count as those of a stranger. Both create_device and connect must then fail, with no camera
// published and no process watched.
TEST(ExtensionServiceTrust, CommandsFromAnotherProgramAreRefused)
{
    LogCapture log;
    pyxa_cmio::FakeCameraService service("/nonexistent/application");
    ASSERT_TRUE(service.Ready());
    auto source = PyxaVirtualWebcamProviderSource::Create(nullptr);
    ASSERT_TRUE(service.AddProvider(source->provider, kBundle));
    const CMIOObjectID provider = Translate(kCMIOHardwarePropertyPlugInForBundleID, kBundle);
    EXPECT_NE(Send(provider, Command({{"cmd", std::string("create_device")},
                                      {"name", std::string("Intruder")},
                                      {"uuid", std::string("x")},
                                      {"resolutions", std::vector<long long>{5}}})),
              0);
    EXPECT_TRUE(GetIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).empty());
    EXPECT_NE(Send(provider, Command({{"cmd", std::string("connect")}, {"pid", 1LL}})), 0);
    EXPECT_EQ(source->watchdog()->watchedPid(), 0);
    EXPECT_TRUE(log.Contains("refused"));
}

} // namespace
