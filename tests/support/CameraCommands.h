#pragma once

// The application's commands to a camera endpoint (the camera extension's provider or the camera
// plug-in's object), as the test programs that stand in for the application send them: a keyed
// archive of a dictionary, written to the endpoint's 'cmdc' property.

#include <CoreMediaIO/CMIOHardware.h>
#include <Foundation/Foundation.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace test_support {

inline void Set(NSMutableDictionary* d, const char* key, const NSObject* value)
{
    d->setObject(value, NSString::stringWithUTF8String(key).get());
}

inline NSRef<NSMutableDictionary> Command(const char* cmd)
{
    NSRef<NSMutableDictionary> d = NSMutableDictionary::dictionary();
    Set(d.get(), "cmd", NSString::stringWithUTF8String(cmd).get());
    return d;
}

inline OSStatus SendCommand(CMIOObjectID endpoint, NSMutableDictionary* command)
{
    NSRef<NSData> archive = NSKeyedArchiver::archivedDataWithRootObject(command, false);
    const CMIOObjectPropertyAddress a{0x636d6463 /* cmdc */, kCMIOObjectPropertyScopeGlobal,
                                      kCMIOObjectPropertyElementMain};
    return CMIOObjectSetPropertyData(endpoint, &a, 0, nullptr, static_cast<UInt32>(archive->length()),
                                     archive->bytes());
}

// "connect" with this process's id.
inline OSStatus SendConnect(CMIOObjectID endpoint)
{
    NSRef<NSMutableDictionary> connect = Command("connect");
    Set(connect.get(), "pid", NSNumber::numberWithLongLong(getpid()).get());
    return SendCommand(endpoint, connect.get());
}

inline OSStatus SendCreateDevice(CMIOObjectID endpoint, const std::string& name, const std::string& uid,
                                 const std::vector<long long>& resolutions)
{
    NSRef<NSMutableDictionary> create = Command("create_device");
    Set(create.get(), "name", NSString::stringWithUTF8String(name.c_str()).get());
    Set(create.get(), "uuid", NSString::stringWithUTF8String(uid.c_str()).get());
    NSRef<NSMutableArray> list = NSMutableArray::array();
    for (long long r : resolutions)
        list->addObject(NSNumber::numberWithLongLong(r).get());
    Set(create.get(), "resolutions", list.get());
    return SendCommand(endpoint, create.get());
}

} // namespace test_support
