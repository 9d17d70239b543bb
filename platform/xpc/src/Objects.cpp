// Values: creation, reference counts, dictionaries and arrays, and their property-list form.
#include "Internal.h"

#include <IOSurface/IOSurfaceXPC.h>
#include <os/log.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/socket.h>

extern "C" {

// Keeps each XPC value in one reference-counted record and converts it to and from a property list
// for the transport. Create functions return a reference the caller must release, containers take
// references of their own, and the value getters lend a pointer that the container still owns.
// Encode walks a message through ToPlist, gathering descriptors beside the body; Decode walks the
// body back through FromPlist with those descriptors, and one bad part makes the whole message
// fail. A type is known by the address of its record here, so its name serves descriptions only.
const _xpc_type_s _xpc_type_dictionary{"dictionary"}, _xpc_type_array{"array"}, _xpc_type_int64{"int64"},
    _xpc_type_bool{"bool"}, _xpc_type_string{"string"}, _xpc_type_data{"data"},
    _xpc_type_endpoint{"endpoint"}, _xpc_type_connection{"connection"}, _xpc_type_error{"error"},
    _xpc_type_surface{"surface"};

} // extern "C"

// Immortal: references to them are never counted.
xpc_object_s _xpc_error_connection_interrupted(&_xpc_type_error, true, "Connection interrupted");
xpc_object_s _xpc_error_connection_invalid(&_xpc_type_error, true, "Connection invalid");

// Runs when xpc_release drops the last reference, and gives back what the record holds. Releasing
// the children can bring their own counts to zero, so a whole tree of values goes from its root.
xpc_object_s::~xpc_object_s()
{
    for (xpc_object_t o : items)
        xpc_release(o);
    for (auto& [key, o] : entries)
        xpc_release(o);
    if (surface) {
        // The use count goes down first, while the reference below still keeps the surface alive.
        // The two undo what IOSurfaceCreateXPCObject added, or what came with a received surface.
        IOSurfaceDecrementUseCount(surface);
        CFRelease(surface);
    }
    if (remote)
        xpc_release(remote);
}

