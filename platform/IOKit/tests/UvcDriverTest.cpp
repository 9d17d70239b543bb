// Class requests to a camera that the kernel's UVC driver holds, from the device's request down
// to the ioctl calls on its video node: the sysfs tree is made in a temporary folder and the
// node is a fake that answers as the driver does.
#include "FakeVideoNode.h"
#include "LinuxUsbBus.h"

#include <IOKit/usb/FakeUsbBus.h>

#include <gtest/gtest.h>
#include <support/TempFolder.h>

#include <linux/usb/video.h>
#include <linux/videodev2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace iokit::linux_usb;
using fake::Control;
using fake::FakeVideoNode;
using iokit::EUvcUnit;
using iokit::fake::uvc::DescriptorBuilder;

namespace {

// Ids as they stand in the descriptors. A request names its unit by this id, and the kind of that
// unit decides whether it becomes a V4L2 control call or a raw query.
constexpr uint8_t c_terminal = 1, c_unit = 2, c_extension = 3, c_output = 4;

// Camera terminal 1, processing unit 2, an extension unit 3, output terminal 4 on interface 0.
std::vector<uint8_t> Camera()
{
    const uint8_t guid[16] = {};
    return DescriptorBuilder()
        .Configuration(1)
        .Interface(0)
        .Header()
        .CameraTerminal(c_terminal, 0)
        .ProcessingUnit(c_unit, 0)
        .ExtensionUnit(c_extension, guid, 0xFF)
        .OutputTerminal(c_output)
        .Interface(1, 14, 2)
        .Finish();
}

// The controls the driver makes of the camera's terminal and unit.
void AddCameraControls(FakeVideoNode& node)
{
    // After the type come minimum, maximum, step, default, current value, flags and the menu
    // entries that exist. The rows of the range test repeat these numbers, so change both
    // together. The exposure menu has entries 0 and 3 only, which is what makes manual mode
    // unavailable.
    constexpr uint32_t I = V4L2_CTRL_TYPE_INTEGER, B = V4L2_CTRL_TYPE_BOOLEAN, M = V4L2_CTRL_TYPE_MENU;
    for (const fake::SFakeControl& c : {
             Control(V4L2_CID_EXPOSURE_AUTO, M, 0, 3, 1, 3, 3, 0, {0, 3}),
             Control(V4L2_CID_EXPOSURE_AUTO_PRIORITY, B, 0, 1, 1, 0, 1),
             Control(V4L2_CID_EXPOSURE_ABSOLUTE, I, 3, 2047, 1, 250, 156, V4L2_CTRL_FLAG_INACTIVE),
             Control(V4L2_CID_FOCUS_ABSOLUTE, I, 0, 250, 5, 0, 30),
             Control(V4L2_CID_FOCUS_AUTO, B, 0, 1, 1, 1, 1),
             Control(V4L2_CID_ZOOM_ABSOLUTE, I, 100, 500, 1, 100, 150),
             Control(V4L2_CID_PAN_ABSOLUTE, I, -36000, 36000, 3600, 0, -7200),
             Control(V4L2_CID_TILT_ABSOLUTE, I, -36000, 36000, 3600, 0, 3600),
             Control(V4L2_CID_BRIGHTNESS, I, -64, 64, 1, 0, -10),
             Control(V4L2_CID_CONTRAST, I, 0, 64, 1, 32, 40),
             Control(V4L2_CID_HUE, I, -40, 40, 1, 0, 5),
             Control(V4L2_CID_SATURATION, I, 0, 128, 1, 64, 70),
             Control(V4L2_CID_SHARPNESS, I, 0, 6, 1, 3, 2),
             Control(V4L2_CID_WHITE_BALANCE_TEMPERATURE, I, 2800, 6500, 10, 4600, 5000,
                     V4L2_CTRL_FLAG_INACTIVE),
             Control(V4L2_CID_GAIN, I, 0, 100, 1, 0, 20),
             Control(V4L2_CID_POWER_LINE_FREQUENCY, M, 0, 2, 1, 1, 2, 0, {0, 1, 2}),
             Control(V4L2_CID_AUTO_WHITE_BALANCE, B, 0, 1, 1, 1, 1),
         })
        node.controls[c.info.id] = c;
}

// Hands the test's one fake to every opening of the node.
class SharedNode : public IVideoNode
{
public:
    explicit SharedNode(std::shared_ptr<FakeVideoNode> node) : m_node(std::move(node)) {}
    int Ioctl(unsigned long request, void* arg) override { return m_node->Ioctl(request, arg); }

private:
    // Shared because the device layer owns what the opener returns and may drop it at will, while
    // the controls and the call log must stay for the test to inspect.
    std::shared_ptr<FakeVideoNode> m_node;
};

// Builds a sysfs tree in which interface 0 is bound to uvcvideo and has the node video3, then puts
// a LinuxUsbDevice on top of it. A request goes from Send into ControlRequest, which opens the
// node through the opener set here and issues its ioctls on a SharedNode that forwards to m_node.
// Tests steer the result by editing m_node or m_openError before sending, and read the effect back
// from m_node and m_opened.
class UvcDriverCamera : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An empty root would make the paths below relative and put the tree in the working
        // directory.
        ASSERT_FALSE(m_Temp.Path().empty());
        m_root = m_Temp.Path();
        const fs::path device = m_root / "1-2";
        const fs::path itf = InterfaceDir(device.string(), "1-2", 1, 0);
        fs::create_directories(itf / "video4linux" / "video3");
        fs::create_directories(m_root / "drivers" / "uvcvideo");
        // The driver link's target name shows which kernel driver holds the interface, and the
        // video4linux entry names its node.
        fs::create_symlink(m_root / "drivers" / "uvcvideo", itf / "driver");
        std::ofstream(device / "bConfigurationValue") << "1\n";
        std::ofstream(device / "bNumConfigurations") << "1\n";
        // The sysfs descriptors file starts with the 18-byte device descriptor, of which just
        // length and type are filled in here, and the configuration follows directly.
        std::vector<uint8_t> file(18, 0);
        file[0] = 18;
        file[1] = 1;
        const std::vector<uint8_t> config = Camera();
        file.insert(file.end(), config.begin(), config.end());
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the device is made.
        std::ofstream(device / "descriptors", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

        AddCameraControls(*m_node);
        // Bus 0 address 0 is no device, so descriptors come from the sysfs file.
        m_device = std::make_unique<LinuxUsbDevice>(device.string(), "1-2", 0, 0, "Cam", 1, 2);
        // The opener reads m_openError at each call, so a test can make later openings fail. The
        // path is recorded first and therefore counts failed attempts too.
        m_device->SetVideoNodeOpener(
            [this](const std::string& path, int& error) -> std::unique_ptr<IVideoNode> {
                m_opened.push_back(path);
                error = m_openError;
                return error ? nullptr : std::make_unique<SharedNode>(m_node);
            });
    }

