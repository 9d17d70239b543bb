// The client calls over the camera service, against providers the tests describe.
#include "client/Listeners.h"
#include <cmio_fake/CMIOFakeService.h>
#include <cmio_fake/CMIOTestClient.h>
#include <cmio_fake/ScriptedProvider.h>

#include <CoreMediaIO/CMIOStandIn.h>
#include <cmio_wire/Wire.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace cmio_test;
using namespace std::chrono_literals;

namespace {

// Runs the CoreMediaIO client calls against a fake camera service in the test's own process. The
// Client tests register a scripted provider with two devices, look objects up by UID or bundle ID,
// and then read, write, start streams or listen through the public calls. Since the tests also
// hold the provider's objects, a result at the client can be compared with the state behind it,
// and a sample sent there can be followed to the client's queue. The Listeners tests use a
// ListenerTable alone, with promises fixing which thread goes first.
NSRef<const NSObject> Text(const char* s)
{
    return NSString::stringWithUTF8String(s);
}

// Copies the four bytes as they lie in memory, so a reader on the same machine that takes them as
// a UInt32 gets the same number back.
NSRef<const NSObject> Bytes(uint32_t v)
{
    return NSData::dataWithBytes(&v, sizeof v);
}

// A small picture on the provider's side of the stream, presented at `pts` nanoseconds.
void SendSample(ScriptedStream& stream, int64_t pts)
{
    CVPixelBufferRef pixels = nullptr;
    CVPixelBufferCreate(nullptr, 64, 36, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &pixels);
    CMVideoFormatDescriptionRef d = nullptr;
    CMVideoFormatDescriptionCreateForImageBuffer(nullptr, pixels, &d);
    // The duration is 1000/29970 s, about 33.37 ms. With a timescale of one billion, the time's
    // `value` is `pts` itself, so a receiver can compare it without converting. There is no
    // separate decode time.
    CMSampleTimingInfo timing{CMTimeMake(1000, 29970), CMTimeMake(pts, 1000000000), kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    CMSampleBufferCreateReadyWithImageBuffer(nullptr, pixels, d, &timing, &sample);
    stream.stream->sendSampleBuffer(sample, CMIOExtensionStreamDiscontinuityFlagNone, uint64_t(pts));
    // The three Create calls each left a reference with this function. The sample keeps its own
    // hold on the picture and its description, so the order of these releases is free.
    CFRelease(sample);
    CFRelease(d);
    CVPixelBufferRelease(pixels);
}

// Gives its tests a running service with one provider and two devices. A fatal failure in SetUp
// makes the framework skip the test body, so the tests can take the provider and both devices as
// present.
class Client : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Service.Ready());
        m_Source = ScriptedProvider::Create();
        // Custom properties are stored under text keys; the four letters after "4cc_" are the
        // selector that the tests pass through Code(), as in Code("strg").
        m_Source->properties.values["4cc_strg_glob_0000"] = Text("a text");
        m_Source->properties.values["4cc_blob_glob_0000"] = Bytes(0x01020304);
        m_Source->properties.values["4cc_numb_glob_0000"] = NSNumber::numberWithLongLong(77);
        // Listed as read-only, so the client must report this one as not settable, while the blob
        // stays writable.
        m_Source->properties.readOnly.insert("4cc_numb_glob_0000");
        // The flag gives this device a stream in the output scope beside its source; the next
        // device, made with false, has a single stream.
        m_Device = m_Source->MakeDevice("Scripted Cam", "uid-1", true);
        m_Single = m_Source->MakeDevice("Single Stream Cam", "uid-2", false);
        // The devices go in before the provider is registered, and in this order: the device list
        // test expects uid-1 first and uid-2 second.
        ASSERT_TRUE(m_Source->provider->addDevice(m_Device->device));
        ASSERT_TRUE(m_Source->provider->addDevice(m_Single->device));
        ASSERT_TRUE(m_Service.AddProvider(m_Source->provider, "org.pyxa.test.scripted"));
        // Translate gives 0 for a bundle ID nobody has, so a nonzero id shows that the client can
        // see the provider.
        m_Provider = Translate(kCMIOHardwarePropertyPlugInForBundleID, "org.pyxa.test.scripted");
        ASSERT_NE(m_Provider, 0u);
    }

    // Declared first and so destroyed last, after the fixture's own references to the provider and
    // devices are gone.
    pyxa_cmio::FakeCameraService m_Service;
    std::shared_ptr<ScriptedProvider> m_Source;
    std::shared_ptr<ScriptedDevice> m_Device, m_Single;
    CMIOObjectID m_Provider = 0;
};

