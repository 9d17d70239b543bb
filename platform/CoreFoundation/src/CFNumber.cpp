/*
 * Implements numbers and the two booleans on one base class that stores either a 64-bit integer or
 * a double. Creation widens each C type to one of these two forms, and reading converts back to
 * the type asked for, reporting whether the value survived unchanged. The same exact conversion to
 * integer supports equality and hashing, which must stay in step so that numbers work as
 * dictionary keys. Booleans are two shared objects that differ from numbers in type ID and
 * equality.
 */
#include "CFInternal.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

using namespace cf_internal;

namespace {

class NumberObject final : public NSNumber
{
public:
    explicit NumberObject(long long value) : NSNumber(value) {}
    explicit NumberObject(double value) : NSNumber(value) {}
};

class BooleanObject final : public NSNumber
{
public:
    // A constexpr constructor lets the two globals be set up at compile time, before any dynamic
    // initialiser might use them.
    constexpr explicit BooleanObject(bool value) noexcept : NSNumber(ConstantTag(), value ? 1 : 0) {}
    CFTypeID typeID() const override { return kBooleanTypeID; }
    std::string descriptionText() const override { return boolValue() ? "true" : "false"; }
    // A boolean equals only a boolean of the same value.
    bool isEqual(const NSObject* other) const override { return other == this; }
    CFHashCode hash() const override { return boolValue() ? 1 : 0; }
};

// The two booleans live until the process has gone: never destroyed, since a thread still running
// while the process exits (a connection's, a queue's worker) may retain and release them after
// the static destructors have run.
union ImmortalBoolean
{
    constexpr explicit ImmortalBoolean(bool value) noexcept : object(value) {}
    // A union does not destroy its member by itself, so with this empty body the boolean remains
    // intact at exit.
    ~ImmortalBoolean() {}
    BooleanObject object;
};

ImmortalBoolean g_True(true);
ImmortalBoolean g_False(false);

// Accepts booleans as well as numbers, since both derive from NSNumber; null or another type stops
// the process.
const NSNumber* Num(CFNumberRef n)
{
    const NSObject* o = Obj(n);
    if (o->typeID() != kNumberTypeID && o->typeID() != kBooleanTypeID)
        Fatal("not a CFNumber");
    return static_cast<const NSNumber*>(o);
}

// Writes the nearest value that T can hold, dropping any fraction, and returns whether it equals
// the original. For int8_t, 300 stores 127 and returns false, 3.7 stores 3 and returns false, and
// 3.0 stores 3 and returns true. `out` is written in each case.
template <class T> bool StoreInteger(const NSNumber* n, void* out)
{
    T value;
    bool exact;
    if (n->isFloat()) {
        const double d = n->doubleValue();
        const double lo = static_cast<double>(std::numeric_limits<T>::min());
        const double hi = static_cast<double>(std::numeric_limits<T>::max());
        // NaN is handled first because it fails every ordered comparison and would reach the cast
        // below, whose result is undefined for it.
        if (std::isnan(d)) {
            value = 0;
            exact = false;
        } else if (d < lo) {
            value = std::numeric_limits<T>::min();
            exact = false;
        } else if (d >= hi) {
            // `hi` may have been rounded up past the largest T (2^63 for 64 bits).
            value = std::numeric_limits<T>::max();
            // For int8_t, 127.0 is exact and 127.5 is not. For 64 bits, `hi` is 2^63 and the
            // stored value 2^63 - 1, which turns back into 2^63 as a double; the last test keeps
            // that from passing as exact.
            exact = d == hi && static_cast<double>(value) == d && hi < 9.2e18;
        } else {
            value = static_cast<T>(d);
            exact = static_cast<double>(value) == d;
        }
    } else {
        const long long v = n->longLongValue();
        if (v < static_cast<long long>(std::numeric_limits<T>::min())) {
            value = std::numeric_limits<T>::min();
            exact = false;
        } else if (v > static_cast<long long>(std::numeric_limits<T>::max())) {
            value = std::numeric_limits<T>::max();
            exact = false;
        } else {
            value = static_cast<T>(v);
            exact = true;
        }
    }
    // Copied bytewise, so `out` need not be aligned for T.
    std::memcpy(out, &value, sizeof value);
    return exact;
}

// Returns whether the stored value equals the original. As float, the integer 16777217 becomes
// 16777216 and 0.1 loses digits, so both return false though the rounded value is written. NaN
// counts as exact, as it would never compare equal to itself.
template <class T> bool StoreFloat(const NSNumber* n, void* out)
{
    T value;
    bool exact;
    if (n->isFloat()) {
        value = static_cast<T>(n->doubleValue());
        exact = std::isnan(n->doubleValue()) || static_cast<double>(value) == n->doubleValue();
    } else {
        value = static_cast<T>(n->longLongValue());
        const long double back = static_cast<long double>(value);
        exact = back == static_cast<long double>(n->longLongValue());
    }
    std::memcpy(out, &value, sizeof value);
    return exact;
}

} // namespace

