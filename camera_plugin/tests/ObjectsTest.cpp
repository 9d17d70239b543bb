// The plug-in's objects on their own: the property store's rules, the active format kept as the
// highest any client asks for, the pacing against the table shared with the camera extension,
// and the entries and commands of the plug-in object.
#include "PluginHarness.h"

#include <CoreMediaIO/CMIOSampleBuffer.h>
#include <CoreMediaIO/CMIOStandIn.h>
#include <mach/mach_time_hook.h>
#include <support/PacingCases.h>

#include <gtest/gtest.h>

#include <atomic>

using namespace vcam_test;
using namespace pyxa_pacing;

namespace {

// The device tests build a CDevice directly, with an Observer in place of the plug-in object, and
// check its properties, formats and drop counts. The pacing tests swap the mach tick source for
// DrivenClock, so that g_Now decides which queued frame is due, and they put the source back at
// the end. The Entries tests go through the plug-in's function table instead, by reference, object
// ID and address as a host does. The server case must first be adopted by the host layer to get an
// object ID, and is unloaded by it at the end.
constexpr CMIOObjectPropertySelector kDflt = 0x64666c74, kPfta = 0x70667461;

// The device gets a plain pointer to this, so a test declares its Observer before the device and
// thus destroys it after.
struct Observer : CDevice::IObserver
{
    void SendFrame(const std::string&, CMSampleBufferRef) override { ++frames; }
    void NotifyDrops(const std::string&, UInt32 count) override
    {
        ++reports;
        // Replaced, not added to: the count in a report is already the device's running total.
        total = count;
    }
    void ResetDrops(const std::string& id) override { resetFor = id; }
    int frames = 0, reports = 0;
    UInt32 total = 0;
    std::string resetFor;
};

CMIOObjectPropertyAddress At(CMIOObjectPropertySelector s,
                             CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal)
{
    return CMIOObjectPropertyAddress{s, scope, 0};
}

TEST(Properties, ReadsAndWritesFollowTheKinds)
{
    Observer o;
    auto device = std::make_shared<CDevice>(nullptr, &o, false);
    device->SetResolutions(VideoResolutionType480p, {VideoResolutionType1080p, VideoResolutionType720p});
    device->SetProperty(kDflt, SProperty::NewUInt32(1, false));
    // One selector is stored under two scopes, and neither entry may hide the other: the reads
    // below get 0 from the global scope and 1 from the input scope, although both were stored as
    // 1.
    device->SetProperty(kDflt, SProperty::NewUInt32(1, false), kCMIODevicePropertyScopeInput);
    device->SetProperty(kCMIOObjectPropertyName, SProperty::NewString("Cam", false));
    auto stream = std::make_shared<CSourceStream>(VideoResolutionType480p, device->AllowedResolutions(), true,
                                                  false, device.get());

    // Starts at 7, a value neither read should give, so that a read which leaves the buffer alone
    // cannot pass for 0.
    UInt32 v = 7, used = 0;
    EXPECT_EQ(device->GetPropertyData(At(kDflt), 0, nullptr, 4, &used, &v), noErr);
    EXPECT_EQ(v, 0u); // only the input scope says "default"
    EXPECT_EQ(device->GetPropertyData(At(kDflt, kCMIODevicePropertyScopeInput), 0, nullptr, 4, &used, &v),
              noErr);
    EXPECT_EQ(v, 1u);
    // Two bytes are too few for a UInt32. The read must fail, not hand out half the value.
    uint16_t small = 0;
    EXPECT_EQ(device->GetPropertyData(At(kDflt), 0, nullptr, 2, &used, &small),
              kCMIOHardwareUnknownPropertyError);
    // The name was stored with settable false, so even a well-formed string of the right size is
    // refused.
    CFStringRef name = CFSTR("x");
    EXPECT_EQ(device->SetPropertyData(At(kCMIOObjectPropertyName), 0, nullptr, 8, &name),
              kCMIOHardwareUnknownPropertyError);

    // A client's format: the table's type of its size, 720p when none matches.
    struct
    {
        int32_t w, h;
        VideoResolutionType expected;
    } formats[] = {{1280, 720, VideoResolutionType720p},
                   {1000, 1000, VideoResolutionType720p},
                   {1920, 1080, VideoResolutionType1080p}};
    for (const auto& f : formats) {
        CMVideoFormatDescriptionRef d = nullptr;
        ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, 0x34323066, f.w, f.h, nullptr, &d), noErr);
        EXPECT_EQ(stream->SetPropertyData(At(kCMIOStreamPropertyFormatDescription), 0, nullptr, sizeof d, &d),
                  noErr);
        // The stream's resolution is checked after this release, so it must not depend on the
        // caller's reference to the description.
        CFRelease(d);
        EXPECT_EQ(stream->GetResolution(), f.expected);
    }
    // Four bytes cannot hold a reference. The write has to fail before anything is read as a
    // pointer.
    uint32_t junk = 0;
    EXPECT_EQ(
        stream->SetPropertyData(At(kCMIOStreamPropertyFormatDescription), 0, nullptr, sizeof junk, &junk),
        kCMIOHardwareUnknownPropertyError);

    // The formats offered: an array the caller owns, whose descriptions it does not release.
    CFArrayRef list = nullptr;
    ASSERT_EQ(stream->GetPropertyData(At(kPfta), 0, nullptr, sizeof list, &used, &list), noErr);
    // Two entries, for the two formats the device allows. The 480p the stream was made with is not
    // among them and adds none.
    ASSERT_EQ(CFArrayGetCount(list), 2);
    auto first = static_cast<CMVideoFormatDescriptionRef>(const_cast<void*>(CFArrayGetValueAtIndex(list, 0)));
    // The array holds the descriptions, so this one is read before the list is released.
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(first).width, 1920);
    CFRelease(list);

    // Owned objects, filtered by a class qualifier.
    CMIOObjectID ids[4] = {};
    // The qualifier is one class ID, hence its size of 4 in the calls. With the stream class one
    // ID comes back, so used is 4; with the device class nothing matches, which is no error but a
    // used of 0.
    const CMIOClassID streamClass = kCMIOStreamClassID, deviceClass = kCMIODeviceClassID;
    EXPECT_EQ(
        device->GetPropertyData(At(kCMIOObjectPropertyOwnedObjects), 4, &streamClass, sizeof ids, &used, ids),
        noErr);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(
        device->GetPropertyData(At(kCMIOObjectPropertyOwnedObjects), 4, &deviceClass, sizeof ids, &used, ids),
        noErr);
    EXPECT_EQ(used, 0u);
}

