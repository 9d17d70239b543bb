// Property lists through libplist.
#include "BinaryPlistCheck.h"
#include "CFInternal.h"

#include <CoreFoundation/CFPropertyList.h>

#include <plist/plist.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using namespace cf_internal;

namespace {

// Frees a whole tree, since plist_free also frees the children. A node that has been put into an
// array or dictionary belongs to it and must not get a PlistPtr of its own.
struct PlistFree
{
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Drops one CF reference. FromNode keeps each child in an Owned until its container has been
// created with the retaining CF callbacks. After that only the container's references remain, and
// on an early return the children are released.
struct Releaser
{
    void operator()(const void* cf) const
    {
        if (cf)
            CFRelease(cf);
    }
};
using Owned = std::unique_ptr<const void, Releaser>;

// CF value to plist node; null for a value that has no property-list form.
plist_t ToNode(CFTypeRef value, int depth)
{
    // The root is depth 0, and depth kCFPropertyListMaxDepth itself is still accepted. The limit
    // also ends the recursion for an array that holds itself, which then gives null.
    if (!value || depth > kCFPropertyListMaxDepth)
        return nullptr;
    const CFTypeID type = CFGetTypeID(value);
    if (type == CFStringGetTypeID()) {
        // A zero character has no place in a property-list string here: it would cut the text.
        const auto* s = static_cast<const NSString*>(value);
        return s->UTF8String() && s->utf8().find('\0') == std::string::npos
                   ? plist_new_string(s->UTF8String())
                   : nullptr;
    }
    if (type == CFBooleanGetTypeID())
        return plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? 1 : 0);
    if (type == CFNumberGetTypeID()) {
        const auto* n = static_cast<const NSNumber*>(value);
        // The kind of number is kept: one that reports isFloat becomes a real node and reads back
        // as a double, the others go through an integer node and read back as long long.
        return n->isFloat() ? plist_new_real(n->doubleValue())
                            : plist_new_uint(static_cast<uint64_t>(n->longLongValue()));
    }
    if (type == CFDataGetTypeID()) {
        const auto* d = static_cast<const NSData*>(value);
        return plist_new_data(static_cast<const char*>(d->bytes()), d->length());
    }
    if (type == CFArrayGetTypeID()) {
        // Held by PlistPtr while it is filled, so a failing element frees the array together with
        // the items already appended.
        PlistPtr array(plist_new_array());
        const CFIndex count = CFArrayGetCount(static_cast<CFArrayRef>(value));
        for (CFIndex i = 0; i < count; ++i) {
            plist_t item = ToNode(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(value), i), depth + 1);
            // One element without a property-list form refuses the whole array; nothing is dropped
            // silently.
            if (!item)
                return nullptr;
            // The array owns the item from here on, so nothing else may free it.
            plist_array_append_item(array.get(), item);
        }
        return array.release();
    }
    if (type == CFDictionaryGetTypeID()) {
        auto dict = static_cast<CFDictionaryRef>(value);
        const CFIndex count = CFDictionaryGetCount(dict);
        // CFDictionaryGetKeysAndValues fills both vectors, so they need room for count entries
        // beforehand. keys[i] belongs to values[i], and neither is retained here: dict must stay
        // alive and unchanged during the loop.
        std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        CFDictionaryGetKeysAndValues(dict, keys.data(), values.data());
        PlistPtr node(plist_new_dict());
        for (CFIndex i = 0; i < count; ++i) {
            // Property-list dictionaries have string keys only, so a key of another type refuses
            // the whole dictionary.
            if (!keys[i] || CFGetTypeID(keys[i]) != CFStringGetTypeID())
                return nullptr;
            const char* key = static_cast<const NSString*>(keys[i])->UTF8String();
            // A key without UTF-8 text leaves item null as well, so the one check below covers a
            // bad key and a bad value.
            plist_t item = key ? ToNode(values[i], depth + 1) : nullptr;
            if (!item)
                return nullptr;
            plist_dict_set_item(node.get(), key, item);
        }
        return node.release();
    }
    return nullptr;
}

