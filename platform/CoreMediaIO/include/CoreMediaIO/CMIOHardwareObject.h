// The object model of the camera device layer, as applications see it: numbered objects (the
// system object, plug-ins, devices, streams) whose properties are read, written and listened to
// by selector, scope and element.
//
// Here the objects come from backends behind one numbering: the camera service (the virtual
// cameras of camera extensions, reached over the transport of platform/ipc) and, in later
// layers, the in-process host of camera plug-ins. Listener procs run on a notification thread
// of this layer, never on the caller's; a listener is never called after its removal returns
// (removal waits for a call in progress, except when made from a listener itself).
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreMedia/CMBase.h>

typedef UInt32 CMIOObjectID;
typedef UInt32 CMIOClassID;
typedef UInt32 CMIOObjectPropertySelector;
typedef UInt32 CMIOObjectPropertyScope;
typedef UInt32 CMIOObjectPropertyElement;

struct CMIOObjectPropertyAddress
{
    CMIOObjectPropertySelector mSelector;
    CMIOObjectPropertyScope mScope;
    CMIOObjectPropertyElement mElement;
};

typedef OSStatus (*CMIOObjectPropertyListenerProc)(CMIOObjectID objectID, UInt32 numberAddresses,
                                                   const CMIOObjectPropertyAddress addresses[],
                                                   void* clientData);

enum : CMIOObjectID
{
    kCMIOObjectUnknown = 0,
    kCMIOObjectSystemObject = 1,
};

enum : UInt32
{
    kCMIOObjectPropertySelectorWildcard = 0x2a2a2a2a, // '****'
    kCMIOObjectPropertyScopeWildcard = 0x2a2a2a2a,    // '****'
    kCMIOObjectPropertyElementWildcard = 0xFFFFFFFF,
    kCMIOObjectPropertyScopeGlobal = 0x676c6f62, // 'glob'
    kCMIOObjectPropertyElementMain = 0,
    kCMIOObjectPropertyElementMaster = 0,
};

enum : CMIOClassID
{
    kCMIOObjectClassID = 0x616f626a,       // 'aobj'
    kCMIOSystemObjectClassID = 0x61737973, // 'asys'
    kCMIOPlugInClassID = 0x61706c67,       // 'aplg'
    kCMIODeviceClassID = 0x61646576,       // 'adev'
    kCMIOStreamClassID = 0x61737472,       // 'astr'
};

// Properties of every object.
enum : CMIOObjectPropertySelector
{
    kCMIOObjectPropertyClass = 0x636c6173,        // 'clas': CMIOClassID
    kCMIOObjectPropertyOwner = 0x73746476,        // 'stdv': CMIOObjectID
    kCMIOObjectPropertyName = 0x6c6e616d,         // 'lnam': CFStringRef, released by the caller
    kCMIOObjectPropertyManufacturer = 0x6c6d616b, // 'lmak': CFStringRef, released by the caller
    kCMIOObjectPropertyOwnedObjects = 0x6f776e64, // 'ownd': CMIOObjectID list
};

enum : OSStatus
{
    kCMIOHardwareNoError = 0,
    kCMIOHardwareNotStoppedError = 0x72756e20,           // 'run '
    kCMIOHardwareNotRunningError = 0x73746f70,           // 'stop': the service is not reachable
    kCMIOHardwareUnspecifiedError = 0x77686174,          // 'what'
    kCMIOHardwareUnknownPropertyError = 0x77686f3f,      // 'who?'
    kCMIOHardwareBadPropertySizeError = 0x2173697a,      // '!siz'
    kCMIOHardwareIllegalOperationError = 0x6e6f7065,     // 'nope'
    kCMIOHardwareBadObjectError = 0x216f626a,            // '!obj'
    kCMIOHardwareBadDeviceError = 0x21646576,            // '!dev'
    kCMIOHardwareBadStreamError = 0x21737472,            // '!str'
    kCMIOHardwareUnsupportedOperationError = 0x756e6f70, // 'unop'
    kCMIODeviceUnsupportedFormatError = 0x21646174,      // '!dat'
    kCMIODevicePermissionsError = 0x21686f67,            // '!hog': another client holds the stream
};

extern "C" {

Boolean CMIOObjectHasProperty(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address);
OSStatus CMIOObjectIsPropertySettable(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                      Boolean* isSettable);
OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                       UInt32 qualifierDataSize, const void* qualifierData, UInt32* dataSize);
// Values that are Core Foundation objects (names, format descriptions and their lists) are given
// to the caller, who releases them. A buffer too small for the value gives
// kCMIOHardwareBadPropertySizeError.
OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   UInt32* dataUsed, void* data);
OSStatus CMIOObjectSetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   const void* data);
// A proc is told of changes of properties that match the address (wildcards match everything).
// The same proc and client data on the same address is one listener.
OSStatus CMIOObjectAddPropertyListener(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                       CMIOObjectPropertyListenerProc listener, void* clientData);
OSStatus CMIOObjectRemovePropertyListener(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                          CMIOObjectPropertyListenerProc listener, void* clientData);

} // extern "C"
