/*
 * Runs the IOKit notification and registry calls against a fake USB bus whose devices the tests
 * plug and unplug themselves. The fixture installs the bus before each test and afterwards
 * compares the number of live handles with the number at the start, so a test has to release every
 * iterator and service it obtained. Collect is both the registered callback and a function the
 * tests call directly to empty the iterator that a registration returns. Devices already present
 * come out of that first iterator; later arrivals and departures reach Collect when the test runs
 * the run loop.
 */
#include <IOKit/IOKitLib.h>
#include <IOKit/usb/FakeUsbBus.h>
#include <IOKit/usb/IOUSBLib.h>

#include "IOKitObjects.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

using iokit::fake::FakeUsbBus;
using iokit::fake::FakeUsbDevice;

namespace {

// One configuration with one interface is enough here, as these tests look at names, ids and the
// number of configurations, not at descriptors.
std::vector<uint8_t> SomeConfig()
{
    return iokit::fake::uvc::DescriptorBuilder().Configuration().Interface(0).Finish();
}

std::shared_ptr<FakeUsbDevice> Dev(const std::string& name, uint16_t vendor, uint16_t product)
{
    return std::make_shared<FakeUsbDevice>(name, vendor, product, SomeConfig());
}

// The caller owns the returned number and must release it.
CFNumberRef Num(SInt32 v)
{
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
}

// Filled by Collect through its refCon pointer, so it has to outlive the registration it is passed
// to. The call count includes the direct calls made by the tests.
struct Seen
{
    std::vector<std::string> names;
    int calls = 0;
};

void Collect(void* refCon, io_iterator_t it)
{
    auto* seen = static_cast<Seen*>(refCon);
    ++seen->calls;
    // Runs until the iterator is empty, which IOKit requires before it reports further events for
    // the same registration.
    while (io_service_t s = IOIteratorNext(it)) {
        io_name_t name;
        EXPECT_EQ(IORegistryEntryGetName(s, name), kIOReturnSuccess);
        seen->names.push_back(name);
        // Each service from the iterator carries a reference of its own; without this release the
        // check in TearDown fails.
        IOObjectRelease(s);
    }
}

class Notifications : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A baseline rather than zero, so that handles already alive in the process are not blamed
        // on this test.
        m_Baseline = iokit::LiveObjectCount();
        iokit::SetUsbBus(m_Bus);
    }
    void TearDown() override
    {
        iokit::SetUsbBus(nullptr);
        EXPECT_EQ(iokit::LiveObjectCount(), m_Baseline) << "handles leaked";
    }
    std::shared_ptr<FakeUsbBus> m_Bus = std::make_shared<FakeUsbBus>();
    size_t m_Baseline = 0;
};

TEST_F(Notifications, MatchingDictionariesSelectByVendorAndProduct)
{
    auto a = Dev("A", 0x10, 1), b = Dev("B", 0x10, 2), c = Dev("C", 0x20, 1);
    for (auto& d : {a, b, c})
        m_Bus->Plug(d);

    struct Case
    {
        const char* what;
        std::function<void(CFMutableDictionaryRef)> fill;
        std::set<std::string> expected;
    };
    // A and B share a vendor, A and C a product number. A match on vendor 0x10 alone would add B
    // to the second case, and one on product 1 alone would add C.
    const std::vector<Case> cases = {
        {"any", [](CFMutableDictionaryRef) {}, {"A", "B", "C"}},
        {"vendor and product number",
         [](CFMutableDictionaryRef d) {
             CFNumberRef v = Num(0x10), p = Num(1);
             CFDictionarySetValue(d, CFSTR("idVendor"), v);
             CFDictionarySetValue(d, CFSTR("idProduct"), p);
             CFRelease(v);
             CFRelease(p);
         },
         {"A"}},
        {"vendor with any product",
         [](CFMutableDictionaryRef d) {
             CFNumberRef v = Num(0x20);
             CFDictionarySetValue(d, CFSTR("idVendor"), v);
             CFDictionarySetValue(d, CFSTR("idProduct"), CFSTR("*"));
             CFRelease(v);
         },
         {"C"}},
        {"product array",
         [](CFMutableDictionaryRef d) {
             CFNumberRef v = Num(0x10);
             // No device has product 3, so B is found only if one matching element of the array is
             // enough.
             const void* items[] = {Num(2), Num(3)};
             CFArrayRef a = CFArrayCreate(kCFAllocatorDefault, items, 2, &kCFTypeArrayCallBacks);
             CFDictionarySetValue(d, CFSTR("idVendor"), v);
             CFDictionarySetValue(d, CFSTR("idProductArray"), a);
             // The containers hold references of their own, so the test gives up the ones it
             // created.
             CFRelease(v);
             CFRelease(a);
             CFRelease(items[0]);
             CFRelease(items[1]);
         },
         {"B"}},
    };

    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    for (const Case& k : cases) {
        CFMutableDictionaryRef d = IOServiceMatching(kIOUSBDeviceClassName);
        k.fill(d);
        Seen seen;
        io_iterator_t it = 0;
        // The call takes over the reference to the dictionary, which is why d is not released
        // here.
        ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOMatchedNotification, d, Collect, &seen, &it),
                  kIOReturnSuccess);
        // This port is not attached to a run loop, so the names come from this direct call.
        Collect(&seen, it);
        EXPECT_EQ(std::set<std::string>(seen.names.begin(), seen.names.end()), k.expected) << k.what;
        IOObjectRelease(it);
    }
    // Another class matches nothing.
    Seen none;
    io_iterator_t it = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOMatchedNotification,
                                               IOServiceMatching("IOUSBInterface"), Collect, &none, &it),
              kIOReturnSuccess);
    Collect(&none, it);
    EXPECT_TRUE(none.names.empty());
    IOObjectRelease(it);
    IONotificationPortDestroy(port);
}

