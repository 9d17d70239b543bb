/*
 * Turns the dictionaries of the four SecItem calls into plain queries, items and changes, and
 * hands them to the backend in service. Each call first runs Parse, which visits every entry
 * through ParseEntry and leaves one status, then checks which keys that call permits; a refused
 * dictionary gives errSecParam before a backend is chosen. WithBackend then picks the backend and
 * runs the call under g_Mutex, the lock that also guards installing and removing. For a lookup,
 * NewResult builds the object that the caller must release.
 */
#include <Security/SecItem.h>
#include <keychain/Backend.h>

#include <mutex>

namespace keychain {
// The Secret Service, made on first use (SecretServiceBackend.cpp).
IBackend& SecretServiceBackend();
} // namespace keychain

extern "C" {
const CFStringRef kSecClass = CFSTR("class");
const CFStringRef kSecClassGenericPassword = CFSTR("genp");
const CFStringRef kSecAttrService = CFSTR("svce");
const CFStringRef kSecAttrAccount = CFSTR("acct");
const CFStringRef kSecAttrGeneric = CFSTR("gena");
const CFStringRef kSecValueData = CFSTR("v_Data");
const CFStringRef kSecReturnData = CFSTR("r_Data");
const CFStringRef kSecReturnAttributes = CFSTR("r_Attributes");
const CFStringRef kSecMatchLimit = CFSTR("m_Limit");
const CFStringRef kSecMatchLimitOne = CFSTR("m_LimitOne");
}

namespace {

using keychain::Bytes;

// Serves one call at a time, so that a backend sees no concurrent calls and is not removed
// while it serves.
std::mutex g_Mutex;
// Not owned; the last element serves. Each pointer must be removed before its backend is
// destroyed.
std::vector<keychain::IBackend*> g_Installed;

// A dictionary taken apart. Each flag says which keys it held.
struct SParsed
{
    // True once the class entry named the generic password class; a different class also sets
    // `status`.
    bool hasClass = false;
    keychain::SQuery query;
    std::optional<Bytes> data;
    std::optional<Bytes> generic;
    bool returnData = false;
    bool returnAttributes = false;
    // Set when a return key is present, even with the value false, so a delete query holding
    // kSecReturnData = false is still refused.
    bool hasReturnKeys = false;
    bool hasLimit = false;
    OSStatus status = errSecSuccess;
};

// Text with a zero character is refused: the Secret Service keeps attributes as C strings, so
// "a\0b" would name the item of "a".
bool ReadString(CFTypeRef value, std::optional<std::string>& out)
{
    if (CFGetTypeID(value) != CFStringGetTypeID())
        return false;
    const NSString* string = static_cast<CFStringRef>(value);
    if (!string->utf8Valid() || string->utf8().find('\0') != std::string::npos)
        return false;
    out = string->utf8();
    return true;
}

// Copies the bytes. Data of length zero gives an empty but present value, which counts as given:
// an update with it clears the secret, while an absent key leaves the secret alone.
bool ReadData(CFTypeRef value, std::optional<Bytes>& out)
{
    if (CFGetTypeID(value) != CFDataGetTypeID())
        return false;
    const CFDataRef data = static_cast<CFDataRef>(value);
    const UInt8* bytes = CFDataGetBytePtr(data);
    out = Bytes(bytes, bytes + CFDataGetLength(data));
    return true;
}

bool ReadBoolean(CFTypeRef value, bool& out)
{
    if (CFGetTypeID(value) != CFBooleanGetTypeID())
        return false;
    out = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0;
    return true;
}

// Runs once for each entry, in no order to rely on. The first bad entry fixes the status and the
// rest are skipped, as the walk itself cannot be stopped.
void ParseEntry(const void* key, const void* value, void* context)
{
    SParsed& p = *static_cast<SParsed*>(context);
    if (p.status != errSecSuccess)
        return;
    // Stays false for a key that no branch knows, so an unknown key is refused instead of ignored.
    bool ok = false;
    if (CFEqual(key, kSecClass)) {
        ok = CFEqual(value, kSecClassGenericPassword);
        p.hasClass = ok;
    } else if (CFEqual(key, kSecAttrService)) {
        ok = ReadString(value, p.query.service);
    } else if (CFEqual(key, kSecAttrAccount)) {
        ok = ReadString(value, p.query.account);
    } else if (CFEqual(key, kSecAttrGeneric)) {
        ok = ReadData(value, p.generic);
    } else if (CFEqual(key, kSecValueData)) {
        ok = ReadData(value, p.data);
    } else if (CFEqual(key, kSecReturnData)) {
        ok = ReadBoolean(value, p.returnData);
        p.hasReturnKeys = true;
    } else if (CFEqual(key, kSecReturnAttributes)) {
        ok = ReadBoolean(value, p.returnAttributes);
        p.hasReturnKeys = true;
    } else if (CFEqual(key, kSecMatchLimit)) {
        // The one accepted limit matches what SecItemCopyMatching does, which is to return a
        // single item.
        ok = CFEqual(value, kSecMatchLimitOne);
        p.hasLimit = true;
    }
    if (!ok)
        p.status = errSecParam;
}

SParsed Parse(CFDictionaryRef dictionary)
{
    SParsed parsed;
    // A null or foreign object becomes a status, so callers need no check of their own. An empty
    // dictionary parses without error and is refused later for the keys it lacks.
    if (dictionary == nullptr || CFGetTypeID(dictionary) != CFDictionaryGetTypeID()) {
        parsed.status = errSecParam;
        return parsed;
    }
    CFDictionaryApplyFunction(dictionary, ParseEntry, &parsed);
    return parsed;
}

// A query names items; it carries neither a secret nor return options, unless `forCopy`.
bool IsQuery(const SParsed& p, bool forCopy)
{
    // Service and account are both optional here: a query with the class alone names every item,
    // also for update and delete.
    return p.status == errSecSuccess && p.hasClass && !p.data && !p.generic &&
           (forCopy || (!p.hasReturnKeys && !p.hasLimit));
}

// Runs `call` with the backend in service while holding g_Mutex. The mutex is not recursive, so a
// backend must not use the SecItem calls, InstallBackend or RemoveBackend from inside a call.
template <class Call> OSStatus WithBackend(Call call)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    try {
        // The Secret Service backend is not even created while another one is installed.
        return call(g_Installed.empty() ? keychain::SecretServiceBackend() : *g_Installed.back());
    } catch (const std::bad_alloc&) {
        // Running out of memory in the backend becomes a status, so that the exception does not
        // leave through a C function.
        return errSecAllocate;
    }
}

