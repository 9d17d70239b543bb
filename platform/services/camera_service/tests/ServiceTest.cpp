// The camera service's own duties: running extensions (and running them again), who may ask it
// to reload, and the V4L2 bridge against a stand-in device node.
#include <camera_service/ExtensionSupervisor.h>
#include <camera_service/V4l2Bridge.h>
#include <cmio_fake/CMIOFakeService.h>
#include <cmio_fake/CMIOTestClient.h>
#include <cmio_fake/ScriptedProvider.h>
#include <support/Mappings.h>
#include <support/Process.h>
#include <support/RawClient.h>

#include <SystemExtensions/ExtensionStore.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <linux/videodev2.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>

using namespace cmio_test;
using namespace pyxa_camera_service;
using namespace std::chrono_literals;
using test_support::Mappings;
namespace fs = std::filesystem;

namespace {

const std::string kBundle = EXTENSION_BUNDLE;
// Must be the identifier of the bundle above: the tests start the extension by its path and then
// look it up by this name.
const std::string kIdentifier = EXTENSION_ID;

// Kills the extension's process from outside and checks that the supervisor starts another, and
// that the plug-in object keeps its id across the change.
TEST(Supervisor, AnExtensionThatDiesIsRunAgain)
{
    pyxa_cmio::FakeCameraService fake;
    ASSERT_TRUE(fake.Ready());
    // No store folder, as main passes for --no-store, so the bundle added below is the one
    // extension this supervisor runs.
    auto supervisor = ExtensionSupervisor::Create(fake.Service(), std::string());
    std::string error;
    ASSERT_TRUE(supervisor->AddBundle(kBundle, &error)) << error;
    const pid_t first = supervisor->PidOf(kIdentifier);
    ASSERT_GT(first, 0);
    const CMIOObjectID provider = Translate(kCMIOHardwarePropertyPlugInForBundleID, kIdentifier);
    ASSERT_NE(provider, 0u);
    EXPECT_EQ(GetString(provider, kCMIOObjectPropertyManufacturer), "Vendraco");

    // SIGKILL cannot be caught, so the extension gets no chance to sign off before it ends.
    kill(first, SIGKILL);
    ASSERT_TRUE(Eventually([&] {
        // Three states have to pass first: the old pid still reported, no pid at all, and a new
        // process that has not registered yet. The pid checks rule out the first two and the
        // lookup the third.
        const pid_t now = supervisor->PidOf(kIdentifier);
        return now != 0 && now != first &&
               Translate(kCMIOHardwarePropertyPlugInForBundleID, kIdentifier) == provider;
    }));
    // The same plug-in object answers again: the application's object stays valid.
    EXPECT_EQ(GetString(provider, kCMIOObjectPropertyManufacturer), "Vendraco");

    // Taken before Stop, because PidOf gives 0 afterwards and the process could no longer be
    // named.
    const pid_t second = supervisor->PidOf(kIdentifier);
    supervisor->Stop();
    EXPECT_EQ(supervisor->PidOf(kIdentifier), 0);
    // Signal 0 delivers nothing and just tests whether the pid exists. It would still succeed for
    // a dead process that nobody has waited for, so -1 shows the reaping as well as the end.
    EXPECT_EQ(kill(second, 0), -1); // ended and reaped
}

// Takes one store record through its life: awaiting approval, enabled, uninstalling, gone. Each
// change is saved first and then brought to the supervisor by Boot or Reload.
TEST(Supervisor, TheStoreSaysWhatRuns)
{
    pyxa_cmio::FakeCameraService fake;
    ASSERT_TRUE(fake.Ready());
    // Lies inside the fake's private runtime folder, which keeps the test away from the machine's
    // own extension store.
    const std::string folder = fake.RuntimeFolder() + "/store";
    pyxa_sysext::ExtensionStore store(folder);
    pyxa_sysext::BundleManifest manifest;
    ASSERT_TRUE(pyxa_sysext::ReadManifest(kBundle, manifest, nullptr));
    std::string installed, error;
    ASSERT_TRUE(store.Install(kBundle, manifest, installed, &error)) << error;
    // The values are positional, so the three flags at the end must follow the order of the
    // record's fields. It starts as awaiting approval and is not enabled.
    pyxa_sysext::ExtensionRecord record{
        manifest.identifier, manifest.shortVersion, manifest.version, installed, false, true, false};
    ASSERT_TRUE(store.Save({record}, &error));

    auto supervisor = ExtensionSupervisor::Create(fake.Service(), folder);
    // An extension that is held back is not an error: Boot returns 0 although nothing runs.
    EXPECT_EQ(supervisor->Boot(30s), 0);
    EXPECT_EQ(supervisor->PidOf(kIdentifier), 0); // awaiting approval: not run
    record.awaitingApproval = false;
    record.enabled = true;
    ASSERT_TRUE(store.Save({record}, &error));
    // The pid and the plug-in are checked right after this without polling, so Reload must return
    // only once the extension has registered.
    EXPECT_EQ(supervisor->Reload(30s), 0);
    const pid_t pid = supervisor->PidOf(kIdentifier);
    EXPECT_GT(pid, 0);
    EXPECT_NE(Translate(kCMIOHardwarePropertyPlugInForBundleID, kIdentifier), 0u);

    // Being uninstalled: it ends, and a boot forgets it.
    record.uninstalling = true;
    ASSERT_TRUE(store.Save({record}, &error));
    EXPECT_EQ(supervisor->Reload(30s), 0);
    // Polled, unlike the start above, so the process may still be ending when Reload returns.
    ASSERT_TRUE(Eventually([&] { return supervisor->PidOf(kIdentifier) == 0; }));
    // Reload ended the process; this Boot does the cleaning up. Afterwards both the record in the
    // store and the installed copy on disk must be gone.
    EXPECT_EQ(supervisor->Boot(30s), 0);
    std::vector<pyxa_sysext::ExtensionRecord> left;
    ASSERT_TRUE(store.Load(left, nullptr));
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(fs::exists(installed));
    supervisor->Stop();
}

// Runs the same request twice, once as the application and once as a stranger.
TEST(Reload, OnlyTheApplicationMayAsk)
{
    for (bool trusted : {true, false}) {
        // An empty string makes this test program the application. The other path is not this
        // program's, so the same calls then come from a stranger.
        pyxa_cmio::FakeCameraService fake(trusted ? std::string() : std::string("/nonexistent/application"));
        ASSERT_TRUE(fake.Ready());
        int reloads = 0;
        // Counting the calls shows that a refused request does not reach the handler at all, which
        // the status alone would not prove.
        fake.Service()->SetReloadHandler([&] {
            ++reloads;
            return int32_t(0);
        });
        std::string error;
        // A connection of its own, made while `fake` is alive, since the socket path follows from
        // the runtime folder the fake has set up.
        auto c = pyxa_ipc::Connection::Connect(
            pyxa_ipc::ServiceSocketPath(pyxa_cmio_wire::kServiceName, &error), &error);
        ASSERT_TRUE(c) << error;
        c->Start({});
        const int32_t status = c->Request(pyxa_cmio_wire::kReloadExtensions, nullptr, 30s).status;
        EXPECT_EQ(status, trusted ? 0 : kCMIOHardwareIllegalOperationError);
        EXPECT_EQ(reloads, trusted ? 1 : 0);
        c->Close();
    }
}

// ---- Fairness ----

// The body of a property read of the system object's device list.
NSRef<NSMutableDictionary> DeviceListRead()
{
    // A read that changes nothing in the service and needs no setup, so the tests below use it
    // both as load and as a sign of life. "o" is the object asked; element 0 is the main element.
    NSRef<NSMutableDictionary> body = pyxa_cmio_wire::NewDictionary();
    pyxa_cmio_wire::Put(body.get(), "o", static_cast<long long>(kCMIOObjectSystemObject));
    pyxa_cmio_wire::PutAddress(body.get(), {kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0});
    return body;
}

TEST(Fairness, AClientThatNeverReadsItsRepliesHoldsUpNoOtherClient)
{
    pyxa_cmio::FakeCameraService fake;
    ASSERT_TRUE(fake.Ready());
    auto source = ScriptedProvider::Create();
    auto device = source->MakeDevice("Cam (Wireless)", "cam-1", true);
    ASSERT_TRUE(source->provider->addDevice(device->device));
    ASSERT_TRUE(fake.AddProvider(source->provider, "org.pyxa.test.fair"));
    // Registering the provider and seeing its device are separate steps, so the test waits for the
    // device before it counts on a list of exactly one.
    ASSERT_TRUE(Eventually([&] { return fake.Service()->Devices().size() == 1; }));

    // Asks and asks, and reads nothing: its socket fills with replies.
    std::string error;
    test_support::RawClient greedy(pyxa_ipc::ServiceSocketPath(pyxa_cmio_wire::kServiceName, &error));
    ASSERT_TRUE(greedy.Connected()) << error;
    // The lower bound makes sure the client really piled up work; a flood that stopped after a few
    // requests would prove nothing about the others.
    EXPECT_GT(greedy.Flood(pyxa_cmio_wire::kGetProperty, DeviceListRead().get(), 3000), 300);

    // Another client is answered all along, each time within its own time-out.
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const CMIOObjectPropertyAddress devices = Address(kCMIOHardwarePropertyDevices);
        // Room for four ids where one is expected, so `used` reports the true length: one device
        // gives 4 bytes, and a second one would show as 8.
        CMIOObjectID list[4] = {};
        UInt32 used = 0;
        ASSERT_EQ(CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &devices, 0, nullptr, sizeof list, &used,
                                            list),
                  kCMIOHardwareNoError);
        EXPECT_EQ(used, sizeof(CMIOObjectID));
    }
    // The greedy one is let go once its queue is full.
    greedy.Flood(pyxa_cmio_wire::kGetProperty, DeviceListRead().get(), 3000);
    EXPECT_TRUE(greedy.ClosedWithin(60s));
}

