// The SecItem calls against a real Secret Service: a gnome-keyring with a fresh login keyring on a
// private session bus (run_with_keyring.sh). The tests run in order in one process; the last one
// locks the keyring.

#include <Security/Security.h>

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs items through add, read, update and delete with the SecItem calls and checks the status
// codes and the stored bytes. NewItemQuery builds the dictionary that names one item by class,
// service and account; Add extends it with the data and an optional generic attribute, Read with
// the request to return both. Whoever calls NewItemQuery owns the dictionary and must release it.
// The second test has to stay last, because it leaves the default collection locked for the rest
// of the process.
CFMutableDictionaryRef NewItemQuery(const char* account)
{
    CFMutableDictionaryRef query = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
    CFStringRef service = CFStringCreateWithCString(nullptr, "org.pyxa.test", kCFStringEncodingUTF8);
    CFStringRef name = CFStringCreateWithCString(nullptr, account, kCFStringEncodingUTF8);
    CFDictionarySetValue(query, kSecAttrService, service);
    CFDictionarySetValue(query, kSecAttrAccount, name);
    // The dictionary retains what is stored in it, so the local references can go while the query
    // keeps both strings alive.
    CFRelease(service);
    CFRelease(name);
    return query;
}

// The length is passed along, so zero bytes inside the string survive, and an empty string is
// stored as data of length zero instead of being left out.
void SetData(CFMutableDictionaryRef dict, CFStringRef key, const std::string& bytes)
{
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                  static_cast<CFIndex>(bytes.size()));
    CFDictionarySetValue(dict, key, data);
    CFRelease(data);
}

// A missing value, or one that is not data, gives a marker text, which keeps an absent attribute
// apart from one that is present but empty.
std::string Bytes(CFTypeRef value)
{
    if (value == nullptr || CFGetTypeID(value) != CFDataGetTypeID())
        return "<none>";
    const CFDataRef data = static_cast<CFDataRef>(value);
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<size_t>(CFDataGetLength(data)));
}

// Status, data and generic attribute of the account's item.
OSStatus Read(const char* account, std::string& data, std::string& generic)
{
    CFMutableDictionaryRef query = NewItemQuery(account);
    CFDictionarySetValue(query, kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query, kSecReturnAttributes, kCFBooleanTrue);
    CFTypeRef result = nullptr;
    const OSStatus status = SecItemCopyMatching(query, &result);
    CFRelease(query);
    if (result) {
        // The values belong to the result dictionary, so they are copied out before it is
        // released. Without a result both strings keep what they held before the call.
        data = Bytes(CFDictionaryGetValue(static_cast<CFDictionaryRef>(result), kSecValueData));
        generic = Bytes(CFDictionaryGetValue(static_cast<CFDictionaryRef>(result), kSecAttrGeneric));
        CFRelease(result);
    }
    return status;
}

// A null `generic` leaves the attribute out altogether, which is not the same as storing an empty
// one.
OSStatus Add(const char* account, const std::string& data, const std::string* generic)
{
    CFMutableDictionaryRef item = NewItemQuery(account);
    SetData(item, kSecValueData, data);
    if (generic)
        SetData(item, kSecAttrGeneric, *generic);
    const OSStatus status = SecItemAdd(item, nullptr);
    CFRelease(item);
    return status;
}

TEST(SecretService, StoresUpdatesAndDeletesItems)
{
    // The length of 7 counts the leading zero byte, two bytes above 0x7f and the four characters
    // of " pin". Without it the string would end at the first byte and be empty.
    const std::string pin("\x00\x9f\xff pin", 7);
    ASSERT_EQ(Add("cam one", "päss wörd", &pin), errSecSuccess);
    EXPECT_EQ(Add("cam one", "again", nullptr), errSecDuplicateItem);

    std::string data, generic;
    ASSERT_EQ(Read("cam one", data, generic), errSecSuccess);
    EXPECT_EQ(data, "päss wörd");
    EXPECT_EQ(generic, pin);

    CFMutableDictionaryRef query = NewItemQuery("cam one");
    CFMutableDictionaryRef changes = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
    SetData(changes, kSecValueData, "second");
    SetData(changes, kSecAttrGeneric, "pin 2");
    EXPECT_EQ(SecItemUpdate(query, changes), errSecSuccess);
    ASSERT_EQ(Read("cam one", data, generic), errSecSuccess);
    EXPECT_EQ(data, "second");
    EXPECT_EQ(generic, "pin 2");

    // An item without data and without the caller's attribute.
    ASSERT_EQ(Add("cam two", "", nullptr), errSecSuccess);
    ASSERT_EQ(Read("cam two", data, generic), errSecSuccess);
    EXPECT_EQ(data, "");
    EXPECT_EQ(generic, "<none>");

    // The query names only the first account, so deleting it twice finds nothing the second time,
    // and the other item must still be readable.
    EXPECT_EQ(SecItemDelete(query), errSecSuccess);
    EXPECT_EQ(SecItemDelete(query), errSecItemNotFound);
    EXPECT_EQ(Read("cam one", data, generic), errSecItemNotFound);
    EXPECT_EQ(Read("cam two", data, generic), errSecSuccess);
    CFRelease(changes);
    CFRelease(query);
}

TEST(SecretService, ALockedKeyringIsNeitherReadNorWrittenNorUnlocked)
{
    ASSERT_EQ(Add("cam three", "pw", nullptr), errSecSuccess);

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects it locked, here the one collection in the list.
    ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1)
        << (error ? error->message : "");
    // Frees the list nodes only; the reference to the collection is dropped separately.
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);

    std::string data, generic;
    EXPECT_EQ(Read("cam three", data, generic), errSecInteractionNotAllowed);
    EXPECT_EQ(Add("cam four", "pw", nullptr), errSecInteractionNotAllowed);
    CFMutableDictionaryRef query = NewItemQuery("cam three");
    EXPECT_EQ(SecItemDelete(query), errSecInteractionNotAllowed);
    CFRelease(query);
}

} // namespace
