/*
 * Implements the shared base of the object model: reference counting, type identity, equality,
 * hashing and descriptions. The C functions turn a handle into an object with Obj and forward to
 * its virtual methods, so each class decides its own behaviour. Two pieces of process-wide state
 * live here: a relaxed atomic count of live objects, which leaves constants out, and a
 * mutex-guarded list of type names registered at run time. A description starts at
 * CFCopyDescription, which asks the object for its text and wraps that in a new string.
 */
#include "CFInternal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace cf_internal {

void Fatal(const char* what)
{
    std::fprintf(stderr, "CoreFoundation: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

std::string QuoteString(const std::string& text)
{
    // The three characters a"b come out as "a\"b", so a quote or backslash inside the text cannot
    // be mistaken for the closing quote.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

CFStringRef DescribeElement(const void* value)
{
    // Strings are quoted here because CFCopyDescription returns them bare; other values, null
    // included, take its result as it is. The caller releases the returned string.
    if (value == nullptr || Obj(value)->typeID() != kStringTypeID)
        return CFCopyDescription(value);
    const std::string text = QuoteString(static_cast<const NSString*>(value)->utf8());
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

std::string ElementDescription(CFTypeRef value, CFStringRef (*copyDescription)(const void*))
{
    // The callback hands over an owned string, so it is released once its text is copied out. A
    // null result becomes empty text, and without a callback the address is printed instead.
    if (copyDescription) {
        CFStringRef text = copyDescription(value);
        std::string out = text ? static_cast<const NSString*>(text)->utf8() : std::string();
        if (text)
            CFRelease(text);
        return out;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "<%p>", value);
    return buffer;
}

CFHashCode HashBytes(const void* bytes, size_t length)
{
    // FNV-1a.
    CFHashCode h = 14695981039346656037ull;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

namespace {
std::atomic<CFIndex> g_LiveObjects{0};

struct Registry
{
    std::mutex mutex;
    std::vector<const char*> names;
};
Registry& TypeRegistry()
{
    // Allocated once and never deleted, so types can still be registered and looked up while other
    // static objects are being destroyed at exit.
    static Registry* registry = new Registry();
    return *registry;
}
} // namespace

} // namespace cf_internal

using namespace cf_internal;

NSObject::NSObject()
{
    g_LiveObjects.fetch_add(1, std::memory_order_relaxed);
}

NSObject::~NSObject()
{
    // A constant already left the count in makeConstant, so subtracting again here would count it
    // twice.
    if (!m_Constant)
        g_LiveObjects.fetch_sub(1, std::memory_order_relaxed);
}

void NSObject::makeConstant()
{
    // The check keeps a repeated call from lowering the live count twice. Check and set are
    // separate steps, so call this before other threads can see the object.
    if (!m_Constant) {
        m_Constant = true;
        g_LiveObjects.fetch_sub(1, std::memory_order_relaxed);
    }
}

void NSObject::retainObject() const
{
    if (!m_Constant)
        m_RefCount.fetch_add(1, std::memory_order_relaxed);
}

bool NSObject::releaseObject() const
{
    if (m_Constant)
        return false;
    // fetch_sub yields the count before the decrement, so 1 marks the last reference. The
    // acquire-release order makes writes by other releasing threads visible before the delete.
    const CFIndex before = m_RefCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0)
        Fatal("CFRelease of a freed object");
    if (before == 1) {
        delete this;
        return true;
    }
    return false;
}

CFIndex NSObject::retainCount() const
{
    return m_Constant ? CFIndex(0x7fffffff) : m_RefCount.load(std::memory_order_relaxed);
}

NSRef<NSString> NSObject::description() const
{
    return NSRef<NSString>::adopt(const_cast<NSString*>(CFCopyDescription(this)));
}

extern "C" {

CFTypeRef CFRetain(CFTypeRef cf)
{
    Obj(cf)->retainObject();
    return cf;
}

void CFRelease(CFTypeRef cf)
{
    Obj(cf)->releaseObject();
}

CFIndex CFGetRetainCount(CFTypeRef cf)
{
    return Obj(cf)->retainCount();
}

CFTypeID CFGetTypeID(CFTypeRef cf)
{
    return Obj(cf)->typeID();
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2)
{
    // The same pointer is equal to itself without a virtual call, but two nulls compare as not
    // equal.
    if (cf1 == cf2)
        return Obj(cf1) != nullptr;
    return Obj(cf1)->isEqual(Obj(cf2));
}

CFHashCode CFHash(CFTypeRef cf)
{
    return Obj(cf)->hash();
}

CFStringRef CFCopyDescription(CFTypeRef cf)
{
    if (cf == nullptr)
        return nullptr;
    const NSObject* object = Obj(cf);
    // A string is its own description: it is retained rather than copied, so the caller owes a
    // release in both branches.
    if (object->typeID() == kStringTypeID) {
        CFRetain(cf);
        return static_cast<CFStringRef>(cf);
    }
    const std::string text = object->descriptionText();
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

CFStringRef CFCopyTypeIDDescription(CFTypeID typeID)
{
    static const char* const kNames[] = {nullptr,  "CFString", "CFNumber",     "CFBoolean",
                                         "CFData", "CFArray",  "CFDictionary", "CFUUID"};
    const char* name = nullptr;
    if (typeID < sizeof kNames / sizeof kNames[0]) {
        name = kNames[typeID];
    } else if (typeID >= kFirstRegisteredTypeID) {
        Registry& registry = TypeRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        // Registered IDs count up from kFirstRegisteredTypeID, so the first registered type has
        // index 0. IDs between the built-in names and that base, and those past the end, give
        // null.
        const size_t index = typeID - kFirstRegisteredTypeID;
        if (index < registry.names.size())
            name = registry.names[index];
    }
    return name ? CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8) : nullptr;
}

CFTypeID _CFRuntimeRegisterType(const char* name)
{
    Registry& registry = TypeRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Only the pointer is kept, so the name must stay valid as long as the type can be looked up;
    // a string literal does.
    registry.names.push_back(name);
    return kFirstRegisteredTypeID + registry.names.size() - 1;
}

CFIndex _CFRuntimeGetLiveObjectCount(void)
{
    return g_LiveObjects.load(std::memory_order_relaxed);
}

} // extern "C"
