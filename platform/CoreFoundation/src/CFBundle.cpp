// Bundles: folders with an information dictionary, resources and a shared object.
#include "CFInternal.h"

#include <CoreFoundation/CFBundle.h>
#include <CoreFoundation/CFPropertyList.h>

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <limits.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace cf_internal;

namespace {

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The information dictionary of a bundle folder: empty when it has none or it does not read.
CFDictionaryRef ReadInfo(const std::string& folder)
{
    std::ifstream in(folder + "/Contents/Info.plist", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CFTypeRef plist = nullptr;
    if (!bytes.empty()) {
        CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                      static_cast<CFIndex>(bytes.size()));
        plist = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
        CFRelease(data);
    }
    // A property list may have another kind of object at the top, so the type is checked before
    // the cast.
    if (plist && CFGetTypeID(plist) == CFDictionaryGetTypeID())
        return static_cast<CFDictionaryRef>(plist);
    if (plist)
        CFRelease(plist);
    return CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

// Resolves symbolic links and dot segments, so that different spellings of one folder give one key
// in the registry. Empty when the path does not exist.
std::string CanonicalPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

} // namespace

// One bundle folder, with its information dictionary read once on construction. Path, dictionary
// and identifier do not change afterwards and are read without a lock; the library handle needs
// m_Mutex.
class CFBundleObject final : public NSObject
{
public:
    // m_Info is filled from m_Path, not from the moved-from `path`, which relies on m_Path being
    // declared first.
    explicit CFBundleObject(std::string path) : m_Path(std::move(path)), m_Info(ReadInfo(m_Path))
    {
        makeConstant();
        CFTypeRef id = CFDictionaryGetValue(m_Info, kCFBundleIdentifierKey);
        if (id && CFGetTypeID(id) == CFStringGetTypeID())
            m_Identifier = static_cast<CFStringRef>(id);
    }

    CFTypeID typeID() const override { return CFBundleGetTypeID(); }
    const char* className() const override { return "NSBundle"; }
    std::string descriptionText() const override { return "CFBundle <" + m_Path + ">"; }

    // Path of the shared object, such as /opt/Foo/Contents/Linux/Foo for the folder /opt/Foo and
    // the name Foo. Empty when the dictionary has no string under the key; whether the file exists
    // is not checked.
    std::string Executable() const
    {
        CFTypeRef name = CFDictionaryGetValue(m_Info, kCFBundleExecutableKey);
        if (!name || CFGetTypeID(name) != CFStringGetTypeID())
            return {};
        return m_Path + "/Contents/Linux/" + static_cast<const NSString*>(name)->utf8();
    }

    const std::string m_Path;
    const CFDictionaryRef m_Info;
    // Borrowed from m_Info, so valid as long as that is; null when the dictionary has no string
    // identifier.
    CFStringRef m_Identifier = nullptr;

    std::mutex m_Mutex;
    void* m_Handle = nullptr; // under m_Mutex
};

namespace {

struct Registry
{
    std::mutex mutex;
    std::map<std::string, CFBundleObject*> byPath; // never freed: bundles live for the process
};

Registry& Bundles()
{
    // Allocated and not deleted, so it stays usable while other static objects are destroyed at
    // exit.
    static Registry* registry = new Registry();
    return *registry;
}

// Returns the one object for a folder, or null if it is not an existing directory. A folder
// without Info.plist still gets a bundle.
CFBundleObject* BundleForFolder(const std::string& folder)
{
    const std::string path = CanonicalPath(folder);
    if (path.empty() || !IsDirectory(path))
        return nullptr;
    Registry& r = Bundles();
    // Held across both lookup and construction, so that two threads cannot make two objects for
    // one folder. The mutex is not recursive: the constructor must not come back here.
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byPath.find(path);
    if (it != r.byPath.end())
        return it->second;
    auto* bundle = new CFBundleObject(path);
    r.byPath.emplace(path, bundle);
    return bundle;
}

std::string UrlPath(CFURLRef url)
{
    if (!url)
        return {};
    CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    std::string out = static_cast<const NSString*>(path)->utf8();
    CFRelease(path);
    return out;
}

CFURLRef UrlFor(const std::string& path, bool directory)
{
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                   static_cast<CFIndex>(path.size()), directory);
}

CFBundleObject* Bundle(CFBundleRef bundle)
{
    if (!bundle || Obj(bundle)->typeID() != CFBundleGetTypeID())
        Fatal("not a CFBundle");
    return bundle;
}

} // namespace

extern "C" {

const CFStringRef kCFBundleInfoDictionaryVersionKey = CFSTR("CFBundleInfoDictionaryVersion");
const CFStringRef kCFBundleExecutableKey = CFSTR("CFBundleExecutable");
const CFStringRef kCFBundleIdentifierKey = CFSTR("CFBundleIdentifier");
const CFStringRef kCFBundleVersionKey = CFSTR("CFBundleVersion");
const CFStringRef kCFBundleNameKey = CFSTR("CFBundleName");

CFTypeID CFBundleGetTypeID(void)
{
    static const CFTypeID s_id = _CFRuntimeRegisterType("CFBundle");
    return s_id;
}

// Repeated calls for one folder give the same object, so changes made to Info.plist after the
// first are not seen.
CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL)
{
    return BundleForFolder(UrlPath(bundleURL));
}

