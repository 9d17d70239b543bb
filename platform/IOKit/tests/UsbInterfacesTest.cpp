/*
 * Takes a fake USB device through the plug-in calls a client would make: service, plug-in, device
 * interface, interface iterator, control interface, control request. Open registers the device
 * built from a test's descriptors and leaves its device interface in m_Dev, which the tests then
 * call and TearDown releases. The remaining cases feed damaged descriptors, once through the
 * device interface and once straight into the interface parser.
 */
#include <IOKit/IOCFPlugIn.h>
#include <IOKit/usb/FakeUsbBus.h>
#include <IOKit/usb/IOUSBLib.h>

#include "IOKitObjects.h"

#include <gtest/gtest.h>

using iokit::fake::FakeUsbDevice;
using iokit::fake::uvc::DescriptorBuilder;

namespace {

// Creates the plug-in for the service and asks it for the wanted interface. The plug-in is
// released before returning, since the interface holds a reference of its own. The caller releases
// the result, which is null when the plug-in cannot be made or does not know the interface id.
template <class T> T** Query(io_service_t service, CFUUIDRef clientType, CFUUIDRef interfaceId)
{
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score = 0;
    if (IOCreatePlugInInterfaceForService(service, clientType, kIOCFPlugInInterfaceID, &plugIn, &score) !=
        kIOReturnSuccess)
        return nullptr;
    T** result = nullptr;
    (*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(interfaceId), reinterpret_cast<LPVOID*>(&result));
    (*plugIn)->Release(plugIn);
    return result;
}

class UsbInterfaces : public ::testing::Test
{
protected:
    // Called by each test instead of SetUp, because the descriptors differ from test to test.
    void Open(std::vector<uint8_t> config)
    {
        m_Device = std::make_shared<FakeUsbDevice>("Cam", 1, 2, std::move(config));
        m_Service = iokit::RegisterObject(iokit::MakeDeviceService(m_Device));
        m_Dev = Query<IOUSBDeviceInterface300>(m_Service, kIOUSBDeviceUserClientTypeID,
                                               kIOUSBDeviceInterfaceID300);
        ASSERT_NE(m_Dev, nullptr);
    }
    void TearDown() override
    {
        // Still null when the query in Open failed.
        if (m_Dev)
            (*m_Dev)->Release(m_Dev);
        IOObjectRelease(m_Service);
    }

