#pragma once

// Bundles: a folder with a manifest and, for code bundles, a shared object.
//
//   Name.ext/Contents/Info.plist          the information dictionary (XML or binary property list)
//   Name.ext/Contents/Linux/<executable>  the shared object named by CFBundleExecutable
//   Name.ext/Contents/Resources/          resources
//
// A bundle object exists once per folder and lives for the process. The main bundle is the one
// whose Contents/Linux folder holds the running program; a program outside any bundle has a main
// bundle for its own folder, without identifier and with an empty information dictionary. The
// environment variable PYXA_MAIN_BUNDLE, when set to a bundle folder, names the main bundle
// instead (for tests and for programs installed outside their bundle).

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFURL.h>

class CFBundleObject;
typedef CFBundleObject* CFBundleRef;

extern "C" {

extern const CFStringRef kCFBundleInfoDictionaryVersionKey;
extern const CFStringRef kCFBundleExecutableKey;
extern const CFStringRef kCFBundleIdentifierKey;
extern const CFStringRef kCFBundleVersionKey;
extern const CFStringRef kCFBundleNameKey;

CFTypeID CFBundleGetTypeID(void);
// The bundle of that folder, owned by the caller; null when the folder does not exist.
CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);
// Not owned by the caller.
CFBundleRef CFBundleGetMainBundle(void);
// Among the bundles this process has made (the main one included); not owned by the caller.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);
CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle);
// Resources/[subDirName/]resourceName[.resourceType] when that file exists; null otherwise.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType,
                                 CFStringRef subDirName);
// No translations are kept: `value` when given and not empty, else `key`; owned by the caller.
CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value,
                                        CFStringRef tableName);

// Loads the shared object (its symbols stay local to it).
Boolean CFBundleLoadExecutable(CFBundleRef bundle);
Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle);
void CFBundleUnloadExecutable(CFBundleRef bundle);
// A symbol of the loaded shared object (loading it first when needed); null when absent.
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);

} // extern "C"
