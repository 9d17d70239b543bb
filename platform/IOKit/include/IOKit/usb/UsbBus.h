// The USB bus behind the IOKit layer: the real one (udev and libusb) or a fake one for tests.
#pragma once

#include <IOKit/IOReturn.h>
#include <IOKit/usb/USB.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace iokit {

// One interface of the active configuration, as found in its descriptor.
struct SUsbInterface
{
    uint8_t number = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
};

// One device on the bus. Calls may come from any thread; a device that has left the bus
// answers kIOReturnNoDevice.
class IUsbDevice
{
public:
    virtual ~IUsbDevice() = default;

    // Registry entry name (the product string); may be empty.
    virtual std::string Name() const = 0;
    virtual uint16_t VendorId() const = 0;
    virtual uint16_t ProductId() const = 0;
    // Unique for each arrival of a device while the process runs.
    virtual uint64_t EntryId() const = 0;

    virtual IOReturn GetNumberOfConfigurations(uint8_t& count) = 0;
    // Whole configuration descriptor (wTotalLength bytes) of the given index.
    virtual IOReturn GetConfigurationDescriptor(uint8_t index, std::vector<uint8_t>& bytes) = 0;
    virtual IOReturn SetConfiguration(uint8_t value) = 0;
    // A request on the default pipe, addressed to the given interface of the device.
    virtual IOReturn ControlRequest(uint8_t interfaceNumber, IOUSBDevRequest& request) = 0;
};

using IUsbDeviceP = std::shared_ptr<IUsbDevice>;

class IUsbBus
{
public:
    class IListener
    {
    public:
        virtual ~IListener() = default;
        virtual void OnUsbDeviceArrived(const IUsbDeviceP& device) = 0;
        virtual void OnUsbDeviceLeft(const IUsbDeviceP& device) = 0;
    };

    virtual ~IUsbBus() = default;
    // Adds a listener and returns the devices present at that moment; later arrivals and
    // departures reach the listener, on a thread of the bus.
    virtual std::vector<IUsbDeviceP> Subscribe(IListener* listener) = 0;
    // Once this returns, the listener is not called any more and no call is in progress.
    virtual void Unsubscribe(IListener* listener) = 0;
};

using IUsbBusP = std::shared_ptr<IUsbBus>;

// The bus that new notification ports and services use: the Linux bus unless a test set another.
IUsbBusP GetUsbBus();
// Test hook: null restores the Linux bus.
void SetUsbBus(IUsbBusP bus);

// The interfaces listed in a configuration descriptor; lengths are checked at every step.
std::vector<SUsbInterface> ParseInterfaces(const uint8_t* bytes, size_t size);

// Kind of one unit or terminal of a video control interface.
enum class EUvcUnit : uint8_t
{
    Other,
    CameraTerminal,
    ProcessingUnit,
    ExtensionUnit,
};

// The units and terminals of the video control interface `interfaceNumber` in a configuration
// descriptor, by id; lengths are checked at every step.
std::map<uint8_t, EUvcUnit> ParseVideoControlUnits(const uint8_t* bytes, size_t size,
                                                   uint8_t interfaceNumber);

} // namespace iokit
