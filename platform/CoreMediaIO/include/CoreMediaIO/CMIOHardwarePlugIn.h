// The device-abstraction-layer plug-in interface: what a camera plug-in implements for the host
// that loads it, and the calls the host gives the plug-in.
//
// A plug-in is a bundle (Name.plugin/Contents/Info.plist naming a factory for
// kCMIOHardwarePlugInTypeID, the shared object in Contents/Linux/) in the plug-in folder. The
// host (this layer, in every process that uses the client calls) calls the factory, asks the
// object for kCMIOHardwarePlugInInterfaceID and initialises it with an object id of its own; the
// plug-in's devices and streams then answer the client calls of CMIOHardware.h. As on the
// platform, where the frameworks are shared libraries, a plug-in takes Core Foundation, Core
// Media, dispatch, the host clock, the system log and these host calls from the process that
// loads it (platform_CoreMediaIO_plugin_host).
#pragma once

#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreMedia/CMTime.h>
#include <CoreMediaIO/CMIOHardware.h>

struct CMIODeviceAVCCommand;
struct CMIODeviceRS422Command;

typedef struct CMIOHardwarePlugInInterface** CMIOHardwarePlugInRef;

typedef struct CMIOHardwarePlugInInterface
{
    IUNKNOWN_C_GUTS;
    OSStatus (*Initialize)(CMIOHardwarePlugInRef self);
    OSStatus (*InitializeWithObjectID)(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
    OSStatus (*Teardown)(CMIOHardwarePlugInRef self);
    void (*ObjectShow)(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
    Boolean (*ObjectHasProperty)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                 const CMIOObjectPropertyAddress* address);
    OSStatus (*ObjectIsPropertySettable)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                         const CMIOObjectPropertyAddress* address, Boolean* isSettable);
    OSStatus (*ObjectGetPropertyDataSize)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                          const CMIOObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                          const void* qualifierData, UInt32* dataSize);
    OSStatus (*ObjectGetPropertyData)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                      const CMIOObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                      const void* qualifierData, UInt32 dataSize, UInt32* dataUsed,
                                      void* data);
    OSStatus (*ObjectSetPropertyData)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                      const CMIOObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                      const void* qualifierData, UInt32 dataSize, const void* data);
    OSStatus (*DeviceSuspend)(CMIOHardwarePlugInRef self, CMIODeviceID device);
    OSStatus (*DeviceResume)(CMIOHardwarePlugInRef self, CMIODeviceID device);
    OSStatus (*DeviceStartStream)(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID stream);
    OSStatus (*DeviceStopStream)(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID stream);
    OSStatus (*DeviceProcessAVCCommand)(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                        CMIODeviceAVCCommand* ioAVCCommand);
    OSStatus (*DeviceProcessRS422Command)(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                          CMIODeviceRS422Command* ioRS422Command);
    OSStatus (*StreamCopyBufferQueue)(CMIOHardwarePlugInRef self, CMIOStreamID stream,
                                      CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                      void* queueAlteredRefCon, CMSimpleQueueRef* queue);
    OSStatus (*StreamDeckPlay)(CMIOHardwarePlugInRef self, CMIOStreamID stream);
    OSStatus (*StreamDeckStop)(CMIOHardwarePlugInRef self, CMIOStreamID stream);
    OSStatus (*StreamDeckJog)(CMIOHardwarePlugInRef self, CMIOStreamID stream, SInt32 speed);
    OSStatus (*StreamDeckCueTo)(CMIOHardwarePlugInRef self, CMIOStreamID stream, Float64 frameNumber,
                                Boolean playOnCue);
} CMIOHardwarePlugInInterface;

// 30010C1C-93BF-11D8-8B5B-000A95AF9C6A
#define kCMIOHardwarePlugInTypeID                                                                            \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x30, 0x01, 0x0C, 0x1C, 0x93, 0xBF, 0x11, 0xD8, 0x8B, 0x5B,      \
                                   0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A)
// B89DFABA-93BF-11D8-8EA6-000A95AF9C6A
#define kCMIOHardwarePlugInInterfaceID                                                                       \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0xB8, 0x9D, 0xFA, 0xBA, 0x93, 0xBF, 0x11, 0xD8, 0x8E, 0xA6,      \
                                   0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A)

typedef CFTypeRef CMIOStreamClockRef;

extern "C" {

// A new object of `classID` below `owner` (the system object for devices, a device for its
// streams); not visible to clients until published.
OSStatus CMIOObjectCreate(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID owner, CMIOClassID classID,
                          CMIOObjectID* objectID);
// Objects become visible (published) or go (died); the system object's 'dev#' listeners hear of
// devices that come and go.
OSStatus CMIOObjectsPublishedAndDied(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID owner,
                                     UInt32 numberPublishedCMIOObjects,
                                     const CMIOObjectID publishedCMIOObjects[], UInt32 numberDeadCMIOObjects,
                                     const CMIOObjectID deadCMIOObjects[]);
// Tells the listeners of `objectID` (on the layer's notification thread).
OSStatus CMIOObjectPropertiesChanged(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID objectID,
                                     UInt32 numberAddresses, const CMIOObjectPropertyAddress addresses[]);

// A stream's clock: a Core Foundation object that carries its name; owned by the caller.
OSStatus CMIOStreamClockCreate(CFAllocatorRef allocator, CFStringRef clockName, const void* sourceIdentifier,
                               CMTime getTimeCallMinimumInterval, UInt32 numberOfEventsForRateSmoothing,
                               UInt32 numberOfAveragesForRateSmoothing, CMIOStreamClockRef* clock);
OSStatus CMIOStreamClockPostTimingEvent(CMTime eventTime, UInt64 hostTime, Boolean resynchronize,
                                        CMIOStreamClockRef clock);
OSStatus CMIOStreamClockInvalidate(CMIOStreamClockRef clock);

} // extern "C"