TEST_F(Client, SystemObjectFindsPlugInsAndDevices)
{
    const std::vector<CMIOObjectID> devices = GetIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(Translate(kCMIOHardwarePropertyDeviceForUID, "uid-1"), devices[0]);
    EXPECT_EQ(Translate(kCMIOHardwarePropertyDeviceForUID, "uid-2"), devices[1]);
    // An unknown UID or bundle ID translates to object 0.
    EXPECT_EQ(Translate(kCMIOHardwarePropertyDeviceForUID, "nobody"), 0u);
    EXPECT_EQ(Translate(kCMIOHardwarePropertyPlugInForBundleID, "org.pyxa.nobody"), 0u);
    UInt32 size = 0;
    const CMIOObjectPropertyAddress pibi = Address(kCMIOHardwarePropertyPlugInForBundleID);
    EXPECT_EQ(CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &pibi, 0, nullptr, &size), 0);
    // This property is a translation: the caller passes a structure pointing at its input and
    // output, so the size is that structure's and not that of an object id.
    EXPECT_EQ(size, sizeof(AudioValueTranslation));
    EXPECT_EQ(GetString(m_Provider, kCMIOObjectPropertyName), "Scripted");
    // A device with one stream lists just that one.
    EXPECT_EQ(GetIds(devices[1], kCMIODevicePropertyStreams).size(), 1u);
    EXPECT_EQ(GetIds(devices[0], kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput).size(), 1u);
}

TEST_F(Client, CustomPropertiesOfEachKind)
{
    EXPECT_EQ(GetString(m_Provider, Code("strg")), "a text");
    UInt32 blob = 0, number = 0;
    EXPECT_EQ(GetU32(m_Provider, Code("blob"), blob), 0);
    EXPECT_EQ(blob, 0x01020304u);
    EXPECT_EQ(GetU32(m_Provider, Code("numb"), number), 0);
    EXPECT_EQ(number, 77u);

    // Starts as true so that the false expected below must have been written by the call.
    Boolean settable = true;
    const CMIOObjectPropertyAddress numb = Address(Code("numb"));
    const CMIOObjectPropertyAddress blobAddress = Address(Code("blob"));
    EXPECT_EQ(CMIOObjectIsPropertySettable(m_Provider, &numb, &settable), 0);
    EXPECT_FALSE(settable);
    EXPECT_EQ(CMIOObjectIsPropertySettable(m_Provider, &blobAddress, &settable), 0);
    EXPECT_TRUE(settable);
    EXPECT_TRUE(CMIOObjectHasProperty(m_Provider, &blobAddress));

    const uint32_t written = 0x0A0B0C0D;
    EXPECT_EQ(SetBytes(m_Provider, Code("blob"), &written, sizeof written), 0);
    EXPECT_EQ(GetU32(m_Provider, Code("blob"), blob), 0);
    EXPECT_EQ(blob, written);
    {
        // The provider's side records who wrote, so its list is read under its mutex. The last
        // entry must describe this process, which made the write just above.
        std::lock_guard<std::mutex> lock(m_Source->properties.mutex);
        ASSERT_FALSE(m_Source->properties.writers.empty());
        EXPECT_EQ(m_Source->properties.writers.back()->pid(), getpid());
        EXPECT_TRUE(m_Source->properties.writers.back()->isApplication());
    }

    // Errors: unknown selectors, objects, scopes, and buffers too small.
    const CMIOObjectPropertyAddress none = Address(Code("none"));
    UInt32 used = 0, value = 0;
    uint8_t small = 0;
    EXPECT_FALSE(CMIOObjectHasProperty(m_Provider, &none));
    EXPECT_EQ(CMIOObjectGetPropertyData(m_Provider, &none, 0, nullptr, sizeof value, &used, &value),
              kCMIOHardwareUnknownPropertyError);
    // One byte of room for a four-byte value: the call must fail with a size error instead of
    // handing over a part of it.
    EXPECT_EQ(CMIOObjectGetPropertyData(m_Provider, &blobAddress, 0, nullptr, 1, &used, &small),
              kCMIOHardwareBadPropertySizeError);
    // The blob address is valid on the provider, so with these two ids the object is the one thing
    // wrong, and the error has to say so.
    EXPECT_EQ(CMIOObjectGetPropertyData(0x00ABCDEF, &blobAddress, 0, nullptr, sizeof value, &used, &value),
              kCMIOHardwareBadObjectError);
    EXPECT_EQ(CMIOObjectGetPropertyData(0x7ABCDEF0, &blobAddress, 0, nullptr, sizeof value, &used, &value),
              kCMIOHardwareBadObjectError);
    const CMIOObjectPropertyAddress name = Address(kCMIOObjectPropertyName);
    // The name can be read but not set, which is a different error from that of an unknown
    // property.
    EXPECT_EQ(CMIOObjectSetPropertyData(m_Provider, &name, 0, nullptr, sizeof value, &value),
              kCMIOHardwareIllegalOperationError);
}

