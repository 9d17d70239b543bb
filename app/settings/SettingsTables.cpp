/*
 * Holds the constant data a camera's settings page is built from, and two lookups into it. A page
 * pairs control ids with a widget kind; for a slider the id and the control's value type lead to a
 * SliderConfig, for a button group the id alone leads to its options. The dependency table then
 * says for which mode values a dependent control is shown. Each helper fills only the fields of
 * one mapper kind, and CreateSliderWidget tells the kinds apart by which field is set.
 */
#include "settings/SettingsTables.h"

#include "control/CameraTables.h"

using CValue = ICameraDevice::CValue;

namespace {

// The protocol's lists are referred to, not copied: they may be built after this file.
const ValueList s_ExposureTimes(cameraman::ExposureTimeList);
// The two ISO lists run in parallel: the camera holds entry i of the first, and the user sees
// entry i of the second. Both must keep the same length and order.
const ValueList s_IsoIndexes(cameraman::IsoIndexList);
const ValueList s_IsoValues(cameraman::IsoValueList);

// Must stay above g_SettingsPages: objects in one source file are initialised in the order they
// are defined, and the pages join this prefix to their icon names while being built.
const QString c_IconPath = QStringLiteral(":/imgs/res/");

// A non-zero scale alone selects the scale mapper, ahead of any list or fixed range. With 0.1, a
// camera value of 15 is shown as 1.5.
SliderConfig Scaled(const char* title, std::int32_t displayType, double scale)
{
    SliderConfig c;
    c.title = QString::fromLatin1(title);
    c.display_type = displayType;
    c.scale = scale;
    return c;
}

// Leaves scale at 0 and values null, which is what makes CreateSliderWidget fall through to the
// fixed mapper. The range is the displayed one; the camera's own range is read from the control.
SliderConfig Fixed(const char* title, std::int32_t displayType, double min, double max, double step)
{
    SliderConfig c;
    c.title = QString::fromLatin1(title);
    c.display_type = displayType;
    c.min = min;
    c.max = max;
    c.step = step;
    return c;
}

// Leaves scale at 0, since a scale would win over the list. The pointers are stored, not copied,
// so pass lists of static lifetime.
SliderConfig Listed(const char* title, std::int32_t displayType, bool invert, const ValueList* values,
                    const ValueList* displayValues)
{
    SliderConfig c;
    c.title = QString::fromLatin1(title);
    c.display_type = displayType;
    c.invert = invert;
    c.values = values;
    c.display_values = displayValues;
    return c;
}

// The helper picks the type the option's value carries, as well as its number: the two Sharpness
// groups offer the same three texts, one with 16-bit values and one with doubles.
ButtonOption U8(const char* text, std::uint8_t v)
{
    return {QString::fromLatin1(text), CValue::MakeUInt8(v)};
}
ButtonOption U16(const char* text, std::uint16_t v)
{
    return {QString::fromLatin1(text), CValue::MakeUInt16(v)};
}
ButtonOption Dbl(const char* text, double v)
{
    return {QString::fromLatin1(text), CValue::MakeDouble(v)};
}

} // namespace

// Titles are not unique: two pages are called "Sharpness", one for each form of the control, so a
// title cannot serve as a key.
const QList<SettingsPage> g_SettingsPages = {
    {"Lens Control",
     c_IconPath + "setting_aperture.svg",
     {{cid::FocusAuto, ButtonGroup},
      {cid::FocusAbs, Slider},
      {cid::Aperture, Slider},
      {cid::OpticalZoom, Slider},
      {cid::TapToFocus, Overlay}}},
    {"OIS", c_IconPath + "setting_aperture.svg", {{cid::Optical_Stabilization, ButtonGroup}}},
    {"Exposure",
     c_IconPath + "setting_aperture.svg",
     {{cid::AutoExposureMode, ButtonGroup},
      {cid::ExposureTimeAbs, Slider},
      {cid::ISO, Slider},
      {cid::ExposureCompensation, Slider}}},
    {"White Balance",
     c_IconPath + "setting_wb.svg",
     {{cid::WhiteBalanceAuto, ButtonGroup}, {cid::WhiteBalanceTemp, Slider}}},
    {"Brightness", c_IconPath + "setting_brightness.svg", {{cid::Brightness, Slider}}},
    {"Contrast", c_IconPath + "setting_contrast.svg", {{cid::Contrast, Slider}}},
    {"Saturation", c_IconPath + "setting_saturation.svg", {{cid::Saturation, Slider}}},
    {"Sharpness", c_IconPath + "setting_sharpness.svg", {{cid::Sharpness, ButtonGroup}}},
    {"Sharpness", c_IconPath + "setting_sharpness.svg", {{cid::Sharpness_Normalized, ButtonGroup}}},
    {"HDR", c_IconPath + "setting_advanced.svg", {{cid::HDR, ButtonGroup}}},
    {"PTZ", c_IconPath + "setting_crop.svg", {{cid::PanTilt, PanTilt}, {cid::Zoom, Slider}}},
    // An icon of its own: the one of "PTZ" would say the tab crops the picture.
    {"Anti-flicker", c_IconPath + "setting_antiflicker.svg", {{cid::AntiFlicker, ButtonGroup}}},
};

