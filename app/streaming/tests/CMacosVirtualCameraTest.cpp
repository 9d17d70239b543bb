// The facade against the in-process camera service (with providers described by the tests) and
// the in-process audio system: lookups and commands, the device-list, active-format and running
// sequences, pictures reaching the sink, sound played from the ring, and listeners removed while
// they wait for the facade.
#include <CoreAudio/CoreAudio.h>
#include <Foundation/Foundation.h>
#include <cmio_fake/CMIOFakeService.h>
#include <cmio_fake/CMIOTestClient.h>
#include <cmio_fake/ScriptedProvider.h>
#include <pyxa_coreaudio/FakeAudioSystem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <unistd.h>

#include "ManagerFixture.h"
#include "streaming/CMacosVirtualCamera.h"
#include "streaming/QStreamSessionsManager.h"

using manager_test::CLogLines;
using namespace std::chrono_literals;

namespace {

// Both test doubles register under these ids and MakeFacade hands the same two to the facade. A
// provider registered under any other id counts as another plug-in's.
const char* const kCameraBundle = "org.pyxa.test.extension";
const char* const kAudioBundle = "org.pyxa.test.driver";
// Keys into a device's or provider's property map. `kFormat` and `kDrops` hold four raw bytes,
// `kCommand` an archived dictionary. The four letters in the middle are the selector: `cmdc` is
// also the one the audio driver takes its commands on.
const std::string kFormat = "4cc_mcaf_glob_0000", kDrops = "4cc_drps_glob_0000",
                  kCommand = "4cc_cmdc_glob_0000";

// Packs the number in the machine's own byte order. Value() reads it back with a plain copy of the
// same size, so the two have to change together.
NSRef<const NSObject> Bytes(uint32_t v)
{
    return NSData::dataWithBytes(&v, sizeof v);
}

// The type is checked before the cast, because `static_cast` would accept any object. Null and
// anything that is not a string both give "".
std::string Text(const NSObject* value)
{
    return value && CFGetTypeID(value) == CFStringGetTypeID() ? static_cast<const NSString*>(value)->utf8()
                                                              : "";
}

std::string CommandName(const NSObject* dictionary)
{
    // A distinct text rather than "", so that a comparison of command lists tells a value that
    // could not be decoded from a dictionary without a "cmd" entry, which gives "".
    if (!dictionary || CFGetTypeID(dictionary) != CFDictionaryGetTypeID())
        return "<not a dictionary>";
    return Text(static_cast<const NSDictionary*>(dictionary)
                    ->objectForKey(NSString::stringWithUTF8String("cmd").get()));
}

// The camera endpoint: keeps every command it was sent, decoded.
class Endpoint : public cmio_test::ScriptedProvider
{
public:
    // A factory and not a constructor, because the provider is built from the shared pointer to
    // its source, and that exists only once `make_shared` has returned.
    static std::shared_ptr<Endpoint> Make()
    {
        auto p = std::make_shared<Endpoint>();
        p->provider = CMIOExtensionProvider::providerWithSource(p, nullptr);
        p->properties.values[kCommand] = NSData::dataWithBytes("", 0);
        // The text the facade's lookup logs as "plugin 9.9(1)"; SetUp gives the audio driver the
        // same one under 'epvb'.
        p->properties.values["4cc_epvb_glob_0000"] = NSString::stringWithUTF8String("9.9(1)");
        return p;
    }
    // Decodes each command as it arrives and keeps it in order of arrival, then passes the whole
    // set on to `properties`, as for any other property.
    void setProviderProperties(const CMIOExtensionProviderProperties& p) override
    {
        for (const auto& [name, state] : p.propertiesDictionary)
            if (name == kCommand) {
                // Secure decoding accepts only the classes listed. A command that starts to carry
                // a value of another type needs its class added here, or it will not decode.
                const std::set<Class> allowed{NSClassFromString("NSDictionary"),
                                              NSClassFromString("NSString"), NSClassFromString("NSArray"),
                                              NSClassFromString("NSNumber")};
                NSRef<NSObject> command = NSKeyedUnarchiver::unarchivedObjectOfClasses(
                    allowed, static_cast<const NSData*>(state.value().get()));
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Commands.push_back(command);
            }
        properties.Take(p);
    }
    std::vector<NSRef<NSObject>> Commands()
    {
        // Returns a copy made under the lock, so a test can walk through it while the service
        // delivers further commands.
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Commands;
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        // Takes no lock itself: Commands() does, and `m_Mutex` is not recursive.
        for (const auto& c : Commands())
            names.push_back(CommandName(c.get()));
        return names;
    }

