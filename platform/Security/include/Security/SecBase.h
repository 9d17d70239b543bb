#pragma once

// Result codes of the keychain calls, with the platform's values.

#include <cstdint>

typedef int32_t OSStatus;

enum : OSStatus
{
    errSecSuccess = 0,
    errSecUnimplemented = -4,
    errSecParam = -50,
    errSecAllocate = -108,
    errSecNotAvailable = -25291,   // no secret store to talk to
    errSecAuthFailed = -25293,     // the store refused access
    errSecNoSuchKeychain = -25294, // the store has no default keyring
    errSecDuplicateItem = -25299,
    errSecItemNotFound = -25300,
    errSecInteractionNotAllowed = -25308, // the keyring is locked; unlocking would need the user
};
