// Basic types of the media layers and the object they are built on.
#pragma once

#include <CoreFoundation/CFRuntime.h>
#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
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

struct AttachmentStore;

// Every object of the media layers (format descriptions, buffers, sessions, pixel buffers,
// surfaces) is a Core Foundation object: CFRetain and CFRelease work on all of them. Each can
// bear attachments (CMSetAttachment).
class CMObject : public NSObject
{
public:
    std::string descriptionText() const override { return std::string("<") + className() + ">"; }
    // The object's attachments, made on first use when `create` is set; null otherwise.
    AttachmentStore* Attachments(bool create) const;

protected:
    CMObject() = default;
    ~CMObject() override;

private:
    mutable std::atomic<AttachmentStore*> m_Attachments{nullptr};
};

// The type id of a media type, registered on first use.
CFTypeID RegisteredTypeID(const char* name);

} // namespace pyxa_media