    // A virtual camera as the extension publishes it: nobody reads it yet (7), unless a client
    // already reads it in `format`.
    std::shared_ptr<cmio_test::ScriptedDevice> Publish(const std::string& uid, bool withSink = true,
                                                       uint32_t format = 7)
    {
        // With a sink, the tests find it as `streams[1]`; without one the device has a single
        // stream. The name carries the same " (Wireless)" suffix the tests pass to CreateCamera.
        auto device = MakeDevice(uid + " (Wireless)", uid, withSink);
        // Both values are in place before `addDevice`, so whoever hears of the new device can read
        // them at once.
        device->properties.values[kFormat] = Bytes(format);
        device->properties.values[kDrops] = Bytes(0);
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(provider->addDevice(device->device));
        return device;
    }

private:
    std::mutex m_Mutex;
    std::vector<NSRef<NSObject>> m_Commands;
};

// Stores the value first and notifies second: a listener reads the property back in response, and
// the other order could show it the old format. The lock is dropped before the notification so
// that such a read can take it.
void SetFormat(cmio_test::ScriptedDevice& device, uint32_t format)
{
    {
        std::lock_guard<std::mutex> lock(device.properties.mutex);
        device.properties.values[kFormat] = Bytes(format);
    }
    device.device->notifyPropertiesChanged(
        {{kFormat, CMIOExtensionPropertyState::stateWithValue(Bytes(format))}});
}

uint32_t Value(cmio_test::ScriptedDevice& device, const std::string& name)
{
    std::lock_guard<std::mutex> lock(device.properties.mutex);
    const auto* data = static_cast<const NSData*>(device.properties.values[name].get());
    // What a missing value or one of the wrong size gives, so that it cannot pass for a count of
    // 0.
    uint32_t v = 0xFFFFFFFF;
    if (data && data->length() == sizeof v)
        std::memcpy(&v, data->bytes(), sizeof v);
    return v;
}

// Turns each call into a line of text that can be compared as a whole. The facade calls it on
// threads of its own, hence the lock and the condition variable.
class Observer : public IVirtualDeviceFacade::IObserver
{
public:
    void DeviceStreamStart(const std::string& id, int format, int64_t kind) override
    {
        // Reads as id, format, kind: "start cam 4 0" is the camera in format 4, "start cam 0 1" is
        // the sound, which has format 0. Stop lines leave the format out.
        Add("start " + id + " " + std::to_string(format) + " " + std::to_string(kind));
    }
    void DeviceStreamStop(const std::string& id, int64_t kind) override
    {
        Add("stop " + id + " " + std::to_string(kind));
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }
    // `count` is the total since the test began, not the number of new calls: after two calls,
    // waiting for three more means WaitFor(5). Calls that have already come count, and false means
    // that 60 seconds ran out.
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, 60s, [&] { return m_Calls.size() >= count; });
    }

private:
    void Add(std::string call)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.push_back(std::move(call));
        m_Changed.notify_all();
    }
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Calls;
};

