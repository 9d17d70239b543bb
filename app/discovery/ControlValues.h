#pragma once

#include <cstdint>
#include <ostream>

// Composite setting values of the camera protocol, with the text forms the settings print.

struct PanTiltControl
{
    int32_t m_Pan = 0;
    int32_t m_Tilt = 0;

    bool operator==(const PanTiltControl& o) const { return m_Pan == o.m_Pan && m_Tilt == o.m_Tilt; }
    bool operator!=(const PanTiltControl& o) const { return !(*this == o); }
};

// Tap-to-focus rectangle in camera pixels; the fifth value is passed through untouched.
struct PointControl
{
    uint16_t m_Top = 0;
    uint16_t m_Left = 0;
    uint16_t m_Bottom = 0;
    uint16_t m_Right = 0;
    uint16_t m_Extra = 0;

    bool operator==(const PointControl& o) const
    {
        return m_Top == o.m_Top && m_Left == o.m_Left && m_Bottom == o.m_Bottom && m_Right == o.m_Right &&
               m_Extra == o.m_Extra;
    }
    bool operator!=(const PointControl& o) const { return !(*this == o); }
};

struct FirmwareVersionControl
{
    uint8_t m_Major = 0;
    uint8_t m_Minor = 0;
    uint8_t m_Patch = 0;

    bool operator==(const FirmwareVersionControl& o) const
    {
        return m_Major == o.m_Major && m_Minor == o.m_Minor && m_Patch == o.m_Patch;
    }
    bool operator!=(const FirmwareVersionControl& o) const { return !(*this == o); }
};

// "p:<pan> t:<tilt>"
std::ostream& operator<<(std::ostream& os, const PanTiltControl& v);
// "top:<t> left:<l> bottom:<b> right:<r> extra:<e>"
std::ostream& operator<<(std::ostream& os, const PointControl& v);
// "<major>.<minor>.<patch>"
std::ostream& operator<<(std::ostream& os, const FirmwareVersionControl& v);