    std::shared_ptr<FakeUsbDevice> m_Device;
    io_service_t m_Service = 0;
    IOUSBDeviceInterface300** m_Dev = nullptr;
};

TEST_F(UsbInterfaces, DeviceFindsVideoControlInterfaceAndItsRequestsReachTheDevice)
{
    Open(DescriptorBuilder()
             .Configuration(3)
             .Interface(0, 1, 1) // audio control
             .Interface(2, 14, 1)
             .Header()
             .Interface(3, 14, 2) // video streaming
             .Finish());
    UInt8 count = 0;
    EXPECT_EQ((*m_Dev)->GetNumberOfConfigurations(m_Dev, &count), kIOReturnSuccess);
    EXPECT_EQ(count, 1);
    IOUSBConfigurationDescriptorPtr config = nullptr;
    ASSERT_EQ((*m_Dev)->GetConfigurationDescriptorPtr(m_Dev, 0, &config), kIOReturnSuccess);
    EXPECT_EQ(config->bConfigurationValue, 3);
    EXPECT_EQ((*m_Dev)->SetConfiguration(m_Dev, config->bConfigurationValue), kIOReturnSuccess);
    EXPECT_EQ(m_Device->ActiveConfiguration(), 3);

    // Class 14 with subclass 1 is video control. Of the three interfaces above that leaves number
    // 2: number 0 differs in class and number 3 in subclass.
    IOUSBFindInterfaceRequest req{14, 1, kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
    io_iterator_t it = 0;
    ASSERT_EQ((*m_Dev)->CreateInterfaceIterator(m_Dev, &req, &it), kIOReturnSuccess);
    io_service_t itf = IOIteratorNext(it);
    ASSERT_NE(itf, IO_OBJECT_NULL);
    EXPECT_EQ(IOIteratorNext(it), IO_OBJECT_NULL);
    IOObjectRelease(it);

    // A device client is refused for an interface service.
    IOCFPlugInInterface** wrong = nullptr;
    SInt32 score;
    EXPECT_NE(IOCreatePlugInInterfaceForService(itf, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID,
                                                &wrong, &score),
              kIOReturnSuccess);
    auto** control = Query<IOUSBInterfaceInterface300>(itf, kIOUSBInterfaceUserClientTypeID,
                                                       kIOUSBInterfaceInterfaceID300);
    IOObjectRelease(itf);
    ASSERT_NE(control, nullptr);
    UInt8 number = 0;
    (*control)->GetInterfaceNumber(control, &number);
    EXPECT_EQ(number, 2);

    // The answer is keyed by request 0x81, selector 4 and unit 9, which the request below carries
    // in the high bytes of wValue and wIndex.
    m_Device->SetAnswer(0x81, 4, 9, {0x34, 0x12});
    uint8_t data[2] = {};
    // 0xA1 is a class request to an interface that reads from the device. wValue is 0x0400 for
    // selector 4, and wIndex is 0x0902: unit 9 above, interface 2 below.
    IOUSBDevRequest r{0xA1, 0x81, 4 << 8, (9 << 8) | 2, 2, data, 0};
    EXPECT_EQ((*control)->ControlRequest(control, 0, &r), kIOReturnSuccess);
    EXPECT_EQ(r.wLenDone, 2u);
    EXPECT_EQ(data[0], 0x34);
    EXPECT_EQ(m_Device->Requests().back().interfaceNumber, 2);
    EXPECT_NE((*control)->ControlRequest(control, 1, &r), kIOReturnSuccess); // only the default pipe

    m_Device->SetGone(true);
    EXPECT_EQ((*control)->ControlRequest(control, 0, &r), kIOReturnNoDevice);
    (*control)->Release(control);
}

TEST_F(UsbInterfaces, ConfigurationShorterThanItsTotalLengthIsRefused)
{
    std::vector<uint8_t> config = DescriptorBuilder().Configuration().Interface(0).Finish();
    // Byte 2 is the low byte of the little-endian total length. Two 9-byte descriptors make 18, so
    // the claim becomes 28 and the high byte can stay 0.
    config[2] = static_cast<uint8_t>(config.size() + 10); // claims more than arrived
    Open(config);
    IOUSBConfigurationDescriptorPtr desc = nullptr;
    EXPECT_NE((*m_Dev)->GetConfigurationDescriptorPtr(m_Dev, 0, &desc), kIOReturnSuccess);
    IOUSBFindInterfaceRequest req{14, 1, kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
    io_iterator_t it = 0;
    EXPECT_NE((*m_Dev)->CreateInterfaceIterator(m_Dev, &req, &it), kIOReturnSuccess);
}

TEST(UsbParseInterfaces, StopsAtBadLengths)
{
    // A zero length would never advance; a length past the end would read beyond it.
    for (uint8_t bad : {0, 1, 200}) {
        // A length of 1 is shorter than the length and type bytes themselves. The type 4 marks an
        // interface, so accepting the bad entry would show up as a second one.
        std::vector<uint8_t> bytes = DescriptorBuilder().Configuration().Interface(1).Raw({bad, 4}).Finish();
        std::vector<uint8_t> exact(bytes); // exact size so the sanitizer sees any overrun
        const auto found = iokit::ParseInterfaces(exact.data(), exact.size());
        ASSERT_EQ(found.size(), 1u) << int(bad);
        // What was parsed before the bad entry is kept.
        EXPECT_EQ(found[0].number, 1);
    }
}

} // namespace