// The audio driver is there for every test, the camera endpoint only after StartEndpoint(), so
// that a test can also build a facade without one. The usual order is StartEndpoint, MakeFacade,
// Connect.
class Facade : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Service.Ready());
        pyxa_coreaudio::SetAudioBackend(m_Audio);
        m_Driver = m_Audio->AddPlugIn(kAudioBundle);
        m_Audio->DeclareValueProperty(m_Driver, 'cmdc');
        m_Audio->SetProperty(m_Driver, 'epvb', CFSTR("9.9(1)"));
    }
    void TearDown() override
    {
        // The facade goes first, while the audio system it uses is still installed. Left to the
        // member's destructor, it would go after the backend had been taken away.
        m_Facade.reset();
        pyxa_coreaudio::SetAudioBackend(nullptr);
    }

    // Has to run before MakeFacade(): the facade looks for its endpoint and sends "connect" while
    // it is being constructed.
    void StartEndpoint()
    {
        m_Endpoint = Endpoint::Make();
        ASSERT_TRUE(m_Service.AddProvider(m_Endpoint->provider, kCameraBundle));
    }
    void MakeFacade()
    {
        m_Facade = std::make_unique<CMacosVirtualCamera>(
            "", m_Observer, CMacosVirtualCamera::SOptions{kCameraBundle, kAudioBundle});
    }
    std::vector<std::string> AudioCommands()
    {
        std::vector<std::string> names;
        // Writes to other selectors are skipped. A command written without a value is kept and
        // shows up as "<not a dictionary>".
        for (const auto& w : m_Audio->Writes())
            if (w.address.mSelector == 'cmdc')
                names.push_back(
                    CommandName(static_cast<const NSObject*>(w.value ? w.value->get() : nullptr)));
        return names;
    }
    // A camera whose devices are published and connected; true once the sink runs.
    bool Connect(const std::string& id, std::shared_ptr<cmio_test::ScriptedDevice>& device)
    {
        // The record is created first and the devices appear afterwards, so the facade binds
        // through its device-list listeners. The last argument is the time of audio frame 0 in
        // nanoseconds, here 1 s.
        m_Facade->CreateCamera(id + " (Wireless)", id, {5, 4, 2}, 1000000000);
        device = m_Endpoint->Publish(id);
        // The device with the "_source" suffix is the output the facade plays into; the one
        // without it is the input whose running state tells that a client is listening.
        m_Playout = m_Audio->AddDevice("aud_" + id + "_source", id, false, true);
        m_Microphone = m_Audio->AddDevice("aud_" + id, id, true, false);
        // The sink starts on another thread and is polled for. The output is looked at once, after
        // that wait has succeeded.
        return cmio_test::Eventually([&] { return device->streams[1]->starts.load() == 1; }) &&
               m_Audio->IsStarted(m_Playout);
    }

    CLogLines m_Log;
    pyxa_cmio::FakeCameraService m_Service;
    std::shared_ptr<pyxa_coreaudio::FakeAudioSystem> m_Audio =
        std::make_shared<pyxa_coreaudio::FakeAudioSystem>();
    AudioObjectID m_Driver = 0, m_Playout = 0, m_Microphone = 0;
    std::shared_ptr<Endpoint> m_Endpoint;
    Observer m_Observer;
    std::unique_ptr<CMacosVirtualCamera> m_Facade;
};

TEST_F(Facade, WithoutACameraEndpointItDrivesNothingAndTheManagerGetsNoFacade)
{
    MakeFacade();
    EXPECT_TRUE(m_Log.Contains("NO PLUGINS FOUND"));
    EXPECT_FALSE(m_Facade->HasCameraEndpoint());
    // The audio driver is greeted even though there is no camera endpoint.
    EXPECT_EQ(AudioCommands(), std::vector<std::string>{"connect"});
    // Commands fail at the platform and are only logged; the microphone is not connected either.
    m_Facade->CreateCamera("Cam (Wireless)", "cam", {5, 4, 2}, 0);
    EXPECT_TRUE(m_Log.Contains("CMIO CreateCamera result 560947818 ")); // '!obj'
    // Devices with matching ids turn up after the failed creation; the output staying idle shows
    // that they were not bound.
    const AudioObjectID playout = m_Audio->AddDevice("aud_cam_source", "cam", false, true);
    m_Audio->AddDevice("aud_cam", "cam", true, false);
    EXPECT_FALSE(m_Audio->IsStarted(playout));
    m_Facade->DestroyAllCameras();
    // Neither the creation nor the destruction got as far as the driver: once the camera side
    // fails, the audio side is not told.
    EXPECT_EQ(AudioCommands(), std::vector<std::string>{"connect"});
    // The constructor yields an object even without an endpoint; Create() yields nothing, and that
    // is what the manager tests for.
    EXPECT_FALSE(CMacosVirtualCamera::Create(m_Observer, {kCameraBundle, kAudioBundle}));
}