CFStringRef StringFrom(const char* text, uint64_t length)
{
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text),
                                   static_cast<CFIndex>(length), kCFStringEncodingUTF8, false);
}

// Plist node to CF value, owned by the caller; null for a node of another kind or too deep.
CFTypeRef FromNode(plist_t node, int depth)
{
    // The null test also covers input that libplist could not parse, because
    // CFPropertyListCreateWithData passes its node on without looking at it first.
    if (!node || depth > kCFPropertyListMaxDepth)
        return nullptr;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        // The text pointer belongs to the node and is only borrowed. A zero byte within the length
        // is refused, the same rule ToNode applies to string values.
        return text && !std::memchr(text, 0, length) ? StringFrom(text, length) : nullptr;
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        // The constants are retained so that a boolean can be released like any newly created
        // value, by Releaser or by the caller.
        return CFRetain(b ? kCFBooleanTrue : kCFBooleanFalse);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        const long long value = static_cast<long long>(v);
        return CFNumberCreate(nullptr, kCFNumberLongLongType, &value);
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return CFNumberCreate(nullptr, kCFNumberDoubleType, &v);
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes), static_cast<CFIndex>(length));
    }
    case PLIST_ARRAY: {
        const uint32_t count = plist_array_get_size(node);
        std::vector<Owned> items;
        std::vector<const void*> raw;
        for (uint32_t i = 0; i < count; ++i) {
            CFTypeRef item = FromNode(plist_array_get_item(node, i), depth + 1);
            // Leaving here releases the elements converted so far through items.
            if (!item)
                return nullptr;
            items.emplace_back(item);
            // CFArrayCreate needs a plain pointer array, so raw repeats the pointers that items
            // owns. Both grow together and keep the order of the list.
            raw.push_back(item);
        }
        return CFArrayCreate(nullptr, raw.data(), static_cast<CFIndex>(raw.size()), &kCFTypeArrayCallBacks);
    }
    case PLIST_DICT: {
        std::vector<Owned> owned;
        std::vector<const void*> keys, values;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        // Without an iterator the loop is skipped and the result is null, not an empty dictionary.
        bool ok = it != nullptr;
        while (ok) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            // A null key marks the end of the entries. An empty dictionary stops here on the first
            // pass with ok still true, and an empty CFDictionary is returned.
            if (!key)
                break;
            CFStringRef k = StringFrom(key, std::char_traits<char>::length(key));
            // libplist allocates the key text for each entry and leaves it to the caller. It can
            // go now because k has been made from it; item stays with the node.
            free(key);
            CFTypeRef v = FromNode(item, depth + 1);
            // Each half of the pair is handed to owned before the failure test. If only one of the
            // two could be made, that one is still released.
            if (k)
                owned.emplace_back(k);
            if (v)
                owned.emplace_back(v);
            if (!k || !v) {
                ok = false;
                break;
            }
            keys.push_back(k);
            values.push_back(v);
        }
        // The iterator is freed before ok is tested, so the failing path does not leak it.
        free(it);
        if (!ok)
            return nullptr;
        return CFDictionaryCreate(nullptr, keys.data(), values.data(), static_cast<CFIndex>(keys.size()),
                                  &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    }
    default:
        return nullptr; // dates, UIDs and keys have no value here
    }
}

} // namespace

