/*
 * Builds and reads the dictionary bodies of requests and replies, with short string keys. The
 * setters store CF objects that the dictionary retains. The typed getters check what they find and
 * report a mismatch like a missing key; references they return are borrowed, while the result of
 * TakeValue must be released by the caller. PutValue and TakeValue are a pair and need the same
 * two keys.
 */
#include <pyxa_coreaudio/Wire.h>

#include <CoreFoundation/CFPropertyList.h>

namespace pyxa_coreaudio {
namespace wire {
namespace {
CFHolder Key(const char* key)
{
    return CFHolder(CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
}
} // namespace

// The caller owns the new dictionary. The type callbacks make it retain keys and values, so the
// setters can drop their own references at once.
CFMutableDictionaryRef NewBody()
{
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

void SetValue(CFMutableDictionaryRef body, const char* key, CFTypeRef value)
{
    CFHolder k = Key(key);
    CFDictionarySetValue(body, k.get(), value);
}

// A signed 64-bit number holds any UInt32 whole: element 4294967295 does not turn into -1.
void SetNumber(CFMutableDictionaryRef body, const char* key, int64_t value)
{
    CFHolder n(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
    SetValue(body, key, n.get());
}

void SetData(CFMutableDictionaryRef body, const char* key, const void* bytes, size_t size)
{
    CFHolder d(CFDataCreate(nullptr, static_cast<const UInt8*>(bytes), static_cast<CFIndex>(size)));
    SetValue(body, key, d.get());
}

void SetAddress(CFMutableDictionaryRef body, AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    SetNumber(body, "o", object);
    SetNumber(body, "s", address.mSelector);
    SetNumber(body, "c", address.mScope);
    SetNumber(body, "e", address.mElement);
}

// The result belongs to the body and is good only while the body holds it. A null body reads as an
// empty one.
CFTypeRef Get(CFDictionaryRef body, const char* key)
{
    if (!body)
        return nullptr;
    CFHolder k = Key(key);
    return CFDictionaryGetValue(body, k.get());
}

bool GetNumber(CFDictionaryRef body, const char* key, int64_t& out)
{
    CFTypeRef v = Get(body, key);
    // Floats are refused rather than cut: 1.5 does not become 1.
    if (!v || CFGetTypeID(v) != CFNumberGetTypeID() || CFNumberIsFloatType(static_cast<CFNumberRef>(v)))
        return false;
    return CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &out);
}

bool GetUInt32(CFDictionaryRef body, const char* key, uint32_t& out)
{
    int64_t n;
    // 4294967295 passes, while 4294967296 and -1 fail and leave out as it was.
    if (!GetNumber(body, key, n) || n < 0 || n > 0xFFFFFFFFLL)
        return false;
    out = static_cast<uint32_t>(n);
    return true;
}

CFDataRef GetData(CFDictionaryRef body, const char* key)
{
    CFTypeRef v = Get(body, key);
    return v && CFGetTypeID(v) == CFDataGetTypeID() ? static_cast<CFDataRef>(v) : nullptr;
}

// Stops at the first number that fails, so after false the outputs may be partly written.
bool GetAddress(CFDictionaryRef body, AudioObjectID& object, AudioObjectPropertyAddress& address)
{
    return GetUInt32(body, "o", object) && GetUInt32(body, "s", address.mSelector) &&
           GetUInt32(body, "c", address.mScope) && GetUInt32(body, "e", address.mElement);
}

bool PutValue(CFMutableDictionaryRef body, const char* valueKey, const char* urlKey, CFTypeRef value)
{
    if (!value)
        return false;
    // A URL is not a property list type, so its path travels as a string under urlKey instead.
    if (CFGetTypeID(value) == CFURLGetTypeID()) {
        CFHolder path(CFURLCopyFileSystemPath(static_cast<CFURLRef>(value), kCFURLPOSIXPathStyle));
        SetValue(body, urlKey, path.get());
        return true;
    }
    if (!CFPropertyListIsValid(value, kCFPropertyListBinaryFormat_v1_0))
        return false;
    SetValue(body, valueKey, value);
    return true;
}

CFTypeRef TakeValue(CFDictionaryRef body, const char* valueKey, const char* urlKey)
{
    // Retained to match the newly created URL below, so the caller releases either result the same
    // way.
    if (CFTypeRef v = Get(body, valueKey))
        return CFRetain(v);
    CFTypeRef path = Get(body, urlKey);
    if (path && CFGetTypeID(path) == CFStringGetTypeID())
        return CFURLCreateWithFileSystemPath(nullptr, static_cast<CFStringRef>(path), kCFURLPOSIXPathStyle,
                                             false);
    return nullptr;
}

// PutQualifier relies on this list: a selector missing here would have its reference sent as raw
// pointer bytes.
bool HasValueQualifier(AudioObjectPropertySelector selector)
{
    switch (selector) {
    case 'bidp': // bundle identifier to plug-in
    case 'uidd': // UID to device
    case 'uidb': // UID to box
    case 'uidc': // UID to clock device
        return true;
    default:
        return false;
    }
}

} // namespace wire
} // namespace pyxa_coreaudio
