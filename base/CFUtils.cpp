/*
 * Turns Core Foundation and Foundation values into standard strings and numbers, and a keyed
 * archive into a dictionary. Failure gives an empty string, 0 or null, so callers can't tell a
 * failed conversion from a value that really is empty or zero. StrFromCFType relies on
 * StrFromCFString for strings and descriptions alike.
 */
#include "base/CFUtils.h"

#include <memory>

std::string StrFromNSObject(const NSObject* object)
{
    if (object == nullptr)
        return std::string();
    // Held in a local because the UTF8String pointer must not outlive the string it came from.
    NSRef<NSString> description = object->description();
    const char* text = description ? description->UTF8String() : nullptr;
    return text ? std::string(text) : std::string();
}

std::string StrFromBoolean(const Boolean& value)
{
    return value ? "Yes" : "No";
}

std::string StrFromCFString(CFStringRef string)
{
    if (string == nullptr)
        return std::string();
    if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8))
        return std::string(direct, static_cast<size_t>(CFStringGetLength(string)));
    const CFIndex maxSize =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8);
    if (maxSize < 0)
        return std::string();
    // The maximum size leaves out the terminating zero, hence the extra byte here and in the call
    // below.
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(maxSize) + 1]);
    if (!CFStringGetCString(string, buffer.get(), maxSize + 1, kCFStringEncodingUTF8))
        return std::string();
    return std::string(buffer.get());
}

std::string StrFromCFType(CFTypeRef value)
{
    if (value == nullptr)
        return std::string();
    if (CFGetTypeID(value) == CFStringGetTypeID())
        return StrFromCFString(static_cast<CFStringRef>(value));
    // A Copy function hands over ownership, so the description is released once its text is
    // copied.
    CFStringRef description = CFCopyDescription(value);
    if (description == nullptr)
        return std::string();
    std::string text = StrFromCFString(description);
    CFRelease(description);
    return text;
}

uint32_t UInt32FromCFType(CFTypeRef value)
{
    if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID())
        return 0;
    // Read as signed 64-bit so the range check sees the real value: cast directly, -1 would become
    // 4294967295 and 4294967296 would become 0.
    SInt64 number = 0;
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number))
        return 0;
    if (number < 0 || number > 4294967295LL)
        return 0;
    return static_cast<uint32_t>(number);
}

CFDictionaryRef CopyDictionaryFromNSData(const void* bytes, unsigned int length)
{
    if (bytes == nullptr)
        return nullptr;
    NSRef<NSData> data = NSData::dataWithBytes(bytes, length);
    const std::set<Class> allowed = {NSClassFromString("NSDictionary"), NSClassFromString("NSArray"),
                                     NSClassFromString("NSString"), NSClassFromString("NSNumber")};
    NSRef<NSObject> root = NSKeyedUnarchiver::unarchivedObjectOfClasses(allowed, data.get());
    // Callers read the result as a dictionary: any other root is refused rather than handed on.
    if (!root || CFGetTypeID(root.get()) != CFDictionaryGetTypeID())
        return nullptr;
    // Gives up the reference without releasing it; the caller must CFRelease the result.
    return static_cast<CFDictionaryRef>(root.detach());
}
