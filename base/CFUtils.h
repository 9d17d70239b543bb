#pragma once

// Conversions between Core Foundation or Foundation values and standard strings and numbers.
// Texts are UTF-8. None of these takes ownership of its argument or keeps it past the call.

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <cstdint>
#include <string>

// The object's description; empty for a null object.
std::string StrFromNSObject(const NSObject* object);
// "Yes" for any non-zero value, "No" for zero.
std::string StrFromBoolean(const Boolean& value);
// The string's text; empty for null or when it has no UTF-8 form.
std::string StrFromCFString(CFStringRef string);
// A string's own text; for any other value the text of its description; empty for null.
std::string StrFromCFType(CFTypeRef value);
// A number that holds an integer from 0 to 4294967295 exactly; 0 for anything else.
uint32_t UInt32FromCFType(CFTypeRef value);
// The dictionary in a keyed archive of property-list values (dictionaries, arrays, strings,
// numbers). Owned by the caller. Null when the bytes are null, do not decode, hold another
// class, or when the archive's root is not a dictionary.
CFDictionaryRef CopyDictionaryFromNSData(const void* bytes, unsigned int length);