namespace pyxa_xpc {
namespace {

// Counted from 0 at the message itself: a value 16 levels below it still passes, one at 17 is
// refused. Both directions apply it, so a body nested too deeply cannot run the recursion out of
// stack.
constexpr int kMaxDepth = 16;
// Marks a dictionary that stands for a surface or an endpoint. FromPlist looks for it before it
// reads a dictionary as a plain one.
const CFStringRef kKind = CFSTR("$xpc");
// Where an endpoint's descriptor stands in the message's descriptor list; the number of the
// descriptor itself would mean nothing in another process.
const CFStringRef kFdIndex = CFSTR("$fd");

// Compares type addresses and answers false for null, which is what lets the getters below take a
// null object.
bool Is(xpc_object_t o, xpc_type_t t)
{
    return o && o->type == t;
}

// Builds the property list depth first. Failure is told through ok, which is never set back to
// true, so every level checks it after a child and gives up. Descriptors go into fds in the order
// they are met, and keep owns those that were opened here.
NSRef<const NSObject> ToPlist(xpc_object_t o, Link& link, std::vector<int>& fds,
                              std::vector<pyxa_ipc::Fd>& keep, int depth, bool& ok)
{
    if (!o || depth > kMaxDepth) {
        ok = false;
        return nullptr;
    }
    if (o->type == XPC_TYPE_INT64)
        return NSNumber::numberWithLongLong(o->integer);
    // A CFBoolean has a type of its own, so FromPlist can tell it from a number and the value
    // comes back as a bool.
    if (o->type == XPC_TYPE_BOOL)
        return NSRef<const NSObject>::retain(o->boolean ? kCFBooleanTrue : kCFBooleanFalse);
    if (o->type == XPC_TYPE_STRING)
        return NSString::stringWithUTF8String(o->text.c_str());
    if (o->type == XPC_TYPE_DATA)
        return NSData::dataWithBytes(o->text.data(), o->text.size());
    if (o->type == XPC_TYPE_ARRAY) {
        NSRef<NSMutableArray> a = NSMutableArray::array();
        for (xpc_object_t item : o->items) {
            NSRef<const NSObject> v = ToPlist(item, link, fds, keep, depth + 1, ok);
            if (!ok)
                return nullptr;
            a->addObject(v.get());
        }
        return a;
    }
    if (o->type == XPC_TYPE_DICTIONARY || o->type == XPC_TYPE_ERROR) {
        NSRef<NSMutableDictionary> d = NSMutableDictionary::dictionary();
        for (const auto& [key, item] : o->entries) {
            NSRef<const NSObject> v = ToPlist(item, link, fds, keep, depth + 1, ok);
            if (!ok)
                return nullptr;
            d->setObject(v.get(), NSString::stringWithUTF8String(key.c_str()).get());
        }
        return d;
    }
    if (o->type == &_xpc_type_surface) {
        NSRef<NSMutableDictionary> d = NSMutableDictionary::dictionary();
        d->setObject(NSString::stringWithUTF8String("surface").get(), kKind);
        // The sender writes what it needs into this same dictionary and adds to fds; the link's
        // receiver reads it back in FromPlist.
        if (!link.sender->Attach(o->surface, d.get(), fds)) {
            ok = false;
            return nullptr;
        }
        return d;
    }
    // Only an endpoint made from a local listener has a connection. A received one holds just
    // endpointFd and falls through to the refusal at the end.
    if (o->type == XPC_TYPE_ENDPOINT && o->connection) {
        int pair[2];
        // Sending an endpoint makes a fresh socket pair: one end becomes a new peer of the
        // listener, the other travels to the receiver. SOCK_SEQPACKET keeps message boundaries,
        // and SOCK_CLOEXEC keeps both ends out of programs this process starts.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            ok = false;
            return nullptr;
        }
        AcceptAnonymousPeer(o->connection, pyxa_ipc::Fd(pair[0]));
        // fds holds plain numbers, so keep must own this end and stay alive until the message is
        // sent; otherwise the number would name a closed descriptor.
        keep.emplace_back(pair[1]);
        NSRef<NSMutableDictionary> d = NSMutableDictionary::dictionary();
        d->setObject(NSString::stringWithUTF8String("endpoint").get(), kKind);
        // The size is taken before the push below, so it is the index the descriptor will get:
        // with two already in fds, the endpoint says 2 and lands at position 2.
        d->setObject(NSNumber::numberWithLongLong(static_cast<long long>(fds.size())).get(), kFdIndex);
        fds.push_back(pair[1]);
        return d;
    }
    ok = false; // connections, received endpoints and errors do not travel
    return nullptr;
}

// Reads what ToPlist wrote. The result is a new reference for the caller, and null means that the
// value, and with it the whole message, is refused.
xpc_object_t FromPlist(CFTypeRef v, const std::vector<pyxa_ipc::Fd>& fds, Link& link, int depth)
{
    if (!v || depth > kMaxDepth)
        return nullptr;
    const CFTypeID t = CFGetTypeID(v);
    if (t == CFNumberGetTypeID()) {
        int64_t n = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n);
        return xpc_int64_create(n);
    }
    if (t == CFBooleanGetTypeID())
        return xpc_bool_create(CFBooleanGetValue(static_cast<CFBooleanRef>(v)));
    if (t == CFStringGetTypeID())
        return xpc_string_create(static_cast<CFStringRef>(v)->utf8().c_str());
    if (t == CFDataGetTypeID()) {
        auto d = static_cast<CFDataRef>(v);
        return xpc_data_create(CFDataGetBytePtr(d), static_cast<size_t>(CFDataGetLength(d)));
    }
    if (t == CFArrayGetTypeID()) {
        auto a = static_cast<CFArrayRef>(v);
        xpc_object_t out = xpc_array_create(nullptr, 0);
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
            xpc_object_t item = FromPlist(CFArrayGetValueAtIndex(a, i), fds, link, depth + 1);
            if (!item) {
                xpc_release(out);
                return nullptr;
            }
            // The item comes with its own reference, which the array takes over;
            // xpc_array_append_value would add a second one that nobody releases.
            out->items.push_back(item);
        }
        return out;
    }
    if (t != CFDictionaryGetTypeID())
        return nullptr;
    auto d = static_cast<CFDictionaryRef>(v);
    if (auto kind = static_cast<CFStringRef>(CFDictionaryGetValue(d, kKind))) {
        // The body comes from another process, so the marker's type is checked before it is used
        // as a string.
        if (CFGetTypeID(kind) != CFStringGetTypeID())
            return nullptr;
        if (kind->utf8() == "surface") {
            if (!link.surfaces) {
                os_log_error(OS_LOG_DEFAULT,
                             "xpc: a picture from a peer that may not send one: message dropped");
                return nullptr; // nothing of it is mapped
            }
            // The surface is found by the entries of this dictionary and the message's
            // descriptors. It comes with a reference and a use that the new record takes over, so
            // neither is added here.
            IOSurfaceRef s = link.receiver.Take(d, fds);
            if (!s)
                return nullptr;
            auto* o = new xpc_object_s(&_xpc_type_surface);
            o->surface = s; // with the message's use of it
            return o;
        }
        if (kind->utf8() == "endpoint") {
            auto n = static_cast<CFNumberRef>(CFDictionaryGetValue(d, kFdIndex));
            int64_t index = -1;
            // The index is the peer's word and must fit the descriptors that came: with two of
            // them only 0 and 1 pass. A missing entry or one that is not a number is refused too.
            if (!n || CFGetTypeID(n) != CFNumberGetTypeID() ||
                !CFNumberGetValue(n, kCFNumberSInt64Type, &index) || index < 0 ||
                static_cast<size_t>(index) >= fds.size())
                return nullptr;
            // The received descriptors belong to the caller's vector. A duplicate lets the
            // endpoint outlive the message it came in.
            const int fd = fcntl(fds[static_cast<size_t>(index)].Get(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                return nullptr;
            auto* o = new xpc_object_s(XPC_TYPE_ENDPOINT);
            o->endpointFd = std::make_shared<pyxa_ipc::Fd>(fd);
            return o;
        }
        return nullptr;
    }
    const CFIndex count = CFDictionaryGetCount(d);
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
    xpc_object_t out = xpc_dictionary_create(nullptr, nullptr, 0);
    for (CFIndex i = 0; i < count; ++i) {
        auto key = static_cast<CFTypeRef>(keys[static_cast<size_t>(i)]);
        // A key that is not a string cannot name an entry, so it counts as a failed item and the
        // dictionary is refused.
        xpc_object_t item = CFGetTypeID(key) == CFStringGetTypeID()
                                ? FromPlist(values[static_cast<size_t>(i)], fds, link, depth + 1)
                                : nullptr;
        if (!item) {
            xpc_release(out);
            return nullptr;
        }
        // Stored directly, since the item's reference passes to the dictionary without another
        // retain.
        out->entries[static_cast<CFStringRef>(key)->utf8()] = item;
    }
    return out;
}

} // namespace

