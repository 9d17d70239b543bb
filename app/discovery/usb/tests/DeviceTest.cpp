/*
 * Checks the USB camera device and the descriptor walk against a fake camera built from descriptor
 * bytes. The fixture wraps those bytes in a fake device, opens a real Device over it, and the
 * tests then compare the controls, the log lines, the printed text and the requests the fake
 * recorded. Each fixture test also has to leave the count of live IOKit handles as it found it.
 * The last test feeds broken descriptors straight to the walk and needs no fake device.
 */
#include "discovery/usb/UVCDevice.h"
#include "discovery/usb/UvcDescriptorWalk.h"

#include "UsbTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>

using iokit::fake::FakeUsbDevice;
using iokit::fake::uvc::DescriptorBuilder;
using V = ICameraDevice::CValue;

namespace {

class UvcDevice : public ::testing::Test
{
protected:
    void SetUp() override { m_Handles = iokit::fake::LiveHandleCount(); }
    void TearDown() override
    {
        // Devices are locals of the test bodies and are destroyed before this runs, so a higher
        // count means that a constructor, a failed open or a destructor left a handle behind.
        EXPECT_EQ(iokit::fake::LiveHandleCount(), m_Handles) << "IOKit handles leaked";
    }

    std::unique_ptr<UVC::Device> Make(std::vector<uint8_t> config, bool readControls = true)
    {
        // Replaces the current fake: from here on m_Fake shows the requests of the new camera,
        // even if a device made earlier is still in use.
        m_Fake = std::make_shared<FakeUsbDevice>("Cam", 1, 2, std::move(config));
        return MakeFor(readControls);
    }
    // Opens another Device on the fake already in m_Fake, which lets a test change the fake's
    // state first and then watch the open succeed or fail.
    std::unique_ptr<UVC::Device> MakeFor(bool readControls)
    {
        io_service_t service = iokit::fake::CreateService(m_Fake);
        std::unique_ptr<UVC::Device> d;
        try {
            d = std::make_unique<UVC::Device>(service, readControls);
        } catch (...) {
            // The constructor may throw, and the reference from CreateService is still held here.
            // It is dropped on this path as well as on the normal one, so that the tests of
            // failing opens keep the handle count even.
            IOObjectRelease(service);
            throw;
        }
        IOObjectRelease(service);
        return d;
    }
    static bool HasLine(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    usbtest::LogCapture m_Log;
    std::shared_ptr<FakeUsbDevice> m_Fake;
    size_t m_Handles = 0;
};

TEST_F(UvcDevice, MakersCameraGivesExactlyTheListedControls)
{
    testing::internal::CaptureStdout();
    // In this configuration the terminal comes before the extension unit. The printed order shows
    // the two mode controls being made first and the extension then finding them.
    auto device = Make(usbtest::MakersCamera());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AE MODE CONTROL\nAF MODE CONTROL\n"
                                                      "AutoExposureMode CONTROL EXTENSION INTIME\n"
                                                      "FocusAuto CONTROL EXTENSION INTIME\n");

