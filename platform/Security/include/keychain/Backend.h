#pragma once

// What stores the keychain items behind the SecItem calls. The Secret Service serves unless a
// test installed another backend; the installed one serves every call until it is removed.
// Calls are made one at a time.

#include <Security/SecBase.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keychain {

using Bytes = std::vector<uint8_t>;

// Which items a call is about: every item whose service and account equal the given ones.
struct SQuery
{
    std::optional<std::string> service;
    std::optional<std::string> account;
};

struct SItem
{
    std::string service;
    std::string account;
    Bytes data;
    std::optional<Bytes> generic;
};

struct SChanges
{
    std::optional<Bytes> data;
    std::optional<Bytes> generic;
};

class IBackend
{
public:
    virtual ~IBackend() = default;
    // The matching items, their data left empty unless `withData`; errSecItemNotFound when none.
    virtual OSStatus Find(const SQuery& query, bool withData, std::vector<SItem>& items) = 0;
    // errSecDuplicateItem when an item with the same service and account exists.
    virtual OSStatus Add(const SItem& item) = 0;
    virtual OSStatus Update(const SQuery& query, const SChanges& changes) = 0;
    virtual OSStatus Delete(const SQuery& query) = 0;
};

// Installs `backend` (not owned) until RemoveBackend; the latest installed one serves.
void InstallBackend(IBackend* backend);
void RemoveBackend(IBackend* backend);

} // namespace keychain
