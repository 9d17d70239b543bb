#pragma once

// How the camera's lens and exposure data update a client's protocol settings. The control
// client calls these with its settings lock held and emits SettingsUpdated(name) when one returns
// true; they take no lock and emit nothing themselves. A changed setting is stored as a new
// object (copy on write), so snapshots that share the old one never see it change.

#include "control/Setting.h"

#include <cstdint>

namespace cameraman {

// The lens focus range last reported by the camera; the "set_mft_lens_control" body turns a
// focus percentage back into a lens position with it.
struct SFocusRange
{
    std::uint16_t min = 0;
    std::uint16_t max = 0;
};

// "focus" as a percentage of the lens range; stores the range in `range`.
bool UpdateFocusSetting(SettingsMap& settings, SFocusRange& range, std::uint16_t min, std::uint16_t max,
                        std::uint16_t current);
// "aperture".
bool UpdateApertureSetting(SettingsMap& settings, float min, float max, float current);
// "optical_zoom"; a fixed focal length (min == max) gets min = max = current.
bool UpdateOpticalZoomSetting(SettingsMap& settings, float min, float max, float current);
// "ois"; disabled mask 0 when the stabiliser can be switched, 7 (every option) otherwise.
bool UpdateOisSetting(SettingsMap& settings, std::uint8_t min, std::uint8_t max, std::uint8_t current,
                      bool switchable);
// Erases "ois". The client emits SettingRemoved("ois") whatever this did.
void RemoveOisSetting(SettingsMap& settings);
// "exposure_time"; the default becomes the new maximum.
bool UpdateExposureTimeSetting(SettingsMap& settings, std::int32_t min, std::int32_t max,
                               std::int32_t current);
// "iso_limit"; the default becomes the new minimum.
bool UpdateIsoSetting(SettingsMap& settings, std::uint16_t min, std::uint16_t max, std::uint16_t current);

// The digital crop: "pan_tilt" (percentages of the room the crop leaves in the frame) and "zoom"
// (0 the whole frame, 100 a third of it), as the camera reports them or as they were last asked
// for. A null value leaves its setting as it is. A missing setting is created from the defaults
// only with `create`. At zoom 0 the crop fills the frame and pan and tilt can move nothing: then
// "pan_tilt" has every option disabled (c_FramingFixed), otherwise none.
struct SFramingChange
{
    bool panTilt = false; // position or availability
    bool zoom = false;
};
constexpr std::uint32_t c_FramingFixed = 0xFFFFFFFFu;
SFramingChange UpdateFramingSettings(SettingsMap& settings, const PanTiltControl* position,
                                     const unsigned short* zoom, bool create);

} // namespace cameraman
