#pragma once

#include <CoreFoundation/CFBase.h>

class CFErrorObject;
typedef const CFErrorObject* CFErrorRef;

extern "C" {

extern const CFStringRef kCFErrorDomainPOSIX;
extern const CFStringRef kCFErrorDomainCocoa;
// The description of an error, in its user information dictionary.
extern const CFStringRef kCFErrorDescriptionKey;

CFTypeID CFErrorGetTypeID(void);
// A new error (owned by the caller); the user information is copied.
CFErrorRef CFErrorCreate(CFAllocatorRef allocator, CFStringRef domain, CFIndex code,
                         CFDictionaryRef userInfo);
CFStringRef CFErrorGetDomain(CFErrorRef err);
CFIndex CFErrorGetCode(CFErrorRef err);
// The user information (owned by the caller; empty when none was given).
CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef err);
// The description from the user information, else "The operation couldn't be completed. (<domain>
// error <code>.)"; owned by the caller.
CFStringRef CFErrorCopyDescription(CFErrorRef err);

} // extern "C"
