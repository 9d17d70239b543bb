// Attachments of media objects.
#include "Objects.h"

#include <CoreMedia/CMAttachment.h>

#include <map>
#include <mutex>
#include <string>

namespace pyxa_media {

// Keeps attachments on media objects: values stored under string keys, each with a propagation
// mode. An object gets its store on the first set and frees it in its destructor; lookups and
// removals never create one. Entries are found by the key's text, so two string objects with equal
// text name the same attachment. The store holds one reference to each key and value. Setting and
// removing take the old references out under the store's mutex and release them after unlocking,
// so a destructor set off by the release does not run while the lock is held.
struct AttachmentStore
{
    struct Entry
    {
        CFStringRef key;
        CFTypeRef value;
        CMAttachmentMode mode;
    };
    std::mutex mutex;
    std::map<std::string, Entry> entries; // by the key's text

    ~AttachmentStore() { Clear(); }
    void Clear()
    {
        for (auto& [text, e] : entries) {
            CFRelease(e.key);
            CFRelease(e.value);
        }
        // The map holds raw references, so erasing entries releases nothing; the loop has to come
        // first.
        entries.clear();
    }
};

CMObject::~CMObject()
{
    delete m_Attachments.load(std::memory_order_acquire);
}

AttachmentStore* CMObject::Attachments(bool create) const
{
    AttachmentStore* store = m_Attachments.load(std::memory_order_acquire);
    if (store || !create)
        return store;
    auto* fresh = new AttachmentStore();
    // Two threads may both find no store. The exchange lets one win; for the loser it writes the
    // winner's pointer into store, so the loser deletes its own copy and returns the shared one.
    if (m_Attachments.compare_exchange_strong(store, fresh, std::memory_order_acq_rel))
        return fresh;
    delete fresh;
    return store;
}

} // namespace pyxa_media

namespace {

// Attachments live on the media objects only.
pyxa_media::AttachmentStore* Store(CMAttachmentBearerRef target, bool create)
{
    if (!target)
        return nullptr;
    // For an object that is not a CMObject the cast gives null, so setting does nothing and
    // getting finds nothing.
    auto* object = dynamic_cast<const pyxa_media::CMObject*>(static_cast<const NSObject*>(target));
    return object ? object->Attachments(create) : nullptr;
}

std::string Text(CFStringRef key)
{
    return static_cast<const NSString*>(key)->utf8();
}

} // namespace

void CMSetAttachment(CMAttachmentBearerRef target, CFStringRef key, CFTypeRef value,
                     CMAttachmentMode attachmentMode)
{
    if (!key || !value)
        return;
    pyxa_media::AttachmentStore* store = Store(target, true);
    if (!store)
        return;
    CFRetain(value);
    CFTypeRef oldKey = nullptr, oldValue = nullptr;
    {
        std::lock_guard<std::mutex> lock(store->mutex);
        // A new entry starts zeroed, so oldKey and oldValue stay null unless an attachment is
        // being replaced.
        auto& e = store->entries[Text(key)];
        oldKey = e.key;
        oldValue = e.value;
        e = {static_cast<CFStringRef>(CFRetain(key)), value, attachmentMode};
    }
    if (oldKey)
        CFRelease(oldKey);
    if (oldValue)
        CFRelease(oldValue);
}

CFTypeRef CMGetAttachment(CMAttachmentBearerRef target, CFStringRef key, CMAttachmentMode* attachmentModeOut)
{
    pyxa_media::AttachmentStore* store = key ? Store(target, false) : nullptr;
    if (!store)
        return nullptr;
    std::lock_guard<std::mutex> lock(store->mutex);
    auto it = store->entries.find(Text(key));
    if (it == store->entries.end())
        return nullptr;
    if (attachmentModeOut)
        *attachmentModeOut = it->second.mode;
    // Returned without a retain: the value lives on the store's reference, which ends when the
    // attachment is replaced or removed.
    return it->second.value;
}

void CMRemoveAttachment(CMAttachmentBearerRef target, CFStringRef key)
{
    pyxa_media::AttachmentStore* store = key ? Store(target, false) : nullptr;
    if (!store)
        return;
    pyxa_media::AttachmentStore::Entry removed{};
    {
        std::lock_guard<std::mutex> lock(store->mutex);
        auto it = store->entries.find(Text(key));
        if (it == store->entries.end())
            return;
        removed = it->second;
        store->entries.erase(it);
    }
    CFRelease(removed.key);
    CFRelease(removed.value);
}

void CMRemoveAllAttachments(CMAttachmentBearerRef target)
{
    pyxa_media::AttachmentStore* store = Store(target, false);
    if (!store)
        return;
    // Declared outside the locked block, so its destructor releases the swapped-out entries after
    // the unlock.
    pyxa_media::AttachmentStore removed;
    {
        std::lock_guard<std::mutex> lock(store->mutex);
        removed.entries.swap(store->entries);
    }
}

CFDictionaryRef CMCopyDictionaryOfAttachments(CFAllocatorRef, CMAttachmentBearerRef target,
                                              CMAttachmentMode attachmentMode)
{
    pyxa_media::AttachmentStore* store = Store(target, false);
    if (!store)
        return nullptr;
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    {
        std::lock_guard<std::mutex> lock(store->mutex);
        for (auto& [text, e] : store->entries)
            if (e.mode == attachmentMode)
                CFDictionarySetValue(dict, e.key, e.value);
    }
    // No attachment of the requested mode gives null, not an empty dictionary. Otherwise the
    // caller owns the result.
    if (CFDictionaryGetCount(dict) == 0) {
        CFRelease(dict);
        return nullptr;
    }
    return dict;
}
