// A USB bus and USB Video Class devices that live in memory, for tests.
#pragma once

#include <IOKit/IOKitLib.h>
#include <IOKit/usb/UsbBus.h>

#include <map>
#include <mutex>
#include <tuple>

namespace iokit::fake {

// One request as the device saw it; `data` holds the bytes sent (SET) or answered (GET).
struct SRecordedRequest
{
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    uint8_t interfaceNumber = 0;
    std::vector<uint8_t> data;
};

// A device that replays a configuration descriptor and answers class requests from a table.
// SET_CUR stores its bytes as the GET_CUR answer of the same selector and unit.
class FakeUsbDevice : public IUsbDevice
{
public:
    FakeUsbDevice(std::string name, uint16_t vendor, uint16_t product, std::vector<uint8_t> configDescriptor);

    std::string Name() const override { return m_name; }
    uint16_t VendorId() const override { return m_vendor; }
    uint16_t ProductId() const override { return m_product; }
    uint64_t EntryId() const override { return m_entryId; }

    IOReturn GetNumberOfConfigurations(uint8_t& count) override;
    IOReturn GetConfigurationDescriptor(uint8_t index, std::vector<uint8_t>& bytes) override;
    IOReturn SetConfiguration(uint8_t value) override;
    IOReturn ControlRequest(uint8_t interfaceNumber, IOUSBDevRequest& request) override;

    // Answer to request code `bRequest` for a selector of a unit.
    void SetAnswer(uint8_t bRequest, uint8_t selector, uint8_t unit, std::vector<uint8_t> bytes);
    // Requests to this selector and unit fail (stall) while set.
    void SetFailing(uint8_t selector, uint8_t unit, bool failing);
    void SetConfigurationFails(bool fails);
    void SetGone(bool gone);

    std::vector<SRecordedRequest> Requests() const;
    void ClearRequests();
    uint8_t ActiveConfiguration() const;

private:
    using Key = std::tuple<uint8_t, uint8_t, uint8_t>;

    const std::string m_name;
    const uint16_t m_vendor;
    const uint16_t m_product;
    const uint64_t m_entryId;
    const std::vector<uint8_t> m_config;

    mutable std::mutex m_mutex;
    std::map<Key, std::vector<uint8_t>> m_answers;
    std::map<std::pair<uint8_t, uint8_t>, bool> m_failing;
    std::vector<SRecordedRequest> m_requests;
    uint8_t m_activeConfiguration = 0;
    bool m_configurationFails = false;
    bool m_gone = false;
};

using FakeUsbDeviceP = std::shared_ptr<FakeUsbDevice>;

class FakeUsbBus : public IUsbBus
{
public:
    std::vector<IUsbDeviceP> Subscribe(IListener* listener) override;
    void Unsubscribe(IListener* listener) override;

    // Listeners are called on the caller's thread before these return.
    void Plug(const IUsbDeviceP& device);
    // Unplugging marks a fake device gone, so that its requests fail from then on.
    void Unplug(const IUsbDeviceP& device);
    size_t ListenerCount() const;

private:
    mutable std::mutex m_mutex; // devices and listeners; held while listeners are called
    std::vector<IUsbDeviceP> m_devices;
    std::vector<IListener*> m_listeners;
};

// A registry entry for a device, as a matching notification would hand it out; the caller
// releases it with IOObjectRelease.
io_service_t CreateService(const IUsbDeviceP& device);
// Number of IOKit handles not yet released, for leak checks.
size_t LiveHandleCount();

// Builders of descriptor bytes for tests and fuzz seeds.
namespace uvc {
// Configuration header (wTotalLength filled in by Finish), interface descriptor of the video
// control interface, and the class-specific units.
class DescriptorBuilder
{
public:
    DescriptorBuilder& Configuration(uint8_t value = 1);
    DescriptorBuilder& Interface(uint8_t number, uint8_t cls = 14, uint8_t subClass = 1);
    DescriptorBuilder& Header();
    DescriptorBuilder& CameraTerminal(uint8_t id, uint32_t controls, uint8_t controlSize = 3);
    DescriptorBuilder& ProcessingUnit(uint8_t id, uint32_t controls, uint8_t controlSize = 3);
    DescriptorBuilder& ExtensionUnit(uint8_t id, const uint8_t guid[16], uint8_t controls,
                                     uint8_t inPins = 1);
    DescriptorBuilder& OutputTerminal(uint8_t id);
    DescriptorBuilder& Raw(std::vector<uint8_t> bytes);
    std::vector<uint8_t> Finish();

private:
    std::vector<uint8_t> m_bytes;
};
} // namespace uvc

} // namespace iokit::fake