// Drops the fraction towards zero, gives 0 for NaN and clamps at the ends of the range. The tests
// come before the cast because converting a double outside the range is undefined.
long long NSNumber::longLongValue() const
{
    if (!m_IsFloat)
        return m_Int;
    if (std::isnan(m_Double))
        return 0;
    if (m_Double <= -9.2233720368547758e18)
        return std::numeric_limits<long long>::min();
    if (m_Double >= 9.2233720368547758e18)
        return std::numeric_limits<long long>::max();
    return static_cast<long long>(m_Double);
}

double NSNumber::doubleValue() const
{
    return m_IsFloat ? m_Double : static_cast<double>(m_Int);
}

NSRef<NSNumber> NSNumber::numberWithLongLong(long long value)
{
    return NSRef<NSNumber>::adopt(new NumberObject(value));
}

NSRef<NSNumber> NSNumber::numberWithDouble(double value)
{
    return NSRef<NSNumber>::adopt(new NumberObject(value));
}

// Returns a shared object, not a new one, hence a plain pointer instead of an NSRef.
NSNumber* NSNumber::numberWithBool(bool value)
{
    return value ? &g_True.object : &g_False.object;
}

CFTypeID NSNumber::typeID() const
{
    return kNumberTypeID;
}

std::string NSNumber::descriptionText() const
{
    char buffer[64];
    if (!m_IsFloat) {
        std::snprintf(buffer, sizeof buffer, "%lld", m_Int);
    } else {
        // The shortest of the usual precisions that reads back as the same value.
        std::snprintf(buffer, sizeof buffer, "%.15g", m_Double);
        // 0.1 reads back from 15 digits and prints as 0.1; one third does not, so it prints with
        // 17 as 0.33333333333333331. Seventeen digits are enough to restore any double.
        if (std::strtod(buffer, nullptr) != m_Double)
            std::snprintf(buffer, sizeof buffer, "%.17g", m_Double);
    }
    return buffer;
}

bool NSNumber::isEqual(const NSObject* other) const
{
    if (other == this)
        return true;
    // Booleans have their own type ID, so the number 1 does not equal true.
    if (!other || other->typeID() != kNumberTypeID)
        return false;
    const auto* n = static_cast<const NSNumber*>(other);
    if (!m_IsFloat && !n->m_IsFloat)
        return m_Int == n->m_Int;
    if (m_IsFloat && n->m_IsFloat) // NaN equals NaN, so that equality stays reflexive
        return m_Double == n->m_Double || (std::isnan(m_Double) && std::isnan(n->m_Double));
    const NSNumber& f = m_IsFloat ? *this : *n;
    const NSNumber& i = m_IsFloat ? *n : *this;
    long long asInt = 0;
    // A mixed pair is compared as integers: 3.0 equals 3, while 3.5 does not convert exactly and
    // equals no integer. Comparing as doubles would make 9007199254740993 equal to
    // 9007199254740992.0 through rounding.
    return StoreInteger<long long>(&f, &asInt) && asInt == i.m_Int;
}

