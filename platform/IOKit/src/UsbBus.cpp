/*
 * Holds the process-wide USB bus and extracts interfaces and UVC units from raw configuration
 * descriptors. GetUsbBus creates the Linux bus on demand unless SetUsbBus has installed another,
 * both under one mutex. The two parsers share ForEachDescriptor, which does the bounds checks on
 * the walk, so their callbacks need to check only that a descriptor is long enough for the fields
 * they read.
 */
#include <IOKit/usb/UsbBus.h>

#include "LinuxUsbBus.h"

#include <linux/usb/ch9.h>
#include <linux/usb/video.h>

#include <algorithm>
#include <mutex>

namespace iokit {

namespace {
std::mutex g_busMutex;
IUsbBusP g_bus;
} // namespace

IUsbBusP GetUsbBus()
{
    // Held during creation too, so two first callers get the same bus.
    std::lock_guard<std::mutex> lock(g_busMutex);
    if (!g_bus)
        g_bus = std::make_shared<linux_usb::LinuxUsbBus>();
    return g_bus;
}

// Affects later GetUsbBus calls; earlier callers keep the bus they hold. After a null, the next
// GetUsbBus creates the Linux bus.
void SetUsbBus(IUsbBusP bus)
{
    std::lock_guard<std::mutex> lock(g_busMutex);
    g_bus = std::move(bus);
}

namespace {

// Calls visit(descriptor, length) for each descriptor after the configuration's own, until one
// states a length that does not fit; visit returns false to stop.
template <class Visit> void ForEachDescriptor(const uint8_t* bytes, size_t size, Visit visit)
{
    if (!bytes || size < 4)
        return;
    // Takes the smaller of buffer and stated total: 64 bytes with a total of 50 are walked up to
    // 50.
    const size_t total = std::min<size_t>(size, bytes[2] | (bytes[3] << 8));
    size_t pos = bytes[0];
    while (pos + 2 <= total) {
        const uint8_t length = bytes[pos];
        // A length of 0 would never advance the walk, and 1 would leave no room for the type byte.
        if (length < 2 || pos + length > total || !visit(bytes + pos, length))
            return;
        pos += length;
    }
}

} // namespace

// Yields one entry per alternate setting, so an interface with settings 0 and 1 appears twice
// under the same number.
std::vector<SUsbInterface> ParseInterfaces(const uint8_t* bytes, size_t size)
{
    std::vector<SUsbInterface> result;
    ForEachDescriptor(bytes, size, [&](const uint8_t* d, uint8_t length) {
        if (d[1] == kUSBInterfaceDesc && length >= 9) {
            SUsbInterface itf;
            itf.number = d[2];
            itf.alternateSetting = d[3];
            itf.interfaceClass = d[5];
            itf.interfaceSubClass = d[6];
            itf.interfaceProtocol = d[7];
            result.push_back(itf);
        }
        return true;
    });
    return result;
}

std::map<uint8_t, EUvcUnit> ParseVideoControlUnits(const uint8_t* bytes, size_t size, uint8_t interfaceNumber)
{
    std::map<uint8_t, EUvcUnit> units;
    bool inside = false;
    ForEachDescriptor(bytes, size, [&](const uint8_t* d, uint8_t length) {
        if (d[1] == kUSBInterfaceDesc) {
            if (inside)
                return false; // the units all precede the next interface
            // The length is tested first because the fields after it reach byte 6.
            inside = length >= 9 && d[2] == interfaceNumber && d[5] == kUSBVideoInterfaceClass &&
                     d[6] == kUSBVideoControlSubClass;
            return true;
        }
        if (!inside || d[1] != USB_DT_CS_INTERFACE || length < 4)
            return true;
        switch (d[2]) {
        case UVC_VC_INPUT_TERMINAL:
            // The terminal type is little-endian: bytes 0x01 0x02 give 0x0201, a camera. Other
            // inputs, and descriptors too short to hold a type, are stored as Other.
            units[d[3]] = length >= 6 && (d[4] | (d[5] << 8)) == UVC_ITT_CAMERA ? EUvcUnit::CameraTerminal
                                                                                : EUvcUnit::Other;
            break;
        case UVC_VC_PROCESSING_UNIT:
            units[d[3]] = EUvcUnit::ProcessingUnit;
            break;
        case UVC_VC_EXTENSION_UNIT:
            units[d[3]] = EUvcUnit::ExtensionUnit;
            break;
        // Remaining subtypes get no entry; UnitKind answers Other for an id it does not find.
        default:
            break;
        }
        return true;
    });
    return units;
}

} // namespace iokit