// The steps share one device, so their order matters. Port 10 asks for 720p and port 11 for 1080p,
// which wins. When 11 withdraws, 720p is active again because 10 still asks for it, and when 10
// withdraws nobody is left. VideoResolutionType_count plays both parts: as a request it withdraws
// the port, as a result it means that no format is active.
TEST(Resolution, TheActiveFormatIsTheHighestAskedFor)
{
    Observer o;
    CDevice device(nullptr, &o, false);
    device.SetResolutions(VideoResolutionType480p,
                          {VideoResolutionType1080p, VideoResolutionType720p, VideoResolutionType480p});
    struct Step
    {
        VideoResolutionType asked;
        int64_t port;
        VideoResolutionType active;
    } steps[] = {
        {VideoResolutionType720p, 10, VideoResolutionType720p},
        {VideoResolutionType1080p, 11, VideoResolutionType1080p},
        {VideoResolutionType_count, 11, VideoResolutionType720p},
        {VideoResolutionType_count, 10, VideoResolutionType_count},
        {VideoResolutionType1080p, 12, VideoResolutionType1080p},
        // A format the camera does not offer takes the port away: nobody is left, so nothing streams.
        {VideoResolutionType540p, 12, VideoResolutionType_count},
    };
    for (const Step& s : steps) {
        device.SetResolution(s.asked, s.port);
        EXPECT_EQ(device.ActiveResolution(), s.active) << "port " << s.port << " asks " << s.asked;
    }
}

// Shared by the pacing tests. The tick cases are offsets from kNowNs and need the clock to stand
// there, so a test that moves it must put it back.
std::atomic<int64_t> g_Now{kNowNs};
uint64_t DrivenClock()
{
    return static_cast<uint64_t>(g_Now.load());
}

// The time scale is a billion, so the stamp's value is pts itself in nanoseconds and can be
// compared without conversion. The duration is 1000/29970 of a second, about 33.37 ms. The sample
// buffer keeps the picture and the description alive after their release here; the caller owns the
// result.
CMSampleBufferRef Frame(int64_t pts)
{
    CVPixelBufferRef p = nullptr;
    CVPixelBufferCreate(nullptr, 16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &p);
    CMVideoFormatDescriptionRef d = nullptr;
    CMVideoFormatDescriptionCreateForImageBuffer(nullptr, p, &d);
    const CMSampleTimingInfo t{CMTimeMake(1000, 29970), CMTimeMake(pts, 1000000000), kCMTimeInvalid};
    CMSampleBufferRef s = nullptr;
    CMIOSampleBufferCreateForImageBuffer(nullptr, p, d, &t, 0, 0, &s);
    CFRelease(d);
    CVPixelBufferRelease(p);
    return s;
}