// Only a dictionary can be a message. On false the body is left as it was, but fds and keep may
// already hold descriptors from values converted before the failure.
bool Encode(xpc_object_t message, Link& link, NSRef<NSMutableDictionary>& body, std::vector<int>& fds,
            std::vector<pyxa_ipc::Fd>& keep)
{
    if (!Is(message, XPC_TYPE_DICTIONARY))
        return false;
    bool ok = true;
    NSRef<const NSObject> plist = ToPlist(message, link, fds, keep, 0, ok);
    if (!ok)
        return false;
    // The cast holds because ToPlist builds a mutable dictionary for this type. The retain gives
    // body a reference of its own, as plist drops its one on return.
    body = NSRef<NSMutableDictionary>::retain(
        const_cast<NSMutableDictionary*>(static_cast<const NSMutableDictionary*>(plist.get())));
    return true;
}

xpc_object_t Decode(CFTypeRef body, const std::vector<pyxa_ipc::Fd>& fds, Link& link)
{
    if (!body || CFGetTypeID(body) != CFDictionaryGetTypeID())
        return nullptr;
    return FromPlist(body, fds, link, 0);
}

xpc_object_t NewError(const std::string& description)
{
    auto* e = new xpc_object_s(XPC_TYPE_ERROR);
    e->text = description;
    return e;
}

} // namespace pyxa_xpc

using namespace pyxa_xpc;