TEST(Fairness, OtherProgramsCannotLockTheApplicationOut)
{
    // The trusted application is left empty, so this test program is the application. The crowd
    // below is a separate executable and counts as other programs.
    pyxa_camera_service::Options options;
    // A small cap keeps the crowd small: of nine clients that make a request, eight fit and the
    // ninth is refused.
    options.maxOtherClients = 8;
    pyxa_cmio::FakeCameraService fake(options);
    ASSERT_TRUE(fake.Ready());
    std::string error;
    const std::string path = pyxa_ipc::ServiceSocketPath(pyxa_cmio_wire::kServiceName, &error);
    // Connections that say nothing come first, then as many clients of another program as the cap
    // takes, and one more.
    test_support::Process silent({CROWD_PROGRAM, path, "20", "silent"});
    // Twenty silent connections are more than twice the cap. The eight admitted afterwards show
    // that a connection which has sent no request takes none of the places.
    ASSERT_EQ(test_support::WaitLine(silent, "admitted"), "admitted 0 refused 0");
    test_support::Process others({CROWD_PROGRAM, path, "9", "request"});
    EXPECT_EQ(test_support::WaitLine(others, "admitted"), "admitted 8 refused 1");

    // The application comes later and is never refused.
    auto application = pyxa_ipc::Connection::Connect(path, &error);
    ASSERT_TRUE(application) << error;
    application->Start({});
    // The cap is already used up at this point, so an answer here shows that the application is
    // not counted against it.
    EXPECT_EQ(application->Request(pyxa_cmio_wire::kGetProperty, DeviceListRead().get(), 30s).status, 0);
    application->Close();
}

