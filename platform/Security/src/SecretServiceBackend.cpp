// Keychain items in the user's Secret Service, through libsecret: each item is a secret of the
// schema below in the default collection, found by its service and account attributes; the
// generic attribute is kept as hexadecimal text. A locked collection is never unlocked (that
// would prompt the user from a call that must not block); when there is no service or no
// default collection, nothing is stored anywhere else.

#include <keychain/Backend.h>

#include <libsecret/secret.h>

#include <memory>

namespace keychain {
namespace {

// The schema name is stored with each item and matched in searches, so changing it would hide the
// items already stored. The attribute names must equal the texts given to Insert and to the
// lookups in ItemOf. The entry with a null name ends the list.
const SecretSchema c_Schema = {"org.pyxa.Keychain.GenericPassword",
                               SECRET_SCHEMA_NONE,
                               {
                                   {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   {"generic", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                               },
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};

// The deleters here each drop one reference, so the smart pointers must be given a reference that
// the caller owns. unique_ptr does not run its deleter on null, which spares them a check.
struct GObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GRef = std::unique_ptr<T, GObjectUnref>;

struct GHashTableUnref
{
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, GHashTableUnref>;

struct GListFree
{
    // Frees the list nodes and the reference each holds to its item. Loops borrow the items, which
    // are therefore valid while the list lives.
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, GListFree>;

struct SecretValueUnref
{
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, SecretValueUnref>;

// Attributes are text and cannot hold a zero byte, so each byte becomes two lowercase digits, high
// half first: 01 00 ff gives "0100ff".
std::string ToHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The inverse of ToHex, strict about its form: uppercase letters, other characters or an odd
// length give no value. Empty text gives empty but present bytes.
std::optional<Bytes> FromHex(const char* text)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    Bytes bytes;
    for (const char* p = text; *p; p += 2) {
        const int high = nibble(p[0]);
        // With an odd length the last digit has no partner: for "abc" the second round sees "c"
        // and the terminator, and returns before `p` can step past the end.
        const int low = p[1] ? nibble(p[1]) : -1;
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

// The table frees its values but not its names. Names must outlive it, as the literals used here
// do, and values must come from the GLib allocator, which is why Insert duplicates them.
Attributes NewAttributes()
{
    return Attributes(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
}

void Insert(GHashTable* table, const char* name, const std::string& value)
{
    g_hash_table_insert(table, const_cast<char*>(name), g_strdup(value.c_str()));
}

// Takes over `error` and frees it. It returns a failure for every input, null included, so callers
// can return the result directly. Whatever is neither a denied access nor a locked item counts as
// the service being unavailable.
OSStatus StatusOf(GError* error)
{
    OSStatus status = errSecNotAvailable;
    if (error && error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_ACCESS_DENIED)
        status = errSecAuthFailed;
    else if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        status = errSecInteractionNotAllowed;
    if (error)
        g_error_free(error);
    return status;
}

// A connection of its own for each call: the shared one caches the collections' properties,
// and a locked state read from that cache could be stale.
class CCall
{
public:
    // Opens, then finds the matching items.
    OSStatus Search(const SQuery& query, bool withSecrets, ItemList& items)
    {
        if (const OSStatus status = Open())
            return status;
        // A field missing from the query is left out of the table, so the search accepts any value
        // for it.
        Attributes attributes = NewAttributes();
        if (query.service)
            Insert(attributes.get(), "service", *query.service);
        if (query.account)
            Insert(attributes.get(), "account", *query.account);
        GError* error = nullptr;
        // SECRET_SEARCH_ALL is needed because the search would otherwise stop at the first match,
        // and Update and Delete must reach them all. The unlock flag is left out so that no prompt
        // appears.
        const int flags = SECRET_SEARCH_ALL | (withSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
        items.reset(secret_collection_search_sync(m_Collection.get(), &c_Schema, attributes.get(),
                                                  static_cast<SecretSearchFlags>(flags), nullptr, &error));
        if (error)
            return StatusOf(error);
        // An empty GList is a null pointer, so null without an error means that nothing matched.
        return items ? errSecSuccess : errSecItemNotFound;
    }

    // Borrowed from this object, and set once Search has got past Open; errSecItemNotFound from
    // Search implies that.
    SecretCollection* Collection() const { return m_Collection.get(); }

private:
    // The default collection, unlocked; errSecSuccess when the call may go on.
    OSStatus Open()
    {
        GError* error = nullptr;
        m_Service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                 nullptr, &error));
        if (!m_Service)
            return StatusOf(error);
        m_Collection.reset(secret_collection_for_alias_sync(m_Service.get(), SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &error));
        // Null without an error means that the default alias points to no collection, which
        // differs from a service that cannot be reached.
        if (!m_Collection)
            return error ? StatusOf(error) : errSecNoSuchKeychain;
        // Checked before searching, so that a locked keyring is reported as locked and not as a
        // missing item.
        if (secret_collection_get_locked(m_Collection.get()))
            return errSecInteractionNotAllowed;
        return errSecSuccess;
    }

    // Declared before the collection so that it is released after it.
    GRef<SecretService> m_Service;
    GRef<SecretCollection> m_Collection;
};

// Reads the attributes but not the secret, so `data` stays empty for the caller to fill. The
// looked-up texts belong to the table and are copied before it is released.
SItem ItemOf(SecretItem* secretItem)
{
    SItem item;
    Attributes attributes(secret_item_get_attributes(secretItem));
    if (const char* service = static_cast<const char*>(g_hash_table_lookup(attributes.get(), "service")))
        item.service = service;
    if (const char* account = static_cast<const char*>(g_hash_table_lookup(attributes.get(), "account")))
        item.account = account;
    // Text that is not valid hexadecimal leaves the generic attribute absent; the item itself is
    // still returned.
    if (const char* generic = static_cast<const char*>(g_hash_table_lookup(attributes.get(), "generic")))
        item.generic = FromHex(generic);
    return item;
}

Attributes AttributesOf(const SItem& item)
{
    Attributes attributes = NewAttributes();
    Insert(attributes.get(), "service", item.service);
    Insert(attributes.get(), "account", item.account);
    if (item.generic)
        Insert(attributes.get(), "generic", ToHex(*item.generic));
    return attributes;
}

// The length is passed along because a secret may contain zero bytes.
Value NewValue(const Bytes& data)
{
    return Value(secret_value_new(reinterpret_cast<const gchar*>(data.empty() ? nullptr : data.data()),
                                  static_cast<gssize>(data.size()), "application/octet-stream"));
}

class CSecretServiceBackend final : public IBackend
{
public:
    OSStatus Find(const SQuery& query, bool withData, std::vector<SItem>& items) override
    {
        CCall call;
        ItemList found;
        OSStatus status = call.Search(query, withData, found);
        // The loop tests the status too, so a failed search falls through to the final return.
        for (GList* l = found.get(); status == errSecSuccess && l; l = l->next) {
            SecretItem* secretItem = static_cast<SecretItem*>(l->data);
            items.push_back(ItemOf(secretItem));
            if (!withData)
                continue;
            // Null when the secret was not loaded, which happens for an item locked separately
            // from its collection. The whole lookup then fails, and SecItemCopyMatching ignores
            // the items gathered so far.
            Value value(secret_item_get_secret(secretItem));
            if (!value)
                return errSecInteractionNotAllowed; // locked on its own
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            items.back().data.assign(bytes, bytes + length);
        }
        return status;
    }

    OSStatus Add(const SItem& item) override
    {
        CCall call;
        ItemList found;
        // Creation without the replace flag would make a second item with the same attributes, so
        // an existing one has to be found first. errSecItemNotFound is the result that lets the
        // add go on.
        OSStatus status = call.Search(SQuery{item.service, item.account}, false, found);
        if (status == errSecSuccess)
            return errSecDuplicateItem;
        if (status != errSecItemNotFound)
            return status;
        // For display in keyring programs, for example "cam (svc)"; searches here go by the
        // attributes.
        const std::string label = item.account + " (" + item.service + ")";
        GError* error = nullptr;
        GRef<SecretItem> created(
            secret_item_create_sync(call.Collection(), &c_Schema, AttributesOf(item).get(), label.c_str(),
                                    NewValue(item.data).get(), SECRET_ITEM_CREATE_NONE, nullptr, &error));
        return created ? errSecSuccess : StatusOf(error);
    }

    // Changes every match and stops at the first failure; the changes made up to then remain.
    OSStatus Update(const SQuery& query, const SChanges& changes) override
    {
        CCall call;
        ItemList found;
        OSStatus status = call.Search(query, false, found);
        for (GList* l = found.get(); status == errSecSuccess && l; l = l->next) {
            SecretItem* secretItem = static_cast<SecretItem*>(l->data);
            GError* error = nullptr;
            if (changes.data &&
                !secret_item_set_secret_sync(secretItem, NewValue(*changes.data).get(), nullptr, &error))
                return StatusOf(error);
            if (changes.generic) {
                // Setting attributes replaces the whole set, so service and account are read back
                // and written again with the new generic value. Writing the generic one alone
                // would lose the item's key.
                SItem item = ItemOf(secretItem);
                item.generic = changes.generic;
                if (!secret_item_set_attributes_sync(secretItem, &c_Schema, AttributesOf(item).get(), nullptr,
                                                     &error))
                    return StatusOf(error);
            }
        }
        return status;
    }

    OSStatus Delete(const SQuery& query) override
    {
        CCall call;
        ItemList found;
        OSStatus status = call.Search(query, false, found);
        // Deletes every match in turn and stops at the first failure; items deleted before it stay
        // deleted.
        for (GList* l = found.get(); status == errSecSuccess && l; l = l->next) {
            GError* error = nullptr;
            if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &error))
                return StatusOf(error);
        }
        return status;
    }
};

} // namespace

IBackend& SecretServiceBackend()
{
    // Built on the first call that needs it. It holds no connection, as each operation opens its
    // own through CCall.
    static CSecretServiceBackend backend;
    return backend;
}

} // namespace keychain
