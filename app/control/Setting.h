#pragma once

// Protocol settings: one adjustable camera setting with its value type, five values of that
// type and two option masks, and the tagged value of a setting change.
//
// Settings are shared between a control client's settings map and snapshots read on other
// threads, so they are immutable once in a map: an update builds a new Setting (EditableCopy)
// and replaces the map entry under the settings lock.

#include "discovery/ControlValues.h"
#include "discovery/ICameraDevice.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>

// Lens aperture.
struct aperture
{
    float value = 0.0f;
    bool operator==(const aperture& o) const { return value == o.value; }
    bool operator!=(const aperture& o) const { return !(*this == o); }
};

// Optical zoom as a focal length in millimetres.
struct zoom
{
    float value = 0.0f;
    bool operator==(const zoom& o) const { return value == o.value; }
    bool operator!=(const zoom& o) const { return !(*this == o); }
};

// Exposure time in units of 1/10000 s.
struct shutter
{
    std::int32_t value = 0;
    bool operator==(const shutter& o) const { return value == o.value; }
    bool operator!=(const shutter& o) const { return !(*this == o); }
};

static_assert(sizeof(aperture) == 4 && sizeof(zoom) == 4 && sizeof(shutter) == 4);
static_assert(sizeof(PanTiltControl) == 8 && sizeof(PointControl) == 10 &&
              sizeof(FirmwareVersionControl) == 3);

// The value tag (ICameraDevice::CValue::EType) of each setting value type.
template <class T> struct SettingTag;
template <> struct SettingTag<double> : std::integral_constant<std::int32_t, ICameraDevice::CValue::Double>
{
};
template <>
struct SettingTag<unsigned char> : std::integral_constant<std::int32_t, ICameraDevice::CValue::UInt8>
{
};
template <>
struct SettingTag<unsigned short> : std::integral_constant<std::int32_t, ICameraDevice::CValue::UInt16>
{
};
template <>
struct SettingTag<aperture> : std::integral_constant<std::int32_t, ICameraDevice::CValue::Aperture>
{
};
template <> struct SettingTag<zoom> : std::integral_constant<std::int32_t, ICameraDevice::CValue::Zoom>
{
};
template <>
struct SettingTag<PanTiltControl> : std::integral_constant<std::int32_t, ICameraDevice::CValue::PanTilt>
{
};
template <> struct SettingTag<shutter> : std::integral_constant<std::int32_t, ICameraDevice::CValue::Shutter>
{
};
template <>
struct SettingTag<PointControl> : std::integral_constant<std::int32_t, ICameraDevice::CValue::Point>
{
};
template <>
struct SettingTag<FirmwareVersionControl>
    : std::integral_constant<std::int32_t, ICameraDevice::CValue::FirmwareVersion>
{
};
template <> struct SettingTag<bool> : std::integral_constant<std::int32_t, ICameraDevice::CValue::Bool>
{
};
template <> struct SettingTag<int> : std::integral_constant<std::int32_t, ICameraDevice::CValue::Int32>
{
};

class ISetting
{
public:
    explicit ISetting(std::int32_t valueType) : type(valueType) {}
    virtual ~ISetting() = default;

    // Diagnostic: the current value, then the value type's name in parentheses, to std::cout.
    virtual void Print() const = 0;
    // Each read copies its value to `out` only when `out` is not null and `size` is exactly the
    // value's size (4 for the masks); otherwise it writes nothing and returns false.
    virtual bool GetMin(void* out, std::size_t size) const = 0;
    virtual bool GetMax(void* out, std::size_t size) const = 0;
    virtual bool GetCurrent(void* out, std::size_t size) const = 0;
    virtual bool GetStep(void* out, std::size_t size) const = 0;
    virtual bool GetDefault(void* out, std::size_t size) const = 0;
    virtual bool GetDisabledMask(void* out, std::size_t size) const = 0;
    virtual bool GetHiddenMask(void* out, std::size_t size) const = 0;

    // The value tag of the setting's type (ICameraDevice::CValue::EType).
    std::int32_t type;

protected:
    ISetting(const ISetting&) = default;
    ISetting& operator=(const ISetting&) = default;
};

