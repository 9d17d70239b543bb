// The plug-in registry: factories and the types they make, from plug-in bundles or compiled in.
#include "CFInternal.h"

#include <CoreFoundation/CFPlugIn.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace cf_internal;

namespace {

// Turns a UUID into a string of its raw bytes, so that it can be a map key ordered and compared by
// content. The length is passed because the bytes may include zeros.
std::string Key(CFUUIDRef uuid)
{
    const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(uuid);
    return std::string(reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

// The reverse of Key. The string must come from Key, as its whole length is copied into the fixed
// structure. The caller releases the result.
CFUUIDRef UuidFromKey(const std::string& key)
{
    CFUUIDBytes bytes;
    std::copy(key.begin(), key.end(), reinterpret_cast<char*>(&bytes));
    return CFUUIDCreateFromUUIDBytes(nullptr, bytes);
}

// Holds either a function pointer or a bundle with the name of a function to look up in it when an
// instance is made.
struct Factory
{
    CFBundleRef bundle = nullptr; // null for a compiled-in factory
    std::string function;         // exported name in the bundle's shared object
    CFPlugInFactoryFunction direct = nullptr;
};

struct Registry
{
    // Guards the two maps and `scanned`; hold it for any access to them.
    std::mutex mutex;
    std::map<std::string, Factory> factories;           // factory UUID -> factory
    std::map<std::string, std::set<std::string>> types; // type UUID -> factory UUIDs
    std::set<CFBundleRef> scanned;
};

Registry& Plugins()
{
    // Allocated once and never deleted, so the registry can still be used while static destructors
    // run at exit.
    static Registry* registry = new Registry();
    return *registry;
}

// Gives null for anything but a string, which lets callers pass property list values unchecked. A
// result that is not null must be released.
CFUUIDRef UuidFromText(CFTypeRef text)
{
    if (!text || CFGetTypeID(text) != CFStringGetTypeID())
        return nullptr;
    return CFUUIDCreateFromString(nullptr, static_cast<CFStringRef>(text));
}

// Calls `fn` with the UUID of each key of the information dictionary's `key` entry, when that
// entry is a dictionary, and the key's value.
template <class Fn> void ForEachUuidKey(CFBundleRef bundle, CFStringRef key, Fn fn)
{
    CFTypeRef entry = CFBundleGetValueForInfoDictionaryKey(bundle, key);
    if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID())
        return;
    auto dict = static_cast<CFDictionaryRef>(entry);
    const CFIndex n = CFDictionaryGetCount(dict);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(dict, keys.data(), values.data());
    for (CFIndex i = 0; i < n; ++i) {
        CFUUIDRef id = UuidFromText(keys[i]);
        // A key that does not yield a UUID is skipped and the remaining ones are still read.
        if (!id)
            continue;
        fn(Key(id), values[i]);
        CFRelease(id);
    }
}

// Registers the factories and types of a plug-in bundle's information dictionary.
void Scan(CFBundleRef bundle, Registry& r)
{
    if (!r.scanned.insert(bundle).second)
        return;
    ForEachUuidKey(bundle, kCFPlugInFactoriesKey, [&](const std::string& factory, CFTypeRef function) {
        // Only the function's name is kept; it is looked up when an instance is first wanted. A
        // later entry with the same factory UUID replaces this one.
        if (function && CFGetTypeID(function) == CFStringGetTypeID())
            r.factories[factory] = Factory{bundle, static_cast<const NSString*>(function)->utf8(), nullptr};
    });
    ForEachUuidKey(bundle, kCFPlugInTypesKey, [&](const std::string& type, CFTypeRef factories) {
        if (!factories || CFGetTypeID(factories) != CFArrayGetTypeID())
            return;
        auto list = static_cast<CFArrayRef>(factories);
        for (CFIndex j = 0; j < CFArrayGetCount(list); ++j) {
            if (CFUUIDRef factory = UuidFromText(CFArrayGetValueAtIndex(list, j))) {
                // Factories are added to the type's set, so several bundles can serve one type and
                // a repeated entry has no effect.
                r.types[type].insert(Key(factory));
                CFRelease(factory);
            }
        }
    });
}

// Returns a new array that the caller releases, empty when nothing matches. A null `only` accepts
// factories from anywhere; otherwise compiled-in ones drop out, as their bundle is null.
CFArrayRef FindFactories(CFUUIDRef typeUUID, CFPlugInRef only)
{
    CFMutableArrayRef out = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    if (!typeUUID)
        return out;
    Registry& r = Plugins();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.types.find(Key(typeUUID));
    if (it == r.types.end())
        return out;
    for (const std::string& key : it->second) {
        auto f = r.factories.find(key);
        // A type may name a factory that has not been registered, so such UUIDs are passed over.
        if (f == r.factories.end() || (only && f->second.bundle != only))
            continue;
        CFUUIDRef id = UuidFromKey(key);
        CFArrayAppendValue(out, id);
        // The array holds its own reference, so the one from UuidFromKey is given up.
        CFRelease(id);
    }
    return out;
}

} // namespace

extern "C" {

const CFStringRef kCFPlugInFactoriesKey = CFSTR("CFPlugInFactories");
const CFStringRef kCFPlugInTypesKey = CFSTR("CFPlugInTypes");

CFPlugInRef CFPlugInCreate(CFAllocatorRef allocator, CFURLRef plugInURL)
{
    CFBundleRef bundle = CFBundleCreate(allocator, plugInURL);
    if (!bundle)
        return nullptr;
    Registry& r = Plugins();
    std::lock_guard<std::mutex> lock(r.mutex);
    Scan(bundle, r);
    return bundle;
}

CFBundleRef CFPlugInGetBundle(CFPlugInRef plugIn)
{
    // A plug-in reference is the bundle itself, returned without an extra retain.
    return plugIn;
}

CFArrayRef CFPlugInFindFactoriesForPlugInType(CFUUIDRef typeUUID)
{
    return FindFactories(typeUUID, nullptr);
}

CFArrayRef CFPlugInFindFactoriesForPlugInTypeInPlugIn(CFUUIDRef typeUUID, CFPlugInRef plugIn)
{
    // Handled here because FindFactories takes a null plug-in to mean all of them.
    if (!plugIn) {
        CFMutableArrayRef empty = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        return empty;
    }
    return FindFactories(typeUUID, plugIn);
}

void* CFPlugInInstanceCreate(CFAllocatorRef allocator, CFUUIDRef factoryUUID, CFUUIDRef typeUUID)
{
    if (!factoryUUID || !typeUUID)
        return nullptr;
    Factory factory;
    {
        Registry& r = Plugins();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.factories.find(Key(factoryUUID));
        if (it == r.factories.end())
            return nullptr;
        // Copied so that the lock can be dropped before the lookup and the call. The factory
        // function may use the registry itself, and locking this mutex twice on one thread would
        // be an error.
        factory = it->second;
    }
    CFPlugInFactoryFunction function = factory.direct;
    // A directly registered function takes precedence; the bundle is asked only when there is
    // none. If neither gives a function, the result is null.
    if (!function && factory.bundle) {
        CFStringRef name =
            CFStringCreateWithCString(nullptr, factory.function.c_str(), kCFStringEncodingUTF8);
        if (name) {
            function = reinterpret_cast<CFPlugInFactoryFunction>(
                CFBundleGetFunctionPointerForName(factory.bundle, name));
            CFRelease(name);
        }
    }
    return function ? function(allocator, typeUUID) : nullptr;
}

Boolean CFPlugInRegisterFactoryFunction(CFUUIDRef factoryUUID, CFPlugInFactoryFunction func)
{
    if (!factoryUUID || !func)
        return false;
    Registry& r = Plugins();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Replaces any factory with the same UUID, including one read from a bundle.
    r.factories[Key(factoryUUID)] = Factory{nullptr, {}, func};
    return true;
}

Boolean CFPlugInRegisterPlugInType(CFUUIDRef factoryUUID, CFUUIDRef typeUUID)
{
    if (!factoryUUID || !typeUUID)
        return false;
    Registry& r = Plugins();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The factory need not be registered yet: the link is stored now, and searches return it once
    // the factory exists.
    r.types[Key(typeUUID)].insert(Key(factoryUUID));
    return true;
}

} // extern "C"