    // Sends one class request to interface 0 and lets the answer land in data, whose size is the
    // requested length. Selector and unit travel in the high bytes: selector 3 of unit 2 gives
    // wValue 0x0300 and wIndex 0x0200, with the low byte of wIndex as the interface number. Writes
    // use 0x21, reads 0xA1.
    IOReturn Send(uint8_t code, uint8_t unit, uint8_t selector, std::vector<uint8_t>& data)
    {
        IOUSBDevRequest r{uint8_t(code == UVC_SET_CUR ? 0x21 : 0xA1),
                          code,
                          uint16_t(selector << 8),
                          uint16_t(unit << 8),
                          uint16_t(data.size()),
                          data.data(),
                          0};
        const IOReturn result = m_device->ControlRequest(0, r);
        // A request either transfers the full length or reports nothing done; this holds for every
        // test that sends through here.
        EXPECT_EQ(r.wLenDone, result == kIOReturnSuccess ? data.size() : 0u);
        return result;
    }

    test_support::TempFolder m_Temp{"pyxa-uvc"};
    fs::path m_root;
    std::shared_ptr<FakeVideoNode> m_node = std::make_shared<FakeVideoNode>();
    std::unique_ptr<LinuxUsbDevice> m_device;
    std::vector<std::string> m_opened;
    // An errno value for the next openings; 0 lets them succeed.
    int m_openError = 0;
};