extern "C" {

xpc_object_t xpc_retain(xpc_object_t o)
{
    // Relaxed is enough: whoever retains already holds a reference, so the object cannot go
    // meanwhile and nothing else needs ordering.
    if (o && !o->immortal)
        o->refs.fetch_add(1, std::memory_order_relaxed);
    return o;
}

void xpc_release(xpc_object_t o)
{
    // fetch_sub returns the count before the change, so 1 means this was the last reference. The
    // acquire and release ordering makes what other threads did to the object visible before it is
    // deleted.
    if (o && !o->immortal && o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete o;
}

xpc_type_t xpc_get_type(xpc_object_t o)
{
    return o ? o->type : nullptr;
}

// Returns a string the caller must free. A dictionary describes its values by calling this again,
// in key order: one entry n of 42 gives "{ n = 42; }". Data, arrays and the other types show only
// their type's name.
char* xpc_copy_description(xpc_object_t o)
{
    std::ostringstream out;
    if (!o)
        out << "<null>";
    else if (o->type == XPC_TYPE_ERROR)
        out << "<error: " << o->text << ">";
    else if (o->type == XPC_TYPE_INT64)
        out << o->integer;
    else if (o->type == XPC_TYPE_STRING)
        out << '"' << o->text << '"';
    else if (o->type == XPC_TYPE_BOOL)
        out << (o->boolean ? "true" : "false");
    else if (o->type == XPC_TYPE_DICTIONARY) {
        out << "{";
        for (const auto& [key, v] : o->entries) {
            char* inner = xpc_copy_description(v);
            out << " " << key << " = " << inner << ";";
            std::free(inner);
        }
        out << " }";
    } else
        out << "<" << o->type->name << ">";
    return strdup(out.str().c_str());
}

xpc_object_t xpc_int64_create(int64_t value)
{
    auto* o = new xpc_object_s(XPC_TYPE_INT64);
    o->integer = value;
    return o;
}

int64_t xpc_int64_get_value(xpc_object_t o)
{
    return Is(o, XPC_TYPE_INT64) ? o->integer : 0;
}

xpc_object_t xpc_bool_create(bool value)
{
    auto* o = new xpc_object_s(XPC_TYPE_BOOL);
    o->boolean = value;
    return o;
}

bool xpc_bool_get_value(xpc_object_t o)
{
    return Is(o, XPC_TYPE_BOOL) && o->boolean;
}

// Copies the text; null makes an empty string.
xpc_object_t xpc_string_create(const char* string)
{
    auto* o = new xpc_object_s(XPC_TYPE_STRING);
    o->text = string ? string : "";
    return o;
}

// The pointer is lent: it is good only while the object lives. Data also sits in text, but gives
// null here because the type differs.
const char* xpc_string_get_string_ptr(xpc_object_t o)
{
    return Is(o, XPC_TYPE_STRING) ? o->text.c_str() : nullptr;
}

// Copies the bytes with their length, so zero bytes inside are kept. Null or a length of 0 makes
// an empty value.
xpc_object_t xpc_data_create(const void* bytes, size_t length)
{
    auto* o = new xpc_object_s(XPC_TYPE_DATA);
    if (bytes && length)
        o->text.assign(static_cast<const char*>(bytes), length);
    return o;
}

xpc_object_t xpc_array_create(const xpc_object_t* objects, size_t count)
{
    auto* o = new xpc_object_s(XPC_TYPE_ARRAY);
    for (size_t i = 0; objects && i < count; ++i)
        o->items.push_back(xpc_retain(objects[i]));
    return o;
}

size_t xpc_array_get_count(xpc_object_t a)
{
    return Is(a, XPC_TYPE_ARRAY) ? a->items.size() : 0;
}

void xpc_array_append_value(xpc_object_t a, xpc_object_t value)
{
    if (Is(a, XPC_TYPE_ARRAY) && value)
        a->items.push_back(xpc_retain(value));
}

// Lends the item without a retain; a caller that wants it beyond the array's life must retain it.
// Null when the index is past the end.
xpc_object_t xpc_array_get_value(xpc_object_t a, size_t index)
{
    return Is(a, XPC_TYPE_ARRAY) && index < a->items.size() ? a->items[index] : nullptr;
}

void xpc_array_set_int64(xpc_object_t a, size_t index, int64_t value)
{
    if (!Is(a, XPC_TYPE_ARRAY))
        return;
    xpc_object_t v = xpc_int64_create(value);
    if (index == XPC_ARRAY_APPEND)
        a->items.push_back(v);
    else if (index < a->items.size())
        std::swap(a->items[index], v);
    // After an append the array owns v, so nothing is released. After a swap v is the item that
    // was replaced, and with an index past the end it is the unused new value.
    xpc_release(index == XPC_ARRAY_APPEND ? nullptr : v);
}

int64_t xpc_array_get_int64(xpc_object_t a, size_t index)
{
    return xpc_int64_get_value(xpc_array_get_value(a, index));
}

xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values, size_t count)
{
    auto* o = new xpc_object_s(XPC_TYPE_DICTIONARY);
    for (size_t i = 0; keys && values && i < count; ++i)
        xpc_dictionary_set_value(o, keys[i], values[i]);
    return o;
}

// The reply shares the request of the message it answers, which is how the answer finds the
// waiting sender. Null for a message whose sender does not wait, so callers can use it to tell the
// two kinds apart.
xpc_object_t xpc_dictionary_create_reply(xpc_object_t original)
{
    if (!Is(original, XPC_TYPE_DICTIONARY) || !original->request)
        return nullptr;
    xpc_object_t reply = xpc_dictionary_create(nullptr, nullptr, 0);
    reply->request = original->request;
    return reply;
}

// Lent, not retained: the message holds the reference, so the connection must be retained to
// outlast it.
xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t d)
{
    return Is(d, XPC_TYPE_DICTIONARY) ? d->remote : nullptr;
}