TEST_F(Client, StreamFormatsAreChosenByDescription)
{
    const CMIOObjectID device = Translate(kCMIOHardwarePropertyDeviceForUID, "uid-1");
    const CMIOStreamID source = GetIds(device, kCMIODevicePropertyStreams)[0];
    const CMIOObjectPropertyAddress pfta = Address(kCMIOStreamPropertyFormatDescriptions);
    CFArrayRef formats = nullptr;
    UInt32 used = 0;
    ASSERT_EQ(CMIOObjectGetPropertyData(source, &pfta, 0, nullptr, sizeof formats, &used, &formats), 0);
    ASSERT_EQ(CFArrayGetCount(formats), 2);
    // The array owns this description and the test takes no reference, so it must be used before
    // the array is released.
    auto second = static_cast<CMFormatDescriptionRef>(CFArrayGetValueAtIndex(formats, 1));
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(second).width, 640);
    CFRelease(formats);

    EXPECT_EQ(SetFormat(source, 640, 360), 0);
    // The client chose by dimensions, and the provider sees an index: 640 by 360 is the second
    // entry, index 1.
    EXPECT_EQ(m_Device->streams[0]->activeIndex.load(), 1);
    EXPECT_EQ(SetFormat(source, 1920, 1080), kCMIODeviceUnsupportedFormatError);
    // Read after the refused 1920 by 1080, so a height of 360 also shows that a failed change
    // leaves the earlier format in place.
    CMFormatDescriptionRef current = nullptr;
    const CMIOObjectPropertyAddress pft = Address(kCMIOStreamPropertyFormatDescription);
    ASSERT_EQ(CMIOObjectGetPropertyData(source, &pft, 0, nullptr, sizeof current, &used, &current), 0);
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(current).height, 360);
    CFRelease(current);
    Float64 rate = 0;
    const CMIOObjectPropertyAddress nfrt = Address(kCMIOStreamPropertyFrameRate);
    ASSERT_EQ(CMIOObjectGetPropertyData(source, &nfrt, 0, nullptr, sizeof rate, &used, &rate), 0);
    EXPECT_NEAR(rate, 29.97, 0.01);
}

TEST_F(Client, AStreamThatFailsToStartGivesItsReason)
{
    // The exception is thrown on the provider's side; its text must reach the client as the last
    // error's description, next to the plain status code.
    m_Device->streams[0]->SetOnStart([] { throw std::runtime_error("Camera is asleep"); });
    const CMIOObjectID device = Translate(kCMIOHardwarePropertyDeviceForUID, "uid-1");
    const CMIOStreamID source = GetIds(device, kCMIODevicePropertyStreams)[0];
    EXPECT_EQ(CMIODeviceStartStream(device, source), kCMIOHardwareIllegalOperationError);
    EXPECT_EQ(pyxa_cmio::LastErrorDescription(), "Camera is asleep");
    m_Device->streams[0]->SetOnStart(nullptr);
    EXPECT_EQ(CMIODeviceStartStream(device, source), 0);
    // A start that succeeds clears the description left by the failed one.
    EXPECT_EQ(pyxa_cmio::LastErrorDescription(), "");
    UInt32 running = 0;
    EXPECT_EQ(GetU32(device, kCMIODevicePropertyDeviceIsRunningSomewhere, running), 0);
    EXPECT_EQ(running, 1u);
    // Both ids are valid by themselves, but the stream belongs to uid-2, so the pair is refused.
    EXPECT_EQ(CMIODeviceStartStream(device, GetIds(Translate(kCMIOHardwarePropertyDeviceForUID, "uid-2"),
                                                   kCMIODevicePropertyStreams)[0]),
              kCMIOHardwareBadStreamError); // another device's stream
    EXPECT_EQ(CMIODeviceStopStream(device, source), 0);
    // One stop for one successful start: neither the failed start nor the refused one may add to
    // the count.
    EXPECT_EQ(m_Device->streams[0]->stops.load(), 1);
    EXPECT_EQ(m_Source->connected.load(), 1);
}