// The value in `data` as the device layer holds it: one little-endian number per field, the
// fields sharing the buffer evenly.
std::vector<int64_t> Read(const std::vector<uint8_t>& data, size_t fields, bool isSigned)
{
    std::vector<int64_t> values;
    // Pan and tilt share 8 bytes, so each gets 4: a pan of -7200 is E0 E3 FF FF, followed by the
    // four bytes of tilt.
    const size_t width = data.size() / fields;
    for (size_t f = 0; f < fields; ++f) {
        uint64_t u = 0;
        for (size_t i = 0; i < width; ++i)
            u |= uint64_t(data[f * width + i]) << (8 * i);
        const unsigned bits = unsigned(width) * 8;
        int64_t v = int64_t(u);
        // Extends the sign by hand when the top bit of the field is set. For -10 in two bytes, u
        // is 0xFFF6, bit 15 is set, and filling the bits from 16 up gives -10 again. A field of 64
        // bits is left out because shifting by 64 is undefined, and it needs no extension.
        if (isSigned && bits < 64 && (u >> (bits - 1)) & 1)
            v = int64_t(u | (~uint64_t(0) << bits));
        values.push_back(v);
    }
    return values;
}

// The reverse of Read: each value is cut to its share of the buffer, low byte first, so -20 in two
// bytes becomes EC FF. Values must not be empty, since their count divides the size.
std::vector<uint8_t> Bytes(const std::vector<int64_t>& values, size_t size)
{
    std::vector<uint8_t> data(size);
    const size_t width = size / values.size();
    for (size_t f = 0; f < values.size(); ++f)
        for (size_t i = 0; i < width; ++i)
            data[f * width + i] = uint8_t(uint64_t(values[f]) >> (8 * i));
    return data;
}

