/*
 * Implements error objects that hold a domain, a code and a dictionary of details, none of which
 * change after creation. The description is worked out on request from the details, with a
 * generated sentence as fallback. SetError is the short way for other sources to report a failure:
 * it wraps a text in such a dictionary and hands back a new error.
 */
#include "CFInternal.h"

#include <CoreFoundation/CFError.h>

using namespace cf_internal;

class CFErrorObject final : public NSObject
{
public:
    // The domain must not be null. The details are copied, so later changes to the caller's
    // dictionary do not reach the error; a null one becomes an empty dictionary, so `m_UserInfo`
    // can be read without a null test.
    CFErrorObject(CFStringRef domain, CFIndex code, CFDictionaryRef userInfo)
        : m_Domain(static_cast<CFStringRef>(CFRetain(domain))), m_Code(code),
          m_UserInfo(userInfo
                         ? CFDictionaryCreateCopy(nullptr, userInfo)
                         : CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks))
    {
    }

    CFTypeID typeID() const override { return CFErrorGetTypeID(); }
    const char* className() const override { return "NSError"; }
    std::string descriptionText() const override
    {
        CFStringRef text = CFErrorCopyDescription(this);
        // The text is copied out before the release, which may destroy the string.
        std::string out = static_cast<const NSString*>(text)->utf8();
        CFRelease(text);
        return out;
    }

    const CFStringRef m_Domain;
    const CFIndex m_Code;
    const CFDictionaryRef m_UserInfo;

protected:
    ~CFErrorObject() override
    {
        CFRelease(m_Domain);
        CFRelease(m_UserInfo);
    }
};

extern "C" {

const CFStringRef kCFErrorDomainPOSIX = CFSTR("NSPOSIXErrorDomain");
const CFStringRef kCFErrorDomainCocoa = CFSTR("NSCocoaErrorDomain");
const CFStringRef kCFErrorDescriptionKey = CFSTR("NSDescription");

CFTypeID CFErrorGetTypeID(void)
{
    // Registered on the first call and then reused; the initialisation of a local static runs once
    // even with several threads.
    static const CFTypeID s_id = _CFRuntimeRegisterType("CFError");
    return s_id;
}

CFErrorRef CFErrorCreate(CFAllocatorRef, CFStringRef domain, CFIndex code, CFDictionaryRef userInfo)
{
    if (!domain)
        Fatal("CFErrorCreate without a domain");
    return new CFErrorObject(domain, code, userInfo);
}

CFStringRef CFErrorGetDomain(CFErrorRef err)
{
    return static_cast<const CFErrorObject*>(Obj(err))->m_Domain;
}

CFIndex CFErrorGetCode(CFErrorRef err)
{
    return static_cast<const CFErrorObject*>(Obj(err))->m_Code;
}

// The caller must release the result, unlike that of CFErrorGetDomain, which is not retained.
CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef err)
{
    return static_cast<CFDictionaryRef>(CFRetain(static_cast<const CFErrorObject*>(Obj(err))->m_UserInfo));
}

CFStringRef CFErrorCopyDescription(CFErrorRef err)
{
    const auto* e = static_cast<const CFErrorObject*>(Obj(err));
    CFTypeRef text = CFDictionaryGetValue(e->m_UserInfo, kCFErrorDescriptionKey);
    // The entry may be of any type, so it is used only if it is a string. Otherwise domain
    // NSPOSIXErrorDomain with code 2 gives "The operation couldn't be completed.
    // (NSPOSIXErrorDomain error 2.)". Either way the caller owns the result.
    if (text && CFGetTypeID(text) == CFStringGetTypeID())
        return static_cast<CFStringRef>(CFRetain(text));
    const std::string out = "The operation couldn't be completed. (" + e->m_Domain->utf8() + " error " +
                            std::to_string(e->m_Code) + ".)";
    return CFStringCreateWithCString(nullptr, out.c_str(), kCFStringEncodingUTF8);
}

} // extern "C"

namespace cf_internal {

void SetError(CFErrorRef* error, CFStringRef domain, CFIndex code, const std::string& description)
{
    if (!error)
        return;
    CFStringRef text =
        CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(description.data()),
                                static_cast<CFIndex>(description.size()), kCFStringEncodingUTF8, false);
    const void* keys[] = {kCFErrorDescriptionKey};
    // `text` is null when no string could be made from the bytes; the constant takes its place, so
    // the entry is still a string.
    const void* values[] = {text ? text : CFSTR("invalid description")};
    CFDictionaryRef info = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    *error = CFErrorCreate(nullptr, domain, code, info);
    CFRelease(info);
    // Only the created string is released here; the constant was never assigned to `text`.
    if (text)
        CFRelease(text);
}

} // namespace cf_internal
