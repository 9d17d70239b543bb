// Basic types of the media layers and the object they are built on.
#pragma once

#include <CoreFoundation/CFRuntime.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <cstdint>
#include <string>

typedef int32_t OSStatus;
typedef uint32_t FourCharCode;
typedef uint32_t OSType;
typedef long CMItemCount;

enum : OSStatus
{
    noErr = 0
};

namespace pyxa_media {

// Every object of the media layers (format descriptions, buffers, sessions, pixel buffers,
// surfaces) is a Core Foundation object: CFRetain and CFRelease work on all of them.
class CMObject : public NSObject
{
public:
    std::string descriptionText() const override { return std::string("<") + className() + ">"; }

protected:
    CMObject() = default;
};

// The type id of a media type, registered on first use.
CFTypeID RegisteredTypeID(const char* name);

} // namespace pyxa_media
