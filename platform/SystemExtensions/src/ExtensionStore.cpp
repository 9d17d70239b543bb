/*
 * Keeps the installed extensions on disk: the property list extensions.plist holds the records,
 * and the copied bundles lie beside it in folders named by identifier and version. Load and Save
 * handle the list as a whole, so a change is a Load, an edit of the vector and a Save. Neither
 * takes the lock itself: the caller holds an ExtensionStore::Lock across the sequence, or a change
 * made in between by another process would be overwritten. Install and RemoveCopy deal with the
 * folders alone and leave the list to the caller. Failures come back as false, with a reason in
 * the optional error string.
 */
#include <SystemExtensions/ExtensionStore.h>

#include <CoreFoundation/CoreFoundation.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pyxa_sysext {
namespace {

// Returns false so that a caller can give its reason and leave in one statement. A null `error`
// means the caller does not want the reason.
bool Fail(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
    return false;
}

// A name that can be one path component: letters, digits, '.', '-', '_', not starting with '.'.
bool SafeComponent(const std::string& s)
{
    // Refusing a leading dot also refuses "." and "..", and '/' is not among the allowed
    // characters, so a name that passes stays inside the folder it is joined to. "1.2.0" passes;
    // "", ".x" and "a/b" do not.
    if (s.empty() || s.size() > 200 || s[0] == '.')
        return false;
    // The cast is needed because isalnum is undefined for negative values, which the bytes of
    // non-ASCII text are where char is signed.
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
            return false;
    return true;
}

// A missing key and a value of another type both read as an empty string, so callers need to test
// for empty alone.
std::string StringAt(CFDictionaryRef d, const char* key)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    // The value is borrowed from the dictionary: it is not released here and lasts no longer than
    // `d` keeps it.
    CFTypeRef v = CFDictionaryGetValue(d, k);
    CFRelease(k);
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? static_cast<CFStringRef>(v)->utf8() : std::string();
}

// Accepts a real boolean and nothing else: the number 1 or the string "true" reads as false, as a
// missing key does.
bool BoolAt(CFDictionaryRef d, const char* key)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(d, k);
    CFRelease(k);
    return v && CFGetTypeID(v) == CFBooleanGetTypeID() && CFBooleanGetValue(static_cast<CFBooleanRef>(v));
}

void PutString(CFMutableDictionaryRef d, const char* key, const std::string& value)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFStringRef v = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(value.data()),
                                            static_cast<CFIndex>(value.size()), kCFStringEncodingUTF8, false);
    // Bytes that are not valid UTF-8 give no string; the key is then left out, and StringAt later
    // reads it as empty.
    if (v) {
        CFDictionarySetValue(d, k, v);
        CFRelease(v);
    }
    CFRelease(k);
}

void PutBool(CFMutableDictionaryRef d, const char* key, bool value)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFDictionarySetValue(d, k, value ? kCFBooleanTrue : kCFBooleanFalse);
    CFRelease(k);
}

// The property list in a file, owned by the caller; null with a reason.
CFPropertyListRef ReadPlist(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Fail(error, "cannot read " + path);
        return nullptr;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string s = bytes.str();
    // The limit is 1,048,576 bytes; a file of exactly that size still passes.
    if (s.size() > (1 << 20)) {
        Fail(error, path + " is too large");
        return nullptr;
    }
    CFDataRef data =
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(s.data()), static_cast<CFIndex>(s.size()));
    CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr);
    CFRelease(data);
    if (!plist)
        Fail(error, path + " is no property list");
    return plist;
}

} // namespace