    // id -> name, type, selector, unit
    const std::map<ControlId, std::tuple<std::string, int32_t, int, int>> expected = {
        {0, {"WhiteBalanceTemp", V::UInt16, 10, 2}},
        {1, {"WhiteBalanceTempAuto", V::UInt8, 11, 2}},
        {2, {"Contrast", V::UInt16, 3, 2}},
        {3, {"Saturation", V::UInt16, 7, 2}},
        {4, {"Brightness", V::Int16, 2, 2}},
        {5, {"FocusAbs", V::Int16, 6, 1}},
        {6, {"FocusAuto", V::UInt8, 8, 1}},
        {7, {"HDR", V::UInt8, 1, 3}},
        {9, {"PanTiltAbs", V::PanTilt, 13, 1}},
        {10, {"ZoomAbs", V::Int16, 11, 1}},
        {11, {"Sharpness", V::UInt16, 8, 2}},
        {13, {"OpticalZoom", V::UInt16, 2, 3}},
        {14, {"FirmwareVersion", V::FirmwareVersion, 3, 3}},
        {15, {"OIS", V::UInt8, 8, 3}},
        {16, {"PowerLineFrequency", V::UInt16, 5, 2}},
        {17, {"AutoExposureMode", V::UInt8, 2, 1}},
        {18, {"ExposureTimeAbs", V::Shutter, 4, 1}},
        {19, {"Gain", V::UInt16, 4, 2}},
        {20, {"USBInfo", V::USBInfo, 4, 3}},
        {21, {"ExposureCompensation", V::Int16, 5, 3}},
        // Of the controls without an id of their own only the first gets in: not Hue.
        {24, {"AutoExposurePriority", V::UInt16, 3, 1}},
    };
    // With unique ids, equal sizes plus a successful find for each id mean that the two sets
    // match, so a missing control fails here just as an extra one does.
    ASSERT_EQ(device->GetControls().size(), expected.size());
    for (const auto& [id, control] : device->GetControls()) {
        const auto it = expected.find(id);
        ASSERT_NE(it, expected.end()) << id;
        // The model hands out the general control interface; selector and unit id are known only
        // to the USB class.
        auto* c = dynamic_cast<UVC::Device::Control*>(control.get());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->Name(), std::get<0>(it->second));
        EXPECT_EQ(c->Type(), std::get<1>(it->second)) << c->Name();
        EXPECT_EQ(c->Id(), id);
        EXPECT_EQ(c->Selector(), std::get<2>(it->second)) << c->Name();
        EXPECT_EQ(c->UnitId(), std::get<3>(it->second)) << c->Name();
    }
    auto* ae = dynamic_cast<UVC::Device::AutoExposureModControl*>(device->GetControl(17).get());
    auto* af = dynamic_cast<UVC::Device::AutoFocusControl*>(device->GetControl(6).get());
    ASSERT_TRUE(ae && af);
    // Selectors 6 and 7 of unit 3 have no row in the table above: the camera offers them, but they
    // are attached to these two controls instead of becoming controls of their own.
    EXPECT_EQ(ae->ExtensionSelector(), 6);
    EXPECT_EQ(ae->ExtensionUnitId(), 3);
    EXPECT_EQ(af->ExtensionSelector(), 7);
    EXPECT_EQ(af->ExtensionUnitId(), 3);

    EXPECT_EQ(m_Fake->ActiveConfiguration(), 1);
    EXPECT_TRUE(HasLine(m_Log.Lines(), "Open:  PU:2, IT:1, XU:3 interface:0"));
    // Everything is there already.
    EXPECT_FALSE(device->updateControls());
}

TEST_F(UvcDevice, ExtensionUnitBeforeTheTerminalLeavesTheModesPlain)
{
    testing::internal::CaptureStdout();
    // The walk reports units in descriptor order, so with the extension unit first its flags
    // arrive when neither mode control exists yet. Nothing is attached later either, which is why
    // the extension selector stays at 0.
    auto device = Make(usbtest::MakersCamera(true));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "AutoExposureMode CONTROL EXTENSION EARLIER\nFocusAuto CONTROL EXTENSION EARLIER\n"
                   "AE MODE CONTROL\nAF MODE CONTROL\n");
    auto* ae = dynamic_cast<UVC::Device::AutoExposureModControl*>(device->GetControl(17).get());
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->ExtensionSelector(), 0);

    // Without the extension, exposure mode 4 goes to the terminal as it is.
    uint8_t v = 4;
    ASSERT_TRUE(ae->Request(7, &v, 1));
    const auto reqs = m_Fake->Requests();
    // The requests were not cleared after opening, so a count of one also shows that building the
    // device left no request in the record.
    ASSERT_EQ(reqs.size(), 1u);
    // Unit 1 is in the high byte and interface 0 in the low byte.
    EXPECT_EQ(reqs[0].wIndex, 0x0100);
    EXPECT_EQ(reqs[0].data, std::vector<uint8_t>{4});
}

TEST_F(UvcDevice, ForeignExtensionUnitIsNamedAndSkipped)
{
    // The expected text prints the first four bytes as one little-endian number and the next two
    // pairs as 16-bit ones, without leading zeros: 78 56 34 12 gives 12345678, and F0 0D gives
    // df0. The remaining eight bytes follow one by one in hex.
    const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0x0D,
                              0x01, 0x02, 0,    0x0A, 0xFF, 0x10, 0x20, 0x30};
    testing::internal::CaptureStdout();
    auto device =
        Make(DescriptorBuilder().Configuration().Interface(0).Header().ExtensionUnit(5, guid, 0xFF).Finish());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NG 12345678 9abc df0 1 2 0 a ff 10 20 30 \n");
    EXPECT_TRUE(device->GetControls().empty());
    // The foreign unit has id 5, but the device keeps the id of the maker's unit only.
    EXPECT_EQ(device->ExtensionUnitId(), 0);
}