TEST_F(Facade, CommandsReachBothDeliverablesAndARecordIsMadeOnce)
{
    StartEndpoint();
    MakeFacade();
    ASSERT_TRUE(m_Facade->HasCameraEndpoint());
    EXPECT_TRUE(m_Log.Contains("GetExtensionProvider result 0 dataSize 8 dataSizeUsed 8 plugin 9.9(1)"));
    EXPECT_TRUE(m_Log.Contains("GetAudioPlugin result 0 dataSize 8 plugin 9.9(1)"));
    ASSERT_EQ(m_Endpoint->Names(), std::vector<std::string>{"connect"});
    // The cast is unchecked but sound: the assertion on the names has just shown one command, and
    // that it is a dictionary.
    const auto* connect = static_cast<const NSDictionary*>(m_Endpoint->Commands()[0].get());
    EXPECT_EQ(static_cast<const NSNumber*>(connect->objectForKey(NSString::stringWithUTF8String("pid").get()))
                  ->longLongValue(),
              getpid());

    m_Facade->CreateCamera("Cam (Wireless)", "cam", {5}, 0);
    // The second creation is sent again but adds no second record, which is why one DestroyCamera
    // is enough to make the next one send nothing.
    m_Facade->CreateCamera("Cam (Wireless)", "cam", {5}, 0);
    m_Facade->DestroyCamera("nobody");
    m_Facade->DestroyCamera("cam");
    m_Facade->DestroyCamera("cam"); // its record is gone: nothing is sent
    m_Facade->DestroyAllCameras();
    // Two creations, one destruction out of three calls, and a final command that is sent although
    // no record is left.
    const std::vector<std::string> expected{"connect", "create_device", "create_device", "destroy_device",
                                            "destroy_all_devices"};
    EXPECT_EQ(m_Endpoint->Names(), expected);
    EXPECT_EQ(AudioCommands(), expected);
}

TEST_F(Facade, ClientStartsAndStopsReachTheObserverOncePerChange)
{
    StartEndpoint();
    MakeFacade();
    std::shared_ptr<cmio_test::ScriptedDevice> device;
    ASSERT_TRUE(Connect("cam", device));

    // Devices the facade must not listen to: one without its sink, one of another plug-in.
    m_Facade->CreateCamera("Solo (Wireless)", "solo", {5, 4, 2}, 0);
    auto solo = m_Endpoint->Publish("solo", false);
    // A second provider under another bundle id. Its device matches a record the facade has, so
    // only the plug-in check can turn it away.
    auto other = Endpoint::Make();
    ASSERT_TRUE(m_Service.AddProvider(other->provider, "org.pyxa.test.other"));
    m_Facade->CreateCamera("Stranger (Wireless)", "stranger", {5, 4, 2}, 0);
    auto stranger = other->Publish("stranger");
    ASSERT_TRUE(cmio_test::Eventually([&] { return m_Log.Contains("Plugin ids don't match"); }));
    EXPECT_TRUE(m_Log.Contains("There is no sink stream in your device total streams - 1"));
    m_Endpoint->Publish("late"); // a later change leaves the connected record alone

    // Each row sets a format and lists the calls it must cause. A change to another format gives a
    // stop and then a start, even from 7; the same format again gives only a start; 7 gives only a
    // stop. The expected total after each row is 0, 0, 2, 4, 5, 6.
    const struct
    {
        std::shared_ptr<cmio_test::ScriptedDevice> device;
        uint32_t format;
        std::vector<std::string> calls;
    } steps[] = {
        {solo, 4, {}},
        {stranger, 4, {}},
        {device, 4, {"stop cam 0", "start cam 4 0"}}, // from 7: nobody read it
        {device, 5, {"stop cam 0", "start cam 5 0"}}, // 720p to 1080p
        {device, 5, {"start cam 5 0"}},
        {device, 7, {"stop cam 0"}},
    };
    // A notification carries no value: each step is heard before the next is made.
    std::vector<std::string> expected;
    for (const auto& step : steps) {
        SetFormat(*step.device, step.format);
        expected.insert(expected.end(), step.calls.begin(), step.calls.end());
        // The rows for `solo` and `stranger` have nothing to wait for. A stray call from them
        // would show up in the comparison of the whole list at the end.
        if (!step.calls.empty()) {
            ASSERT_TRUE(m_Observer.WaitFor(expected.size())) << testing::PrintToString(m_Observer.Calls());
        }
    }
    // The sink has run since Connect(); changes of the clients' format do not restart it.
    EXPECT_EQ(device->streams[1]->starts.load(), 1);
    m_Audio->SetRunningSomewhere(m_Microphone, true);
    m_Audio->SetRunningSomewhere(m_Microphone, false);
    expected.insert(expected.end(), {"start cam 0 1", "stop cam 1"});
    ASSERT_TRUE(m_Observer.WaitFor(expected.size()));
    SetFormat(*device, 4); // a last one, after any stray call could have come
    expected.insert(expected.end(), {"stop cam 0", "start cam 4 0"});
    ASSERT_TRUE(m_Observer.WaitFor(expected.size()));
    // Ten calls in all: six from the table, two from the microphone, two from the last change.
    EXPECT_EQ(m_Observer.Calls(), expected);

    // Destroyed: no more calls, and nothing runs.
    m_Facade->DestroyCamera("cam");
    // The output has stopped by the time DestroyCamera returns, so it is checked directly; the
    // sink's stop arrives later and is polled for.
    EXPECT_FALSE(m_Audio->IsStarted(m_Playout));
    m_Audio->SetRunningSomewhere(m_Microphone, true);
    EXPECT_EQ(m_Observer.Calls().size(), expected.size());
    EXPECT_TRUE(cmio_test::Eventually([&] { return device->streams[1]->stops.load() == 1; }));
}

