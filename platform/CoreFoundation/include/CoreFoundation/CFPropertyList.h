#pragma once

// Property lists: strings, numbers, booleans, data, arrays and dictionaries with string keys,
// read and written as binary or XML property lists.

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFError.h>

typedef CFTypeRef CFPropertyListRef;

typedef enum : CFIndex
{
    kCFPropertyListOpenStepFormat = 1,
    kCFPropertyListXMLFormat_v1_0 = 100,
    kCFPropertyListBinaryFormat_v1_0 = 200,
} CFPropertyListFormat;

typedef enum : CFOptionFlags
{
    kCFPropertyListImmutable = 0,
    kCFPropertyListMutableContainers = 1,
    kCFPropertyListMutableContainersAndLeaves = 2,
} CFPropertyListMutabilityOptions;

enum : CFIndex
{
    kCFPropertyListReadCorruptError = 3840,
    kCFPropertyListReadUnknownVersionError = 3841,
    kCFPropertyListWriteStreamError = 3851,
};

// Nesting deeper than this is refused when reading and writing.
#define kCFPropertyListMaxDepth 128

extern "C" {

// Whether `plist` and everything it holds can be written in `format` (binary or XML).
Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format);
// The bytes of `plist` in `format` (binary or XML), owned by the caller; null with an error
// (domain Cocoa, kCFPropertyListWriteStreamError) when it holds another kind of value.
CFDataRef CFPropertyListCreateData(CFAllocatorRef allocator, CFPropertyListRef plist,
                                   CFPropertyListFormat format, CFOptionFlags options, CFErrorRef* error);
// Reads a binary or XML property list, owned by the caller. Containers are immutable whatever
// the options. Null with an error (domain Cocoa, kCFPropertyListReadCorruptError) when the bytes
// are not a property list, hold a value of another kind (dates, UIDs) or nest too deep.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef allocator, CFDataRef data,
                                               CFOptionFlags options, CFPropertyListFormat* format,
                                               CFErrorRef* error);

} // extern "C"
