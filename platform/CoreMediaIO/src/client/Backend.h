// The sources of objects behind the client calls. Each backend owns a range of object numbers
// and answers for its objects; the system object is the router's, which merges what every
// backend has. The camera service is one backend; the in-process host of camera plug-ins joins as
// another, with a range of its own.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <memory>
#include <string>
#include <vector>

namespace pyxa_cmio {

class Backend
{
public:
    virtual ~Backend() = default;

    virtual bool Owns(CMIOObjectID object) const = 0;

    // The backend's share of the system object.
    virtual std::vector<CMIOObjectID> Devices() = 0;
    virtual CMIOObjectID PlugInForBundleID(const std::string& bundleID) = 0;
    virtual CMIOObjectID DeviceForUID(const std::string& uid) = 0;

    // Calls on objects the backend owns, with the meaning of the public calls.
    virtual Boolean HasProperty(CMIOObjectID object, const CMIOObjectPropertyAddress& address) = 0;
    virtual OSStatus IsPropertySettable(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                        Boolean* settable) = 0;
    virtual OSStatus GetPropertyDataSize(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                         UInt32 qualifierSize, const void* qualifier, UInt32* size) = 0;
    virtual OSStatus GetPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32 size, UInt32* used,
                                     void* data) = 0;
    virtual OSStatus SetPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32 size,
                                     const void* data) = 0;
    virtual OSStatus StartStream(CMIODeviceID device, CMIOStreamID stream) = 0;
    virtual OSStatus StopStream(CMIODeviceID device, CMIOStreamID stream) = 0;
    virtual OSStatus CopyBufferQueue(CMIOStreamID stream, CMIODeviceStreamQueueAlteredProc proc, void* refCon,
                                     CMSimpleQueueRef* queue) = 0;

    // Starts or stops telling the router of changes of `address` on `object` (the system object
    // included: then of the backend's share of it).
    virtual void Listen(CMIOObjectID object, const CMIOObjectPropertyAddress& address, bool on) = 0;
};

// Adds a backend after the camera service's (the in-process host of camera plug-ins).
void AddBackend(std::shared_ptr<Backend> backend);

// Loads the camera plug-ins of PYXA_DAL_PLUGIN_DIR once, before the first client call is answered.
void AutoLoadDALPlugIns();

// How backends tell of changes; any thread.
void DispatchPropertiesChanged(CMIOObjectID object, const std::vector<CMIOObjectPropertyAddress>& changed);

// The reason a device gave for a refused call on this thread.
void SetLastErrorDescription(const std::string& text);

} // namespace pyxa_cmio