// Clients that started before the facade bound to the devices: nothing was heard, so the state
// read at the binding is what reports them.
TEST_F(Facade, ClientsAlreadyReadingWhenTheFacadeBindsAreReportedAsIfHeard)
{
    StartEndpoint();
    MakeFacade();
    m_Facade->CreateCamera("Cam (Wireless)", "cam", {5, 4, 2}, 1000000000);
    m_Facade->CreateCamera("Idle (Wireless)", "idle", {5, 4, 2}, 1000000000);
    m_Microphone = m_Audio->AddDevice("aud_cam", "cam", true, false);
    // The microphone is running before its output device exists, and the camera below is published
    // already in format 4, so neither start happens as a change the facade could hear.
    m_Audio->SetRunningSomewhere(m_Microphone, true);
    m_Playout = m_Audio->AddDevice("aud_cam_source", "cam", false, true);
    auto device = m_Endpoint->Publish("cam", true, 4);
    m_Endpoint->Publish("idle"); // nobody reads it: nothing to report
    ASSERT_TRUE(m_Observer.WaitFor(2)) << testing::PrintToString(m_Observer.Calls());
    std::vector<std::string> calls = m_Observer.Calls();
    std::sort(calls.begin(), calls.end()); // the camera and the sound are heard on threads of their own
    // Starts only: at the binding no stop precedes them, unlike a change from 7 to 4 heard later.
    EXPECT_EQ(calls, (std::vector<std::string>{"start cam 0 1", "start cam 4 0"}));
    EXPECT_TRUE(cmio_test::Eventually([&] { return device->streams[1]->starts.load() == 1; }));

    // Later changes are heard as usual, from the value read at the binding.
    SetFormat(*device, 5);
    m_Audio->SetRunningSomewhere(m_Microphone, false);
    // The two calls from before plus three: stop and start for the camera, stop for the sound.
    // Only the new three are sorted, as the two sources may interleave.
    ASSERT_TRUE(m_Observer.WaitFor(5)) << testing::PrintToString(m_Observer.Calls());
    calls = m_Observer.Calls();
    std::sort(calls.begin() + 2, calls.end());
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
              (std::vector<std::string>{"start cam 5 0", "stop cam 0", "stop cam 1"}));
}

