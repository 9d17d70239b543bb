#include <IOKit/usb/UsbBus.h>

#include "LinuxUsbBus.h"

#include <mutex>

namespace iokit {

namespace {
std::mutex g_busMutex;
IUsbBusP g_bus;
} // namespace

IUsbBusP GetUsbBus()
{
    std::lock_guard<std::mutex> lock(g_busMutex);
    if (!g_bus)
        g_bus = std::make_shared<linux_usb::LinuxUsbBus>();
    return g_bus;
}

void SetUsbBus(IUsbBusP bus)
{
    std::lock_guard<std::mutex> lock(g_busMutex);
    g_bus = std::move(bus);
}

std::vector<SUsbInterface> ParseInterfaces(const uint8_t* bytes, size_t size)
{
    std::vector<SUsbInterface> result;
    if (!bytes || size < 4)
        return result;
    const size_t total = std::min<size_t>(size, bytes[2] | (bytes[3] << 8));
    size_t pos = bytes[0];
    while (pos + 2 <= total) {
        const uint8_t length = bytes[pos];
        if (length < 2 || pos + length > total)
            break;
        if (bytes[pos + 1] == kUSBInterfaceDesc && length >= 9) {
            SUsbInterface itf;
            itf.number = bytes[pos + 2];
            itf.alternateSetting = bytes[pos + 3];
            itf.interfaceClass = bytes[pos + 5];
            itf.interfaceSubClass = bytes[pos + 6];
            itf.interfaceProtocol = bytes[pos + 7];
            result.push_back(itf);
        }
        pos += length;
    }
    return result;
}

} // namespace iokit
