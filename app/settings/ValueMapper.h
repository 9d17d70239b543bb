#pragma once

// Conversions among a camera value (T), a slider position (int, consecutive from 0) and a
// displayed value (U). Three kinds: Scale (display = value x factor, one position per camera
// step), Fixed (the camera range stretched over a fixed display range with its own step) and
// List (positions index the allowed camera values that lie in the camera's range).
//
// The arithmetic is that of the operands: integers for int, unsigned short, short and shutter,
// single precision for aperture, zoom and the scale factor, double as soon as a double is
// involved. Results pass through single precision (F) and round half away from zero into an
// integer type. Camera ranges and steps come from the camera, so every division and every
// conversion to an integer is guarded: a zero range maps onto the first end, a step of zero or
// less counts as 1, and NaN or an out-of-range number never reaches an integer conversion.

#include "control/Setting.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace valuemap {

// The arithmetic of a value type: Num is the type its values compute in, Wide holds a
// difference of two values without overflow.
template <class T> struct Traits;

template <> struct Traits<double>
{
    using Num = double;
    using Wide = double;
    static Num Get(double v) { return v; }
    static double Make(Num n) { return n; }
    static Wide Largest() { return std::numeric_limits<double>::max(); }
};

template <> struct Traits<float>
{
    using Num = float;
    using Wide = float;
    static Num Get(float v) { return v; }
    static float Make(Num n) { return n; }
    static Wide Largest() { return std::numeric_limits<float>::max(); }
};

template <class T> struct FloatStruct
{
    using Num = float;
    using Wide = float;
    static Num Get(T v) { return v.value; }
    static T Make(Num n) { return T{n}; }
    static Wide Largest() { return std::numeric_limits<float>::max(); }
};
template <> struct Traits<aperture> : FloatStruct<aperture>
{
};
template <> struct Traits<zoom> : FloatStruct<zoom>
{
};

template <class T, class Self> struct IntegerTraits
{
    using Num = int;
    using Wide = std::int64_t;
    static Num Get(T v) { return Num(Self::Raw(v)); }
};

template <> struct Traits<int> : IntegerTraits<int, Traits<int>>
{
    static int Raw(int v) { return v; }
    static int Make(Num n) { return n; }
    static Wide Largest() { return std::numeric_limits<int>::max(); }
};

// 16-bit values widen to int; a result keeps its low 16 bits.
template <> struct Traits<unsigned short> : IntegerTraits<unsigned short, Traits<unsigned short>>
{
    static int Raw(unsigned short v) { return v; }
    static unsigned short Make(Num n) { return static_cast<unsigned short>(n); }
    static Wide Largest() { return std::numeric_limits<unsigned short>::max(); }
};

template <> struct Traits<short> : IntegerTraits<short, Traits<short>>
{
    static int Raw(short v) { return v; }
    static short Make(Num n) { return static_cast<short>(static_cast<unsigned short>(n)); }
    static Wide Largest() { return std::numeric_limits<short>::max(); }
};

template <> struct Traits<shutter> : IntegerTraits<shutter, Traits<shutter>>
{
    static int Raw(shutter v) { return v.value; }
    static shutter Make(Num n) { return shutter{n}; }
    static Wide Largest() { return 100000; } // the longest exposure time
};

template <class T> constexpr bool IsInteger = std::is_same_v<typename Traits<T>::Num, int>;
template <class T> constexpr bool IsShutter = std::is_same_v<T, shutter>;

