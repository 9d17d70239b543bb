/*
 * Implements the tagged control value and the device's generic access to its controls. The type
 * tag decides how the payload bytes are read: integer kinds go through one 64-bit path, Double and
 * Aperture through double, and other tags get a fixed fallback. Reading and writing a control look
 * up the payload size of its type first, and size 0 stops the transfer before the control sees a
 * request.
 */
#include "discovery/ICameraDevice.h"

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

using CValue = ICameraDevice::CValue;

namespace {
bool IsIntegerKind(int32_t type)
{
    switch (type) {
    case CValue::UInt8:
    case CValue::UInt16:
    case CValue::Int16:
    case CValue::Int32:
    case CValue::Bool:
    case CValue::Shutter:
        return true;
    default:
        return false;
    }
}

// Integer value of an integer kind; callers check the kind first.
int64_t IntegerOf(const CValue& v)
{
    // Each tag is read at its own width, because the payload bytes beyond that width are not part
    // of the value. The default branch serves Int32 and Shutter.
    switch (v.Type()) {
    case CValue::UInt8:
    case CValue::Bool:
        return v.As<uint8_t>();
    case CValue::UInt16:
        return v.As<uint16_t>();
    case CValue::Int16:
        return v.As<int16_t>();
    default:
        return v.As<int32_t>();
    }
}

double AsDouble(const CValue& v)
{
    // Bool is tested before the integer kinds so that a non-zero byte counts as exactly 1.0;
    // IntegerOf would return the byte itself.
    if (v.Type() == CValue::Bool)
        return v.As<uint8_t>() ? 1.0 : 0.0;
    if (IsIntegerKind(v.Type()))
        return double(IntegerOf(v));
    if (v.Type() == CValue::Double)
        return v.As<double>();
    if (v.Type() == CValue::Aperture)
        return double(v.As<float>());
    return 0.0;
}

int TruncateToInt(double d)
{
    // Converting NaN or an out-of-range double to int is undefined behaviour, so these cases are
    // settled before the cast: 3e9 becomes 2147483647, and -2.7 truncates to -2.
    if (std::isnan(d))
        return 0;
    if (d >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (d <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(d);
}
} // namespace

bool CValue::IsCarried(int32_t type)
{
    return PayloadSize(type) != 0;
}

int CValue::PayloadSize(int32_t type)
{
    switch (type) {
    case UInt8:
    case Bool:
        return 1;
    case UInt16:
    case Int16:
        return 2;
    case Int32:
    case Aperture:
    case Shutter:
        return 4;
    case Double:
        return 8;
    default:
        return 0;
    }
}

std::string CValue::ToString(const CValue& v)
{
    if (IsIntegerKind(v.Type()))
        return std::to_string(IntegerOf(v));
    if (v.Type() == Double || v.Type() == Aperture) {
        std::ostringstream os;
        // The classic locale keeps the decimal point a dot whatever the global locale is: 1.5
        // prints as "1.500000".
        os.imbue(std::locale::classic());
        os.setf(std::ios::fixed);
        os.precision(6);
        os << AsDouble(v);
        return os.str();
    }
    return "UNSUPPORTED TYPE: " + std::to_string(v.Type());
}

int CValue::ToInt(const CValue& v)
{
    if (IsIntegerKind(v.Type()))
        return int(IntegerOf(v));
    if (v.Type() == Double || v.Type() == Aperture)
        return TruncateToInt(AsDouble(v));
    return std::numeric_limits<int>::max();
}

double CValue::Distance(const CValue& a, const CValue& b)
{
    // Tags without a number count as 0.0 here.
    return std::fabs(AsDouble(a) - AsDouble(b));
}

int CValue::Compare(const CValue& a, const CValue& b)
{
    const int32_t t = a.Type();
    // Tags that are not carried compare as equal to anything.
    if (t < UInt8 || t > Shutter || t == PanTilt || t == Zoom || t == FirmwareVersion)
        return 0;
    // When a is an integer kind, b is truncated as well: Int32 3 against Double 3.7 gives 0, while
    // the swapped call compares as doubles and gives 1.
    if (IsIntegerKind(t)) {
        const int x = ToInt(a), y = ToInt(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = AsDouble(a), y = AsDouble(b);
    if (y > x)
        return -1;
    if (x > y)
        return 1;
    // Reached for equal values and also when either side is NaN.
    return 0;
}

std::string CValue::TypeName(int32_t type)
{
    static const char* const c_Names[] = {
        "None", "UInt8",    "UInt16", "Int16",           "PanTilt", "Int32",   "Double",
        "Bool", "Aperture", "Zoom",   "FirmwareVersion", "Shutter", "USBInfo", "Point"};
    if (type < None || type > Point)
        return "UNKNOWN TYPE";
    // None is -1, so the tag is shifted by one to index the array.
    return c_Names[type + 1];
}

ICameraDevice::ControlP ICameraDevice::GetControl(ControlId id) const
{
    auto it = m_Controls.find(id);
    return it == m_Controls.end() ? nullptr : it->second;
}

bool ICameraDevice::GetControlValue(const ControlP& control, CValue& out)
{
    if (!control)
        return false;
    // The tag changes before the request, so after a failure out may carry the new tag with its
    // former bytes.
    out.SetType(control->Type());
    const int size = CValue::PayloadSize(control->Type());
    if (size == 0)
        return false;
    return control->Request(IControl::GetCurrent, out.Payload(), size);
}

bool ICameraDevice::SetControlValue(const ControlP& control, const CValue& value)
{
    if (!control)
        return false;
    const int size = CValue::PayloadSize(control->Type());
    if (size == 0 || value.Type() != control->Type())
        return false;
    // The request may not write, but takes a mutable pointer: hand it a copy.
    CValue copy(value);
    return control->Request(IControl::SetCurrent, copy.Payload(), size);
}
