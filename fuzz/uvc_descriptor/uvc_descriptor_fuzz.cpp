// Configuration descriptors come from the camera: the walk over the video control units and the
// interface and unit listings must stay inside the bytes whatever lengths they state.
#include "discovery/usb/UvcDescriptorWalk.h"

#include <IOKit/usb/UsbBus.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

class Sink : public UVC::IUnitVisitor
{
public:
    void OnCameraTerminal(uint8_t id, uint32_t controls) override { m_Sum += id + controls; }
    void OnProcessingUnit(uint8_t id, uint32_t controls) override { m_Sum += id + controls; }
    void OnExtensionUnit(uint8_t id, uint8_t controls) override { m_Sum += id + controls; }
    void OnForeignExtensionUnit(uint8_t id, const UVC::Guid& guid) override { m_Sum += id + guid[15]; }
    uint64_t m_Sum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A block of exactly `size` bytes, so that any read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    Sink sink;
    UVC::WalkVideoControl(bytes.data(), bytes.size(), sink);
    iokit::ParseInterfaces(bytes.data(), bytes.size());
    iokit::ParseVideoControlUnits(bytes.data(), bytes.size(), 0);
    return 0;
}
