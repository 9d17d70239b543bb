#pragma once

// Plug-in interfaces of services: the device and interface user clients of IOKit/usb/IOUSBLib.h.

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#ifndef IUNKNOWN_C_GUTS
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;
#define S_OK ((HRESULT)0x00000000L)
#define E_NOINTERFACE ((HRESULT)0x80000004L)
#define E_POINTER ((HRESULT)0x80000005L)
#define IUNKNOWN_C_GUTS                                                                                      \
    void* _reserved;                                                                                         \
    HRESULT (*QueryInterface)(void* thisPointer, REFIID iid, LPVOID* ppv);                                   \
    ULONG (*AddRef)(void* thisPointer);                                                                      \
    ULONG (*Release)(void* thisPointer)
#endif

typedef struct IOCFPlugInInterfaceStruct
{
    IUNKNOWN_C_GUTS;
    UInt32 version;
    UInt16 revision;
} IOCFPlugInInterface;

#define kIOCFPlugInInterfaceID                                                                               \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x5B, 0x3A, 0x1E, 0x64, 0x0C, 0x7D, 0x4F, 0x21, 0x9A, 0x8E,      \
                                   0x2D, 0x61, 0xC4, 0x07, 0xB3, 0x52)

extern "C" {

// A plug-in for the service; `pluginType` names the user client, `interfaceType` must be
// kIOCFPlugInInterfaceID. Release the plug-in through its Release.
kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                CFUUIDRef interfaceType, IOCFPlugInInterface*** theInterface,
                                                SInt32* theScore);

} // extern "C"
