#pragma once

#include <CoreFoundation/CFBase.h>

typedef UInt32 CFStringEncoding;
enum : CFStringEncoding
{
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100,
};
#define kCFNotFound ((CFIndex)-1)

typedef CFOptionFlags CFStringCompareFlags;
enum : CFStringCompareFlags
{
    kCFCompareCaseInsensitive = 1,
};

extern "C" {

CFTypeID CFStringGetTypeID(void);

// Null when the bytes are not valid in `encoding` (UTF-8 or ASCII).
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
// UTF-16 code units, taken as they are (unpaired surrogates included).
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar* chars, CFIndex numChars);
CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef str);

// Length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef str);
UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex idx);
void CFStringGetCharacters(CFStringRef str, CFRange range, UniChar* buffer);

// The characters as a zero-terminated C string without copying, when the string is held as
// plain ASCII and `encoding` is ASCII or UTF-8; null otherwise.
const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding encoding);
// Writes the string and a terminating zero into `buffer`. False when the string cannot be
// represented in `encoding` or does not fit.
Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
// The most bytes `length` UTF-16 units can need in `encoding` (without a terminating zero).
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options);

// Backs CFSTR: one immortal string per distinct literal.
CFStringRef __CFStringMakeConstantString(const char* cStr);

} // extern "C"

#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
