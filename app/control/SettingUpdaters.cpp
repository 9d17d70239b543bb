/*
 * Applies reported lens, exposure and framing values to a settings map. The updaters get an
 * editable copy from Prepare, compare it with the new values, and put it in the map only when
 * something differs, so that their result tells the caller whether to announce a change. A setting
 * that was missing is the exception: Prepare stores it at once, even if the updater then returns
 * false.
 */
#include "control/SettingUpdaters.h"

namespace cameraman {

namespace {

// The setting to edit: a copy of the map's entry, or a fresh one from the defaults, which is
// stored at once (a missing setting is created even when nothing else changes). Null when the
// entry holds another value type: then nothing is written.
template <class T> std::shared_ptr<Setting<T>> Prepare(SettingsMap& settings, const std::string& name)
{
    // For a missing setting the map and the caller share one object, so the caller's later edits
    // reach the map directly. The settings lock held by the client keeps other threads from seeing
    // it half edited.
    const bool missing = settings.find(name) == settings.end();
    auto copy = EditableCopy<T>(settings, name);
    if (copy && missing)
        settings[name] = copy;
    return copy;
}

template <class T>
bool UpdateRange(SettingsMap& settings, const std::string& name, const T& min, const T& max, const T& current)
{
    auto setting = Prepare<T>(settings, name);
    if (!setting)
        return false;
    if (setting->m_Min == min && setting->m_Max == max && setting->m_Current == current)
        return false;
    setting->m_Min = min;
    setting->m_Max = max;
    setting->m_Current = current;
    settings[name] = setting;
    return true;
}

} // namespace

bool UpdateFocusSetting(SettingsMap& settings, SFocusRange& range, std::uint16_t min, std::uint16_t max,
                        std::uint16_t current)
{
    std::uint16_t percent = 0;
    if (min != max) {
        // The position within the range, truncated to a whole percentage: min 100, max 300 and
        // current 150 give 5000 / 200 = 25. Signed arithmetic lets a reversed range work too: 300,
        // 100 and 250 give -5000 / -200 = 25. Equal bounds skip this, which avoids dividing by
        // zero.
        const std::int32_t scaled = (std::int32_t(current) - std::int32_t(min)) * 100;
        percent = std::uint16_t(std::int32_t(float(scaled) / float(std::int32_t(max) - std::int32_t(min))));
    }
    auto setting = Prepare<unsigned short>(settings, "focus");
    if (!setting)
        return false;
    bool changed = false;
    // A new range counts as a change even when the percentage stays the same, as when 50 of 0..100
    // becomes 100 of 0..200.
    if (range.min != min || range.max != max) {
        range = {min, max};
        setting->m_Max = min == max ? 0 : 100;
        changed = true;
    }
    if (setting->m_Current != percent) {
        setting->m_Current = percent;
        changed = true;
    }
    if (changed)
        settings["focus"] = setting;
    return changed;
}

bool UpdateApertureSetting(SettingsMap& settings, float min, float max, float current)
{
    return UpdateRange(settings, "aperture", aperture{min}, aperture{max}, aperture{current});
}

bool UpdateOpticalZoomSetting(SettingsMap& settings, float min, float max, float current)
{
    if (min == max)
        min = max = current;
    return UpdateRange(settings, "optical_zoom", zoom{min}, zoom{max}, zoom{current});
}

bool UpdateOisSetting(SettingsMap& settings, std::uint8_t min, std::uint8_t max, std::uint8_t current,
                      bool switchable)
{
    auto setting = Prepare<unsigned char>(settings, "ois");
    if (!setting)
        return false;
    if (setting->m_Min == min && setting->m_Max == max && setting->m_Current == current)
        return false;
    setting->m_Min = min;
    setting->m_Max = max;
    setting->m_Current = current;
    // Bit (v + 1) stands for option v, so 7 disables options -1, 0 and 1.
    setting->m_DisabledMask = switchable ? 0 : 7;
    settings["ois"] = setting;
    return true;
}

void RemoveOisSetting(SettingsMap& settings)
{
    settings.erase("ois");
}

bool UpdateExposureTimeSetting(SettingsMap& settings, std::int32_t min, std::int32_t max,
                               std::int32_t current)
{
    if (min == max)
        min = max = current;
    auto setting = Prepare<shutter>(settings, "exposure_time");
    if (!setting)
        return false;
    // The default is not compared; it is rewritten only together with a change in one of these
    // three.
    if (setting->m_Min.value == min && setting->m_Max.value == max && setting->m_Current.value == current)
        return false;
    setting->m_Min = {min};
    setting->m_Max = {max};
    setting->m_Current = {current};
    setting->m_Default = {max};
    settings["exposure_time"] = setting;
    return true;
}

bool UpdateIsoSetting(SettingsMap& settings, std::uint16_t min, std::uint16_t max, std::uint16_t current)
{
    if (min == max)
        min = max = current;
    auto setting = Prepare<unsigned short>(settings, "iso_limit");
    if (!setting)
        return false;
    if (setting->m_Min == min && setting->m_Max == max && setting->m_Current == current)
        return false;
    setting->m_Min = min;
    setting->m_Max = max;
    setting->m_Current = current;
    setting->m_Default = min;
    settings["iso_limit"] = setting;
    return true;
}

SFramingChange UpdateFramingSettings(SettingsMap& settings, const PanTiltControl* position,
                                     const unsigned short* zoom, bool create)
{
    SFramingChange change;
    // Zoom is stored before pan and tilt are handled, because the mask below is derived from the
    // zoom in the map.
    if (zoom && (create || settings.count("zoom"))) {
        if (auto setting = Prepare<unsigned short>(settings, "zoom")) {
            if (setting->m_Current != *zoom) {
                setting->m_Current = *zoom;
                settings["zoom"] = setting;
                change.zoom = true;
            }
        }
    }
    if (!create && !settings.count("pan_tilt"))
        return change;
    auto panTilt = Prepare<PanTiltControl>(settings, "pan_tilt");
    if (!panTilt)
        return change;
    bool changed = false;
    if (position && panTilt->m_Current != *position) {
        panTilt->m_Current = *position;
        changed = true;
    }
    // Stays 0 when there is no zoom entry or its value has another size, which then counts as the
    // whole frame.
    unsigned short currentZoom = 0;
    if (const auto it = settings.find("zoom"); it != settings.end())
        it->second->GetCurrent(&currentZoom, sizeof currentZoom);
    // Zoom 40 gives mask 0, zoom 0 gives all bits set. The signed field holds the latter as -1,
    // which converts back to 0xFFFFFFFF in the comparison, so repeating zoom 0 reports no change.
    const std::uint32_t mask = currentZoom == 0 ? c_FramingFixed : 0;
    if (panTilt->m_DisabledMask != mask) {
        panTilt->m_DisabledMask = mask;
        changed = true;
    }
    if (changed) {
        settings["pan_tilt"] = panTilt;
        change.panTilt = true;
    }
    return change;
}

} // namespace cameraman
