#pragma once

// Plug-ins: bundles whose information dictionary names factories (CFPlugInFactories: factory
// UUID text -> exported function name) and the types they make (CFPlugInTypes: type UUID text ->
// array of factory UUID texts). A factory function takes the requested type and answers an
// interface of that type (see CFPlugInCOM.h), or null.

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFBundle.h>
#include <CoreFoundation/CFUUID.h>

typedef CFBundleRef CFPlugInRef;
typedef void* (*CFPlugInFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef typeUUID);

extern "C" {

extern const CFStringRef kCFPlugInFactoriesKey;
extern const CFStringRef kCFPlugInTypesKey;

// The plug-in of that bundle folder (owned by the caller), its factories and types registered;
// null when the folder does not exist.
CFPlugInRef CFPlugInCreate(CFAllocatorRef allocator, CFURLRef plugInURL);
CFBundleRef CFPlugInGetBundle(CFPlugInRef plugIn);
// The factory UUIDs that make `typeUUID`, owned by the caller (empty when none).
CFArrayRef CFPlugInFindFactoriesForPlugInType(CFUUIDRef typeUUID);
CFArrayRef CFPlugInFindFactoriesForPlugInTypeInPlugIn(CFUUIDRef typeUUID, CFPlugInRef plugIn);
// Loads the factory's plug-in when needed and calls the factory; null when it is unknown, its
// function cannot be found, or it refuses the type.
void* CFPlugInInstanceCreate(CFAllocatorRef allocator, CFUUIDRef factoryUUID, CFUUIDRef typeUUID);
// Factories compiled into the running program.
Boolean CFPlugInRegisterFactoryFunction(CFUUIDRef factoryUUID, CFPlugInFactoryFunction func);
Boolean CFPlugInRegisterPlugInType(CFUUIDRef factoryUUID, CFUUIDRef typeUUID);

} // extern "C"