// x in single precision; a double beyond the float range becomes an infinity.
inline float Single(double x)
{
    if (x > double(std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::infinity();
    if (x < -double(std::numeric_limits<float>::max()))
        return -std::numeric_limits<float>::infinity();
    return float(x);
}
inline float Single(float x)
{
    return x;
}
inline float Single(std::int64_t x)
{
    return float(x);
}
inline float Single(int x)
{
    return float(x);
}

// x rounded half away from zero (or truncated toward zero) into an int; NaN gives 0, numbers
// beyond the int range give its ends.
inline int ToInt(float x, bool truncate)
{
    if (std::isnan(x))
        return 0;
    if (x >= 2147483648.0f)
        return std::numeric_limits<int>::max();
    if (x <= -2147483648.0f)
        return std::numeric_limits<int>::min();
    return int(truncate ? std::trunc(x) : std::round(x));
}
inline int ToInt(double x, bool truncate)
{
    if (std::isnan(x))
        return 0;
    if (x >= 2147483648.0)
        return std::numeric_limits<int>::max();
    if (x <= -2147483649.0)
        return std::numeric_limits<int>::min();
    return int(truncate ? std::trunc(x) : std::round(x));
}

// F(x): x through single precision into T; into an integer type rounded half away from zero, or
// truncated toward zero with `truncate`.
template <class T, class X> T F(X x, bool truncate = false)
{
    const float f = Single(x);
    if constexpr (IsInteger<T>)
        return Traits<T>::Make(ToInt(f, truncate));
    else
        return Traits<T>::Make(typename Traits<T>::Num(f));
}

// R(x): a position, x through single precision rounded half away from zero (or truncated).
template <class X> int R(X x, bool truncate = false)
{
    return ToInt(Single(x), truncate);
}

// A number of one arithmetic converted as C++ converts it (toward zero into an integer), with
// the guards of ToInt.
template <class To, class X> To Convert(X x)
{
    if constexpr (IsInteger<To> && !std::is_integral_v<X>)
        return Traits<To>::Make(ToInt(x, true));
    else if constexpr (IsInteger<To>)
        return Traits<To>::Make(int(
            std::clamp<std::int64_t>(x, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
    else
        return Traits<To>::Make(typename Traits<To>::Num(x));
}

template <class T> typename Traits<T>::Wide Wide(T v)
{
    return typename Traits<T>::Wide(Traits<T>::Get(v));
}

// A step that divides: one of zero or less, or not a number, counts as 1.
template <class T> T ValidStep(T step)
{
    const auto n = Traits<T>::Get(step);
    return n > 0 ? step : Traits<T>::Make(1);
}

template <class T> bool Equal(T a, T b)
{
    return Traits<T>::Get(a) == Traits<T>::Get(b);
}

} // namespace valuemap

template <class T, class U> class ValueMapperBase
{
public:
    using Range = typename valuemap::Traits<T>::Wide;

    ValueMapperBase(T min, T max, T step)
        : m_min(min), m_max(max), m_range(valuemap::Wide(max) - valuemap::Wide(min)),
          m_step(valuemap::ValidStep(step))
    {
    }
    virtual ~ValueMapperBase() = default;

    // Called after the owner changed the range.
    virtual void RangeChanged() {}
    virtual U ValueToDisplay(T value) const = 0;
    virtual U PositionToDisplay(int position) const = 0;
    virtual T DisplayToValue(U display) const = 0;
    virtual T PositionToValue(int position) const = 0;
    virtual int ValueToPosition(T value) const = 0;
    virtual int DisplayToPosition(U display) const = 0;
    // Whether any position can be chosen; a list with no entry in the camera's range has none.
    virtual bool HasPositions() const { return true; }

    // The first end of the camera range (the maximum of an inverted slider) and the other.
    T Min() const { return m_min; }
    T Max() const { return m_max; }
    Range GetRange() const { return m_range; }
    T Step() const { return m_step; }
    int PositionCount() const { return m_positionCount; }

    void SetRange(T min, T max)
    {
        m_min = min;
        m_max = max;
        m_range = valuemap::Wide(max) - valuemap::Wide(min);
        RangeChanged();
    }

protected:
    T m_min;
    // Kept as given, so that comparing a newly read maximum is exact.
    T m_max;
    Range m_range;
    T m_step;
    int m_positionCount = 0;
};

template <class T, class U> class ValueMapperScale : public ValueMapperBase<T, U>
{
    using TT = valuemap::Traits<T>;
    using TU = valuemap::Traits<U>;

public:
    ValueMapperScale(T min, T max, T step, float scale)
        : ValueMapperBase<T, U>(min, max, step), m_scale(scale)
    {
        this->m_positionCount = valuemap::ToInt(
            valuemap::Single(this->m_range) / valuemap::Single(TT::Get(this->m_step)) + 0.5f, true);
    }

    U ValueToDisplay(T value) const override
    {
        return valuemap::F<U>(TT::Get(value) * m_scale, valuemap::IsShutter<U>);
    }
    T DisplayToValue(U display) const override
    {
        // A scale of 0 would divide by zero; the factory never builds one.
        if (m_scale == 0.0f)
            return valuemap::F<T>(0.0f);
        return valuemap::F<T>(TU::Get(display) / m_scale, valuemap::IsShutter<T>);
    }
    T PositionToValue(int position) const override
    {
        using W = typename TT::Wide;
        return valuemap::F<T>(W(position) * W(TT::Get(this->m_step)) + W(TT::Get(this->m_min)));
    }
    int ValueToPosition(T value) const override
    {
        const auto offset = valuemap::Wide(value) - valuemap::Wide(this->m_min);
        return valuemap::R(offset / valuemap::Single(TT::Get(this->m_step)), valuemap::IsShutter<T>);
    }
    U PositionToDisplay(int position) const override { return ValueToDisplay(PositionToValue(position)); }
    int DisplayToPosition(U display) const override { return ValueToPosition(DisplayToValue(display)); }

    float Scale() const { return m_scale; }

private:
    float m_scale;
};

template <class T, class U> class ValueMapperFixed : public ValueMapperBase<T, U>
{
    using TT = valuemap::Traits<T>;
    using TU = valuemap::Traits<U>;
    using DisplayRange = typename TU::Wide;

public:
    ValueMapperFixed(T min, T max, T step, U displayMin, U displayMax, U displayStep)
        : ValueMapperBase<T, U>(min, max, step), m_displayMin(displayMin),
          m_displayRange(valuemap::Wide(displayMax) - valuemap::Wide(displayMin)),
          m_displayStep(valuemap::ValidStep(displayStep))
    {
        if constexpr (std::is_same_v<typename TU::Num, double>)
            this->m_positionCount = valuemap::ToInt(m_displayRange / TU::Get(m_displayStep) + 0.5, true);
        else
            this->m_positionCount = valuemap::ToInt(
                valuemap::Single(m_displayRange) / valuemap::Single(TU::Get(m_displayStep)) + 0.5f, true);
    }

    U ValueToDisplay(T value) const override
    {
        const float range = valuemap::Single(this->m_range);
        // A camera range of no width puts every value at the display's start.
        const float r = range != 0.0f
                            ? valuemap::Single(valuemap::Wide(value) - valuemap::Wide(this->m_min)) / range
                            : 0.0f;
        return valuemap::F<U>(r * m_displayRange + TU::Get(m_displayMin));
    }
    T DisplayToValue(U display) const override
    {
        const float displayRange = valuemap::Single(m_displayRange);
        const float r =
            displayRange != 0.0f
                ? valuemap::Single(valuemap::Wide(display) - valuemap::Wide(m_displayMin)) / displayRange
                : 0.0f;
        return valuemap::F<T>(valuemap::Single(TT::Get(this->m_min)) + valuemap::Single(this->m_range) * r);
    }
    T PositionToValue(int position) const override { return DisplayToValue(PositionToDisplay(position)); }
    int ValueToPosition(T value) const override { return DisplayToPosition(ValueToDisplay(value)); }
    U PositionToDisplay(int position) const override
    {
        // The display type's own arithmetic, without F.
        using W = typename TU::Wide;
        return valuemap::Convert<U>(W(position) * W(TU::Get(m_displayStep)) + W(TU::Get(m_displayMin)));
    }
    int DisplayToPosition(U display) const override
    {
        const auto offset = valuemap::Wide(display) - valuemap::Wide(m_displayMin);
        return valuemap::R(offset / valuemap::Single(TU::Get(m_displayStep)), valuemap::IsShutter<U>);
    }

    U DisplayMin() const { return m_displayMin; }
    DisplayRange GetDisplayRange() const { return m_displayRange; }
    U DisplayStep() const { return m_displayStep; }

private:
    U m_displayMin;
    DisplayRange m_displayRange;
    U m_displayStep;
};

template <class T, class U> class ValueMapperList : public ValueMapperBase<T, U>
{
    using TT = valuemap::Traits<T>;
    using TU = valuemap::Traits<U>;

public:
    // The lists are expected in monotonic order.
    ValueMapperList(const std::vector<T>& values, const std::vector<U>& displayValues, T min, T max, T step)
        : ValueMapperBase<T, U>(min, max, step), m_values(values), m_displayValues(displayValues)
    {
        m_inRangeValues.reserve(m_values.size());
        RangeChanged();
    }

    void RangeChanged() override
    {
        const auto a = valuemap::Wide(this->m_min);
        const auto b = a + this->m_range;
        const auto lo = std::min(a, b), hi = std::max(a, b);
        m_inRangeValues.clear();
        for (const T& v : m_values)
            if (lo <= valuemap::Wide(v) && valuemap::Wide(v) <= hi)
                m_inRangeValues.push_back(v);
        this->m_positionCount = int(m_inRangeValues.size());
    }

    U ValueToDisplay(T value) const override
    {
        if (!HasDisplayValues())
            return valuemap::Convert<U>(TT::Get(value));
        return m_displayValues[Nearest(m_values, value)];
    }
    U PositionToDisplay(int position) const override
    {
        const T value = PositionToValue(position);
        if (!HasDisplayValues())
            return valuemap::Convert<U>(TT::Get(value));
        for (std::size_t i = 0; i < m_values.size(); ++i)
            if (valuemap::Equal(m_values[i], value))
                return m_displayValues[i];
        return valuemap::Convert<U>(0);
    }
    T DisplayToValue(U display) const override
    {
        if (!HasDisplayValues())
            return valuemap::Convert<T>(TU::Get(display));
        return m_values[Nearest(m_displayValues, display)];
    }
    // A position beyond the list gives its nearest end; with no entry in range, the camera
    // range's first end.
    T PositionToValue(int position) const override
    {
        if (m_inRangeValues.empty())
            return this->m_min;
        const std::size_t last = m_inRangeValues.size() - 1;
        return m_inRangeValues[position < 0 ? 0 : std::min(std::size_t(position), last)];
    }
    int ValueToPosition(T value) const override
    {
        return m_inRangeValues.empty() ? 0 : int(Nearest(m_inRangeValues, value));
    }
    int DisplayToPosition(U display) const override { return ValueToPosition(DisplayToValue(display)); }
    bool HasPositions() const override { return !m_inRangeValues.empty(); }

    const std::vector<T>& InRangeValues() const { return m_inRangeValues; }

private:
    bool HasDisplayValues() const
    {
        return !m_displayValues.empty() && m_displayValues.size() == m_values.size();
    }

    // Index of the entry nearest to x; a tie keeps the earlier entry, and the search stops at the
    // first entry farther away than the best so far. The distance is held wide, so that two
    // entries far apart cannot wrap into a small one.
    template <class V> static std::size_t Nearest(const std::vector<V>& list, V x)
    {
        using W = typename valuemap::Traits<V>::Wide;
        W best = valuemap::Traits<V>::Largest();
        std::size_t index = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const W d = valuemap::Wide(x) - valuemap::Wide(list[i]);
            const W distance = d < 0 ? -d : d;
            if (distance < best) {
                best = distance;
                index = i;
            } else if (distance > best) {
                break;
            }
        }
        return index;
    }

    std::vector<T> m_values;
    std::vector<U> m_displayValues;
    std::vector<T> m_inRangeValues;
};
