#pragma once

// IOKit: registry entries, iterators, matching and notifications, over the USB bus of this layer
// (see IOKit/usb/UsbBus.h). Objects are handles released with IOObjectRelease.

#include <CoreFoundation/CFRuntime.h> // mutable values pass where immutable ones are expected
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>

#include <stdint.h>

typedef unsigned int io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_registry_entry_t;
typedef char io_name_t[128];
typedef unsigned int IOOptionBits;

typedef struct IONotificationPort* IONotificationPortRef;
typedef void (*IOServiceMatchingCallback)(void* refcon, io_iterator_t iterator);

#define IO_OBJECT_NULL ((io_object_t)0)
#define kIOMasterPortDefault 0u
#define kIOMainPortDefault 0u

#define kIOMatchedNotification "IOServiceMatched"
#define kIOFirstMatchNotification "IOServiceFirstMatch"
#define kIOTerminatedNotification "IOServiceTerminate"

// Keys of a matching dictionary.
#define kIOProviderClassKey "IOProviderClass"

extern "C" {

// `mainPort` is accepted for the platform's signature.
IONotificationPortRef IONotificationPortCreate(unsigned int mainPort);
// Stops all notifications of the port; their iterators stay the caller's to release.
void IONotificationPortDestroy(IONotificationPortRef notify);
// Owned by the port; valid until the port is destroyed.
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);

// A matching dictionary for the class name (only "IOUSBDevice" matches anything here).
CFMutableDictionaryRef IOServiceMatching(const char* name);
// Consumes one reference to `matching` in every case. Keys understood: "idVendor" (number),
// "idProduct" (number, or the string "*" for any) and "idProductArray" (array of numbers).
// The first-match and matched types give the services present now in the new iterator.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification);

io_object_t IOIteratorNext(io_iterator_t iterator);
Boolean IOIteratorIsValid(io_iterator_t iterator);
kern_return_t IOObjectRetain(io_object_t object);
kern_return_t IOObjectRelease(io_object_t object);

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryID);
// "idVendor", "idProduct" (numbers) and "USB Product Name" (string) of a USB device; null for any
// other key. Owned by the caller.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef allocator, IOOptionBits options);

} // extern "C"