// Each row is read through the five value requests, written once, and read back. The reads come
// first because the write changes the current value that the row expects.
TEST_F(UvcDriverCamera, EveryTerminalAndUnitControlReadsItsRangeAndWritesThroughV4l2)
{
    struct Row
    {
        const char* name;
        uint8_t unit, selector;
        uint16_t size; // what the device layer sends for the control's value type
        bool isSigned;
        // One V4L2 control per field, in the order of the fields on the wire; their number also
        // tells Read how to split the buffer.
        std::vector<uint32_t> ids;
        // One entry per control in ids. The written value differs from the current one in every
        // row, so a write that does nothing is noticed.
        std::vector<int64_t> min, max, step, def, cur, write;
    };
    const uint8_t CT = c_terminal, PU = c_unit;
    // clang-format off
    const Row rows[] = {
        // name, unit, selector, size, signed, V4L2 controls, min, max, step, default, current, written
        {"AutoExposurePriority", CT, UVC_CT_AE_PRIORITY_CONTROL, 2, false, {V4L2_CID_EXPOSURE_AUTO_PRIORITY},
         {0}, {1}, {1}, {0}, {1}, {0}},
        {"ExposureTimeAbs", CT, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, 4, false, {V4L2_CID_EXPOSURE_ABSOLUTE},
         {3}, {2047}, {1}, {250}, {156}, {400}},
        {"FocusAbs", CT, UVC_CT_FOCUS_ABSOLUTE_CONTROL, 2, true, {V4L2_CID_FOCUS_ABSOLUTE},
         {0}, {250}, {5}, {0}, {30}, {100}},
        {"FocusAuto", CT, UVC_CT_FOCUS_AUTO_CONTROL, 1, false, {V4L2_CID_FOCUS_AUTO},
         {0}, {1}, {1}, {1}, {1}, {0}},
        {"ZoomAbs", CT, UVC_CT_ZOOM_ABSOLUTE_CONTROL, 2, true, {V4L2_CID_ZOOM_ABSOLUTE},
         {100}, {500}, {1}, {100}, {150}, {300}},
        {"PanTiltAbs", CT, UVC_CT_PANTILT_ABSOLUTE_CONTROL, 8, true, {V4L2_CID_PAN_ABSOLUTE, V4L2_CID_TILT_ABSOLUTE},
         {-36000, -36000}, {36000, 36000}, {3600, 3600}, {0, 0}, {-7200, 3600}, {7200, -3600}},
        {"Brightness", PU, UVC_PU_BRIGHTNESS_CONTROL, 2, true, {V4L2_CID_BRIGHTNESS},
         {-64}, {64}, {1}, {0}, {-10}, {-20}},
        {"Contrast", PU, UVC_PU_CONTRAST_CONTROL, 2, false, {V4L2_CID_CONTRAST},
         {0}, {64}, {1}, {32}, {40}, {10}},
        {"Hue", PU, UVC_PU_HUE_CONTROL, 2, true, {V4L2_CID_HUE},
         {-40}, {40}, {1}, {0}, {5}, {-5}},
        {"Saturation", PU, UVC_PU_SATURATION_CONTROL, 2, false, {V4L2_CID_SATURATION},
         {0}, {128}, {1}, {64}, {70}, {100}},
        {"Sharpness", PU, UVC_PU_SHARPNESS_CONTROL, 2, false, {V4L2_CID_SHARPNESS},
         {0}, {6}, {1}, {3}, {2}, {5}},
        {"WhiteBalanceTemp", PU, UVC_PU_WHITE_BALANCE_TEMPERATURE_CONTROL, 2, false,
         {V4L2_CID_WHITE_BALANCE_TEMPERATURE}, {2800}, {6500}, {10}, {4600}, {5000}, {3200}},
        {"Gain", PU, UVC_PU_GAIN_CONTROL, 2, false, {V4L2_CID_GAIN},
         {0}, {100}, {1}, {0}, {20}, {50}},
        // One byte in the class, two in the device layer's table.
        {"PowerLineFrequency", PU, UVC_PU_POWER_LINE_FREQUENCY_CONTROL, 2, false, {V4L2_CID_POWER_LINE_FREQUENCY},
         {0}, {2}, {1}, {1}, {2}, {1}},
        {"WhiteBalanceTempAuto", PU, UVC_PU_WHITE_BALANCE_TEMPERATURE_AUTO_CONTROL, 1, false,
         {V4L2_CID_AUTO_WHITE_BALANCE}, {0}, {1}, {1}, {1}, {1}, {0}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::pair<uint8_t, const std::vector<int64_t>*> reads[] = {
            {UVC_GET_MIN, &row.min}, {UVC_GET_MAX, &row.max}, {UVC_GET_RES, &row.step},
            {UVC_GET_DEF, &row.def}, {UVC_GET_CUR, &row.cur},
        };
        for (const auto& [code, expected] : reads) {
            // The filler exposes bytes the answer leaves unwritten: a two-byte value of 1 with its
            // high byte untouched would read as 0xEE01, or 60929.
            std::vector<uint8_t> data(row.size, 0xEE);
            ASSERT_EQ(Send(code, row.unit, row.selector, data), kIOReturnSuccess) << std::hex << int(code);
            EXPECT_EQ(Read(data, row.ids.size(), row.isSigned), *expected) << std::hex << int(code);
        }

        std::vector<uint8_t> data = Bytes(row.write, row.size);
        const size_t sets = m_node->Count(VIDIOC_S_EXT_CTRLS);
        ASSERT_EQ(Send(UVC_SET_CUR, row.unit, row.selector, data), kIOReturnSuccess);
        EXPECT_EQ(m_node->Count(VIDIOC_S_EXT_CTRLS), sets + 1); // every field in one call
        for (size_t f = 0; f < row.ids.size(); ++f)
            EXPECT_EQ(m_node->controls[row.ids[f]].value, row.write[f]);

        // Clears the written bytes, so the value read next has to come from the node.
        data.assign(row.size, 0);
        ASSERT_EQ(Send(UVC_GET_CUR, row.unit, row.selector, data), kIOReturnSuccess);
        EXPECT_EQ(Read(data, row.ids.size(), row.isSigned), row.write);
    }
    // Terminal and processing unit controls go through V4L2 controls, and none of them may fall to
    // the raw query.
    EXPECT_TRUE(m_node->rawQueries.empty());
    // The node's path comes from the video3 folder made in SetUp.
    EXPECT_EQ(m_opened.front(), "/dev/video3");
}

// The class gives each exposure mode a bit, while V4L2 numbers them as menu entries: auto is bit 2
// and entry 0, manual bit 1 and entry 1, aperture priority bit 8 and entry 3. Requests have to be
// translated both ways, and the resolution request answers with the bits of the modes on offer.
TEST_F(UvcDriverCamera, ExposureModeIsTheClassBitmapOverTheDriversMenu)
{
    const uint8_t selector = UVC_CT_AE_MODE_CONTROL;
    std::vector<uint8_t> b(1);
    ASSERT_EQ(Send(UVC_GET_RES, c_terminal, selector, b), kIOReturnSuccess);
    EXPECT_EQ(b[0], 0x0A); // auto and aperture priority: the menu entries the driver lists
    ASSERT_EQ(Send(UVC_GET_CUR, c_terminal, selector, b), kIOReturnSuccess);
    // The fake's current and default entry are both 3, aperture priority.
    EXPECT_EQ(b[0], 8);
    ASSERT_EQ(Send(UVC_GET_DEF, c_terminal, selector, b), kIOReturnSuccess);
    EXPECT_EQ(b[0], 8);
    // A bitmap has no smallest or largest value, so these stall although the V4L2 control itself
    // has the range 0 to 3.
    EXPECT_EQ(Send(UVC_GET_MIN, c_terminal, selector, b), kIOUSBPipeStalled);
    EXPECT_EQ(Send(UVC_GET_MAX, c_terminal, selector, b), kIOUSBPipeStalled);

    b = {2};
    ASSERT_EQ(Send(UVC_SET_CUR, c_terminal, selector, b), kIOReturnSuccess);
    EXPECT_EQ(m_node->controls[V4L2_CID_EXPOSURE_AUTO].value, V4L2_EXPOSURE_AUTO);
    b = {1}; // manual: a mode this camera lacks, refused by the driver
    EXPECT_EQ(Send(UVC_SET_CUR, c_terminal, selector, b), kIOUSBPipeStalled);
    // Taken after the manual attempt, so the comparison below covers just the value 3. Two bits at
    // once match no menu entry, and the request must be refused before anything is set.
    const size_t sets = m_node->Count(VIDIOC_S_EXT_CTRLS);
    b = {3}; // not one mode
    EXPECT_EQ(Send(UVC_SET_CUR, c_terminal, selector, b), kIOUSBPipeStalled);
    EXPECT_EQ(m_node->Count(VIDIOC_S_EXT_CTRLS), sets);
    EXPECT_EQ(m_node->controls[V4L2_CID_EXPOSURE_AUTO].value, V4L2_EXPOSURE_AUTO);

    m_node->controls.erase(V4L2_CID_EXPOSURE_AUTO); // no modes at all is no control
    EXPECT_EQ(Send(UVC_GET_RES, c_terminal, selector, b), kIOUSBPipeStalled);
}

TEST_F(UvcDriverCamera, LengthAndCapabilitiesComeFromTheClassAndTheControlsFlags)
{
    // Replaces the flags before any request, to get a control that can be read but not set and
    // that changes by itself.
    m_node->controls[V4L2_CID_GAIN].info.flags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_VOLATILE;
    struct Case
    {
        uint8_t code, unit, selector;
        uint16_t size;
        std::vector<uint8_t> answer;
    };
    // Lengths are two-byte little-endian numbers and give the size in the class, so power line
    // frequency answers 1 although its values are exchanged in two bytes. The capability bits are
    // 1 for readable, 2 for settable, 4 for disabled by an automatic mode and 8 for changing by
    // itself. Contrast is 1 + 2 = 3, the inactive exposure time 1 + 2 + 4 = 7, and the read-only,
    // volatile gain 1 + 8 = 9. The gain row asks for two bytes, and the spare one comes back as 0.
    const Case cases[] = {
        {UVC_GET_LEN, c_unit, UVC_PU_POWER_LINE_FREQUENCY_CONTROL, 2, {1, 0}},
        {UVC_GET_LEN, c_terminal, UVC_CT_PANTILT_ABSOLUTE_CONTROL, 2, {8, 0}},
        {UVC_GET_INFO, c_unit, UVC_PU_CONTRAST_CONTROL, 1, {0x03}},
        {UVC_GET_INFO, c_terminal, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, 1, {0x07}}, // off in auto mode
        {UVC_GET_INFO, c_unit, UVC_PU_GAIN_CONTROL, 2, {0x09, 0}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.size, 0xEE);
        ASSERT_EQ(Send(c.code, c.unit, c.selector, data), kIOReturnSuccess);
        EXPECT_EQ(data, c.answer) << std::hex << int(c.code) << " " << int(c.selector);
    }
    std::vector<uint8_t> data = {5, 0};
    // 5 lies within the gain's range of 0 to 100, so the refusal comes from the read-only flag.
    EXPECT_EQ(Send(UVC_SET_CUR, c_unit, UVC_PU_GAIN_CONTROL, data), kIOUSBPipeStalled);
}

TEST_F(UvcDriverCamera, ControlsTheDriverLacksAreRefusedAsTheDeviceWouldRefuseThem)
{
    // Hue goes entirely, while pan and tilt lose one of their two controls.
    m_node->controls.erase(V4L2_CID_HUE);
    m_node->controls.erase(V4L2_CID_TILT_ABSOLUTE);
    struct Case
    {
        uint8_t unit, selector;
        uint16_t size;
        // Tells the two refusals apart: a selector that has a V4L2 control is looked up on the
        // node and found missing there, while one without any is refused with no ioctl at all. The
        // caller sees the same stall in both cases.
        bool reachesDriver;
    };
    const Case cases[] = {
        {c_unit, UVC_PU_HUE_CONTROL, 2, true},
        {c_terminal, UVC_CT_PANTILT_ABSOLUTE_CONTROL, 8, true}, // half a value is no value
        {c_terminal, UVC_CT_SCANNING_MODE_CONTROL, 2, false},   // no V4L2 control
        {c_terminal, 0x14, 10, false},                          // region of interest
        {c_unit, UVC_PU_DIGITAL_MULTIPLIER_CONTROL, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.selector));
        for (uint8_t code : {UVC_GET_CUR, UVC_GET_MIN, UVC_GET_MAX, UVC_GET_RES, UVC_GET_DEF, UVC_GET_LEN,
                             UVC_GET_INFO, UVC_SET_CUR}) {
            const size_t calls = m_node->calls.size();
            std::vector<uint8_t> data(c.size, 0xEE);
            EXPECT_EQ(Send(code, c.unit, c.selector, data), kIOUSBPipeStalled) << std::hex << int(code);
            // A refused read leaves the caller's buffer as it was.
            EXPECT_EQ(data, std::vector<uint8_t>(c.size, 0xEE));
            EXPECT_EQ(m_node->calls.size() > calls, c.reachesDriver);
        }
    }
    // The pan and tilt write in the loop must not have moved pan alone, so the starting value
    // still stands.
    EXPECT_EQ(m_node->controls[V4L2_CID_PAN_ABSOLUTE].value, -7200);
    // A missing control is not tried again as a raw query.
    EXPECT_TRUE(m_node->rawQueries.empty());

    std::vector<uint8_t> data = {7, 0}; // no such frequency
    EXPECT_EQ(Send(UVC_SET_CUR, c_unit, UVC_PU_POWER_LINE_FREQUENCY_CONTROL, data), kIOUSBPipeStalled);
    // 7 is not among the menu entries 0, 1 and 2, so the fake keeps its initial 2.
    EXPECT_EQ(m_node->controls[V4L2_CID_POWER_LINE_FREQUENCY].value, 2);
}

