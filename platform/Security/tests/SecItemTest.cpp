// The SecItem calls over the in-memory keychain: what they store and return, what they refuse,
// and how a failing keychain shows through.

#include <Security/Security.h>
#include <keychain/InMemoryKeychain.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

using keychain::Bytes;
using keychain::CInMemoryKeychain;

// A dictionary owned by the test.
class Dict
{
public:
    // These callbacks make the dictionary retain its keys and values, so Text and Data can release
    // their own reference after Set.
    Dict()
        : m_Dict(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks))
    {
    }
    ~Dict() { CFRelease(m_Dict); }
    // A copy would release the same dictionary a second time.
    Dict(const Dict&) = delete;
    Dict& operator=(const Dict&) = delete;

    // Replaces the value of a key already present, which lets a case start from Item and then
    // spoil one entry. Returns the object itself for chaining.
    Dict& Set(CFStringRef key, CFTypeRef value)
    {
        CFDictionarySetValue(m_Dict, key, value);
        return *this;
    }
    // Passes the length explicitly, so text with a zero character inside arrives whole.
    Dict& Text(CFStringRef key, const std::string& text)
    {
        CFStringRef value =
            CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                    static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
        Set(key, value);
        CFRelease(value);
        return *this;
    }
    Dict& Data(CFStringRef key, const std::string& bytes)
    {
        CFDataRef value = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                       static_cast<CFIndex>(bytes.size()));
        Set(key, value);
        CFRelease(value);
        return *this;
    }
    // Fills in the full key of an item: the generic password class, the fixed service "svc" and
    // the given account.
    Dict& Item(const std::string& account)
    {
        Set(kSecClass, kSecClassGenericPassword);
        Text(kSecAttrService, "svc");
        return Text(kSecAttrAccount, account);
    }
    CFDictionaryRef get() const { return m_Dict; }

private:
    CFMutableDictionaryRef m_Dict;
};

std::string DataText(CFTypeRef value)
{
    EXPECT_EQ(CFGetTypeID(value), CFDataGetTypeID());
    const CFDataRef data = static_cast<CFDataRef>(value);
    // Uses the length, since the data may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<size_t>(CFDataGetLength(data)));
}