template <class T> class Setting final : public ISetting
{
public:
    Setting() : ISetting(SettingTag<T>::value) {}
    Setting(const T& min, const T& max, const T& current, const T& step, const T& def)
        : ISetting(SettingTag<T>::value), m_Min(min), m_Max(max), m_Current(current), m_Step(step),
          m_Default(def)
    {
    }
    Setting(const Setting&) = default;
    Setting& operator=(const Setting&) = default;

    void Print() const override
    {
        PrintValue(std::cout, m_Current);
        std::cout << '(' << typeid(T).name() << ')';
    }
    bool GetMin(void* out, std::size_t size) const override { return Copy(m_Min, out, size); }
    bool GetMax(void* out, std::size_t size) const override { return Copy(m_Max, out, size); }
    bool GetCurrent(void* out, std::size_t size) const override { return Copy(m_Current, out, size); }
    bool GetStep(void* out, std::size_t size) const override { return Copy(m_Step, out, size); }
    bool GetDefault(void* out, std::size_t size) const override { return Copy(m_Default, out, size); }
    bool GetDisabledMask(void* out, std::size_t size) const override
    {
        return Copy(m_DisabledMask, out, size);
    }
    bool GetHiddenMask(void* out, std::size_t size) const override { return Copy(m_HiddenMask, out, size); }

    T m_Min{};
    T m_Max{};
    T m_Current{};
    T m_Step{};
    T m_Default{};
    // Bit (v + 1) marks option v as disabled, or as hidden; 0 shows every option enabled.
    std::int32_t m_DisabledMask = 0;
    std::int32_t m_HiddenMask = 0;

private:
    template <class V> static bool Copy(const V& value, void* out, std::size_t size)
    {
        if (!out || size != sizeof(V))
            return false;
        std::memcpy(out, &value, sizeof(V));
        return true;
    }
    template <class V> static void PrintValue(std::ostream& os, const V& v) { os << v; }
    static void PrintValue(std::ostream& os, unsigned char v) { os << unsigned(v); }
    static void PrintValue(std::ostream& os, bool v) { os << (v ? 1 : 0); }
    static void PrintValue(std::ostream& os, const aperture& v) { os << v.value; }
    static void PrintValue(std::ostream& os, const zoom& v) { os << v.value; }
    static void PrintValue(std::ostream& os, const shutter& v) { os << v.value; }
};

// A setting change handed to the control client. The alternative index is the protocol's tag:
// 0 double, 1 int, 2 unsigned char, 3 unsigned short, 4 aperture, 5 PanTiltControl, 6 zoom,
// 7 shutter, 8 PointControl.
using SettingValue = std::variant<double, std::int32_t, unsigned char, unsigned short, aperture,
                                  PanTiltControl, zoom, shutter, PointControl>;

namespace cameraman {

// A client's settings by name. Entries are never changed in place (see above).
using SettingsMap = std::map<std::string, std::shared_ptr<const ISetting>>;

// A new Setting<T> to edit and then store under `name`: a copy of the map's entry, or of the
// default entry (masks 0) when the map has none. Null when the existing entry holds another
// value type, or when there is neither an entry nor a default of type T.
template <class T>
std::shared_ptr<Setting<T>> EditableCopy(const SettingsMap& settings, const std::string& name);

// A fresh Setting<T> copied from the default table's entry of `name`, or null.
template <class T> std::shared_ptr<Setting<T>> CopyOfDefault(const std::string& name);

// The default protocol settings, from which every camera's settings start (CameraTables.cpp).
extern const SettingsMap g_defaultSettings;

template <class T> std::shared_ptr<Setting<T>> CopyOfDefault(const std::string& name)
{
    const auto it = g_defaultSettings.find(name);
    if (it == g_defaultSettings.end())
        return nullptr;
    const auto* def = dynamic_cast<const Setting<T>*>(it->second.get());
    if (!def)
        return nullptr;
    auto copy = std::make_shared<Setting<T>>(*def);
    copy->m_DisabledMask = 0;
    copy->m_HiddenMask = 0;
    return copy;
}

template <class T>
std::shared_ptr<Setting<T>> EditableCopy(const SettingsMap& settings, const std::string& name)
{
    const auto it = settings.find(name);
    if (it == settings.end())
        return CopyOfDefault<T>(name);
    const auto* current = dynamic_cast<const Setting<T>*>(it->second.get());
    return current ? std::make_shared<Setting<T>>(*current) : nullptr;
}

} // namespace cameraman