// ---- Surfaces ----

// A sink sample as a client sends it: the stream, and a surface named `id` whose memory is the
// descriptor that goes with it when `withLayout`.
NSRef<NSMutableDictionary> SinkSample(CMIOObjectID stream, long long id, bool withLayout)
{
    NSRef<NSMutableDictionary> body = pyxa_cmio_wire::NewDictionary();
    pyxa_cmio_wire::Put(body.get(), "st", static_cast<long long>(stream));
    pyxa_cmio_wire::Put(body.get(), "pyxa.surface", id);
    // Without the layout the body just names a surface, which works only if the service took one
    // with that id earlier.
    if (withLayout) {
        // Not a descriptor number of this process: the descriptor travels beside the body in
        // Notify's list, where it is the first and only entry.
        pyxa_cmio_wire::Put(body.get(), "pyxa.surface.fd", 0LL);
        pyxa_cmio_wire::Put(body.get(), "pyxa.surface.width", 64LL);
        pyxa_cmio_wire::Put(body.get(), "pyxa.surface.height", 48LL);
        pyxa_cmio_wire::Put(body.get(), "pyxa.surface.format",
                            static_cast<long long>(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange));
    }
    return body;
}

// Waits until the service has handled what `client` sent before: its answer to a request comes after.
bool Handled(test_support::RawClient& client)
{
    // A notification has no answer of its own, so this request serves as a marker behind it on the
    // same connection. One reply is read, so no other reply may be outstanding on `client`.
    if (!client.Request(pyxa_cmio_wire::kGetProperty, DeviceListRead().get()))
        return false;
    pyxa_ipc::Message reply;
    return client.Read(reply, 60s);
}