TEST_F(Client, SourceSamplesReachEveryClientThatStartedTheStream)
{
    const CMIOObjectID device = Translate(kCMIOHardwarePropertyDeviceForUID, "uid-1");
    const CMIOStreamID source = GetIds(device, kCMIODevicePropertyStreams)[0];
    struct Seen
    {
        std::promise<int64_t> first;
        // A promise can be set once and throws on a second try, so this flag lets just the first
        // sample through.
        std::atomic<bool> set{false};
        CMSimpleQueueRef queue = nullptr;
    } seen;
    // Captures nothing, so it converts to the plain function pointer the call takes; its state
    // comes in through refCon.
    auto altered = [](CMIOStreamID, void* token, void* refCon) {
        auto* s = static_cast<Seen*>(refCon);
        // Dequeuing hands the sample's reference to the reader, which is why it is released below,
        // whether or not it was the first.
        auto sample = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(s->queue)));
        if (sample && !s->set.exchange(true))
            s->first.set_value(CMSampleBufferGetPresentationTimeStamp(sample).value);
        if (sample)
            CFRelease(sample);
    };
    // Fills seen.queue before the stream starts, so the callback has a queue to read when samples
    // begin to come.
    ASSERT_EQ(CMIOStreamCopyBufferQueue(source, altered, &seen, &seen.queue), 0);
    ASSERT_EQ(CMIODeviceStartStream(device, source), 0);

    // A second process's connection, as raw messages.
    std::string error;
    auto other = pyxa_ipc::Connection::Connect(
        pyxa_ipc::ServiceSocketPath(pyxa_cmio_wire::kServiceName, &error), &error);
    ASSERT_TRUE(other) << error;
    std::promise<void> otherGot;
    std::atomic<bool> otherSet{false};
    // Added before Start, so the listener is in place when messages begin to arrive. It counts
    // only a sample message that carries a file descriptor.
    other->AddListener(pyxa_cmio_wire::kStreamSample, [&](const pyxa_ipc::Message& m) {
        if (!m.fds.empty() && !otherSet.exchange(true))
            otherGot.set_value();
    });
    other->Start({});
    NSRef<NSMutableDictionary> body = pyxa_cmio_wire::NewDictionary();
    pyxa_cmio_wire::Put(body.get(), "d", (long long)device);
    pyxa_cmio_wire::Put(body.get(), "st", (long long)source);
    // Waits for the reply, so both clients have started the stream before the one sample is sent.
    ASSERT_EQ(other->Request(pyxa_cmio_wire::kStartStream, body.get(), 30s).status, 0);

    SendSample(*m_Device->streams[0], 123456789);

    auto mine = seen.first.get_future();
    ASSERT_EQ(mine.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(mine.get(), 123456789);
    EXPECT_EQ(otherGot.get_future().wait_for(30s), std::future_status::ready);
    // The listener refers to otherGot and otherSet, which are declared after the connection and
    // would be destroyed before it, so the connection is closed while they still exist.
    other->Close();
    CMIODeviceStopStream(device, source);
    CFRelease(seen.queue);
}

// A sample can reach the queue after its reader stopped taking it (it was on its way): the layer
// releases it with the queue, which the leak checker sees.
TEST_F(Client, SamplesNobodyTookGoWithTheClient)
{
    const CMIOObjectID device = Translate(kCMIOHardwarePropertyDeviceForUID, "uid-1");
    const CMIOStreamID source = GetIds(device, kCMIODevicePropertyStreams)[0];
    CMSimpleQueueRef queue = nullptr;
    // With no callback, nothing takes samples out, and the one sent below stays in the queue.
    ASSERT_EQ(CMIOStreamCopyBufferQueue(source, nullptr, nullptr, &queue), 0);
    ASSERT_EQ(CMIODeviceStartStream(device, source), 0);
    SendSample(*m_Device->streams[0], 1000);
    // Delivery happens on its own time; stopping before the sample has arrived would leave the
    // queue empty and test nothing.
    EXPECT_TRUE(Eventually([&] { return CMSimpleQueueGetCount(queue) == 1; }));
    EXPECT_EQ(CMIODeviceStopStream(device, source), 0);
    CFRelease(queue);
    pyxa_cmio::ResetClientForTest();
}

