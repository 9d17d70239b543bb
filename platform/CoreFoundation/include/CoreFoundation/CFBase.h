#pragma once

// Core Foundation stand-in: basic types, the object model and the functions every type shares.
//
// Every Core Foundation value is a reference-counted NSObject (see CFRuntime.h); a CFTypeRef is a
// pointer to one, so Core Foundation and Foundation values are the same objects. Objects are
// created with a retain count of 1 and freed when CFRelease brings it to 0. Constants (CFSTR,
// kCFBooleanTrue, constant UUIDs) live for the whole process and ignore retain and release.
//
// CFCopyDescription gives this layer's own readable text:
//   string      the text itself
//   number      decimal: "42", "-7", "2.5"
//   boolean     "true" or "false"
//   data        "<" hex digits in groups of four bytes ">", e.g. "<01020304 05>"
//   array       "(" items separated by ", " ")", e.g. "(1, \"a\")" (strings quoted inside collections)
//   dictionary  "{" "key = value;" items separated by " " "}", e.g. "{\"a\" = 1; \"b\" = \"x\";}"
//   UUID        "01234567-89AB-CDEF-0123-456789ABCDEF"

#include <cstddef>
#include <cstdint>

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef uint16_t UniChar;

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef struct
{
    CFIndex location;
    CFIndex length;
} CFRange;

inline CFRange CFRangeMake(CFIndex location, CFIndex length)
{
    return CFRange{location, length};
}

typedef enum : CFIndex
{
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1,
} CFComparisonResult;

// Allocators are accepted for the platform's signatures; every object uses the C++ heap.
typedef const struct __CFAllocator* CFAllocatorRef;
#define kCFAllocatorDefault ((CFAllocatorRef) nullptr)

class NSObject;
class NSString;
class NSMutableString;
class NSNumber;
class NSData;
class NSMutableData;
class NSArray;
class NSMutableArray;
class NSDictionary;
class NSMutableDictionary;
class CFUUIDObject;

typedef const void* CFTypeRef;
typedef const NSString* CFStringRef;
typedef NSMutableString* CFMutableStringRef;
typedef const NSNumber* CFNumberRef;
typedef const NSNumber* CFBooleanRef;
typedef const NSData* CFDataRef;
typedef NSMutableData* CFMutableDataRef;
typedef const NSArray* CFArrayRef;
typedef NSMutableArray* CFMutableArrayRef;
typedef const NSDictionary* CFDictionaryRef;
typedef NSMutableDictionary* CFMutableDictionaryRef;
typedef const CFUUIDObject* CFUUIDRef;

extern "C" {

// Returns `cf` (which must not be null) after adding one reference.
CFTypeRef CFRetain(CFTypeRef cf);
// Drops one reference; frees the object at zero. `cf` must not be null.
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
// Value equality (strings by characters, numbers by value, collections element by element).
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFHashCode CFHash(CFTypeRef cf);
// A new string (owned by the caller) with the description documented above.
CFStringRef CFCopyDescription(CFTypeRef cf);
// The name of a type id ("CFString", "CFNumber", ...), owned by the caller.
CFStringRef CFCopyTypeIDDescription(CFTypeID typeID);

} // extern "C"
