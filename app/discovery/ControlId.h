#pragma once

#include <string>

// Identifier of one camera control. A plain int: the settings page builds its pages by it and
// the protocol setting names map onto it through ControlNameToId.
using ControlId = int;

namespace cid {
enum : ControlId
{
    WhiteBalanceTemp = 0,
    WhiteBalanceAuto = 1,
    Contrast = 2,
    Saturation = 3,
    Brightness = 4,
    FocusAbs = 5,
    FocusAuto = 6,
    HDR = 7,
    Aperture = 8,
    PanTilt = 9,
    Zoom = 10,
    Sharpness = 11, // USB cameras only
    Sharpness_Normalized = 12,
    OpticalZoom = 13,
    FirmwareVersion = 14,
    Optical_Stabilization = 15,
    AntiFlicker = 16,
    AutoExposureMode = 17,
    ExposureTimeAbs = 18,
    ISO = 19,
    USBInfo = 20, // USB cameras only
    ExposureCompensation = 21,
    Mute = 22,
    TapToFocus = 23,
    None = 24, // every setting name without a control of its own
};
} // namespace cid

// Display name of an identifier; "UNKNOWN ID (n)" outside 0..24.
std::string ControlIdToString(ControlId id);

// Control identifier of a protocol setting name (exact, case-sensitive); cid::None when the
// name has no control. Safe from any thread.
ControlId ControlNameToId(const std::string& name);