TEST_F(Notifications, ArrivalsAndDeparturesRunCallbacksOnTheRunLoop)
{
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    // Ties the port's events to this thread's run loop; the callbacks run inside the
    // CFRunLoopRunInMode calls below.
    CFRunLoopAddSource(rl, IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);

    Seen matched, terminated;
    io_iterator_t mi = 0, ti = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOMatchedNotification,
                                               IOServiceMatching(kIOUSBDeviceClassName), Collect, &matched,
                                               &mi),
              kIOReturnSuccess);
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification,
                                               IOServiceMatching(kIOUSBDeviceClassName), Collect, &terminated,
                                               &ti),
              kIOReturnSuccess);
    // Emptying both iterators arms the notifications before the first plug. It also counts as one
    // call in each Seen.
    Collect(&matched, mi);
    Collect(&terminated, ti);
    EXPECT_TRUE(matched.names.empty());

    auto cam = Dev("Web Cam", 0x10, 1);
    m_Bus->Plug(cam);
    // Returns as soon as one source has been handled. The 5 seconds are an upper limit, reached
    // only if no event arrives, and the result then differs from the expected one.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(matched.names, std::vector<std::string>{"Web Cam"});

    // A departed device still has its name and answers requests with "no device".
    m_Bus->Unplug(cam);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(terminated.names, std::vector<std::string>{"Web Cam"});
    uint8_t n = 0;
    EXPECT_EQ(cam->GetNumberOfConfigurations(n), kIOReturnNoDevice);

    // After the port is gone the bus no longer calls into it.
    CFRunLoopRemoveSource(rl, IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
    // The run loop source belongs to the port, so it had to be removed while the port still
    // existed.
    IONotificationPortDestroy(port);
    EXPECT_EQ(m_Bus->ListenerCount(), 0u);
    m_Bus->Plug(Dev("Later", 0x10, 1));
    // One call was the direct one at the start and one the arrival of the first device; the later
    // device must add none.
    EXPECT_EQ(matched.calls, 2);
    // The iterators are separate handles that destroying the port does not release for the test.
    IOObjectRelease(mi);
    IOObjectRelease(ti);
}

TEST_F(Notifications, RegistryPropertiesAndBadArguments)
{
    m_Bus->Plug(Dev("Cam", 0x1234, 0xD11A));
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    io_iterator_t it = 0;
    Seen ignored;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOMatchedNotification,
                                               IOServiceMatching(kIOUSBDeviceClassName), Collect, &ignored,
                                               &it),
              kIOReturnSuccess);
    io_service_t s = IOIteratorNext(it);
    ASSERT_NE(s, IO_OBJECT_NULL);
    CFTypeRef vendor = IORegistryEntryCreateCFProperty(s, CFSTR("idVendor"), kCFAllocatorDefault, 0);
    CFTypeRef product = IORegistryEntryCreateCFProperty(s, CFSTR("idProduct"), kCFAllocatorDefault, 0);
    SInt32 v = 0, p = 0;
    // CFNumberGetValue must not be given null, so a missing property ends the test here.
    ASSERT_TRUE(vendor && product);
    CFNumberGetValue(static_cast<CFNumberRef>(vendor), kCFNumberSInt32Type, &v);
    CFNumberGetValue(static_cast<CFNumberRef>(product), kCFNumberSInt32Type, &p);
    EXPECT_EQ(v, 0x1234);
    // The product id has its top bit set: it must come back as 53530, not as -12006, which a
    // signed 16-bit number would give.
    EXPECT_EQ(p, 0xD11A);
    CFRelease(vendor);
    CFRelease(product);
    EXPECT_EQ(IORegistryEntryCreateCFProperty(s, CFSTR("nothing"), kCFAllocatorDefault, 0), nullptr);
    IOObjectRelease(s);
    IOObjectRelease(it);

    // A released or unknown handle is refused, not used.
    EXPECT_NE(IOObjectRelease(s), kIOReturnSuccess);
    io_name_t name;
    EXPECT_NE(IORegistryEntryGetName(s, name), kIOReturnSuccess);
    // This call has no error code to return, so a released iterator looks the same as an empty
    // one.
    EXPECT_EQ(IOIteratorNext(it), IO_OBJECT_NULL);
    // The notification type is unknown. A refused registration must leave no handle behind: none
    // is released here, and TearDown counts them.
    EXPECT_NE(IOServiceAddMatchingNotification(
                  port, "IOSomethingElse", IOServiceMatching(kIOUSBDeviceClassName), Collect, &ignored, &it),
              kIOReturnSuccess);
    IONotificationPortDestroy(port);
}

} // namespace
