/*
 * Maps what a camera announces in its descriptors to the controls the program knows, with one
 * constant table per kind of unit. A lookup takes two steps: a set bit in the unit's bitmap gives
 * a name, value type and selector, and IdOf turns that selector into a ControlId. Bit and selector
 * are separate numberings and must not be mixed up when an entry is added. UVC::Device reads the
 * tables while it walks the descriptors and stores its controls by the resulting id.
 */
#include "discovery/usb/UVCControlTables.h"

namespace UVC {

namespace {
using V = ICameraDevice::CValue;
}

// Selectors without an id share cid::None. AddFromTable keeps one control per id, so of the
// unlisted controls a device announces, the first in bit order is the one it stores. A new control
// that must be reachable by itself therefore needs a line in ids as well as in controls.
ControlId SUnitTable::IdOf(uint8_t selector) const
{
    const auto it = ids.find(selector);
    return it == ids.end() ? cid::None : it->second;
}

// Bits and selectors run in different orders here: a bitmap of 0x0201 has bits 0 and 9 set, which
// give selector 2 (Brightness) and selector 4 (Gain), and the latter is filed under cid::ISO.
// White balance has its automatic switch at bit 12, selector 11, with a one-byte value. The last
// number is the highest bit AddFromTable accepts, so it has to grow with the table.
const SUnitTable c_ProcessingUnitTable{{
                                           {0, {"Brightness", V::Int16, 2}},
                                           {1, {"Contrast", V::UInt16, 3}},
                                           {2, {"Hue", V::Int16, 6}},
                                           {3, {"Saturation", V::UInt16, 7}},
                                           {4, {"Sharpness", V::UInt16, 8}},
                                           {5, {"Gamma", V::UInt16, 9}},
                                           {6, {"WhiteBalanceTemp", V::UInt16, 10}},
                                           {7, {"WhiteBalanceComponent", V::UInt16, 12}},
                                           {8, {"BacklightCompensation", V::UInt16, 1}},
                                           {9, {"Gain", V::UInt16, 4}},
                                           {10, {"PowerLineFrequency", V::UInt16, 5}},
                                           {11, {"HueAuto", V::UInt16, 16}},
                                           {12, {"WhiteBalanceTempAuto", V::UInt8, 11}},
                                           {13, {"WhiteBalanceComponentAuto", V::UInt16, 13}},
                                           {14, {"DigitalMultiplier", V::UInt16, 14}},
                                           {15, {"DigitalMultiplierLimit", V::UInt16, 15}},
                                           {16, {"AnalogVideoStandard", V::UInt16, 17}},
                                           {17, {"AnalogVideoLockStatus", V::UInt16, 18}},
                                           {18, {"ContrastAuto", V::UInt16, 19}},
                                       },
                                       {
                                           {2, cid::Brightness},
                                           {3, cid::Contrast},
                                           {7, cid::Saturation},
                                           {8, cid::Sharpness},
                                           {10, cid::WhiteBalanceTemp},
                                           {4, cid::ISO},
                                           {5, cid::AntiFlicker},
                                           {11, cid::WhiteBalanceAuto},
                                       },
                                       18};

// Bits 15 and 16 have no entry and are ignored if set, because the loop goes over the table and
// not over the bitmap. A bitmap of 0x20002 has bits 1 and 17 set and gives selectors 2 and 8, the
// exposure mode and auto focus controls that an extension unit can later extend. Some ids differ
// from the names beside them: IrisAbs is filed as Aperture and RegionOfInterest as TapToFocus.
const SUnitTable c_CameraTerminalTable{{
                                           {0, {"ScanMode", V::UInt16, 1}},
                                           {1, {"AutoExposureMode", V::UInt8, 2}},
                                           {2, {"AutoExposurePriority", V::UInt16, 3}},
                                           {3, {"ExposureTimeAbs", V::Shutter, 4}},
                                           {4, {"ExposureTimeRel", V::UInt16, 5}},
                                           {5, {"FocusAbs", V::Int16, 6}},
                                           {6, {"FocusRel", V::UInt16, 7}},
                                           {7, {"IrisAbs", V::Int16, 9}},
                                           {8, {"IrisRel", V::UInt16, 10}},
                                           {9, {"ZoomAbs", V::Int16, 11}},
                                           {10, {"ZoomRel", V::UInt16, 12}},
                                           {11, {"PanTiltAbs", V::PanTilt, 13}},
                                           {12, {"PanTiltRel", V::UInt16, 14}},
                                           {13, {"RollAbs", V::UInt16, 15}},
                                           {14, {"RollRel", V::UInt16, 16}},
                                           {17, {"FocusAuto", V::UInt8, 8}},
                                           {18, {"Privacy", V::UInt16, 17}},
                                           {19, {"FocusSimple", V::UInt16, 18}},
                                           {20, {"Window", V::UInt16, 19}},
                                           {21, {"RegionOfInterest", V::Point, 20}},
                                       },
                                       {
                                           {2, cid::AutoExposureMode},
                                           {4, cid::ExposureTimeAbs},
                                           {6, cid::FocusAbs},
                                           {9, cid::Aperture},
                                           {11, cid::Zoom},
                                           {13, cid::PanTilt},
                                           {8, cid::FocusAuto},
                                           {20, cid::TapToFocus},
                                       },
                                       21};

// The selector is the bit plus one here, and each of the eight has an id. Bits 5 and 6 lead to ids
// that the camera terminal table also uses; AddExtensionUnitControls attaches these two to the
// existing control instead of adding new ones. A bitmap of 0x21 thus adds HDR and extends the
// exposure mode.
const SUnitTable c_ExtensionUnitTable{{
                                          {0, {"HDR", V::UInt8, 1}},
                                          {1, {"OpticalZoom", V::UInt16, 2}},
                                          {2, {"FirmwareVersion", V::FirmwareVersion, 3}},
                                          {3, {"USBInfo", V::USBInfo, 4}},
                                          {4, {"ExposureCompensation", V::Int16, 5}},
                                          {5, {"ExposureModeExtension", V::UInt8, 6}},
                                          {6, {"AutoFocusExtension", V::UInt8, 7}},
                                          {7, {"OIS", V::UInt8, 8}},
                                      },
                                      {
                                          {1, cid::HDR},
                                          {2, cid::OpticalZoom},
                                          {3, cid::FirmwareVersion},
                                          {4, cid::USBInfo},
                                          {5, cid::ExposureCompensation},
                                          {6, cid::AutoExposureMode},
                                          {7, cid::FocusAuto},
                                          {8, cid::Optical_Stabilization},
                                      },
                                      7};

} // namespace UVC