// `out` is cleared first, so a failure leaves an empty manifest and not values of an earlier one.
// True means that the manifest is a dictionary, not that it is complete: absent keys leave their
// fields empty, and FindBundle checks the ones it needs.
bool ReadManifest(const std::string& bundlePath, BundleManifest& out, std::string* error)
{
    out = BundleManifest{};
    CFPropertyListRef plist = ReadPlist(bundlePath + "/Contents/Info.plist", error);
    if (!plist)
        return false;
    // The root of a property list can be of another type, such as an array, so the type is tested
    // before the cast.
    if (CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        CFRelease(plist);
        return Fail(error, "the manifest is not a dictionary");
    }
    auto d = static_cast<CFDictionaryRef>(plist);
    out.identifier = StringAt(d, "CFBundleIdentifier");
    out.shortVersion = StringAt(d, "CFBundleShortVersionString");
    out.version = StringAt(d, "CFBundleVersion");
    out.executable = StringAt(d, "CFBundleExecutable");
    // A dictionary under this key marks a camera extension; a value of another type does not
    // count. It is borrowed from `plist`, so it has to be examined before the release below.
    CFTypeRef registration = CFDictionaryGetValue(d, CFSTR("CMIOExtension"));
    out.isCameraExtension = registration && CFGetTypeID(registration) == CFDictionaryGetTypeID();
    CFRelease(plist);
    return true;
}

// Builds the path without looking at the disk; an empty result means the manifest's name cannot be
// a single path component. Whether the program exists and can be run is for the caller to test.
std::string ExecutableOf(const std::string& bundlePath, const BundleManifest& manifest)
{
    if (!SafeComponent(manifest.executable))
        return std::string();
    return bundlePath + "/Contents/Linux/" + manifest.executable;
}

// The first usable setting wins. With XDG_DATA_HOME=/data the result is
// /data/pyxa/SystemExtensions; a relative value such as "data" is passed over and HOME is used.
// Processes meant to share one store must come to the same folder here.
std::string ExtensionStore::DefaultFolder()
{
    if (const char* named = std::getenv("PYXA_SYSTEM_EXTENSIONS_DIR"); named && *named)
        return named;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && data[0] == '/')
        return std::string(data) + "/pyxa/SystemExtensions";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/share/pyxa/SystemExtensions";
}

ExtensionStore::ExtensionStore(std::string folder) : m_Folder(std::move(folder)) {}

bool ExtensionStore::Load(std::vector<ExtensionRecord>& out, std::string* error) const
{
    out.clear();
    const std::string path = m_Folder + "/extensions.plist";
    std::error_code ec;
    // A store that was never saved has no file. That counts as an empty list and not as a failure,
    // so that a first activation can go on.
    if (!fs::exists(path, ec))
        return true;
    CFPropertyListRef plist = ReadPlist(path, error);
    if (!plist)
        return false;
    if (CFGetTypeID(plist) != CFArrayGetTypeID()) {
        CFRelease(plist);
        return Fail(error, path + " holds no list");
    }
    auto list = static_cast<CFArrayRef>(plist);
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        CFTypeRef v = CFArrayGetValueAtIndex(list, i);
        // One entry of the wrong type is passed over and does not make the whole list unreadable.
        if (!v || CFGetTypeID(v) != CFDictionaryGetTypeID())
            continue;
        auto d = static_cast<CFDictionaryRef>(v);
        ExtensionRecord r;
        r.identifier = StringAt(d, "identifier");
        r.shortVersion = StringAt(d, "shortVersion");
        r.version = StringAt(d, "version");
        r.bundlePath = StringAt(d, "bundle");
        r.enabled = BoolAt(d, "enabled");
        r.awaitingApproval = BoolAt(d, "awaitingApproval");
        r.uninstalling = BoolAt(d, "uninstalling");
        // Requests find records by identifier, so one without it could not be matched.
        if (!r.identifier.empty())
            out.push_back(std::move(r));
    }
    CFRelease(plist);
    return true;
}