TEST(Pacing, EachTickHandsOutTheFrameOfTheMoment)
{
    pyxa_mach::SetTickSourceForTest(&DrivenClock);
    for (const TickCase& c : TickCases()) {
        SCOPED_TRACE(c.name);
        Observer o;
        // A new device for each case, so that no queued frame, drop count or delivery time leaks
        // into the next.
        CDevice device(nullptr, &o, false);
        // The table gives offsets from kNowNs; 0 stands for a device that has delivered nothing
        // yet.
        device.SetLastDelivered(c.last ? kNowNs + *c.last : 0);
        for (int64_t t : c.queued) {
            CMSampleBufferRef f = Frame(kNowNs + t);
            ASSERT_EQ(CMBufferQueueEnqueue(device.FrameQueue(), f), noErr);
            // The queue retains what it takes, so the test gives up its own reference.
            CFRelease(f);
        }
        CMSampleBufferRef frame = device.GetNextFrame();
        if (c.sent) {
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(frame).value, kNowNs + *c.sent);
        } else {
            EXPECT_EQ(frame, nullptr);
        }
        if (frame)
            CFRelease(frame);
        // Every discarded frame counts, reported once per tick with the new total.
        const UInt32 dropped = static_cast<UInt32>(c.expired + c.skipped);
        EXPECT_EQ(device.Drops(), dropped);
        // With one frame expired and two skipped in the same tick, Drops is 3 but there is a
        // single report; a tick that drops nothing makes none.
        EXPECT_EQ(o.reports, dropped ? 1 : 0);
        // A frame that was neither sent nor dropped has to stay queued for a later tick.
        EXPECT_EQ(static_cast<size_t>(CMBufferQueueGetBufferCount(device.FrameQueue())), c.remaining);
        switch (c.lastAfter) {
        case LastAfter::Kept:
            EXPECT_EQ(device.LastDelivered(), c.last ? kNowNs + *c.last : 0);
            break;
        case LastAfter::Sent:
            // What is remembered is the stamp of the frame sent, not the time of the tick that
            // sent it.
            EXPECT_EQ(device.LastDelivered(), kNowNs + *c.sent);
            break;
        case LastAfter::Cleared:
            EXPECT_EQ(device.LastDelivered(), 0);
            break;
        }
    }
    // Without this, later tests in the process would go on reading g_Now as their clock.
    pyxa_mach::ResetForTest();
}

TEST(Pacing, FramesOnePeriodApartAreAllShown)
{
    pyxa_mach::SetTickSourceForTest(&DrivenClock);
    const CadenceCase c;
    Observer o;
    CDevice device(nullptr, &o, false);
    int shown = 0;
    for (int i = 0; i < c.frames; ++i) {
        // Worked out from the index, not added up: tick 3 falls exactly three windows after
        // kNowNs.
        g_Now = kNowNs + i * kWindowNs;
        CMSampleBufferRef f = Frame(g_Now + c.leadNs);
        CMBufferQueueEnqueue(device.FrameQueue(), f);
        CFRelease(f);
        // A tick gives at most one frame, so shown reaches c.frames only if no tick comes back
        // empty. The first tick has just its own frame queued and must hand it out at once, and so
        // it goes on for each later one.
        if (CMSampleBufferRef out = device.GetNextFrame()) {
            ++shown;
            CFRelease(out);
        }
    }
    EXPECT_EQ(shown, c.frames);
    EXPECT_EQ(device.Drops(), 0u);
    g_Now = kNowNs;
    pyxa_mach::ResetForTest();
}

// The plug-in object's entries, without an assistant.
class Entries : public ::testing::Test
{
protected:
    // Built before the test body runs, so the runtime folder is already set when a plug-in looks
    // for the assistant.
    RuntimeFolder m_Folder;
};

