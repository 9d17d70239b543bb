#pragma once

#include "discovery/ICameraDevice.h"

#include <cstdint>
#include <map>
#include <string>

namespace UVC {

// One control a unit may announce in its bmControls.
struct SControlInfo
{
    std::string name;
    int32_t type; // ICameraDevice::CValue tag
    uint8_t selector;
};

// Per unit: the bmControls bit that announces a control, and its selector's ControlId
// (selectors not listed give cid::None).
struct SUnitTable
{
    std::map<int, SControlInfo> controls;
    std::map<uint8_t, ControlId> ids;
    int lastBit;

    ControlId IdOf(uint8_t selector) const;
};

extern const SUnitTable c_ProcessingUnitTable;
extern const SUnitTable c_CameraTerminalTable;
extern const SUnitTable c_ExtensionUnitTable;

} // namespace UVC