// Publishes one camera with a source and a sink, and owns the pictures whose memory the tests
// send.
struct SurfaceCase : testing::Test
{
    // A void function because ASSERT needs one. A failed ASSERT leaves Publish but not the test
    // that called it.
    void Publish(pyxa_cmio::FakeCameraService& fake)
    {
        ASSERT_TRUE(fake.Ready());
        source = ScriptedProvider::Create();
        device = source->MakeDevice("Cam (Wireless)", "cam-1", true);
        ASSERT_TRUE(source->provider->addDevice(device->device));
        ASSERT_TRUE(fake.AddProvider(source->provider, "org.pyxa.test.surfaces"));
        ASSERT_TRUE(Eventually([&] { return fake.Service()->Devices().size() == 1; }));
        deviceID = fake.Service()->Devices()[0];
        const CMIOObjectPropertyAddress streams = Address(kCMIODevicePropertyStreams);
        CMIOObjectID list[2] = {};
        UInt32 used = 0;
        ASSERT_EQ(CMIOObjectGetPropertyData(deviceID, &streams, 0, nullptr, sizeof list, &used, list), 0);
        // Exactly two streams, so list[1] below is a filled entry and, by MakeDevice's order, the
        // sink.
        ASSERT_EQ(used, sizeof list);
        sink = list[1];
    }
    ~SurfaceCase() override
    {
        // Released only at the end of the test, so the descriptors that Picture returned stay
        // usable until then.
        for (CVPixelBufferRef p : pictures)
            CVPixelBufferRelease(p);
    }
    int Picture()
    {
        CVPixelBufferRef p = nullptr;
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(
            CVPixelBufferCreate(nullptr, 64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &p),
            0);
        pictures.push_back(p);
        // The descriptor goes with the surface of a picture kept in `pictures`; the tests use it
        // without closing it.
        return IOSurfaceGetFileDescriptor(CVPixelBufferGetIOSurface(p));
    }
    std::shared_ptr<ScriptedProvider> source;
    std::shared_ptr<ScriptedDevice> device;
    CMIOObjectID deviceID = 0, sink = 0;
    std::vector<CVPixelBufferRef> pictures;
};