// An error's description is kept in text and not among its entries, so it is not counted.
size_t xpc_dictionary_get_count(xpc_object_t d)
{
    return Is(d, XPC_TYPE_DICTIONARY) || Is(d, XPC_TYPE_ERROR) ? d->entries.size() : 0;
}

void xpc_dictionary_set_value(xpc_object_t d, const char* key, xpc_object_t value)
{
    if (!Is(d, XPC_TYPE_DICTIONARY) || !key)
        return;
    auto it = d->entries.find(key);
    if (it != d->entries.end()) {
        xpc_release(it->second);
        d->entries.erase(it);
    }
    // A null value leaves the key removed. Any other is stored with a reference of the
    // dictionary's own, so the caller still releases its own.
    if (value)
        d->entries[key] = xpc_retain(value);
}

xpc_object_t xpc_dictionary_get_value(xpc_object_t d, const char* key)
{
    if (!(Is(d, XPC_TYPE_DICTIONARY) || Is(d, XPC_TYPE_ERROR)) || !key)
        return nullptr;
    auto it = d->entries.find(key);
    return it == d->entries.end() ? nullptr : it->second;
}

// The new value starts with one reference, the dictionary adds a second, and the release leaves
// only the dictionary's. When nothing was stored, the same release frees it.
void xpc_dictionary_set_int64(xpc_object_t d, const char* key, int64_t value)
{
    xpc_object_t v = xpc_int64_create(value);
    xpc_dictionary_set_value(d, key, v);
    xpc_release(v);
}

// A missing key, a value of another type and a stored 0 all give 0.
int64_t xpc_dictionary_get_int64(xpc_object_t d, const char* key)
{
    return xpc_int64_get_value(xpc_dictionary_get_value(d, key));
}

void xpc_dictionary_set_bool(xpc_object_t d, const char* key, bool value)
{
    xpc_object_t v = xpc_bool_create(value);
    xpc_dictionary_set_value(d, key, v);
    xpc_release(v);
}

bool xpc_dictionary_get_bool(xpc_object_t d, const char* key)
{
    return xpc_bool_get_value(xpc_dictionary_get_value(d, key));
}

void xpc_dictionary_set_string(xpc_object_t d, const char* key, const char* string)
{
    xpc_object_t v = xpc_string_create(string);
    xpc_dictionary_set_value(d, key, v);
    xpc_release(v);
}

const char* xpc_dictionary_get_string(xpc_object_t d, const char* key)
{
    // The description lives in the error's text, so this key is answered before the entries are
    // searched.
    if (Is(d, XPC_TYPE_ERROR) && key && std::strcmp(key, XPC_ERROR_KEY_DESCRIPTION) == 0)
        return d->text.c_str();
    return xpc_string_get_string_ptr(xpc_dictionary_get_value(d, key));
}

xpc_object_t IOSurfaceCreateXPCObject(IOSurfaceRef surface)
{
    if (!surface)
        return nullptr;
    auto* o = new xpc_object_s(&_xpc_type_surface);
    o->surface = surface;
    // The object holds both a reference and a use, so that the surface counts as in use while a
    // message carries it; the destructor gives both back.
    CFRetain(surface);
    IOSurfaceIncrementUseCount(surface);
    return o;
}

IOSurfaceRef IOSurfaceLookupFromXPCObject(xpc_object_t o)
{
    if (!Is(o, &_xpc_type_surface))
        return nullptr;
    // The caller gets a reference of its own to release with CFRelease. No use is added.
    CFRetain(o->surface);
    return o->surface;
}

} // extern "C"