TEST_F(UvcDriverCamera, OtherUnitsKeepTheDriversRawQuery)
{
    // Raw answers are looked up by unit, selector and request code.
    m_node->rawAnswers[{c_extension, 3, UVC_GET_CUR}] = {1, 4, 2};
    std::vector<uint8_t> data(3);
    ASSERT_EQ(Send(UVC_GET_CUR, c_extension, 3, data), kIOReturnSuccess);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 4, 2}));
    ASSERT_EQ(m_node->rawQueries.size(), 1u);
    EXPECT_EQ(m_node->rawQueries[0].unit, c_extension);
    EXPECT_EQ(m_node->rawQueries[0].selector, 3);
    EXPECT_EQ(m_node->rawQueries[0].query, UVC_GET_CUR);
    // The size passed on is the length the caller asked for.
    EXPECT_EQ(m_node->rawQueries[0].size, 3);

    // The output terminal has no controls; the driver refuses the unit.
    data.assign(2, 0);
    // The selector would be valid on the processing unit, so this shows that the unit's kind picks
    // the route. The query is still made, as the count of 2 shows, and its failure arrives as not
    // found rather than as a stall.
    EXPECT_EQ(Send(UVC_GET_CUR, c_output, UVC_PU_BRIGHTNESS_CONTROL, data), kIOReturnNotFound);
    EXPECT_EQ(m_node->rawQueries.size(), 2u);
    EXPECT_EQ(m_node->Count(VIDIOC_G_EXT_CTRLS), 0u);
}