Bytes B(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Follows one item through its whole life, each step relying on the state the step before left.
TEST(SecItem, StoresFindsUpdatesAndDeletesOneItemPerServiceAndAccount)
{
    // Serves the SecItem calls until the end of the test, where its destructor removes it.
    CInMemoryKeychain keychain;
    Dict add;
    // The explicit length 3 keeps the bytes after the zero, so the test shows that the generic
    // attribute is not treated as C text.
    add.Item("cam").Data(kSecValueData, "sécret").Data(kSecAttrGeneric, std::string("\x01\x00\xff", 3));
    ASSERT_EQ(SecItemAdd(add.get(), nullptr), errSecSuccess);
    // The same dictionary again has the same service and account, so the second add must be
    // refused.
    EXPECT_EQ(SecItemAdd(add.get(), nullptr), errSecDuplicateItem);

    // Data alone comes back as data.
    Dict query;
    query.Item("cam").Set(kSecReturnData, kCFBooleanTrue).Set(kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef result = nullptr;
    ASSERT_EQ(SecItemCopyMatching(query.get(), &result), errSecSuccess);
    EXPECT_EQ(DataText(result), "sécret");
    // The caller owns what SecItemCopyMatching returned, so it is released before `result` is used
    // again.
    CFRelease(result);

    // Attributes come back as a dictionary, with the data when it was asked for.
    query.Set(kSecReturnAttributes, kCFBooleanTrue);
    ASSERT_EQ(SecItemCopyMatching(query.get(), &result), errSecSuccess);
    ASSERT_EQ(CFGetTypeID(result), CFDictionaryGetTypeID());
    const CFDictionaryRef attributes = static_cast<CFDictionaryRef>(result);
    // The values are borrowed from the dictionary, so releasing `result` once is enough.
    EXPECT_EQ(DataText(CFDictionaryGetValue(attributes, kSecValueData)), "sécret");
    EXPECT_EQ(DataText(CFDictionaryGetValue(attributes, kSecAttrGeneric)), std::string("\x01\x00\xff", 3));
    CFRelease(result);

    Dict update;
    // No class, service or account here: SecItemUpdate refuses them in the dictionary of changes.
    update.Data(kSecValueData, "new").Data(kSecAttrGeneric, "pin2");
    Dict match;
    match.Item("cam");
    ASSERT_EQ(SecItemUpdate(match.get(), update.get()), errSecSuccess);
    ASSERT_EQ(keychain.Items().size(), 1u);
    EXPECT_EQ(keychain.Items()[0].data, B("new"));
    EXPECT_EQ(keychain.Items()[0].generic, B("pin2"));

    // Without a return option nothing is returned, but the status still tells whether it exists.
    Dict exists;
    exists.Item("cam");
    // A marker that is not null and is never dereferenced; it shows that the call itself clears
    // the result.
    result = reinterpret_cast<CFTypeRef>(1);
    EXPECT_EQ(SecItemCopyMatching(exists.get(), &result), errSecSuccess);
    EXPECT_EQ(result, nullptr);

    ASSERT_EQ(SecItemDelete(match.get()), errSecSuccess);
    EXPECT_TRUE(keychain.Items().empty());
    // With the item gone, delete, lookup and update must each report that nothing matched.
    EXPECT_EQ(SecItemDelete(match.get()), errSecItemNotFound);
    EXPECT_EQ(SecItemCopyMatching(query.get(), &result), errSecItemNotFound);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(SecItemUpdate(match.get(), update.get()), errSecItemNotFound);
}

// Two items share the service and one shares only the account, so the result shows that the
// service alone decides.
TEST(SecItem, DeleteByServiceRemovesEveryAccountOfThatServiceOnly)
{
    CInMemoryKeychain keychain;
    keychain.Put({"svc", "a", B("1"), std::nullopt});
    keychain.Put({"svc", "b", B("2"), std::nullopt});
    keychain.Put({"other", "a", B("3"), std::nullopt});
    Dict query;
    // Without an account the query covers both "svc" items, and a single delete removes them.
    query.Set(kSecClass, kSecClassGenericPassword).Text(kSecAttrService, "svc");
    ASSERT_EQ(SecItemDelete(query.get()), errSecSuccess);
    ASSERT_EQ(keychain.Items().size(), 1u);
    EXPECT_EQ(keychain.Items()[0].service, "other");
}

// Each case breaks one rule of the dictionary format, and the counters at the end show that the
// backend was not called.
TEST(SecItem, RefusesMalformedDictionariesWithoutTouchingTheKeychain)
{
    CInMemoryKeychain keychain;
    keychain.Put({"svc", "cam", B("pw"), std::nullopt});
    CFNumberRef number = nullptr;
    const int one = 1;
    // A valid object of the wrong type, for the case where the account is not text.
    number = CFNumberCreate(nullptr, kCFNumberIntType, &one);

    struct Case
    {
        const char* name;
        std::function<void(Dict&)> fill;
    };
    const Case cases[] = {
        {"no class", [](Dict& d) { d.Text(kSecAttrAccount, "cam"); }},
        {"another class", [](Dict& d) { d.Item("cam").Text(kSecClass, "inet"); }},
        {"account not text", [&](Dict& d) { d.Item("cam").Set(kSecAttrAccount, number); }},
        {"data not data", [](Dict& d) { d.Item("cam").Text(kSecValueData, "pw"); }},
        {"unknown key", [](Dict& d) { d.Item("cam").Text(CFSTR("labl"), "x"); }},
        {"zero in the account", [](Dict& d) { d.Item(std::string("cam\0x", 5)); }},
        {"limit all", [](Dict& d) { d.Item("cam").Text(kSecMatchLimit, "m_LimitAll"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dict query;
        c.fill(query);
        CFTypeRef result = nullptr;
        EXPECT_EQ(SecItemAdd(query.get(), nullptr), errSecParam);
        EXPECT_EQ(SecItemDelete(query.get()), errSecParam);
        // Added after the first two calls, because both refuse any return key and would then fail
        // for that reason instead of the case's own.
        query.Set(kSecReturnData, kCFBooleanTrue);
        EXPECT_EQ(SecItemCopyMatching(query.get(), &result), errSecParam);
        EXPECT_EQ(result, nullptr);
    }
    // A null dictionary is answered like a malformed one.
    EXPECT_EQ(SecItemAdd(nullptr, nullptr), errSecParam);

    // An update changes the secret and the caller's attribute, never which item it is.
    Dict match;
    // A valid query for the stored item, so the two refusals below come from the dictionary of
    // changes.
    match.Item("cam");
    Dict rename;
    rename.Text(kSecAttrAccount, "other");
    EXPECT_EQ(SecItemUpdate(match.get(), rename.get()), errSecParam);
    // Changing nothing is refused as well, although the query matches an item.
    Dict nothing;
    EXPECT_EQ(SecItemUpdate(match.get(), nothing.get()), errSecParam);
    Dict queryWithData;
    // Here the changes are valid and the query is at fault, as it carries a secret.
    queryWithData.Item("cam").Data(kSecValueData, "pw");
    Dict update;
    update.Data(kSecValueData, "x");
    EXPECT_EQ(SecItemUpdate(queryWithData.get(), update.get()), errSecParam);

    ASSERT_EQ(keychain.Items().size(), 1u);
    EXPECT_EQ(keychain.Items()[0].data, B("pw"));
    // Put does not count as a call, so zero for every operation means that each refusal came
    // before the backend.
    for (int op = 0; op < CInMemoryKeychain::c_operationCount; ++op)
        EXPECT_EQ(keychain.Calls(static_cast<CInMemoryKeychain::EOperation>(op)), 0);
    // Released after the loop, because one case captures `number` by reference.
    CFRelease(number);
}

TEST(SecItem, ALockedKeychainAnswersLockedAndKeepsItsItems)
{
    CInMemoryKeychain keychain;
    keychain.Put({"svc", "cam", B("pw"), std::nullopt});
    // Lasts until it is set back below, so lookup, add and delete all meet the same failure.
    keychain.SetFailure(errSecInteractionNotAllowed);
    Dict query;
    query.Item("cam").Set(kSecReturnData, kCFBooleanTrue);
    CFTypeRef result = nullptr;
    EXPECT_EQ(SecItemCopyMatching(query.get(), &result), errSecInteractionNotAllowed);
    EXPECT_EQ(result, nullptr);
    Dict add;
    add.Item("new").Data(kSecValueData, "x");
    EXPECT_EQ(SecItemAdd(add.get(), nullptr), errSecInteractionNotAllowed);
    Dict match;
    match.Item("cam");
    EXPECT_EQ(SecItemDelete(match.get()), errSecInteractionNotAllowed);
    // Lifts the lasting failure, so that the next part sees the one-time failure alone.
    keychain.SetFailure(errSecSuccess);

    keychain.FailNext(CInMemoryKeychain::c_add, errSecAuthFailed);
    EXPECT_EQ(SecItemAdd(add.get(), nullptr), errSecAuthFailed);
    // The same add now succeeds. Had a refused attempt stored the item, this would give
    // errSecDuplicateItem.
    EXPECT_EQ(SecItemAdd(add.get(), nullptr), errSecSuccess);
    // "cam", which the refused delete left in place, and "new".
    EXPECT_EQ(keychain.Items().size(), 2u);
}

// Without a session bus there is no Secret Service: the calls fail at once and no item is kept
// anywhere else. Runs on the real backend, so it must not share its process with a bus.
TEST(SecItem, WithoutASecretServiceNothingIsStored)
{
    // This directory is not created, so the address below leads to no socket; the process id keeps
    // the name apart from that of other runs.
    const std::string dir = ::testing::TempDir() + "/no-bus-" + std::to_string(getpid());
    // The last argument replaces an address already in the environment. No in-memory keychain
    // exists in this test, so the calls go to the Secret Service backend.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/none").c_str(), 1);
    Dict add;
    add.Item("cam").Data(kSecValueData, "pw");
    // The failed connection is neither a denied access nor a locked item, so StatusOf gives its
    // default.
    EXPECT_EQ(SecItemAdd(add.get(), nullptr), errSecNotAvailable);
    Dict query;
    query.Item("cam").Set(kSecReturnData, kCFBooleanTrue);
    CFTypeRef result = nullptr;
    // The lookup reports the missing service rather than errSecItemNotFound, so a caller can tell
    // the two apart.
    EXPECT_EQ(SecItemCopyMatching(query.get(), &result), errSecNotAvailable);
    EXPECT_EQ(result, nullptr);
}

} // namespace