// The inner key is the type the camera holds, while the tag passed to the helper is the type
// shown. An Int16 aperture of 280 is scaled by 0.01 to 2.8 and reads "1/2.8". Shutter is inverted,
// so the range ends are exchanged and the longest exposure stands at the left label.
const std::map<ControlId, std::map<std::int32_t, SliderConfig>> g_SliderConfigs = {
    {cid::WhiteBalanceTemp, {{CValue::UInt16, Fixed("Temperature", CValue::UInt16, 2500, 7500, 100)}}},
    {cid::Contrast,
     {{CValue::UInt16, Scaled("Contrast", CValue::Double, 0.1)},
      {CValue::Double, Scaled("Contrast", CValue::Double, 1.0)}}},
    {cid::Saturation,
     {{CValue::UInt16, Scaled("Saturation", CValue::Double, 0.1)},
      {CValue::Double, Scaled("Saturation", CValue::Double, 1.0)}}},
    {cid::Brightness,
     {{CValue::Int16, Scaled("Brightness", CValue::Double, 0.1)},
      {CValue::Double, Scaled("Brightness", CValue::Double, 1.0)}}},
    {cid::FocusAbs,
     {{CValue::UInt16, Fixed("Focus", CValue::UInt16, 0, 100, 1)},
      {CValue::Int16, Fixed("Focus", CValue::Int16, 0, 100, 1)}}},
    {cid::Aperture,
     {{CValue::Int16, Scaled("Aperture", CValue::Aperture, 0.01)},
      {CValue::Aperture, Scaled("Aperture", CValue::Aperture, 1.0)}}},
    {cid::Zoom,
     {{CValue::UInt16, Fixed("Zoom", CValue::Int16, 0, 100, 1)},
      {CValue::Int16, Fixed("Zoom", CValue::Int16, 0, 100, 1)}}},
    {cid::OpticalZoom,
     {{CValue::UInt16, Scaled("Optical Zoom", CValue::Zoom, 0.1)},
      {CValue::Zoom, Scaled("Optical Zoom", CValue::Zoom, 1.0)}}},
    {cid::ExposureTimeAbs,
     {{CValue::Shutter, Listed("Shutter", CValue::Shutter, true, &s_ExposureTimes, nullptr)}}},
    {cid::ISO, {{CValue::UInt16, Listed("ISO", CValue::Int32, false, &s_IsoIndexes, &s_IsoValues)}}},
    {cid::ExposureCompensation,
     {{CValue::Int16, Scaled("Exposure", CValue::Double, 0.1)},
      {CValue::Double, Scaled("Exposure", CValue::Double, 1.0)}}},
};

// An option's value is independent of its place in the list: Auto, Shutter and Manual exposure are
// 8, 4 and 1. g_ControlDependencies refers to these same numbers, so change both together.
const std::map<ControlId, ButtonGroupConfig> g_ButtonGroupConfigs = {
    {cid::WhiteBalanceAuto, {QString(), {U8("Manual", 0), U8("Auto", 1)}}},
    {cid::FocusAuto, {QString(), {U8("Auto", 1), U8("Manual", 0), U8("Lens", 2)}}},
    {cid::HDR, {QString(), {U8("Off", 0), U8("On", 1)}}},
    {cid::Sharpness, {QString(), {U16("Low", 0), U16("Medium", 10), U16("High", 20)}}},
    {cid::Sharpness_Normalized, {QString(), {Dbl("Low", -1.0), Dbl("Medium", 0.0), Dbl("High", 1.0)}}},
    {cid::Optical_Stabilization, {QString(), {U8("Off", 0), U8("On", 1)}}},
    {cid::AntiFlicker, {QString(), {U16("Disabled", 0), U16("50Hz", 1), U16("60Hz", 2), U16("Auto", 3)}}},
    {cid::AutoExposureMode, {QString(), {U8("Auto", 8), U8("Shutter", 4), U8("Manual", 1)}}},
};

// Exposure mode 4 shows the exposure time and compensation but not ISO; mode 1 shows time and ISO;
// mode 8 shows compensation only. Focus mode 2 hides the focus slider just as mode 1 does, because
// only 0 is listed.
const ControlDependencies g_ControlDependencies = {
    {cid::WhiteBalanceAuto, {{cid::WhiteBalanceTemp, {0}}}},
    {cid::FocusAuto, {{cid::FocusAbs, {0}}}},
    {cid::AutoExposureMode,
     {{cid::ExposureTimeAbs, {1, 4}}, {cid::ISO, {1}}, {cid::ExposureCompensation, {4, 8}}}},
};

// Compared with the whole configuration title, so "Optical Zoom" does not match, and renaming the
// "Zoom" slider would bring its labels back.
const QSet<QString> g_SlidersWithoutValueLabels = {QStringLiteral("Zoom")};
const QString g_NoCameraText = QStringLiteral("No Camera");
const QString g_WirelessSuffix = QStringLiteral(" (Wireless)");

// Null covers two cases: a control without sliders, and a listed control whose value type has no
// entry, such as ISO held as Int32. The pointer leads into the static map, so the caller must not
// delete it.
const SliderConfig* FindSliderConfig(ControlId id, std::int32_t valueType)
{
    const auto control = g_SliderConfigs.find(id);
    if (control == g_SliderConfigs.end())
        return nullptr;
    const auto config = control->second.find(valueType);
    return config == control->second.end() ? nullptr : &config->second;
}

const ButtonGroupConfig* FindButtonGroupConfig(ControlId id)
{
    const auto it = g_ButtonGroupConfigs.find(id);
    return it == g_ButtonGroupConfigs.end() ? nullptr : &it->second;
}
