/*
 * Keeps items in a map ordered by service and account, and serves the SecItem calls for as long as
 * the object lives. Find, Add, Update and Delete take the mutex and then go through Enter, which
 * counts the call and may answer with an injected failure before any item is touched. Put, Items
 * and Calls bypass Enter, so a test can prepare and inspect items without changing the counts or
 * meeting a failure.
 */
#include <keychain/InMemoryKeychain.h>

namespace keychain {

CInMemoryKeychain::CInMemoryKeychain()
{
    InstallBackend(this);
}

CInMemoryKeychain::~CInMemoryKeychain()
{
    RemoveBackend(this);
}

void CInMemoryKeychain::SetFailure(OSStatus status)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Failure = status;
}

void CInMemoryKeychain::FailNext(EOperation operation, OSStatus status)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Statuses do not queue: a second one set before the operation runs replaces the first, and
    // errSecSuccess cancels it.
    m_FailNext[operation] = status;
}

void CInMemoryKeychain::Put(const SItem& item)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Items[Key(item.service, item.account)] = item;
}

std::vector<SItem> CInMemoryKeychain::Items() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<SItem> items;
    for (const auto& entry : m_Items)
        items.push_back(entry.second);
    return items;
}

int CInMemoryKeychain::Calls(EOperation operation) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Calls[operation];
}

// Counts the call and gives the failure it must report, if any. Called with the mutex held.
OSStatus CInMemoryKeychain::Enter(EOperation operation)
{
    ++m_Calls[operation];
    // The one-time failure wins over the lasting one and is cleared here. After
    // SetFailure(errSecInteractionNotAllowed) and FailNext(c_add, errSecAuthFailed), the first Add
    // gives errSecAuthFailed and the second errSecInteractionNotAllowed.
    const OSStatus next = m_FailNext[operation];
    m_FailNext[operation] = errSecSuccess;
    return next != errSecSuccess ? next : m_Failure;
}

bool CInMemoryKeychain::Matches(const SQuery& query, const Key& key)
{
    // A field left out matches any value: service "svc" alone matches ("svc", "a") and ("svc",
    // "b"), and a query with neither field matches every item.
    return (!query.service || *query.service == key.first) &&
           (!query.account || *query.account == key.second);
}

OSStatus CInMemoryKeychain::Find(const SQuery& query, bool withData, std::vector<SItem>& items)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (const OSStatus failure = Enter(c_find))
        return failure;
    for (const auto& entry : m_Items) {
        if (Matches(query, entry.first)) {
            items.push_back(entry.second);
            if (!withData)
                items.back().data.clear();
        }
    }
    // Matches are appended, so the caller must pass an empty vector for this test to mean that
    // none was found.
    return items.empty() ? errSecItemNotFound : errSecSuccess;
}

OSStatus CInMemoryKeychain::Add(const SItem& item)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (const OSStatus failure = Enter(c_add))
        return failure;
    // emplace leaves the stored item unchanged when its key is taken.
    if (!m_Items.emplace(Key(item.service, item.account), item).second)
        return errSecDuplicateItem;
    return errSecSuccess;
}

OSStatus CInMemoryKeychain::Update(const SQuery& query, const SChanges& changes)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (const OSStatus failure = Enter(c_update))
        return failure;
    bool found = false;
    for (auto& entry : m_Items) {
        if (!Matches(query, entry.first))
            continue;
        found = true;
        if (changes.data)
            entry.second.data = *changes.data;
        if (changes.generic)
            entry.second.generic = *changes.generic;
    }
    return found ? errSecSuccess : errSecItemNotFound;
}

OSStatus CInMemoryKeychain::Delete(const SQuery& query)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (const OSStatus failure = Enter(c_delete))
        return failure;
    bool found = false;
    for (auto it = m_Items.begin(); it != m_Items.end();) {
        if (Matches(query, it->first)) {
            // Continue from the iterator erase returns, as the erased one is no longer valid.
            it = m_Items.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    return found ? errSecSuccess : errSecItemNotFound;
}

} // namespace keychain