bool ExtensionStore::Save(const std::vector<ExtensionRecord>& records, std::string* error) const
{
    std::error_code ec;
    fs::create_directories(m_Folder, ec);
    CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const ExtensionRecord& r : records) {
        CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
        PutString(d, "identifier", r.identifier);
        PutString(d, "shortVersion", r.shortVersion);
        PutString(d, "version", r.version);
        PutString(d, "bundle", r.bundlePath);
        PutBool(d, "enabled", r.enabled);
        PutBool(d, "awaitingApproval", r.awaitingApproval);
        PutBool(d, "uninstalling", r.uninstalling);
        // The array retains the dictionary, so the reference made above is given up right after.
        CFArrayAppendValue(list, d);
        CFRelease(d);
    }
    CFDataRef data = CFPropertyListCreateData(nullptr, list, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    CFRelease(list);
    if (!data)
        return Fail(error, "cannot write the record");
    const std::string path = m_Folder + "/extensions.plist";
    // The list goes to a second file in the same folder and is then renamed over the old one. The
    // rename replaces the file in one step, so a reader finds the old list or the new one, not a
    // half-written one.
    const std::string temporary = path + ".new";
    bool ok = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), CFDataGetLength(data));
        ok = static_cast<bool>(out);
    }
    CFRelease(data);
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0)
        return Fail(error, "cannot write " + path);
    return true;
}

// Copies the bundle to identifier/version/name below the store's folder: version 12 of
// com.example.cam in cam.systemextension goes to com.example.cam/12/cam.systemextension.
// `installed` is set on success alone. The record is not touched; the caller saves it afterwards.
bool ExtensionStore::Install(const std::string& bundlePath, const BundleManifest& manifest,
                             std::string& installed, std::string* error) const
{
    std::error_code ec;
    const fs::path source = fs::weakly_canonical(bundlePath, ec);
    const std::string name = source.filename().string();
    // These three strings become folder names, and the first two come from the bundle's own
    // manifest, so they are checked before a path is built and before remove_all is given it.
    if (!SafeComponent(manifest.identifier) || !SafeComponent(manifest.version) || !SafeComponent(name))
        return Fail(error, "the extension's identifier, version or folder name cannot name a folder");
    const fs::path target = fs::path(m_Folder) / manifest.identifier / manifest.version / name;
    // An earlier copy of the same version is cleared away first; otherwise files that the new
    // bundle no longer has would stay in it.
    fs::remove_all(target, ec);
    fs::create_directories(target.parent_path(), ec);
    fs::copy(source, target, fs::copy_options::recursive, ec);
    if (ec)
        return Fail(error, "cannot copy the extension: " + ec.message());
    installed = target.string();
    return true;
}

void ExtensionStore::RemoveCopy(const std::string& installed) const
{
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(m_Folder, ec);
    const fs::path copy = fs::weakly_canonical(installed, ec);
    // The slash at the end keeps the comparison to whole components: with the folder /s/ext,
    // /s/extra/x does not match, and neither does the folder itself. Paths outside the store are
    // left alone.
    const std::string f = folder.string() + "/";
    if (installed.empty() || copy.string().compare(0, f.size(), f) != 0)
        return;
    fs::remove_all(copy, ec);
    // The version folder goes too when it is empty.
    fs::remove(copy.parent_path(), ec);
}

ExtensionStore::Lock::Lock(const ExtensionStore& store)
{
    std::error_code ec;
    fs::create_directories(store.Folder(), ec);
    // The lock sits on a file of its own because Save replaces extensions.plist by a rename, and a
    // lock on that file would stay with the replaced one. Each Lock opens the file anew, so it
    // also holds off other threads of this process, and a second Lock taken by a thread that
    // already holds one would wait forever. O_CLOEXEC keeps a launched program from inheriting the
    // descriptor and the lock with it.
    m_Fd = open((store.Folder() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A signal can interrupt the wait; it is then taken up again.
    if (m_Fd >= 0)
        while (flock(m_Fd, LOCK_EX) != 0 && errno == EINTR) {
        }
}

ExtensionStore::Lock::~Lock()
{
    if (m_Fd >= 0)
        close(m_Fd); // releases the lock
}

} // namespace pyxa_sysext