TEST_F(Facade, PicturesReachTheSinkOnlyWhileSomeoneReadsWithTheirTimingAndDrops)
{
    StartEndpoint();
    MakeFacade();
    std::shared_ptr<cmio_test::ScriptedDevice> device;
    ASSERT_TRUE(Connect("cam", device));
    CVPixelBufferRef picture = nullptr;
    CVPixelBufferCreate(nullptr, 1280, 720, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
                        &picture);

    // A value no device reports here, so that it shows whether the push wrote to it.
    uint32_t drops = 99;
    m_Facade->PushVideoFrame("cam", picture, 0, 1000, drops, true); // nobody reads it
    EXPECT_EQ(drops, 99u);
    m_Facade->PushVideoFrame("nobody", picture, 0, 1000, drops, true);
    EXPECT_TRUE(m_Log.Contains("No such device nobody"));
    SetFormat(*device, 4);
    ASSERT_TRUE(m_Observer.WaitFor(1));
    {
        // Changed without a notification: the push has to read the count from the device itself.
        std::lock_guard<std::mutex> lock(device->properties.mutex);
        device->properties.values[kDrops] = Bytes(3);
    }
    m_Facade->PushVideoFrame("cam", picture, 0, 5000000000, drops, true);
    EXPECT_EQ(drops, 3u);
    // 33366700 ns after the first picture, one period at 29.97 pictures a second.
    m_Facade->PushVideoFrame("cam", picture, 0, 5033366700, drops, false);

    struct Got
    {
        int64_t pts;
        uint64_t sequence;
        CMIOExtensionStreamDiscontinuityFlags discontinuity;
    };
    std::vector<Got> got;
    const auto& sink = device->streams[1]->stream;
    // Samples arrive asynchronously, so the sink is drained again until both are there; `got`
    // keeps what earlier tries found. A callback without a sample means there was nothing to take
    // and is skipped.
    ASSERT_TRUE(cmio_test::Eventually([&] {
        for (const CMIOExtensionClientRef& client : sink->streamingClients())
            sink->consumeSampleBufferFromClient(client, [&](CMSampleBufferRef sample, uint64_t sequence,
                                                            CMIOExtensionStreamDiscontinuityFlags flags, bool,
                                                            CFErrorRef) {
                if (sample)
                    got.push_back({CMSampleBufferGetPresentationTimeStamp(sample).value, sequence, flags});
            });
        return got.size() >= 2;
    }));
    ASSERT_EQ(got.size(), 2u);
    // The raw `value` equals the pushed number, so the sample's time is counted in nanoseconds.
    EXPECT_EQ(got[0].pts, 5000000000);
    // The picture pushed while nobody was reading used up no sequence number and does not appear.
    EXPECT_EQ(got[0].sequence, 0u);
    // The first push passed true as its last argument and carries a discontinuity; the second
    // passed false and carries none.
    EXPECT_NE(got[0].discontinuity, CMIOExtensionStreamDiscontinuityFlagNone);
    EXPECT_EQ(got[1].pts, 5033366700);
    EXPECT_EQ(got[1].sequence, 1u);
    EXPECT_EQ(got[1].discontinuity, CMIOExtensionStreamDiscontinuityFlagNone);

    m_Facade->ResetDrops();
    // The device held 3 until now, so the reset was written to its property.
    EXPECT_EQ(Value(*device, kDrops), 0u);
    CVPixelBufferRelease(picture);
}

TEST_F(Facade, SoundPlaysFromTheRingAtTheOutputsHostTime)
{
    StartEndpoint();
    MakeFacade();
    std::shared_ptr<cmio_test::ScriptedDevice> device;
    ASSERT_TRUE(Connect("cam", device)); // anchored at 1 s
    // 960 stereo frames, 20 ms at 48 kHz. Frame k holds k + 1 in both channels, so a played sample
    // tells which frame it came from and 0 can only be silence.
    std::vector<float> block(960 * 2);
    for (size_t k = 0; k < 960; ++k)
        block[2 * k] = block[2 * k + 1] = float(k + 1);
    m_Facade->PushAudio("cam", 0, 0, 960, block.data(), block.size() * sizeof(float));

    AudioTimeStamp now{}, output{};
    output.mFlags = kAudioTimeStampSampleHostTimeValid;
    output.mHostTime = 1000000000 + 10000000; // 10 ms after the anchor: frame 480
    const std::vector<float> played = m_Audio->RunIOCycle(m_Playout, 512, now, now, output);
    // 512 frames of two channels.
    ASSERT_EQ(played.size(), 1024u);
    EXPECT_EQ(played[0], 481.0f);
    // Output frame 479 is ring frame 480 + 479 = 959, the last one pushed, whose value is 960. The
    // next output frame lies beyond the block.
    EXPECT_EQ(played[2 * 479], 960.0f);
    EXPECT_EQ(played[2 * 480], 0.0f);             // not written yet
    output.mFlags = kAudioTimeStampHostTimeValid; // without a sample time nothing is played
    EXPECT_EQ(m_Audio->RunIOCycle(m_Playout, 512, now, now, output)[0], 0.0f);
}