TEST_F(UvcDevice, RequestsArePackedAsClassRequestsToTheUnit)
{
    // Unit 5 and interface 2 differ from each other and from the selector, so a mix-up of the
    // three in the packed request would show.
    auto device = Make(DescriptorBuilder()
                           .Configuration()
                           .Interface(2)
                           .Header()
                           .ProcessingUnit(5, 0x1 /* brightness */)
                           .Finish());
    auto control = device->GetControl(4);
    ASSERT_NE(control, nullptr);
    // op -> bmRequestType, bRequest
    const std::vector<std::tuple<int, uint8_t, uint8_t>> ops = {
        {0, 0xA1, 0x81}, {1, 0xA1, 0x82}, {2, 0xA1, 0x83}, {3, 0xA1, 0x84},
        {4, 0xA1, 0x87}, {5, 0xA1, 0x85}, {6, 0xA1, 0x86}, {7, 0x21, 0x01},
    };
    for (const auto& [op, type, request] : ops) {
        // The arguments are the request code, the selector, the unit and the bytes to answer with.
        m_Fake->SetAnswer(request, 2, 5, {0x10, 0x00});
        m_Fake->ClearRequests();
        uint8_t data[2] = {0x34, 0x12};
        EXPECT_TRUE(control->Request(op, data, 2)) << op;
        const auto reqs = m_Fake->Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].bmRequestType, type) << op;
        EXPECT_EQ(reqs[0].bRequest, request) << op;
        EXPECT_EQ(reqs[0].wValue, 0x0200) << op; // selector 2 in the high byte
        EXPECT_EQ(reqs[0].wIndex, 0x0502) << op; // unit 5, interface 2
        EXPECT_EQ(reqs[0].wLength, 2) << op;
    }
    m_Fake->ClearRequests();
    uint8_t data[4] = {};
    // Operations run from 0 to 7. Both neighbours of that range and a negative size have to be
    // refused before anything is sent, which the empty request list below confirms.
    EXPECT_FALSE(control->Request(8, data, 4));
    EXPECT_FALSE(control->Request(-1, data, 4));
    EXPECT_FALSE(control->Request(0, data, -1));
    EXPECT_TRUE(m_Fake->Requests().empty());

    // A value round trip through the model.
    ASSERT_TRUE(ICameraDevice::SetControlValue(control, V::MakeInt16(-7)));
    V value;
    ASSERT_TRUE(ICameraDevice::GetControlValue(control, value));
    EXPECT_EQ(value.As<int16_t>(), -7);

    // A camera that is gone fails its requests.
    m_Fake->SetGone(true);
    EXPECT_FALSE(control->Request(0, data, 2));
}

TEST_F(UvcDevice, CombinedExposureMode)
{
    auto device = Make(usbtest::MakersCamera());
    auto ae = device->GetControl(17);
    m_Fake->ClearRequests();

    uint8_t v = 4;
    // The value 4 is split in two requests: flag 1 to selector 6 of extension unit 3, then mode 1
    // to selector 2 of terminal unit 1.
    ASSERT_TRUE(ae->Request(7, &v, 1));
    auto reqs = m_Fake->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].wValue >> 8, 6); // extension first
    EXPECT_EQ(reqs[0].wIndex >> 8, 3);
    EXPECT_EQ(reqs[0].data, std::vector<uint8_t>{1});
    EXPECT_EQ(reqs[1].wValue >> 8, 2);
    EXPECT_EQ(reqs[1].wIndex >> 8, 1);
    EXPECT_EQ(reqs[1].data, std::vector<uint8_t>{1});
    // The terminal was sent 1, yet the caller's buffer must still hold the 4 it passed in.
    EXPECT_EQ(v, 4);

    // Read back: terminal 1 with the flag is 4; terminal 8 stays 8.
    v = 0;
    ASSERT_TRUE(ae->Request(0, &v, 1));
    EXPECT_EQ(v, 4);
    // Only the terminal's answer changes; the extension flag is still 1 from the set above. The
    // result 8 therefore shows that the flag counts only together with terminal mode 1.
    m_Fake->SetAnswer(0x81, 2, 1, {8});
    ASSERT_TRUE(ae->Request(0, &v, 1));
    EXPECT_EQ(v, 8);

    // Resolution: the flag adds 4 to the terminal's bitmap.
    m_Fake->SetAnswer(0x84, 2, 1, {0x0A});
    m_Fake->SetAnswer(0x84, 6, 3, {1});
    ASSERT_TRUE(ae->Request(3, &v, 1));
    EXPECT_EQ(v, 0x0E);

    // A failing extension stops before the terminal is touched.
    m_Fake->SetFailing(6, 3, true);
    m_Fake->ClearRequests();
    v = 4;
    EXPECT_FALSE(ae->Request(7, &v, 1));
    // The failed request to the extension is recorded too, so exactly one entry means that the
    // terminal got none.
    ASSERT_EQ(m_Fake->Requests().size(), 1u);
    EXPECT_FALSE(ae->Request(8, &v, 1));
    EXPECT_FALSE(ae->Request(0, nullptr, 1));
}