TEST_F(SurfaceCase, OnlyTheApplicationFeedsASinkItStarted)
{
    pyxa_cmio::FakeCameraService fake("/nonexistent/application"); // this program is not it
    Publish(fake);
    std::string error;
    test_support::RawClient stranger(pyxa_ipc::ServiceSocketPath(pyxa_cmio_wire::kServiceName, &error));
    ASSERT_TRUE(stranger.Connected());
    const int memory = Picture();
    ASSERT_TRUE(stranger.Notify(pyxa_cmio_wire::kSinkSample, SinkSample(sink, 1, true).get(), {memory}));
    ASSERT_TRUE(Handled(stranger));
    // The service runs in this same process, so its mappings would show up here too. The one
    // mapping expected is the picture's own; a second, read-only or writable, would be the
    // service's. Both kinds are added up because either would be wrong.
    EXPECT_EQ(Mappings(memory, "r--s") + Mappings(memory, "rw-s"), 1)
        << "the service mapped what it was sent";
}

// Starts the sink properly first, so that what decides below is the memory and not the sender.
TEST_F(SurfaceCase, TheApplicationsSinkTakesOnlyMemorySealedAtItsSize)
{
    pyxa_cmio::FakeCameraService fake; // this program is the application
    Publish(fake);
    std::string error;
    test_support::RawClient application(pyxa_ipc::ServiceSocketPath(pyxa_cmio_wire::kServiceName, &error));
    ASSERT_TRUE(application.Connected());
    NSRef<NSMutableDictionary> start = pyxa_cmio_wire::NewDictionary();
    pyxa_cmio_wire::Put(start.get(), "d", static_cast<long long>(deviceID));
    pyxa_cmio_wire::Put(start.get(), "st", static_cast<long long>(sink));
    ASSERT_TRUE(application.Request(pyxa_cmio_wire::kStartStream, start.get()));
    pyxa_ipc::Message reply;
    // This reply has to be read now, or the next Handled would take it for its own and return too
    // early.
    ASSERT_TRUE(application.Read(reply, 60s));
    ASSERT_EQ(reply.status, 0);

    // Memory it could shrink under the service: refused, so naming it later finds nothing.
    pyxa_ipc::Fd loose(memfd_create("loose", MFD_CLOEXEC));
    // 1 MiB is far more than the 4608 bytes that 64 x 48 needs at 1.5 bytes a pixel, so the memory
    // is not refused for being too small.
    ASSERT_EQ(ftruncate(loose.Get(), 1 << 20), 0);
    ASSERT_TRUE(
        application.Notify(pyxa_cmio_wire::kSinkSample, SinkSample(sink, 1, true).get(), {loose.Get()}));
    ASSERT_TRUE(Handled(application));
    EXPECT_EQ(Mappings(loose.Get(), "r--s") + Mappings(loose.Get(), "rw-s"), 0);
    // Reading a shared mapping past the end of its shrunken file raises SIGBUS, and the service is
    // in this process. Had it kept the memory, using surface 1 below could end the test program;
    // the answer to Handled shows that it goes on.
    ASSERT_EQ(ftruncate(loose.Get(), 0), 0);
    ASSERT_TRUE(application.Notify(pyxa_cmio_wire::kSinkSample, SinkSample(sink, 1, false).get()));
    ASSERT_TRUE(Handled(application));

    // A picture as the application makes it is taken, read-only.
    const int memory = Picture();
    ASSERT_TRUE(application.Notify(pyxa_cmio_wire::kSinkSample, SinkSample(sink, 2, true).get(), {memory}));
    ASSERT_TRUE(Handled(application));
    // The picture's own mapping is writable and is not counted here, so the single read-only one
    // is the service's.
    EXPECT_EQ(Mappings(memory, "r--s"), 1);
}

// ---- V4L2 ----

// Stand-in device nodes: /standin/video0 is a loopback device that takes pictures,
// /standin/video1 a capture device of another driver; every other path is a real file.
struct StandInNodes
{
    // Guards the containers below, which the Io functions fill while the test thread reads them.
    std::mutex mutex;
    std::vector<v4l2_format> formats;
    std::vector<std::vector<uint8_t>> frames;
    std::set<int> open;

