/*
 * Declares the C function tables for USB devices and interfaces, and the UUIDs by which a client
 * asks for them. The user client type IDs choose the plug-in for a device or interface service;
 * the interface IDs then name the table wanted from QueryInterface. A client usually reads a
 * configuration descriptor, sets a configuration, iterates over the interfaces and sends control
 * requests through the interface table. Results come back through pointer parameters, with the
 * IOReturn as status.
 */
#pragma once

// The USB device and interface interfaces, reached through IOCreatePlugInInterfaceForService and
// QueryInterface. Calls go through the function table: (*dev)->GetNumberOfConfigurations(dev, &n).

#include <IOKit/IOCFPlugIn.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/usb/USB.h>

#define kIOUSBDeviceClassName "IOUSBDevice"
#define kIOUSBInterfaceClassName "IOUSBInterface"

#define kIOUSBDeviceUserClientTypeID                                                                         \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x8C, 0x2F, 0x41, 0x7A, 0xD3, 0x55, 0x4B, 0x0E, 0xB1, 0x96,      \
                                   0x3C, 0x70, 0x2A, 0xE8, 0x14, 0x9D)
#define kIOUSBInterfaceUserClientTypeID                                                                      \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x27, 0xE4, 0x9B, 0x30, 0x6A, 0x18, 0x4C, 0x5F, 0x8D, 0x03,      \
                                   0xF1, 0x4B, 0x92, 0x6C, 0x0D, 0xA7)
// 396104F7-943D-4893-90F1-69BD6CF5C2EB
#define kIOUSBDeviceInterfaceID300                                                                           \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x39, 0x61, 0x04, 0xF7, 0x94, 0x3D, 0x48, 0x93, 0x90, 0xF1,      \
                                   0x69, 0xBD, 0x6C, 0xF5, 0xC2, 0xEB)
// BCEAADDC-884D-4F27-8340-36D69FAB90F6
#define kIOUSBInterfaceInterfaceID300                                                                        \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0xBC, 0xEA, 0xAD, 0xDC, 0x88, 0x4D, 0x4F, 0x27, 0x83, 0x40,      \
                                   0x36, 0xD6, 0x9F, 0xAB, 0x90, 0xF6)

typedef struct IOUSBDeviceStruct300
{
    // The IUnknown slots come first, where COM-style clients look for QueryInterface, AddRef and
    // Release. Callers depend on slot order, so moving an entry breaks code already compiled
    // against the table.
    IUNKNOWN_C_GUTS;
    IOReturn (*GetDeviceVendor)(void* self, UInt16* devVendor);
    IOReturn (*GetDeviceProduct)(void* self, UInt16* devProduct);
    IOReturn (*GetNumberOfConfigurations)(void* self, UInt8* numConfig);
    // The descriptor stays owned by the interface and holds wTotalLength bytes.
    IOReturn (*GetConfigurationDescriptorPtr)(void* self, UInt8 configIndex,
                                              IOUSBConfigurationDescriptorPtr* desc);
    // Takes the descriptor's bConfigurationValue, not the index used to fetch that descriptor.
    IOReturn (*SetConfiguration)(void* self, UInt8 configNum);
    // A request field set to kIOUSBFindInterfaceDontCare (0xFFFF) leaves that property open. The
    // caller releases the iterator with IOObjectRelease.
    IOReturn (*CreateInterfaceIterator)(void* self, IOUSBFindInterfaceRequest* req, io_iterator_t* iter);
} IOUSBDeviceInterface300;

typedef struct IOUSBInterfaceStruct300
{
    IUNKNOWN_C_GUTS;
    IOReturn (*GetInterfaceNumber)(void* self, UInt8* intfNumber);
    IOReturn (*GetInterfaceClass)(void* self, UInt8* intfClass);
    IOReturn (*GetInterfaceSubClass)(void* self, UInt8* intfSubClass);
    // A request on a pipe of the interface; only the default pipe (0) is offered.
    IOReturn (*ControlRequest)(void* self, UInt8 pipeRef, IOUSBDevRequest* req);
} IOUSBInterfaceInterface300;