TEST_F(Client, ListenersHearDeviceListChangesAndTheServiceGoingAway)
{
    Recorder devices;
    ASSERT_EQ(devices.Listen(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices), 0);
    auto extra = m_Source->MakeDevice("Extra", "uid-3", true);
    ASSERT_TRUE(m_Source->provider->addDevice(extra->device));
    // The counts are lower bounds, since one change may be announced more than once. Waiting also
    // keeps the list from being read before the client knows of the new device.
    ASSERT_TRUE(devices.WaitFor(
        [&] { return devices.Count(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices) >= 1; }));
    EXPECT_EQ(GetIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).size(), 3u);
    ASSERT_TRUE(m_Source->provider->removeDevice(extra->device));
    ASSERT_TRUE(devices.WaitFor(
        [&] { return devices.Count(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices) >= 2; }));

    // A stopping service counts as a change of the device list too: listeners hear of it, the list
    // becomes empty, and reads fail with the not-running error.
    m_Service.Service()->Stop();
    ASSERT_TRUE(devices.WaitFor(
        [&] { return devices.Count(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices) >= 3; }));
    UInt32 value = 0;
    EXPECT_EQ(GetU32(m_Provider, Code("blob"), value), kCMIOHardwareNotRunningError);
    EXPECT_TRUE(GetIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).empty());
    devices.Unlisten(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices);
}

// ---- listener removal ----

struct Blocking
{
    std::promise<void> entered;
    std::promise<void> release;
    // Initialised from `release`, which therefore has to be declared before it.
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<int> calls{0};
    static OSStatus Proc(CMIOObjectID, UInt32, const CMIOObjectPropertyAddress[], void* data)
    {
        auto* b = static_cast<Blocking*>(data);
        // Only the first call announces itself and waits; a later one would just raise the count,
        // which the test checks at the end.
        if (b->calls++ == 0) {
            b->entered.set_value();
            b->released.wait();
        }
        return 0;
    }
};

TEST(Listeners, RemovalWaitsForACallInProgressButNotFromInsideOne)
{
    pyxa_cmio::ListenerTable table;
    Blocking b;
    const CMIOObjectPropertyAddress a = Address(Code("mcaf"));
    ASSERT_TRUE(table.Add(5, a, &Blocking::Proc, &b, nullptr));
    EXPECT_FALSE(table.Add(5, a, &Blocking::Proc, &b, nullptr)); // the same listener once
    std::thread dispatcher([&] { table.Dispatch(5, {a}); });
    // Removal must begin while the callback is running, so the test waits here until the
    // dispatcher thread is inside it.
    b.entered.get_future().wait();
    auto removed =
        std::async(std::launch::async, [&] { return table.Remove(5, a, &Blocking::Proc, &b, nullptr); });
    // The callback is held until `release` is set, so a removal that finishes within these 100 ms
    // did not wait for it.
    EXPECT_EQ(removed.wait_for(100ms), std::future_status::timeout); // still in the call
    b.release.set_value();
    EXPECT_TRUE(removed.get());
    dispatcher.join();
    table.Dispatch(5, {a});
    EXPECT_EQ(b.calls.load(), 1); // never called after its removal

    // From inside its own call, removal returns at once.
    struct SelfRemoving
    {
        pyxa_cmio::ListenerTable* table;
        CMIOObjectPropertyAddress address;
        bool removed = false;
        static OSStatus Proc(CMIOObjectID o, UInt32, const CMIOObjectPropertyAddress[], void* data)
        {
            auto* s = static_cast<SelfRemoving*>(data);
            // Removes itself on the thread that is running it. Waiting for the call to end would
            // here mean waiting for itself, for ever.
            s->removed = s->table->Remove(o, s->address, &Proc, s, nullptr);
            return 0;
        }
    } self{&table, a};
    ASSERT_TRUE(table.Add(6, a, &SelfRemoving::Proc, &self, nullptr));
    // The listener's address comes second, after one it did not ask for, so the table has to look
    // through the whole list.
    table.Dispatch(6, {Address(Code("drps")), a});
    EXPECT_TRUE(self.removed);
}

TEST(Listeners, WildcardsMatchEitherWay)
{
    const CMIOObjectPropertyAddress any =
        Address(kCMIOObjectPropertySelectorWildcard, kCMIOObjectPropertyScopeWildcard,
                kCMIOObjectPropertyElementWildcard);
    // A wildcard may stand on the listener's side or on the side of the change, so both orders are
    // tried.
    EXPECT_TRUE(pyxa_cmio::ListenerTable::Matches(any, Address(Code("mcaf"))));
    EXPECT_TRUE(pyxa_cmio::ListenerTable::Matches(Address(Code("mcaf")), any));
    EXPECT_FALSE(pyxa_cmio::ListenerTable::Matches(Address(Code("mcaf")), Address(Code("drps"))));
    // Same selector, different scopes: without a wildcard, one differing part is enough to prevent
    // a match.
    EXPECT_FALSE(pyxa_cmio::ListenerTable::Matches(Address(Code("mcaf"), kCMIODevicePropertyScopeInput),
                                                   Address(Code("mcaf"), kCMIODevicePropertyScopeOutput)));
}

} // namespace
