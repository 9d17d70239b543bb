/*
 * Simulates a USB bus in memory for tests. A test builds descriptor bytes, gives them to a device
 * and plugs that in; listeners hear of it on the calling thread before Plug returns. Control
 * requests are answered from a table keyed by request, selector and unit, and are recorded unless
 * the device is gone or a needed buffer is null. Device and bus each have their own mutex, and the
 * bus holds its lock while it calls listeners.
 */
#include <IOKit/usb/FakeUsbBus.h>

#include "IOKitObjects.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace iokit::fake {

namespace {
std::atomic<uint64_t> g_nextEntryId{0x100000001ull};

constexpr uint8_t c_setCur = 0x01;
constexpr uint8_t c_getCur = 0x81;
} // namespace

FakeUsbDevice::FakeUsbDevice(std::string name, uint16_t vendor, uint16_t product,
                             std::vector<uint8_t> configDescriptor)
    : m_name(std::move(name)), m_vendor(vendor), m_product(product), m_entryId(g_nextEntryId++),
      m_config(std::move(configDescriptor))
{
}

IOReturn FakeUsbDevice::GetNumberOfConfigurations(uint8_t& count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone)
        return kIOReturnNoDevice;
    count = m_config.empty() ? 0 : 1;
    return kIOReturnSuccess;
}

IOReturn FakeUsbDevice::GetConfigurationDescriptor(uint8_t index, std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone)
        return kIOReturnNoDevice;
    // Index 0 is the one configuration there is. The caller's bytes stay untouched on failure.
    if (m_configurationFails || index != 0 || m_config.empty())
        return kIOReturnNotFound;
    bytes = m_config;
    return kIOReturnSuccess;
}

IOReturn FakeUsbDevice::SetConfiguration(uint8_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone)
        return kIOReturnNoDevice;
    m_activeConfiguration = value;
    return kIOReturnSuccess;
}

IOReturn FakeUsbDevice::ControlRequest(uint8_t interfaceNumber, IOUSBDevRequest& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone)
        return kIOReturnNoDevice;
    SRecordedRequest rec;
    rec.bmRequestType = request.bmRequestType;
    rec.bRequest = request.bRequest;
    rec.wValue = request.wValue;
    rec.wIndex = request.wIndex;
    rec.wLength = request.wLength;
    rec.interfaceNumber = interfaceNumber;
    // Cleared before the branches below, so a stall or bad argument reports no bytes transferred.
    request.wLenDone = 0;

    // The lookup uses high bytes: wValue 0x0200 gives selector 2, wIndex 0x0300 gives unit 3.
    const uint8_t selector = request.wValue >> 8;
    const uint8_t unit = request.wIndex >> 8;
    auto* data = static_cast<uint8_t*>(request.pData);
    const auto failing = m_failing.find({selector, unit});
    // The flag is tested too, because SetFailing with false leaves the entry in place. A stalled
    // request is recorded without data.
    if (failing != m_failing.end() && failing->second) {
        m_requests.push_back(std::move(rec));
        return kIOUSBPipeStalled;
    }
    if (request.wLength > 0 && !data)
        return kIOReturnBadArgument;

    // Bit 7 is the direction: 0x21 has it clear and is a write, 0xA1 has it set and is a read.
    if ((request.bmRequestType & 0x80) == 0) {
        rec.data.assign(data, data + request.wLength);
        // A written value becomes the answer to later c_getCur reads of the same selector and
        // unit, so a set followed by a get returns what was set.
        if (request.bRequest == c_setCur)
            m_answers[Key{c_getCur, selector, unit}] = rec.data;
        request.wLenDone = request.wLength;
        m_requests.push_back(std::move(rec));
        return kIOReturnSuccess;
    }

    const auto answer = m_answers.find(Key{request.bRequest, selector, unit});
    if (answer == m_answers.end()) {
        m_requests.push_back(std::move(rec));
        return kIOUSBPipeStalled;
    }
    // The shorter length wins: a 2-byte answer to a wLength of 4 sets wLenDone to 2. When n is 0,
    // data may be null, so memcpy is skipped.
    const size_t n = std::min<size_t>(answer->second.size(), request.wLength);
    if (n > 0)
        std::memcpy(data, answer->second.data(), n);
    request.wLenDone = static_cast<uint32_t>(n);
    rec.data.assign(answer->second.begin(), answer->second.begin() + n);
    m_requests.push_back(std::move(rec));
    return kIOReturnSuccess;
}

// An empty vector still counts as an answer: the read succeeds with zero bytes, while a key
// without an entry stalls.
void FakeUsbDevice::SetAnswer(uint8_t bRequest, uint8_t selector, uint8_t unit, std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[Key{bRequest, selector, unit}] = std::move(bytes);
}

void FakeUsbDevice::SetFailing(uint8_t selector, uint8_t unit, bool failing)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failing[{selector, unit}] = failing;
}

void FakeUsbDevice::SetConfigurationFails(bool fails)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_configurationFails = fails;
}

void FakeUsbDevice::SetGone(bool gone)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gone = gone;
}

std::vector<SRecordedRequest> FakeUsbDevice::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void FakeUsbDevice::ClearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

uint8_t FakeUsbDevice::ActiveConfiguration() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_activeConfiguration;
}