TEST_F(UvcDevice, CombinedFocusAuto)
{
    auto device = Make(usbtest::MakersCamera());
    auto af = device->GetControl(6);
    m_Fake->ClearRequests();
    // The value 2 becomes flag 1 on the extension and focus auto 0 on the terminal, in that order.
    // On the way back, terminal 0 with the flag set reads as 2 again.
    uint8_t v = 2;
    ASSERT_TRUE(af->Request(7, &v, 1));
    auto reqs = m_Fake->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].wValue >> 8, 7);
    EXPECT_EQ(reqs[0].data, std::vector<uint8_t>{1});
    EXPECT_EQ(reqs[1].wValue >> 8, 8);
    EXPECT_EQ(reqs[1].data, std::vector<uint8_t>{0});
    EXPECT_EQ(v, 2);
    v = 0;
    ASSERT_TRUE(af->Request(0, &v, 1));
    EXPECT_EQ(v, 2);

    // Without the extension: 2 sends 0 to the terminal and reads back what the terminal holds.
    testing::internal::CaptureStdout();
    // Bit 17 of the terminal's bitmap is enough to create control 6. There is no extension unit in
    // this configuration, so the control stays plain.
    auto plain =
        Make(DescriptorBuilder().Configuration().Interface(0).Header().CameraTerminal(1, 1u << 17).Finish());
    testing::internal::GetCapturedStdout();
    auto plainAf = plain->GetControl(6);
    v = 2;
    ASSERT_TRUE(plainAf->Request(7, &v, 1));
    // These are the requests of the second camera, since Make has replaced m_Fake.
    reqs = m_Fake->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].data, std::vector<uint8_t>{0});
    // Unlike the combined case, the caller's buffer does not keep its 2 here.
    EXPECT_EQ(v, 0);
}

TEST_F(UvcDevice, WithoutControlsAndOpenFailures)
{
    auto device = Make(usbtest::MakersCamera(), false);
    EXPECT_TRUE(device->GetControls().empty());
    EXPECT_FALSE(device->updateControls());
    // The ids stay 0 because without reading controls the units are not looked up, although the
    // camera has all three.
    EXPECT_TRUE(HasLine(m_Log.Lines(), "Open:  PU:0, IT:0, XU:0 interface:0"));

    m_Fake->SetConfigurationFails(true);
    // A constructor that throws gets no destructor call, so it has to release what it opened by
    // itself. The handle count in TearDown covers this case and the next one.
    EXPECT_THROW(MakeFor(true), std::runtime_error);
    EXPECT_TRUE(HasLine(m_Log.Lines(), "Open: Could not set active configuration (error: " +
                                           std::to_string(int(kIOReturnNotFound)) + ")"));
    m_Fake->SetGone(true);
    // Written as try and catch instead of EXPECT_THROW because the message is checked as well; the
    // ADD_FAILURE catches an open that succeeds.
    try {
        MakeFor(true);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't connect to USB device");
    }
    // updateControls on a device whose configuration can no longer be read.
    m_Fake->SetGone(false);
    m_Fake->SetConfigurationFails(false);
    // The open has to happen while the camera answers; only then is it taken away, so the failure
    // falls on updateControls and not on the constructor.
    auto later = MakeFor(true);
    m_Fake->SetGone(true);
    EXPECT_FALSE(later->updateControls());
}

