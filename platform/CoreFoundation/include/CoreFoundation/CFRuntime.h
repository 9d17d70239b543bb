#pragma once

// The object model behind Core Foundation and Foundation values. Core Foundation references and
// Foundation objects are the same C++ objects: a CFStringRef is a `const NSString*`, and so on.
// Layers that add their own Core Foundation types (run loops, plug-ins) derive from NSObject and
// take a type id from _CFRuntimeRegisterType.

#include <CoreFoundation/CFBase.h>

#include <atomic>
#include <string>
#include <utility>

extern "C" {
// A fresh type id for a type added outside this layer; `name` must live for the process.
CFTypeID _CFRuntimeRegisterType(const char* name);
// Number of Core Foundation objects alive right now (constants excluded), for leak tests.
CFIndex _CFRuntimeGetLiveObjectCount(void);
}

// Owns one reference to a Core Foundation or Foundation object; the stand-in for the
// autoreleased results of Foundation methods.
template <class T> class NSRef
{
public:
    NSRef() = default;
    NSRef(std::nullptr_t) {}
    // Takes over a reference the caller owns (the result of a Create or Copy function).
    static NSRef adopt(T* object)
    {
        NSRef r;
        r.m_Object = object;
        return r;
    }
    // Adds a reference of its own.
    static NSRef retain(T* object)
    {
        if (object)
            CFRetain(object);
        return adopt(object);
    }
    NSRef(const NSRef& other) : m_Object(other.m_Object)
    {
        if (m_Object)
            CFRetain(m_Object);
    }
    NSRef(NSRef&& other) noexcept : m_Object(std::exchange(other.m_Object, nullptr)) {}
    template <class U> NSRef(NSRef<U>&& other) noexcept : m_Object(other.detach()) {}
    NSRef& operator=(NSRef other) noexcept
    {
        std::swap(m_Object, other.m_Object);
        return *this;
    }
    ~NSRef()
    {
        if (m_Object)
            CFRelease(m_Object);
    }

    T* get() const { return m_Object; }
    T* operator->() const { return m_Object; }
    T& operator*() const { return *m_Object; }
    explicit operator bool() const { return m_Object != nullptr; }
    // Gives up ownership: the caller now owns the reference.
    T* detach() { return std::exchange(m_Object, nullptr); }

private:
    T* m_Object = nullptr;
};

// The root of every value. Reference counting is atomic, so values may be shared across threads;
// a mutable value must not be changed while another thread reads it.
class NSObject
{
public:
    NSObject(const NSObject&) = delete;
    NSObject& operator=(const NSObject&) = delete;

    virtual CFTypeID typeID() const = 0;
    // The Foundation class name, as written into keyed archives ("NSMutableDictionary").
    virtual const char* className() const = 0;
    // The description documented in CFBase.h, as UTF-8.
    virtual std::string descriptionText() const = 0;
    // Identity unless a type compares by value.
    virtual bool isEqual(const NSObject* other) const { return other == this; }
    virtual CFHashCode hash() const { return reinterpret_cast<CFHashCode>(this); }

    // Foundation's `description`.
    NSRef<NSString> description() const;

    void retainObject() const;
    // Returns true when this released the last reference (the object is then gone).
    bool releaseObject() const;
    CFIndex retainCount() const;
    bool isConstant() const { return m_Constant; }

protected:
    NSObject();
    // For process-wide constants defined as static objects: constant-initialised, so they are
    // usable from other translation units' static initialisers.
    struct ConstantTag
    {
    };
    constexpr explicit NSObject(ConstantTag) noexcept : m_RefCount(1), m_Constant(true) {}
    virtual ~NSObject();
    // Makes the object live for the process: retain and release do nothing from then on.
    void makeConstant();

private:
    mutable std::atomic<CFIndex> m_RefCount{1};
    bool m_Constant = false;
};

class NSString : public NSObject
{
public:
    static NSRef<NSString> stringWithUTF8String(const char* text); // nil when not valid UTF-8
    static NSRef<NSString> stringWithCharacters(std::u16string chars);

    // The UTF-8 form, zero-terminated; null when the string holds an unpaired surrogate.
    const char* UTF8String() const { return m_Utf8Valid ? m_Utf8.c_str() : nullptr; }
    // The UTF-8 form as a std::string (empty when not convertible).
    const std::string& utf8() const { return m_Utf8; }
    bool utf8Valid() const { return m_Utf8Valid; }
    const std::u16string& characters() const { return m_Chars; }
    // Held as plain ASCII: every code unit below 0x80.
    bool isASCII() const { return m_Ascii; }
    CFIndex length() const { return static_cast<CFIndex>(m_Chars.size()); }