std::vector<IUsbDeviceP> FakeUsbBus::Subscribe(IListener* listener)
{
    // One lock covers both steps, so a device is either in the returned list or announced later.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.push_back(listener);
    return m_devices;
}

void FakeUsbBus::Unsubscribe(IListener* listener)
{
    // Plug and Unplug hold this mutex through their listener calls, so once it is taken here none
    // is in progress. For the same reason a listener must not call back into the bus, or it
    // deadlocks.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

void FakeUsbBus::Plug(const IUsbDeviceP& device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Done before listeners run, so they can query a replugged device from the callback.
    if (auto fake = std::dynamic_pointer_cast<FakeUsbDevice>(device))
        fake->SetGone(false);
    m_devices.push_back(device);
    for (IListener* listener : m_listeners)
        listener->OnUsbDeviceArrived(device);
}

void FakeUsbBus::Unplug(const IUsbDeviceP& device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find(m_devices.begin(), m_devices.end(), device);
    if (it == m_devices.end())
        return;
    m_devices.erase(it);
    if (auto fake = std::dynamic_pointer_cast<FakeUsbDevice>(device))
        fake->SetGone(true);
    for (IListener* listener : m_listeners)
        listener->OnUsbDeviceLeft(device);
}

size_t FakeUsbBus::ListenerCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listeners.size();
}

io_service_t CreateService(const IUsbDeviceP& device)
{
    return device ? RegisterObject(MakeDeviceService(device)) : IO_OBJECT_NULL;
}

size_t LiveHandleCount()
{
    return LiveObjectCount();
}

namespace uvc {

namespace {
void PutBitmap(std::vector<uint8_t>& out, uint32_t controls, uint8_t size)
{
    // Low byte first: controls 0x020A with size 3 gives 0A 02 00. Bytes past the fourth are zero,
    // since shifting a 32-bit value by 32 or more is undefined.
    for (uint8_t i = 0; i < size; ++i)
        out.push_back(i < 4 ? static_cast<uint8_t>(controls >> (8 * i)) : 0);
}
} // namespace

DescriptorBuilder& DescriptorBuilder::Configuration(uint8_t value)
{
    // This has to be the first record, because Finish writes the total length into bytes 2 and 3,
    // left zero here.
    return Raw({9, 2, 0, 0, 2, value, 0, 0x80, 250});
}

DescriptorBuilder& DescriptorBuilder::Interface(uint8_t number, uint8_t cls, uint8_t subClass)
{
    return Raw({9, 4, number, 0, 1, cls, subClass, 0, 0});
}

DescriptorBuilder& DescriptorBuilder::Header()
{
    return Raw({13, 0x24, 1, 0x00, 0x01, 0x4d, 0, 0x80, 0x8d, 0x5b, 0x00, 1, 1});
}

DescriptorBuilder& DescriptorBuilder::CameraTerminal(uint8_t id, uint32_t controls, uint8_t controlSize)
{
    std::vector<uint8_t> d{0, 0x24, 2, id, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, controlSize};
    PutBitmap(d, controls, controlSize);
    // The length is known only now: 15 fixed bytes plus a controlSize of 3 gives 18.
    d[0] = static_cast<uint8_t>(d.size());
    return Raw(std::move(d));
}

DescriptorBuilder& DescriptorBuilder::ProcessingUnit(uint8_t id, uint32_t controls, uint8_t controlSize)
{
    std::vector<uint8_t> d{0, 0x24, 5, id, 1, 0, 0, controlSize};
    PutBitmap(d, controls, controlSize);
    d.push_back(0); // iProcessing
    d[0] = static_cast<uint8_t>(d.size());
    return Raw(std::move(d));
}

DescriptorBuilder& DescriptorBuilder::ExtensionUnit(uint8_t id, const uint8_t guid[16], uint8_t controls,
                                                    uint8_t inPins)
{
    std::vector<uint8_t> d{0, 0x24, 6, id};
    d.insert(d.end(), guid, guid + 16);
    d.push_back(8);      // bNumControls
    d.push_back(inPins); // bNrInPins
    // Source ids run from 1 to inPins, so the whole record takes 26 + inPins bytes, or 27 for one
    // pin.
    for (uint8_t i = 0; i < inPins; ++i)
        d.push_back(static_cast<uint8_t>(i + 1));
    d.push_back(2); // bControlSize
    d.push_back(controls);
    d.push_back(0);
    d.push_back(0); // iExtension
    d[0] = static_cast<uint8_t>(d.size());
    return Raw(std::move(d));
}

DescriptorBuilder& DescriptorBuilder::OutputTerminal(uint8_t id)
{
    return Raw({9, 0x24, 3, id, 0x01, 0x01, 0, 5, 0});
}

DescriptorBuilder& DescriptorBuilder::Raw(std::vector<uint8_t> bytes)
{
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

std::vector<uint8_t> DescriptorBuilder::Finish()
{
    std::vector<uint8_t> out = m_bytes;
    // The total is little-endian: 300 bytes (0x012C) is stored as 2C 01. Only the copy is patched,
    // so the builder can be extended and finished again.
    if (out.size() >= 4) {
        out[2] = static_cast<uint8_t>(out.size());
        out[3] = static_cast<uint8_t>(out.size() >> 8);
    }
    return out;
}

} // namespace uvc

} // namespace iokit::fake