TEST_F(UvcDriverCamera, NodeFailuresReachTheCaller)
{
    std::vector<uint8_t> data(2);
    m_node->failWith = ENODEV;
    EXPECT_EQ(Send(UVC_GET_CUR, c_unit, UVC_PU_BRIGHTNESS_CONTROL, data), kIOReturnNoDevice);
    // The node still fails with ENODEV, so getting the permission error proves that this request
    // opened the node anew and stopped at the opening.
    m_openError = EACCES;
    EXPECT_EQ(Send(UVC_GET_CUR, c_unit, UVC_PU_BRIGHTNESS_CONTROL, data), kIOReturnNotPermitted);
    // Opening would still fail with EACCES. The answer is no device and no path is added, so the
    // gone mark is checked before the node is touched.
    m_device->MarkGone();
    const size_t opened = m_opened.size();
    EXPECT_EQ(Send(UVC_GET_CUR, c_unit, UVC_PU_BRIGHTNESS_CONTROL, data), kIOReturnNoDevice);
    EXPECT_EQ(m_opened.size(), opened);
}

// The parser maps unit ids to kinds for one video control interface at a time. The raw descriptor
// with id 5 is an input terminal whose type, bytes 01 04, is not the camera type, so it is listed
// as Other.
TEST(UvcUnits, KindsOfTheUnitsOfOneVideoControlInterface)
{
    const uint8_t guid[16] = {};
    // A second video control interface, and an input terminal that is not a camera.
    const std::vector<uint8_t> config = DescriptorBuilder()
                                            .Configuration(1)
                                            .Interface(0)
                                            .Header()
                                            .CameraTerminal(1, 0)
                                            .Raw({8, 0x24, 2, 5, 0x01, 0x04, 0, 0})
                                            .ProcessingUnit(2, 0)
                                            .ExtensionUnit(3, guid, 0)
                                            .OutputTerminal(4)
                                            .Raw({7, 5, 0x81, 3, 16, 0, 8}) // endpoint
                                            .Interface(2)
                                            .Header()
                                            .ProcessingUnit(9, 0)
                                            .Finish();
    using U = EUvcUnit;
    // Output terminal 4 is left out of the map, and the endpoint descriptor is stepped over
    // without ending the walk.
    EXPECT_EQ(iokit::ParseVideoControlUnits(config.data(), config.size(), 0),
              (std::map<uint8_t, U>{
                  {1, U::CameraTerminal}, {2, U::ProcessingUnit}, {3, U::ExtensionUnit}, {5, U::Other}}));
    // Units belong to the interface they follow, so unit 9 shows up here and not in the map of
    // interface 0.
    EXPECT_EQ(iokit::ParseVideoControlUnits(config.data(), config.size(), 2),
              (std::map<uint8_t, U>{{9, U::ProcessingUnit}}));
    EXPECT_TRUE(iokit::ParseVideoControlUnits(config.data(), config.size(), 1).empty());

    // Cut inside the processing unit: what came before stands, nothing is read past the end.
    const std::vector<uint8_t> cut(config.begin(), config.begin() + 9 + 9 + 13 + 18 + 8 + 5);
    // The sizes are configuration 9, interface 9, header 13, camera terminal 18 and input terminal
    // 8, together 57. Five more bytes end the data at 62, inside the processing unit.
    EXPECT_EQ(iokit::ParseVideoControlUnits(cut.data(), cut.size(), 0),
              (std::map<uint8_t, U>{{1, U::CameraTerminal}, {5, U::Other}}));
    std::vector<uint8_t> zero = config;
    // Offset 31 is the length byte of the camera terminal, the first unit after the header. The
    // intact units behind it are therefore not reached, and the map stays empty.
    zero[9 + 9 + 13] = 0; // a length of 0 ends the walk
    EXPECT_TRUE(iokit::ParseVideoControlUnits(zero.data(), zero.size(), 0).empty());
}

} // namespace
