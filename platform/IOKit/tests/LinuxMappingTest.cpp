/*
 * Checks the helpers under the Linux USB bus that work without a device: turning a device request
 * into a UVC driver query, finding an interface's driver and video node in sysfs, cutting one
 * configuration out of a descriptors file, and translating errno and libusb codes. The sysfs test
 * builds its own tree in a temporary folder, so its result does not depend on the machine. The
 * last test differs: it starts a real LinuxUsbBus and accepts whatever devices it lists.
 */
#include "LinuxUsbBus.h"

#include <gtest/gtest.h>
#include <support/TempFolder.h>

#include <linux/usb/video.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace iokit::linux_usb;

namespace {

TEST(LinuxUvcQuery, ClassRequestsToAnInterfaceMapOntoTheDriverQuery)
{
    uint8_t data[4] = {};
    struct Case
    {
        uint8_t type, request;
        bool ok;
    };
    // Type and request must agree: 0xA1 goes with the GET requests and 0x21 with SET_CUR, and
    // either one paired the other way is refused.
    const Case cases[] = {
        {0xA1, UVC_GET_CUR, true},  {0xA1, UVC_GET_MIN, true},
        {0xA1, UVC_GET_MAX, true},  {0xA1, UVC_GET_RES, true},
        {0xA1, UVC_GET_DEF, true},  {0xA1, UVC_GET_LEN, true},
        {0xA1, UVC_GET_INFO, true}, {0x21, UVC_SET_CUR, true},
        {0x21, UVC_GET_CUR, false},                      // direction and request disagree
        {0xA1, UVC_SET_CUR, false}, {0x80, 0x06, false}, // standard request to the device
        {0xC1, 0x81, false},                             // vendor request
        {0xA2, 0x81, false},                             // class request to an endpoint
    };
    for (const Case& c : cases) {
        // 0x0600 gives selector 6. 0x0302 gives unit 3, and its low byte 2 must not end up in the
        // query's unit.
        IOUSBDevRequest r{c.type, c.request, 0x0600, 0x0302, 4, data, 0};
        uvc_xu_control_query q{};
        ASSERT_EQ(ToUvcQuery(r, q), c.ok) << std::hex << int(c.type) << " " << int(c.request);
        if (!c.ok)
            continue;
        EXPECT_EQ(q.unit, 3);     // wIndex high byte
        EXPECT_EQ(q.selector, 6); // wValue high byte
        EXPECT_EQ(q.query, c.request);
        EXPECT_EQ(q.size, 4);
        // The same pointer, not a copy, so the driver's answer lands in the request's own buffer.
        EXPECT_EQ(q.data, data);
    }
    // Equal to the first accepted case but for the null buffer, which contradicts the length of 4.
    IOUSBDevRequest noData{0xA1, UVC_GET_CUR, 0x0600, 0x0302, 4, nullptr, 0};
    uvc_xu_control_query q{};
    EXPECT_FALSE(ToUvcQuery(noData, q));
}

TEST(LinuxSysfs, InterfaceDriverAndVideoNode)
{
    const test_support::TempFolder folder("pyxa-sysfs");
    ASSERT_FALSE(folder.Path().empty());
    const fs::path root = folder.Path();
    const fs::path itf = InterfaceDir(root.string() + "/1-2", "1-2", 1, 0);
    EXPECT_EQ(itf, root / "1-2" / "1-2:1.0");
    // video7 is made before video3, yet video3 is expected below, and the entry without a video
    // name must be passed over.
    fs::create_directories(itf / "video4linux" / "video7");
    fs::create_directories(itf / "video4linux" / "video3");
    fs::create_directories(itf / "video4linux" / "nothing");
    fs::create_directories(root / "drivers" / "uvcvideo");
    // In sysfs the driver entry is a link, and the last part of its target is the driver's name.
    fs::create_symlink(root / "drivers" / "uvcvideo", itf / "driver");

    EXPECT_EQ(BoundDriver(itf.string()), "uvcvideo");
    EXPECT_EQ(FindVideoNode(itf.string()), "/dev/video3");
    EXPECT_EQ(BoundDriver((root / "none").string()), "");
    EXPECT_EQ(FindVideoNode((root / "none").string()), "");
}

TEST(LinuxSysfs, ConfigurationsInTheDescriptorsFile)
{
    std::vector<uint8_t> file(18, 0);
    file[0] = 18;
    file[1] = 1;
    // Bytes 2 and 3 hold the total length, low byte first: 12 here, the 9-byte header plus a
    // 3-byte descriptor. The second configuration therefore starts at 18 + 12 = 30, not at 18 + 9.
    const std::vector<uint8_t> c0{9, 2, 12, 0, 1, 1, 0, 0x80, 50, 3, 4, 0};
    const std::vector<uint8_t> c1{9, 2, 9, 0, 1, 2, 0, 0x80, 50};
    file.insert(file.end(), c0.begin(), c0.end());
    file.insert(file.end(), c1.begin(), c1.end());
    std::vector<uint8_t> out;
    ASSERT_TRUE(ConfigFromSysfsDescriptors(file, 0, out));
    EXPECT_EQ(out, c0);
    ASSERT_TRUE(ConfigFromSysfsDescriptors(file, 1, out));
    EXPECT_EQ(out, c1);
    EXPECT_FALSE(ConfigFromSysfsDescriptors(file, 2, out));
    file.resize(file.size() - 1); // second configuration cut short
    EXPECT_FALSE(ConfigFromSysfsDescriptors(file, 1, out));
}

TEST(LinuxErrors, KernelAndLibraryErrorsMapToIOKitCodes)
{
    EXPECT_EQ(FromErrno(ENODEV), kIOReturnNoDevice);
    EXPECT_EQ(FromErrno(EPIPE), kIOUSBPipeStalled);
    // FromControlErrno turns ENOENT and EACCES into a stall before they get here, so these codes
    // show up where FromErrno is called directly, as in RawControlQuery.
    EXPECT_EQ(FromErrno(ENOENT), kIOReturnNotFound);
    EXPECT_EQ(FromErrno(EACCES), kIOReturnNotPermitted);
    EXPECT_EQ(FromLibusb(-4 /* no device */), kIOReturnNoDevice);
    EXPECT_EQ(FromLibusb(-9 /* pipe */), kIOUSBPipeStalled);
}

} // namespace

namespace {

// Whatever this machine has on its bus (often nothing): listing it, reading what can be read
// without opening devices, and stopping the watch thread must all work.
TEST(LinuxUsbBusSmoke, ListsAndStops)
{
    struct Listener : iokit::IUsbBus::IListener
    {
        void OnUsbDeviceArrived(const iokit::IUsbDeviceP&) override {}
        void OnUsbDeviceLeft(const iokit::IUsbDeviceP&) override {}
    } listener;
    auto bus = std::make_unique<LinuxUsbBus>();
    for (const auto& device : bus->Subscribe(&listener)) {
        uint8_t count = 0;
        if (device->GetNumberOfConfigurations(count) == kIOReturnSuccess && count > 0) {
            std::vector<uint8_t> config;
            if (device->GetConfigurationDescriptor(0, config) == kIOReturnSuccess) {
                // Stops the test before config[1] is read from a descriptor shorter than its
                // 9-byte header.
                ASSERT_GE(config.size(), 9u);
                EXPECT_EQ(config[1], 2);
            }
        }
    }
    // The listener is a local object, so it is withdrawn before it goes out of scope.
    bus->Unsubscribe(&listener);
    bus.reset();
}

} // namespace