CFHashCode NSNumber::hash() const
{
    // All NaNs are equal to each other whatever their bits, so they need one common hash.
    if (m_IsFloat && std::isnan(m_Double))
        return 0x7ff8;
    long long asInt = m_Int;
    // A double with an exact integer value hashes like that integer, because isEqual treats 3.0
    // and 3 as equal; this also gives 0.0 and -0.0 the same hash. Other doubles hash their bytes.
    if (m_IsFloat && !StoreInteger<long long>(this, &asInt))
        return HashBytes(&m_Double, sizeof m_Double);
    return static_cast<CFHashCode>(asInt);
}

extern "C" {

const CFBooleanRef kCFBooleanTrue = &g_True.object;
const CFBooleanRef kCFBooleanFalse = &g_False.object;

CFTypeID CFNumberGetTypeID(void)
{
    return kNumberTypeID;
}

CFTypeID CFBooleanGetTypeID(void)
{
    return kBooleanTypeID;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    return Num(boolean)->boolValue();
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr)
{
    if (valuePtr == nullptr)
        return nullptr;
    // The argument serves only to name the type to read; memcpy allows `valuePtr` to be unaligned.
    auto read = [valuePtr](auto sample) {
        decltype(sample) v;
        std::memcpy(&v, valuePtr, sizeof v);
        return v;
    };
    switch (theType) {
    case kCFNumberSInt8Type:
        return new NumberObject(static_cast<long long>(read(int8_t())));
    case kCFNumberCharType:
        return new NumberObject(static_cast<long long>(read(char())));
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        return new NumberObject(static_cast<long long>(read(int16_t())));
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return new NumberObject(static_cast<long long>(read(int32_t())));
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
        return new NumberObject(static_cast<long long>(read(int64_t())));
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
        return new NumberObject(static_cast<double>(read(float())));
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
        return new NumberObject(read(double()));
    }
    // A type that is not listed above yields null.
    return nullptr;
}

// Reports how the number is stored and not the type it was created from: one made from an int8_t
// comes back as a 64-bit integer.
CFNumberType CFNumberGetType(CFNumberRef number)
{
    return Num(number)->isFloat() ? kCFNumberFloat64Type : kCFNumberSInt64Type;
}

Boolean CFNumberIsFloatType(CFNumberRef number)
{
    return Num(number)->isFloat();
}

// False does not always mean that nothing was written: an inexact conversion still stores the
// clamped or rounded value. Only a null pointer or an unlisted type leaves the output untouched.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr)
{
    const NSNumber* n = Num(number);
    if (valuePtr == nullptr)
        return false;
    switch (theType) {
    case kCFNumberSInt8Type:
        return StoreInteger<int8_t>(n, valuePtr);
    case kCFNumberCharType:
        return StoreInteger<char>(n, valuePtr);
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        return StoreInteger<int16_t>(n, valuePtr);
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return StoreInteger<int32_t>(n, valuePtr);
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
        return StoreInteger<int64_t>(n, valuePtr);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
        return StoreFloat<float>(n, valuePtr);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
        return StoreFloat<double>(n, valuePtr);
    }
    return false;
}

CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void*)
{
    const NSNumber* x = Num(a);
    const NSNumber* y = Num(b);
    // Two integers are compared as integers, since doubles cannot tell neighbours apart beyond
    // 2^53.
    if (!x->isFloat() && !y->isFloat()) {
        const long long p = x->longLongValue(), q = y->longLongValue();
        return p < q ? kCFCompareLessThan : p > q ? kCFCompareGreaterThan : kCFCompareEqualTo;
    }
    const double p = x->doubleValue(), q = y->doubleValue();
    return p < q ? kCFCompareLessThan : p > q ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

} // extern "C"
