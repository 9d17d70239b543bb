#pragma once

// Keychain items: generic passwords only, found by service and account.
//
// Query and attribute dictionaries take these keys:
//   kSecClass             kSecClassGenericPassword (required)
//   kSecAttrService       CFString
//   kSecAttrAccount       CFString
//   kSecAttrGeneric       CFData, free for the caller's use
//   kSecValueData         CFData, the secret
//   kSecReturnData        CFBoolean (SecItemCopyMatching)
//   kSecReturnAttributes  CFBoolean (SecItemCopyMatching)
//   kSecMatchLimit        kSecMatchLimitOne (the default)
// A key outside this table, or a value of the wrong type, is refused with errSecParam.
//
// Items live in the user's Secret Service (its default keyring), or in the in-memory keychain
// that a test installs (keychain/InMemoryKeychain.h). They are never written to a file of ours.
// A locked keyring is never unlocked: calls on it answer errSecInteractionNotAllowed.

#include <CoreFoundation/CoreFoundation.h>
#include <Security/SecBase.h>

extern "C" {

extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassGenericPassword;
extern const CFStringRef kSecAttrService;
extern const CFStringRef kSecAttrAccount;
extern const CFStringRef kSecAttrGeneric;
extern const CFStringRef kSecValueData;
extern const CFStringRef kSecReturnData;
extern const CFStringRef kSecReturnAttributes;
extern const CFStringRef kSecMatchLimit;
extern const CFStringRef kSecMatchLimitOne;

// The first item that matches `query` (service and account, where given). `result`, owned by
// the caller, is the item's data (kSecReturnData alone) or a dictionary of its attributes with
// kSecValueData when the data was asked for too (kSecReturnAttributes); null when neither was
// asked for. errSecItemNotFound when nothing matches.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
// Adds an item; errSecDuplicateItem when one with the same service and account exists.
// `result` may be null; nothing is returned through it.
OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result);
// Changes kSecValueData and kSecAttrGeneric of every item that matches `query`.
OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate);
// Deletes every item that matches `query`; errSecItemNotFound when nothing matches.
OSStatus SecItemDelete(CFDictionaryRef query);

} // extern "C"
