#pragma once

// The static tables that drive a camera's settings page: its pages and the controls on each,
// the slider and option-button configurations, and which controls a mode control shows. Built
// during static initialisation and only read afterwards, on the main thread.

#include "discovery/ControlId.h"
#include "discovery/ICameraDevice.h"

#include <QList>
#include <QSet>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

// The kind of widget a page uses for a control.
enum PresentationType : std::int32_t
{
    ButtonGroup = 0,
    Slider = 1,
    PanTilt = 2,
    Overlay = 3,
};

struct PageControl
{
    ControlId control_id;
    std::int32_t presentation; // PresentationType
};

struct SettingsPage
{
    QString title;
    QString icon; // resource path of the tab icon
    std::vector<PageControl> controls;
};

// A static list of numbers that a list slider offers or shows: a view of one of the protocol's
// lists, which the factory copies into the slider's own value types.
class ValueList
{
public:
    template <std::size_t N>
    constexpr ValueList(const std::array<std::uint32_t, N>& list) : m_u32(list.data()), m_size(N)
    {
    }
    template <std::size_t N>
    constexpr ValueList(const std::array<std::uint16_t, N>& list) : m_u16(list.data()), m_size(N)
    {
    }

    std::size_t size() const { return m_size; }
    std::int64_t operator[](std::size_t i) const { return m_u32 ? std::int64_t(m_u32[i]) : m_u16[i]; }

private:
    const std::uint32_t* m_u32 = nullptr;
    const std::uint16_t* m_u16 = nullptr;
    std::size_t m_size;
};

struct SliderConfig
{
    QString title;
    std::int32_t display_type = ICameraDevice::CValue::None; // CValue type tag
    bool invert = false;
    // Fixed display range and step (fixed mapper only).
    double min = 0.0;
    double max = 0.0;
    double step = 0.0;
    // Camera value to displayed value (scale mapper only); 0: not a scale slider.
    double scale = 0.0;
    // Allowed camera values (list mapper only); null: not a list slider. Not owned.
    const ValueList* values = nullptr;
    // Displayed values parallel to `values`; null: the camera value is shown. Not owned.
    const ValueList* display_values = nullptr;
};

struct ButtonOption
{
    QString text;
    ICameraDevice::CValue value;
};

struct ButtonGroupConfig
{
    QString name;
    std::vector<ButtonOption> options;
};

// Mode control -> (dependent control -> the mode values that show the dependent).
using ControlDependencies = std::map<ControlId, std::map<ControlId, std::set<std::int32_t>>>;

extern const QList<SettingsPage> g_SettingsPages;
// Control -> (the control's own value type -> configuration).
extern const std::map<ControlId, std::map<std::int32_t, SliderConfig>> g_SliderConfigs;
extern const std::map<ControlId, ButtonGroupConfig> g_ButtonGroupConfigs;
extern const ControlDependencies g_ControlDependencies;
// Slider titles whose value and range labels are hidden.
extern const QSet<QString> g_SlidersWithoutValueLabels;
extern const QString g_NoCameraText;
// Appended to a network camera's name to name its virtual camera and microphone.
extern const QString g_WirelessSuffix;

// The configuration of a control of that value type, or null.
const SliderConfig* FindSliderConfig(ControlId id, std::int32_t valueType);
// The option buttons of a control, or null.
const ButtonGroupConfig* FindButtonGroupConfig(ControlId id);
