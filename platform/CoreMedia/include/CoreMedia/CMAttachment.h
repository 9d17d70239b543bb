#pragma once

// Attachments: key-value pairs carried by any media object (sample buffers, pixel buffers).

#include <CoreMedia/CMBase.h>

typedef CFTypeRef CMAttachmentBearerRef;
typedef uint32_t CMAttachmentMode;
enum : CMAttachmentMode
{
    kCMAttachmentMode_ShouldNotPropagate = 0,
    kCMAttachmentMode_ShouldPropagate = 1,
};

// The value is retained; setting a key again replaces it.
void CMSetAttachment(CMAttachmentBearerRef target, CFStringRef key, CFTypeRef value,
                     CMAttachmentMode attachmentMode);
// Not retained for the caller; null when absent.
CFTypeRef CMGetAttachment(CMAttachmentBearerRef target, CFStringRef key, CMAttachmentMode* attachmentModeOut);
void CMRemoveAttachment(CMAttachmentBearerRef target, CFStringRef key);
void CMRemoveAllAttachments(CMAttachmentBearerRef target);
// The attachments of that mode, owned by the caller; null when there are none.
CFDictionaryRef CMCopyDictionaryOfAttachments(CFAllocatorRef allocator, CMAttachmentBearerRef target,
                                              CMAttachmentMode attachmentMode);