// A running listener waits for the facade's lock while the camera is destroyed: the destroyer
// must not hold that lock while it removes the listener.
TEST_F(Facade, DestroyingARecordWhoseListenerWaitsForTheLockEnds)
{
    StartEndpoint();
    MakeFacade();
    std::shared_ptr<cmio_test::ScriptedDevice> device;
    ASSERT_TRUE(Connect("cam", device));
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> block{true};
    m_Audio->OnWrite([&](const pyxa_coreaudio::FakeAudioSystem::Write&) {
        // Only the first write blocks. Later ones, such as the destroyer's own command, have to
        // pass, and setting `entered` twice would throw.
        if (block.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        return kAudioHardwareNoError;
    });
    // Holds the facade's lock inside a command.
    auto creator =
        std::async(std::launch::async, [&] { m_Facade->CreateCamera("B (Wireless)", "b", {5}, 0); });
    // From here on the creator sits inside its write with the facade's lock held, so the next two
    // threads are sure to meet a taken lock.
    entered.get_future().wait();
    auto listener = std::async(std::launch::async, [&] { m_Audio->SetRunningSomewhere(m_Microphone, true); });
    std::this_thread::sleep_for(50ms); // lets the listener reach the lock (not needed for the result)
    auto destroyer = std::async(std::launch::async, [&] { m_Facade->DestroyCamera("cam"); });
    release.set_value();
    // If the destroyer kept the lock while waiting for the listener to finish, and the listener
    // were waiting for that lock, one of these timed waits would run out.
    ASSERT_EQ(destroyer.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(listener.wait_for(60s), std::future_status::ready);
    creator.wait();
    EXPECT_FALSE(m_Audio->IsStarted(m_Playout));
}

// The sessions manager calls the facade holding its own lock (camera creation, drop resets, the
// placeholder animation) while the facade's listeners call the manager: one order for the two
// locks (the thread checker sees any other).
TEST_F(Facade, TheSessionsManagerAndTheFacadeTakeTheirLocksInOneOrder)
{
    StartEndpoint();
    manager_test::App();
    // Accepts the connection but never sends anything, so no camera picture arrives and the
    // manager has only its placeholder to show.
    QTcpServer deadCamera;
    ASSERT_TRUE(deadCamera.listen(QHostAddress::LocalHost));
    QStreamSessionsManager::SDependencies dependencies;
    // The manager builds its own facade through this; the fixture's `m_Facade` stays empty in this
    // test.
    dependencies.createFacade = [](IVirtualDeviceFacade::IObserver& observer) {
        return CMacosVirtualCamera::Create(observer, {kCameraBundle, kAudioBundle});
    };
    dependencies.checkH265 = [] { return false; };
    auto manager = std::make_unique<QStreamSessionsManager>(dependencies);
    manager->InitVirtualCamera();
    ASSERT_TRUE(manager->IsVirtualCameraAvailable());
    manager->AddDevice("cam", "Cam", QHostAddress::LocalHost, deadCamera.serverPort(),
                       QHostAddress::LocalHost, DeviceType(0), QString(), QString(), QByteArray(), false,
                       false, false, cameraman::EServiceType(0));
    auto device = m_Endpoint->Publish("cam");
    const AudioObjectID playout = m_Audio->AddDevice("aud_cam_source", "cam", false, true);
    const AudioObjectID microphone = m_Audio->AddDevice("aud_cam", "cam", true, false);
    ASSERT_TRUE(cmio_test::Eventually([&] { return device->streams[1]->starts.load() == 1; }));
    ASSERT_TRUE(m_Audio->IsStarted(playout));

    std::atomic<bool> done{false};
    // Pushes 10 ms of sound about every millisecond, far faster than real time, so that calls into
    // the manager keep overlapping the listeners' calls below.
    std::thread decoder([&] {
        std::vector<float> block(480 * 2);
        for (int64_t k = 0; !done; ++k) {
            manager->OnAudioFrame("cam", k * 480, 0, 480, block.data(), block.size() * sizeof(float));
            std::this_thread::sleep_for(1ms);
        }
    });
    // Each round uses both directions: the format and microphone changes make the facade call the
    // manager, while the reset and the placeholder make the manager call the facade.
    for (int round = 0; round < 5; ++round) {
        SetFormat(*device, 4);
        m_Audio->SetRunningSomewhere(microphone, true);
        ASSERT_TRUE(device->streams[1]->stream->streamingClients().size() == 1);
        manager->ResetDebugInfo();
        // The placeholder reaches the sink while a client reads.
        ASSERT_TRUE(cmio_test::Eventually([&] { return m_Log.Contains("----- resync"); }));
        m_Audio->SetRunningSomewhere(microphone, false);
        SetFormat(*device, 7);
        manager_test::Spin(20);
    }
    done = true;
    // The thread uses `manager`, so it has to end before the manager is destroyed below.
    decoder.join();
    manager->RemoveDevice("cam");
    EXPECT_FALSE(m_Audio->IsStarted(playout));
    // Destroys the manager's facade too, whose last command is checked next. It also has to happen
    // before TearDown removes the audio backend.
    manager.reset();
    EXPECT_EQ(m_Endpoint->Names().back(), "destroy_all_devices");
}

} // namespace
