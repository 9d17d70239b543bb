#pragma once

// Body helpers of the protocol (Protocol.h), for the client library and the server.

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pyxa_coreaudio {
namespace wire {

// Owns one reference.
class CFHolder
{
public:
    CFHolder() = default;
    explicit CFHolder(CFTypeRef value) : m_Value(value) {}
    CFHolder(const CFHolder&) = delete;
    CFHolder& operator=(const CFHolder&) = delete;
    CFHolder(CFHolder&& other) noexcept : m_Value(other.m_Value) { other.m_Value = nullptr; }
    ~CFHolder()
    {
        if (m_Value)
            CFRelease(m_Value);
    }
    CFTypeRef get() const { return m_Value; }
    CFTypeRef release()
    {
        CFTypeRef v = m_Value;
        m_Value = nullptr;
        return v;
    }

private:
    CFTypeRef m_Value = nullptr;
};

CFMutableDictionaryRef NewBody();

// A new, empty request or reply body, released with the object.
class Body
{
public:
    Body() : m_Body(NewBody()) {}
    ~Body() { CFRelease(m_Body); }
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    operator CFMutableDictionaryRef() const { return m_Body; }
    CFMutableDictionaryRef get() const { return m_Body; }

private:
    CFMutableDictionaryRef m_Body;
};
void SetNumber(CFMutableDictionaryRef body, const char* key, int64_t value);
void SetData(CFMutableDictionaryRef body, const char* key, const void* bytes, size_t size);
void SetValue(CFMutableDictionaryRef body, const char* key, CFTypeRef value);
void SetAddress(CFMutableDictionaryRef body, AudioObjectID object, const AudioObjectPropertyAddress& address);

CFTypeRef Get(CFDictionaryRef body, const char* key);
// False when absent or not an integer number in range.
bool GetNumber(CFDictionaryRef body, const char* key, int64_t& out);
bool GetUInt32(CFDictionaryRef body, const char* key, uint32_t& out);
CFDataRef GetData(CFDictionaryRef body, const char* key);
bool GetAddress(CFDictionaryRef body, AudioObjectID& object, AudioObjectPropertyAddress& address);

// A Core Foundation value as the protocol carries it: property-list values as they are (v),
// file URLs as their path (u). False for values of other types.
bool PutValue(CFMutableDictionaryRef body, const char* valueKey, const char* urlKey, CFTypeRef value);
// The value back, as a new reference; null when neither key is there.
CFTypeRef TakeValue(CFDictionaryRef body, const char* valueKey, const char* urlKey);

// Selectors whose qualifier is a Core Foundation value (a UID or bundle identifier).
bool HasValueQualifier(AudioObjectPropertySelector selector);

} // namespace wire
} // namespace pyxa_coreaudio