// Every case is a complete configuration; the walk must stop inside it and find what is sound.
TEST(UvcDescriptorWalk, MalformedDescriptorsNeitherHangNorOverrun)
{
    // Turns each callback into a short text such as "PU2:259", so that one comparison of vectors
    // covers the kind, id, bitmap and order of everything reported.
    struct Recorder : UVC::IUnitVisitor
    {
        void OnCameraTerminal(uint8_t id, uint32_t c) override
        {
            seen.push_back("CT" + std::to_string(id) + ":" + std::to_string(c));
        }
        void OnProcessingUnit(uint8_t id, uint32_t c) override
        {
            seen.push_back("PU" + std::to_string(id) + ":" + std::to_string(c));
        }
        void OnExtensionUnit(uint8_t id, uint8_t c) override
        {
            seen.push_back("XU" + std::to_string(id) + ":" + std::to_string(c));
        }
        void OnForeignExtensionUnit(uint8_t id, const UVC::Guid&) override
        {
            seen.push_back("NG" + std::to_string(id));
        }
        std::vector<std::string> seen;
    };
    auto base = [] { return DescriptorBuilder().Configuration().Interface(0).Header(); };
    const uint8_t* guid = UVC::c_MakersExtensionGuid.data();
    std::vector<uint8_t> xuBigPins = base().ExtensionUnit(3, guid, 0x01).Finish();
    // The extension unit is the last descriptor, so its pin count is reached by counting back from
    // the end. With 200 pins the control size would be at offset 222, beyond the descriptor; the
    // walk then takes the bitmap as 0 and still reports the unit, hence XU3:0.
    xuBigPins[xuBigPins.size() - 6] = 200; // bNrInPins far past the descriptor

    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<std::string> seen;
    };
    // A stated control size of 40 is cut to the bytes present: 02 02 02 gives 0x020202, which is
    // 131586, and 03 01 gives 0x0103, which is 259. A descriptor too short for its fixed fields is
    // passed over, while a length of 0 or one past the end stops the walk. In the last case the
    // stated total is 3, so not even the first step to offset 9 stays inside.
    const std::vector<Case> cases = {
        {"zero length", base().Raw({0, 0x24, 2}).Finish(), {}},
        {"length past the end", base().Raw({60, 0x24, 5, 2, 1}).Finish(), {}},
        {"zero length before the interface",
         DescriptorBuilder().Configuration().Raw({0, 4}).Interface(0).Finish(),
         {}},
        {"control size past the descriptor",
         base().Raw({18, 0x24, 2, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0x02, 0x02, 0x02}).Finish(),
         {"CT1:131586"}},
        {"control size larger than stated",
         base().Raw({10, 0x24, 5, 2, 1, 0, 0, 40, 0x03, 0x01}).Finish(),
         {"PU2:259"}},
        {"short processing unit", base().Raw({7, 0x24, 5, 2, 1, 0, 0}).Finish(), {}},
        {"extension pins past the descriptor", xuBigPins, {"XU3:0"}},
        {"short extension unit",
         base().Raw({12, 0x24, 6, 3, 0xde, 0x81, 0xf8, 0x9e, 0x61, 0x02, 0x80, 0x49}).Finish(),
         {}},
        {"input terminal that is no camera", base().Raw({8, 0x24, 2, 1, 0x01, 0x04, 0, 0}).Finish(), {}},
        {"configuration shorter than its header", {9, 2, 3, 0}, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> exact(c.bytes); // exact-size heap block for the sanitizer
        Recorder r;
        UVC::WalkVideoControl(exact.data(), exact.size(), r);
        EXPECT_EQ(r.seen, c.seen) << c.what;
    }

    // The walk also honours a size smaller than wTotalLength.
    std::vector<uint8_t> whole = usbtest::MakersCamera();
    // Cuts a sound configuration at every possible length, from nothing to the whole. Nothing is
    // compared: the point is that each walk returns and that a memory checker sees no read past
    // the shortened block.
    for (size_t n = 0; n <= whole.size(); ++n) {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + n);
        Recorder r;
        UVC::WalkVideoControl(cut.data(), cut.size(), r);
    }
}

} // namespace
