#pragma once

#include "base/utils_CWLogManager.h"
#include "discovery/usb/UvcDescriptorWalk.h"

#include <IOKit/usb/FakeUsbBus.h>

#include <mutex>
#include <string>
#include <vector>

namespace usbtest {

// Collects log records while it lives.
class LogCapture : public utils::CWLogManager::IObserver
{
public:
    LogCapture() : m_Manager(this) {}
    void MakeRecord(logrec, const wchar_t* text, unsigned long length) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.emplace_back(text, text + length);
    }
    void Flush() override {}
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lines;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
    utils::CWLogManager m_Manager;
};

// A camera of the maker: camera terminal 1, processing unit 2, the maker's extension unit 3.
// Terminal bits: 1 exposure mode, 2 exposure priority, 3 exposure time, 5 focus, 9 zoom,
// 11 pan-tilt, 17 focus auto. Unit bits: 0 brightness, 1 contrast, 2 hue, 3 saturation,
// 4 sharpness, 6 white balance, 9 gain, 10 power line, 12 white balance auto. Extension: all 8.
inline std::vector<uint8_t> MakersCamera(bool extensionFirst = false)
{
    iokit::fake::uvc::DescriptorBuilder b;
    b.Configuration(1).Interface(0).Header();
    const uint32_t terminal =
        (1u << 1) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 9) | (1u << 11) | (1u << 17);
    const uint32_t unit = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x40 | 0x200 | 0x400 | 0x1000;
    const uint8_t* guid = UVC::c_MakersExtensionGuid.data();
    if (extensionFirst)
        b.ExtensionUnit(3, guid, 0xFF);
    b.CameraTerminal(1, terminal).ProcessingUnit(2, unit);
    if (!extensionFirst)
        b.ExtensionUnit(3, guid, 0xFF);
    return b.OutputTerminal(4).Interface(1, 14, 2).Finish();
}

} // namespace usbtest
