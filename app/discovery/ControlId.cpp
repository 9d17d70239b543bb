/*
 * Translates control identifiers to printable names and protocol setting names to identifiers. The
 * first direction is an array index guarded by a range check, the second a lookup in a sorted map
 * that is filled once and then only read, so lookups need no lock. Input without a match yields a
 * fallback in both directions, not an error.
 */
#include "discovery/ControlId.h"

#include <map>

namespace {
// The position is the identifier, so the order must follow the cid enum: index 12 has to be
// "Sharpness_Normalized".
const char* const c_IdNames[] = {
    "WhiteBalanceTemp",
    "WhiteBalanceAuto",
    "Contrast",
    "Saturation",
    "Brightness",
    "FocusAbs",
    "FocusAuto",
    "HDR",
    "Aperture",
    "PanTilt",
    "Zoom",
    "Sharpness",
    "Sharpness_Normalized",
    "OpticalZoom",
    "FirmwareVersion",
    "Optical_Stabilization",
    "AntiFlicker",
    "AutoExposureMode",
    "ExposureTimeAbs",
    "ISO",
    "USBInfo",
    "ExposureCompensation",
    "Mute",
    "TapToFocus",
    "None",
};
// Compares the counts only; two swapped names would still compile.
static_assert(sizeof(c_IdNames) / sizeof(c_IdNames[0]) == cid::None + 1, "one name per identifier");

// Built on first use, so that a lookup made while another file is being initialised is safe.
const std::map<std::string, ControlId>& NameTable()
{
    // Several setting names differ from the display names, and "sharpness_level" maps to
    // Sharpness_Normalized, not Sharpness. Sharpness and USBInfo have no entry, so no setting name
    // leads to them.
    static const std::map<std::string, ControlId> s_Table = {
        {"white_balance_temp", cid::WhiteBalanceTemp},
        {"white_balance_auto", cid::WhiteBalanceAuto},
        {"contrast_level", cid::Contrast},
        {"saturation_level", cid::Saturation},
        {"brightness_level", cid::Brightness},
        {"focus", cid::FocusAbs},
        {"mft_focus_mode", cid::FocusAuto},
        {"hdr_mode", cid::HDR},
        {"aperture", cid::Aperture},
        {"pan_tilt", cid::PanTilt},
        {"zoom", cid::Zoom},
        {"sharpness_level", cid::Sharpness_Normalized},
        {"optical_zoom", cid::OpticalZoom},
        {"firmware_version", cid::FirmwareVersion},
        {"ois", cid::Optical_Stabilization},
        {"anti-flicker", cid::AntiFlicker},
        {"exposure_mode", cid::AutoExposureMode},
        {"exposure_time", cid::ExposureTimeAbs},
        {"iso_limit", cid::ISO},
        {"ev_correction", cid::ExposureCompensation},
        {"audio_mixer_config", cid::Mute},
        {"af_point", cid::TapToFocus},
    };
    return s_Table;
}

// Build the table during static initialisation too, before any device exists.
const bool s_TableBuilt = !NameTable().empty();
} // namespace

std::string ControlIdToString(ControlId id)
{
    // ControlId is a signed int, so both ends are checked: 24 gives "None", 25 gives "UNKNOWN ID
    // (25)".
    if (id >= 0 && id <= cid::None)
        return c_IdNames[id];
    return "UNKNOWN ID (" + std::to_string(id) + ")";
}

ControlId ControlNameToId(const std::string& name)
{
    const auto& table = NameTable();
    auto it = table.find(name);
    return it == table.end() ? ControlId(cid::None) : it->second;
}