CFBundleRef CFBundleGetMainBundle(void)
{
    // Tried in order: the folder named by the environment, the bundle around the executable, the
    // executable's own folder. Decided once per process; a named folder that does not exist falls
    // through to the next choice.
    static CFBundleObject* const s_main = []() -> CFBundleObject* {
        if (const char* named = std::getenv("PYXA_MAIN_BUNDLE"); named && *named)
            if (CFBundleObject* b = BundleForFolder(named))
                return b;
        const std::string exe = CanonicalPath("/proc/self/exe");
        const std::string dir = exe.substr(0, exe.rfind('/'));
        const std::string marker = "/Contents/Linux";
        // For /opt/Foo/Contents/Linux/Foo, `dir` has 23 characters and the marker 15, so the first
        // 8, /opt/Foo, are the bundle. The strict > keeps that prefix from being empty.
        if (dir.size() > marker.size() && dir.compare(dir.size() - marker.size(), marker.size(), marker) == 0)
            if (CFBundleObject* b = BundleForFolder(dir.substr(0, dir.size() - marker.size())))
                return b;
        // An executable directly under the root leaves `dir` empty, as rfind() gives 0.
        return BundleForFolder(dir.empty() ? "/" : dir);
    }();
    return s_main;
}

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID)
{
    if (!bundleID)
        return nullptr;
    // Registers the main bundle so that the search can find it. Must come before the lock, since
    // its first call takes the same mutex in BundleForFolder().
    CFBundleGetMainBundle();
    Registry& r = Bundles();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Covers just the bundles created so far, in path order, so that of two with the same
    // identifier the one whose path sorts first wins.
    for (auto& [path, bundle] : r.byPath)
        if (bundle->m_Identifier && CFEqual(bundle->m_Identifier, bundleID))
            return bundle;
    return nullptr;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle)
{
    return Bundle(bundle)->m_Identifier;
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle)
{
    return Bundle(bundle)->m_Info;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key)
{
    return key ? CFDictionaryGetValue(Bundle(bundle)->m_Info, key) : nullptr;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle)
{
    return UrlFor(Bundle(bundle)->m_Path, true);
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle)
{
    const std::string exe = Bundle(bundle)->Executable();
    return exe.empty() ? nullptr : UrlFor(exe, false);
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle)
{
    return UrlFor(Bundle(bundle)->m_Path + "/Contents/Resources", true);
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType,
                                 CFStringRef subDirName)
{
    if (!resourceName)
        return nullptr;
    std::string path = Bundle(bundle)->m_Path + "/Contents/Resources/";
    if (subDirName && CFStringGetLength(subDirName) > 0)
        path += static_cast<const NSString*>(subDirName)->utf8() + "/";
    path += static_cast<const NSString*>(resourceName)->utf8();
    if (resourceType && CFStringGetLength(resourceType) > 0) {
        const std::string& type = static_cast<const NSString*>(resourceType)->utf8();
        path += (type[0] == '.' ? "" : ".") + type;
    }
    return IsFile(path) ? UrlFor(path, false) : nullptr;
}

// Reads no string tables: gives `value` unless it is null or empty, else the key itself, retained
// because the caller will release the result.
CFStringRef CFBundleCopyLocalizedString(CFBundleRef, CFStringRef key, CFStringRef value, CFStringRef)
{
    if (value && CFStringGetLength(value) > 0)
        return static_cast<CFStringRef>(CFRetain(value));
    return key ? static_cast<CFStringRef>(CFRetain(key)) : CFSTR("");
}

// Loads are not counted: once loaded, further calls just return true, and one unload undoes them
// all. A failed attempt leaves the handle null, so a later call tries again.
Boolean CFBundleLoadExecutable(CFBundleRef bundle)
{
    CFBundleObject* b = Bundle(bundle);
    std::lock_guard<std::mutex> lock(b->m_Mutex);
    if (b->m_Handle)
        return true;
    const std::string exe = b->Executable();
    if (exe.empty())
        return false;
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the symbols out of later libraries' lookups, so they are reached through the handle.
    b->m_Handle = dlopen(exe.c_str(), RTLD_NOW | RTLD_LOCAL);
    return b->m_Handle != nullptr;
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle)
{
    CFBundleObject* b = Bundle(bundle);
    std::lock_guard<std::mutex> lock(b->m_Mutex);
    return b->m_Handle != nullptr;
}

// Function pointers obtained from this bundle must not be used afterwards.
void CFBundleUnloadExecutable(CFBundleRef bundle)
{
    CFBundleObject* b = Bundle(bundle);
    std::lock_guard<std::mutex> lock(b->m_Mutex);
    if (b->m_Handle) {
        dlclose(b->m_Handle);
        b->m_Handle = nullptr;
    }
}

void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName)
{
    // Loading locks m_Mutex itself, so it must finish before the lock below is taken.
    if (!functionName || !CFBundleLoadExecutable(bundle))
        return nullptr;
    CFBundleObject* b = Bundle(bundle);
    const char* name = static_cast<const NSString*>(functionName)->UTF8String();
    std::lock_guard<std::mutex> lock(b->m_Mutex);
    // Another thread may have unloaded the bundle between the two locks, hence the second look at
    // the handle.
    return name && b->m_Handle ? dlsym(b->m_Handle, name) : nullptr;
}

} // extern "C"
