// Properties of the system object.
#pragma once

#include <CoreMediaIO/CMIOHardwareObject.h>

enum : CMIOObjectPropertySelector
{
    kCMIOHardwarePropertyDevices = 0x64657623,      // 'dev#': CMIOObjectID list; listened to
    kCMIOHardwarePropertyDeviceForUID = 0x64756964, // 'duid': AudioValueTranslation, CFStringRef to device
    kCMIOHardwarePropertyPlugInForBundleID =
        0x70696269, // 'pibi': AudioValueTranslation, CFStringRef to plug-in
};
