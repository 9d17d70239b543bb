#pragma once

// A keychain in memory for tests, installed while it exists, with injected failures.

#include <keychain/Backend.h>

#include <map>
#include <mutex>

namespace keychain {

class CInMemoryKeychain final : public IBackend
{
public:
    enum EOperation
    {
        c_find,
        c_add,
        c_update,
        c_delete,
        c_operationCount
    };

    CInMemoryKeychain();
    ~CInMemoryKeychain() override;
    CInMemoryKeychain(const CInMemoryKeychain&) = delete;
    CInMemoryKeychain& operator=(const CInMemoryKeychain&) = delete;

    // Every call fails with `status` until it is set back to errSecSuccess: for example
    // errSecInteractionNotAllowed for a locked keyring, errSecNotAvailable for none at all.
    void SetFailure(OSStatus status);
    // The next call of `operation` fails with `status`.
    void FailNext(EOperation operation, OSStatus status);

    // Puts an item in place as another program could have; replaces one with its key.
    void Put(const SItem& item);
    std::vector<SItem> Items() const;
    int Calls(EOperation operation) const;

    OSStatus Find(const SQuery& query, bool withData, std::vector<SItem>& items) override;
    OSStatus Add(const SItem& item) override;
    OSStatus Update(const SQuery& query, const SChanges& changes) override;
    OSStatus Delete(const SQuery& query) override;

private:
    using Key = std::pair<std::string, std::string>; // service, account
    OSStatus Enter(EOperation operation);
    static bool Matches(const SQuery& query, const Key& key);

    mutable std::mutex m_Mutex;
    std::map<Key, SItem> m_Items;
    OSStatus m_Failure = errSecSuccess;
    OSStatus m_FailNext[c_operationCount] = {};
    int m_Calls[c_operationCount] = {};
};

} // namespace keychain