    V4l2Bridge::Io Io(const std::string& fifo)
    {
        // The real functions are copied into the lambdas, but `this` is captured as a pointer, so
        // the StandInNodes must outlive every copy of the Io and the bridge that uses it.
        V4l2Bridge::Io real = V4l2Bridge::SystemIo();
        V4l2Bridge::Io io;
        io.list = [fifo](const std::string&) {
            return std::vector<std::string>{"/standin/video0", "/standin/video1", fifo};
        };
        io.openForWriting = [this, real](const std::string& path) {
            if (path.rfind("/standin/", 0) != 0)
                return real.openForWriting(path);
            std::lock_guard<std::mutex> lock(mutex);
            // Invented numbers, no real descriptors. The other functions send anything below 1000
            // to the system, which works as long as the process's real descriptors stay below
            // that.
            const int fd = path == "/standin/video0" ? 1000 : 1001;
            open.insert(fd);
            return fd;
        };
        io.ioctl = [this, real](int fd, unsigned long request, void* argument) {
            if (fd < 1000)
                return real.ioctl(fd, request, argument);
            if (request == VIDIOC_QUERYCAP) {
                auto* cap = static_cast<v4l2_capability*>(argument);
                *cap = v4l2_capability{};
                std::strcpy(reinterpret_cast<char*>(cap->driver), fd == 1000 ? "v4l2 loopback" : "uvcvideo");
                // `capabilities` speaks for the whole device and is the same for both nodes,
                // output included. What this one node can do is in `device_caps`, which
                // V4L2_CAP_DEVICE_CAPS marks as valid; so a check has to go by that and the
                // driver's name.
                cap->capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_CAPTURE;
                cap->device_caps = fd == 1000 ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE;
                return 0;
            }
            if (request == VIDIOC_S_FMT) {
                std::lock_guard<std::mutex> lock(mutex);
                // The request is recorded and left unchanged, which tells the caller that the
                // format was accepted as asked.
                formats.push_back(*static_cast<v4l2_format*>(argument));
                return 0;
            }
            // The error a driver gives for a request it does not know.
            errno = ENOTTY;
            return -1;
        };
        io.write = [this, real](int fd, const void* bytes, size_t size) -> long {
            if (fd < 1000)
                return real.write(fd, bytes, size);
            std::lock_guard<std::mutex> lock(mutex);
            // One write becomes one frame, and the full size is returned, so the bridge meets no
            // short writes here.
            frames.emplace_back(static_cast<const uint8_t*>(bytes),
                                static_cast<const uint8_t*>(bytes) + size);
            return static_cast<long>(size);
        };
        io.close = [this, real](int fd) {
            if (fd < 1000)
                return real.close(fd);
            std::lock_guard<std::mutex> lock(mutex);
            open.erase(fd);
        };
        return io;
    }
};

