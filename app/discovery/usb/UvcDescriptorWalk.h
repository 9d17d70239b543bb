#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace UVC {

using Guid = std::array<uint8_t, 16>;

// GUID of the maker's extension unit, in the descriptor's byte order.
extern const Guid c_MakersExtensionGuid;

// What the walk over a configuration descriptor finds in the video control interface, in
// descriptor order. The descriptor comes from the camera: every length it states is checked.
class IUnitVisitor
{
public:
    virtual ~IUnitVisitor() = default;
    // The camera terminal and its bmControls, read over bControlSize (bits past it are 0).
    virtual void OnCameraTerminal(uint8_t terminalId, uint32_t controls) = 0;
    virtual void OnProcessingUnit(uint8_t unitId, uint32_t controls) = 0;
    // The maker's extension unit and the first byte of its bmControls.
    virtual void OnExtensionUnit(uint8_t unitId, uint8_t controls) = 0;
    // Any other extension unit.
    virtual void OnForeignExtensionUnit(uint8_t unitId, const Guid& guid) = 0;
};

struct SWalkResult
{
    bool found = false;          // a video control interface exists
    uint8_t interfaceNumber = 0; // its bInterfaceNumber
};

// Finds the first video control interface (class 14, subclass 1) and reports its class-specific
// units until a descriptor of another kind, the end of the data, or, once the camera terminal,
// the processing unit and the maker's extension unit are all known, a unit of another subtype.
// `size` bounds the walk together with the descriptor's own wTotalLength.
SWalkResult WalkVideoControl(const uint8_t* bytes, size_t size, IUnitVisitor& visitor);

} // namespace UVC