    CFTypeID typeID() const override;
    const char* className() const override { return "NSString"; }
    std::string descriptionText() const override { return m_Utf8; }
    bool isEqual(const NSObject* other) const override;
    CFHashCode hash() const override;

protected:
    explicit NSString(std::u16string chars);

private:
    std::u16string m_Chars;
    std::string m_Utf8;
    bool m_Utf8Valid = true;
    bool m_Ascii = true;
};

class NSMutableString : public NSString
{
public:
    const char* className() const override { return "NSMutableString"; }

private:
    using NSString::NSString;
};

class NSNumber : public NSObject
{
public:
    static NSRef<NSNumber> numberWithLongLong(long long value);
    static NSRef<NSNumber> numberWithDouble(double value);
    static NSNumber* numberWithBool(bool value); // one of the two constants

    bool isFloat() const { return m_IsFloat; }
    long long longLongValue() const;
    double doubleValue() const;
    bool boolValue() const { return m_IsFloat ? m_Double != 0.0 : m_Int != 0; }

    CFTypeID typeID() const override;
    const char* className() const override { return "NSNumber"; }
    std::string descriptionText() const override;
    bool isEqual(const NSObject* other) const override;
    CFHashCode hash() const override;

protected:
    NSNumber(long long value) : m_Int(value) {}
    constexpr NSNumber(ConstantTag tag, long long value) noexcept : NSObject(tag), m_Int(value) {}
    NSNumber(double value) : m_Double(value), m_IsFloat(true) {}

private:
    long long m_Int = 0;
    double m_Double = 0.0;
    bool m_IsFloat = false;
};

class NSData : public NSObject
{
public:
    static NSRef<NSData> dataWithBytes(const void* bytes, size_t length);

    const void* bytes() const { return m_Bytes.empty() ? nullptr : m_Bytes.data(); }
    size_t length() const { return m_Bytes.size(); }

    CFTypeID typeID() const override;
    const char* className() const override { return "NSData"; }
    std::string descriptionText() const override;
    bool isEqual(const NSObject* other) const override;
    CFHashCode hash() const override;

protected:
    NSData() = default;
    std::basic_string<UInt8> m_Bytes;
    friend struct CFDataAccess;
};

class NSMutableData : public NSData
{
public:
    static NSRef<NSMutableData> data();
    void appendBytes(const void* bytes, size_t length);
    void setLength(size_t length);
    void* mutableBytes() { return m_Bytes.empty() ? nullptr : &m_Bytes[0]; }
    const char* className() const override { return "NSMutableData"; }

private:
    NSMutableData() = default;
    size_t m_Capacity = 0; // 0: unbounded
    friend struct CFDataAccess;
};

// Collections, implemented in CFArray.cpp and CFDictionary.cpp. Foundation's collections hold
// Core Foundation values (retained, compared with CFEqual).
class NSArray : public NSObject
{
public:
    size_t count() const;
    NSObject* objectAtIndex(size_t index) const; // for arrays of Core Foundation values

    CFTypeID typeID() const override;
    const char* className() const override { return "NSArray"; }
    std::string descriptionText() const override;
    bool isEqual(const NSObject* other) const override;
    CFHashCode hash() const override;

    struct Impl; // private to the layer

protected:
    NSArray();
    ~NSArray() override;
    Impl* m_Impl;
    friend struct CFArrayAccess;
};

class NSMutableArray : public NSArray
{
public:
    static NSRef<NSMutableArray> array(); // with the Core Foundation value callbacks
    void addObject(const NSObject* object);
    const char* className() const override { return "NSMutableArray"; }

private:
    NSMutableArray() = default;
    friend struct CFArrayAccess;
};

class NSDictionary : public NSObject
{
public:
    size_t count() const;
    NSObject* objectForKey(const NSObject* key) const; // null when absent

    CFTypeID typeID() const override;
    const char* className() const override { return "NSDictionary"; }
    std::string descriptionText() const override;
    bool isEqual(const NSObject* other) const override;
    CFHashCode hash() const override;

    struct Impl; // private to the layer

protected:
    NSDictionary();
    ~NSDictionary() override;
    Impl* m_Impl;
    friend struct CFDictionaryAccess;
};

class NSMutableDictionary : public NSDictionary
{
public:
    static NSRef<NSMutableDictionary> dictionary(); // with the Core Foundation key and value callbacks
    void setObject(const NSObject* object, const NSObject* key);
    const char* className() const override { return "NSMutableDictionary"; }

private:
    NSMutableDictionary() = default;
    friend struct CFDictionaryAccess;
};