CFDataRef NewData(const Bytes& bytes)
{
    return CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
}

CFStringRef NewString(const std::string& text)
{
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// Takes over the caller's reference to `value`: the dictionary retains its own, so the one from
// creation is released here. A null value leaves the key out.
void SetOwned(CFMutableDictionaryRef dictionary, CFStringRef key, CFTypeRef value)
{
    if (value == nullptr)
        return;
    CFDictionarySetValue(dictionary, key, value);
    CFRelease(value);
}

// Gives an object the caller owns: a dictionary when attributes were asked for, with the secret
// inside if that was asked for too; otherwise the bare data, or null when neither was requested.
CFTypeRef NewResult(const keychain::SItem& item, const SParsed& p)
{
    if (!p.returnAttributes)
        return p.returnData ? NewData(item.data) : nullptr;
    CFMutableDictionaryRef attributes = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(attributes, kSecClass, kSecClassGenericPassword);
    SetOwned(attributes, kSecAttrService, NewString(item.service));
    SetOwned(attributes, kSecAttrAccount, NewString(item.account));
    if (item.generic)
        SetOwned(attributes, kSecAttrGeneric, NewData(*item.generic));
    if (p.returnData)
        SetOwned(attributes, kSecValueData, NewData(item.data));
    return attributes;
}

} // namespace

namespace keychain {

void InstallBackend(IBackend* backend)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Installed.push_back(backend);
}

// Waits for a running call to end. It removes one entry from any position, so a backend installed
// twice must be removed twice; an unknown one changes nothing.
void RemoveBackend(IBackend* backend)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    for (auto it = g_Installed.begin(); it != g_Installed.end(); ++it) {
        if (*it == backend) {
            g_Installed.erase(it);
            return;
        }
    }
}

} // namespace keychain

extern "C" {

OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result)
{
    // Cleared before any check, so that each failing path leaves null and not the caller's old
    // pointer.
    if (result)
        *result = nullptr;
    const SParsed p = Parse(query);
    if (!IsQuery(p, true))
        return errSecParam;
    if ((p.returnData || p.returnAttributes) && result == nullptr)
        return errSecParam;
    std::vector<keychain::SItem> items;
    // Passing returnData on means that a query for existence or attributes does not load the
    // secret.
    const OSStatus status =
        WithBackend([&](keychain::IBackend& backend) { return backend.Find(p.query, p.returnData, items); });
    if (status != errSecSuccess)
        return status;
    // Guards front() below against a backend that reports success without an item.
    if (items.empty())
        return errSecItemNotFound;
    if (result)
        *result = NewResult(items.front(), p);
    return errSecSuccess;
}

OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result)
{
    if (result)
        *result = nullptr;
    const SParsed p = Parse(attributes);
    if (p.status != errSecSuccess || !p.hasClass || p.hasReturnKeys || p.hasLimit)
        return errSecParam;
    // A missing service or account is stored as empty text and is still part of the key: two adds
    // for "svc" without an account collide. A missing generic attribute stays absent.
    keychain::SItem item{p.query.service.value_or(std::string()), p.query.account.value_or(std::string()),
                         p.data.value_or(Bytes()), p.generic};
    return WithBackend([&](keychain::IBackend& backend) { return backend.Add(item); });
}

OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate)
{
    // Both dictionaries are checked before the backend is called, so a bad change list leaves the
    // items as they were.
    const SParsed q = Parse(query);
    if (!IsQuery(q, false))
        return errSecParam;
    const SParsed u = Parse(attributesToUpdate);
    // Only the secret and the caller's own attribute may change; an item keeps its key.
    if (u.status != errSecSuccess || u.hasClass || u.query.service || u.query.account || u.hasReturnKeys ||
        u.hasLimit || (!u.data && !u.generic))
        return errSecParam;
    const keychain::SChanges changes{u.data, u.generic};
    return WithBackend([&](keychain::IBackend& backend) { return backend.Update(q.query, changes); });
}

OSStatus SecItemDelete(CFDictionaryRef query)
{
    const SParsed p = Parse(query);
    if (!IsQuery(p, false))
        return errSecParam;
    return WithBackend([&](keychain::IBackend& backend) { return backend.Delete(p.query); });
}

} // extern "C"
