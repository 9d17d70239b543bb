#pragma once

// Shared by the layer's sources only.

#include <CoreFoundation/CFError.h>
#include <CoreFoundation/CFRunLoop.h>
#include <CoreFoundation/CFRuntime.h>
#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace cf_internal {

enum : CFTypeID
{
    kStringTypeID = 1,
    kNumberTypeID = 2,
    kBooleanTypeID = 3,
    kDataTypeID = 4,
    kArrayTypeID = 5,
    kDictionaryTypeID = 6,
    kUUIDTypeID = 7,
    kFirstRegisteredTypeID = 100,
};

// Stops the process on a broken caller contract (a null reference, a write to an immutable
// value, an index out of range), as the platform does.
[[noreturn]] void Fatal(const char* what);

inline const NSObject* Obj(CFTypeRef cf)
{
    if (cf == nullptr)
        Fatal("null Core Foundation reference");
    return static_cast<const NSObject*>(cf);
}

// The description of an element inside a collection: strings quoted.
std::string ElementDescription(CFTypeRef value, CFStringRef (*copyDescription)(const void*));
std::string QuoteString(const std::string& text);
// The collections' description callback for Core Foundation values: strings quoted.
CFStringRef DescribeElement(const void* value);

bool DecodeUtf8(const char* bytes, size_t length, std::u16string& out);

CFHashCode HashBytes(const void* bytes, size_t length);

// Sets `*error` (when `error` is not null) to a new error whose description is `description`.
void SetError(CFErrorRef* error, CFStringRef domain, CFIndex code, const std::string& description);

// Hooks the dispatch main queue onto the main run loop.
void AttachMainDispatchQueue(CFRunLoopRef mainLoop);
// A source of the main run loop was signalled: when another loop (Qt's) drains the main queue,
// the main thread may never run the main run loop, so that loop performs its sources.
void MainRunLoopSignalled();

} // namespace cf_internal