TEST(V4l2Bridge, OnlyLoopbackOutputNodesAreUsed)
{
    pyxa_cmio::FakeCameraService fake;
    ASSERT_TRUE(fake.Ready());
    const std::string fifo = fake.RuntimeFolder() + "/video9";
    // Opening a FIFO for writing blocks until a reader comes, unless the open is non-blocking.
    // There is no reader here, so a blocking open would hang the bridge.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A plain node is no V4L2 device: the bridge leaves it alone (and does not hang opening it).
    StandInNodes nodes;
    V4l2Bridge::Io io = nodes.Io(fifo);
    EXPECT_FALSE(V4l2Bridge::IsLoopbackOutput(io, io.openForWriting("/standin/video1")));
    auto bridge = V4l2Bridge::Start(fake.Service(), "/standin", io);
    ASSERT_TRUE(bridge);
    {
        std::lock_guard<std::mutex> lock(nodes.mutex);
        // Forgets what probing opened, among it 1001 from the check above, which this test does
        // not close. Left in the set, it would keep the wait for an empty set at the end from
        // succeeding.
        nodes.open.clear();
    }

    // A virtual camera appears: its source stream is started and its pictures written.
    auto source = ScriptedProvider::Create();
    auto device = source->MakeDevice("Cam (Wireless)", "cam-1", true);
    ASSERT_TRUE(source->provider->addDevice(device->device));
    ASSERT_TRUE(fake.AddProvider(source->provider, "org.pyxa.test.v4l2"));
    // Nothing else in this test reads the camera, so the one start is the bridge's. The sample is
    // sent only after it.
    ASSERT_TRUE(Eventually([&] { return device->streams[0]->starts.load() == 1; }));

    CVPixelBufferRef pixels = nullptr;
    // A size that is none of the stream's listed formats, so the 64 x 36 found at the node later
    // must come from the picture itself.
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 36, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
                                  &pixels),
              0);
    CVPixelBufferLockBaseAddress(pixels, 0);
    for (size_t plane = 0; plane < 2; ++plane) {
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, plane));
        const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(pixels, plane);
        // Plane 0 has 36 rows of brightness, plane 1 has 18 rows of interleaved colour, 64 bytes
        // each. Every brightness row is filled with its own number, so a row that is lost, moved
        // or read with the wrong stride shows up. Rows are stepped by `stride`, which may be more
        // than 64.
        for (size_t row = 0; row < (plane ? 18u : 36u); ++row)
            std::memset(base + row * stride, plane ? 0x80 : int(row), 64);
    }
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    CMVideoFormatDescriptionRef d = nullptr;
    CMVideoFormatDescriptionCreateForImageBuffer(nullptr, pixels, &d);
    // Duration, presentation time and decode time, in that order. The frame lasts 1000/29970 of a
    // second and is presented at one nanosecond, matching the host time of 1 passed with it below.
    CMSampleTimingInfo timing{CMTimeMake(1000, 29970), CMTimeMake(1, 1000000000), kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    CMSampleBufferCreateReadyWithImageBuffer(nullptr, pixels, d, &timing, &sample);
    device->streams[0]->stream->sendSampleBuffer(sample, CMIOExtensionStreamDiscontinuityFlagNone, 1);
    CFRelease(sample);
    CFRelease(d);
    CVPixelBufferRelease(pixels);

    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(nodes.mutex);
        return !nodes.frames.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(nodes.mutex);
        // ASSERT, because the next lines read entry 0.
        ASSERT_EQ(nodes.formats.size(), 1u);
        const v4l2_pix_format& f = nodes.formats[0].fmt.pix;
        EXPECT_EQ(nodes.formats[0].type, V4L2_BUF_TYPE_VIDEO_OUTPUT);
        EXPECT_EQ(f.pixelformat, V4L2_PIX_FMT_NV12);
        EXPECT_EQ(f.width, 64u);
        EXPECT_EQ(f.height, 36u);
        // NV12 takes 1.5 bytes a pixel: 64 x 36 is 2304 bytes of brightness plus 1152 of colour,
        // 3456 in all.
        EXPECT_EQ(f.sizeimage, 64u * 36 * 3 / 2);
        EXPECT_EQ(f.quantization, V4L2_QUANTIZATION_FULL_RANGE);
        const std::vector<uint8_t>& frame = nodes.frames[0];
        ASSERT_EQ(frame.size(), 64u * 36 * 3 / 2);
        for (size_t row = 0; row < 36; ++row)
            EXPECT_EQ(frame[row * 64 + 5], row);
        // Colour starts at byte 2304, so this is column 36 of the second colour row.
        EXPECT_EQ(frame[64 * 36 + 100], 0x80);
        // Opened again after the set was cleared, and still held while the camera is there.
        EXPECT_EQ(nodes.open.count(1000), 1u);
    }

    // The camera goes: the node is released; the bridge's end stops its streams.
    ASSERT_TRUE(source->provider->removeDevice(device->device));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(nodes.mutex);
        return nodes.open.empty();
    }));
    // Ended here, while `nodes` and `fake`, which the bridge works with, still exist.
    bridge.reset();
}

} // namespace