TEST_F(Entries, ReferenceCountsAndInitialisation)
{
    CMIOHardwarePlugInRef p = CPlugInInterface::CreateWithRole(CXpcWrapper::eClient);
    EXPECT_EQ(CPlugInInterface::FromRef(p)->XpcError(), "Connection invalid"); // no assistant runs
    void* out = nullptr;
    EXPECT_EQ((*p)->QueryInterface(p, CFUUIDGetUUIDBytes(IUnknownUUID), &out), S_OK);
    EXPECT_EQ(out, p);
    // This is the plug-in's type, not an interface it offers. Neither this failure nor the one on
    // a null reference may add to the count.
    EXPECT_EQ((*p)->QueryInterface(p, CFUUIDGetUUIDBytes(kCMIOHardwarePlugInTypeID), &out), E_NOINTERFACE);
    EXPECT_EQ((*p)->QueryInterface(nullptr, CFUUIDGetUUIDBytes(IUnknownUUID), &out), E_FAIL);
    // One reference from the creation, one from the QueryInterface that succeeded and this one
    // make 3.
    EXPECT_EQ((*p)->AddRef(p), 3u);
    EXPECT_EQ((*p)->Release(p), 2u); // the count after the release

    EXPECT_EQ((*p)->InitializeWithObjectID(p, 0x1234), noErr);
    // An object ID is given once. The second call is refused and the first ID stays in force, as
    // the property checks below show.
    EXPECT_EQ((*p)->InitializeWithObjectID(p, 0x1235), kCMIOHardwareUnspecifiedError);
    EXPECT_EQ((*p)->InitializeWithObjectID(nullptr, 0x1235), kCMIOHardwareUnspecifiedError);
    const CMIOObjectPropertyAddress name = At(kCMIOObjectPropertyName);
    EXPECT_TRUE((*p)->ObjectHasProperty(p, 0x1234, &name));
    EXPECT_FALSE((*p)->ObjectHasProperty(p, 0x9999, &name));

    // A client obeys no command.
    EXPECT_EQ(CreateDevice(p, 0x1234, "cam"), kCMIOHardwareIllegalOperationError);
    // The same command makes a device for a server in the next test, so it is the role that
    // refuses it here.
    EXPECT_TRUE(CPlugInInterface::FromRef(p)->Devices().empty());
    EXPECT_EQ((*p)->Release(p), 1u);
    EXPECT_EQ((*p)->Release(p), 0u); // and it is gone (the sanitizer sees a leak otherwise)
}

TEST_F(Entries, TheServerRefusesMalformedCommands)
{
    CMIOHardwarePlugInRef p = CPlugInInterface::CreateWithRole(CXpcWrapper::eServer);
    // Commands are addressed to this object ID, and 0 would mean the host layer did not take the
    // plug-in.
    const CMIOObjectID id = pyxa_cmio::AdoptDALPlugIn(p, "test.server");
    ASSERT_NE(id, 0u);
    struct
    {
        const char* what;
        NSRef<NSData> archive;
    } refused[] = {
        {"no format within 1 to 6",
         Archive("create_device",
                 {{"name", Str("N")}, {"uuid", Str("u")}, {"resolutions", Numbers({0, 7})}})},
        {"no resolutions", Archive("create_device", {{"name", Str("N")}, {"uuid", Str("u")}})},
        {"no name", Archive("create_device", {{"uuid", Str("u")}, {"resolutions", Numbers({5})}})},
        {"no identifier", Archive("destroy_device")},
        {"unknown command", Archive("reboot")},
    };
    for (const auto& r : refused)
        EXPECT_EQ(Command(p, id, r.archive), kCMIOHardwareIllegalOperationError) << r.what;
    // Sent through the entry itself, as Command takes only an archive. Bytes that cannot be
    // unarchived end in the same error as a command with missing items.
    const char garbage[] = "not an archive";
    const CMIOObjectPropertyAddress cmdc = At(kCmdc);
    EXPECT_EQ((*p)->ObjectSetPropertyData(p, id, &cmdc, 0, nullptr, sizeof garbage, garbage),
              kCMIOHardwareIllegalOperationError);
    // A refused command must not leave a half-made device behind.
    EXPECT_TRUE(CPlugInInterface::FromRef(p)->Devices().empty());

    // [5, 4, 2]: offered in that order; streams start at 480p, and 'mcaf' says none streams.
    ASSERT_EQ(CreateDevice(p, id, "cam"), noErr);
    auto devices = CPlugInInterface::FromRef(p)->Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->AllowedResolutions(),
              (std::vector<VideoResolutionType>{VideoResolutionType1080p, VideoResolutionType720p,
                                                VideoResolutionType480p}));
    EXPECT_EQ(devices[0]->ActiveResolution(), VideoResolutionType_count);
    // The source stream is looked up by the ID that follows the device's, so this relies on the
    // two being numbered one after the other.
    EXPECT_EQ(devices[0]->Stream(devices[0]->GetObjectID() + 1)->GetResolution(), VideoResolutionType480p);
    EXPECT_EQ(Command(p, id, Archive("destroy_all_devices")), noErr);
    // Asked for again, since devices is a copy taken before the command.
    EXPECT_TRUE(CPlugInInterface::FromRef(p)->Devices().empty());
    pyxa_cmio::UnloadDALPlugIns();
}

} // namespace
