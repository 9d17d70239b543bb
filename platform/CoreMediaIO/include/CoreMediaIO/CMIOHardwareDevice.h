// Devices: their properties and the calls that start and stop their streams.
#pragma once

#include <CoreMediaIO/CMIOHardwareObject.h>

typedef CMIOObjectID CMIODeviceID;
typedef CMIOObjectID CMIOStreamID;

enum : CMIOObjectPropertyScope
{
    kCMIODevicePropertyScopeInput = 0x696e7074,  // 'inpt': streams clients read (sources)
    kCMIODevicePropertyScopeOutput = 0x6f757470, // 'outp': streams clients write (sinks)
};

enum : CMIOObjectPropertySelector
{
    kCMIODevicePropertyPlugIn = 0x706c7567,                   // 'plug': CMIOObjectID of the owning plug-in
    kCMIODevicePropertyDeviceUID = 0x75696420,                // 'uid ': CFStringRef
    kCMIODevicePropertyModelUID = 0x6d756964,                 // 'muid': CFStringRef
    kCMIODevicePropertyTransportType = 0x7472616e,            // 'tran': UInt32
    kCMIODevicePropertyDeviceIsAlive = 0x6c69766e,            // 'livn': UInt32
    kCMIODevicePropertyDeviceIsRunningSomewhere = 0x676f6e65, // 'gone': UInt32, any client streams
    kCMIODevicePropertyStreams = 0x73746d23,                  // 'stm#': CMIOStreamID list, in the order added
};

extern "C" {

// Starts `streamID` of `deviceID` for this process. Refusals: kCMIODevicePermissionsError when the
// device admits no further client; kCMIOHardwareIllegalOperationError when it failed to start,
// with its reason in pyxa_cmio::LastErrorDescription (CoreMediaIO/CMIOStandIn.h).
OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID);
OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID);

} // extern "C"