extern "C" {

// Validity is tested by building the complete node tree and discarding it, so a call costs about
// as much as the conversion in CFPropertyListCreateData. Formats other than binary and XML are
// refused before that work.
Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format)
{
    if (format != kCFPropertyListBinaryFormat_v1_0 && format != kCFPropertyListXMLFormat_v1_0)
        return false;
    PlistPtr node(ToNode(plist, 0));
    return node != nullptr;
}

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef plist, CFPropertyListFormat format,
                                   CFOptionFlags, CFErrorRef* error)
{
    // The caller's error is cleared first, so after a success it does not hold an old value.
    if (error)
        *error = nullptr;
    PlistPtr node(ToNode(plist, 0));
    if (!node || (format != kCFPropertyListBinaryFormat_v1_0 && format != kCFPropertyListXMLFormat_v1_0)) {
        SetError(error, kCFErrorDomainCocoa, kCFPropertyListWriteStreamError,
                 "the value cannot be written as a property list in this format");
        return nullptr;
    }
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == kCFPropertyListBinaryFormat_v1_0)
        plist_to_bin(node.get(), &bytes, &length);
    else
        plist_to_xml(node.get(), &bytes, &length);
    // bytes began as null, so it is still null if the writer produced nothing.
    if (!bytes) {
        SetError(error, kCFErrorDomainCocoa, kCFPropertyListWriteStreamError,
                 "the property list could not be written");
        return nullptr;
    }
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes), length);
    // The buffer came from libplist and goes back through the function that matches its writer.
    // This happens right after CFDataCreate, so data must not depend on bytes any longer.
    if (format == kCFPropertyListBinaryFormat_v1_0)
        plist_to_bin_free(bytes);
    else
        plist_to_xml_free(bytes);
    return data;
}

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags,
                                               CFPropertyListFormat* format, CFErrorRef* error)
{
    if (error)
        *error = nullptr;
    // Null data counts as length 0 and fails the length test below.
    const CFIndex length = data ? CFDataGetLength(data) : 0;
    // The upper limit keeps the later casts to uint32_t exact.
    if (length < 8 || length > 0x7fffffff) {
        SetError(error, kCFErrorDomainCocoa, kCFPropertyListReadCorruptError, "not a property list");
        return nullptr;
    }
    const char* bytes = reinterpret_cast<const char*>(CFDataGetBytePtr(data));
    const bool binary = plist_is_binary(bytes, static_cast<uint32_t>(length)) != 0;
    // The parser walks nested objects by recursion and copies a shared object for every reference
    // to it: the list is checked first, and may expand to at most 64 MiB (or 64 times its length).
    const SPlistBounds bounds{0x7fffffff, kCFPropertyListMaxDepth + 1,
                              std::max<uint64_t>(uint64_t(64) << 20, 64 * static_cast<uint64_t>(length))};
    // Up to 1 MiB of input the 64 MiB floor decides; a 2 MiB list may expand to 128 MiB. FromNode
    // accepts depths 0 to kCFPropertyListMaxDepth, which is one level more than the constant,
    // hence the + 1 in the bounds.
    if (binary && !CheckBinaryPlist(reinterpret_cast<const UInt8*>(bytes), static_cast<size_t>(length),
                                    bounds, nullptr)) {
        SetError(error, kCFErrorDomainCocoa, kCFPropertyListReadCorruptError,
                 "the property list's objects are out of bounds, circular or nested too deep");
        return nullptr;
    }
    plist_t raw = nullptr;
    if (binary)
        plist_from_bin(bytes, static_cast<uint32_t>(length), &raw);
    else
        plist_from_xml(bytes, static_cast<uint32_t>(length), &raw);
    // Takes ownership at once, so the tree is freed on every return below. The CF value does not
    // need it any more.
    PlistPtr node(raw);
    CFTypeRef value = FromNode(node.get(), 0);
    if (!value) {
        // The node tells the two failures apart: with a node the parse worked and FromNode refused
        // the content, without one nothing was parsed.
        SetError(error, kCFErrorDomainCocoa, kCFPropertyListReadCorruptError,
                 node ? "the property list holds a value of another kind or nests too deep"
                      : "not a property list");
        return nullptr;
    }
    // Written only on success; after a failure the caller's format keeps its old value.
    if (format)
        *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    return value;
}

} // extern "C"
