// The host of camera plug-ins in this process: a backend of the client calls whose objects are
// those the plug-ins create and publish. Object numbers lie above the camera service's range.
#pragma once

#include "../client/Backend.h"

#include <CoreMediaIO/CMIOHardwarePlugIn.h>
#include <dispatch/dispatch.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pyxa_cmio {

class DalHost : public Backend
{
public:
    static constexpr CMIOObjectID kFirstObject = 0x01000000;
    static constexpr CMIOObjectID kLastObject = 0x01FFFFFF;

    // The process's host, joined to the client calls when first asked for.
    static std::shared_ptr<DalHost> Instance();
    DalHost();
    ~DalHost() override;

    CMIOObjectID Adopt(CMIOHardwarePlugInRef plugIn, const std::string& bundleID);
    size_t LoadFolder(const std::string& folder);
    void UnloadAll();

    // The host calls.
    OSStatus Create(CMIOHardwarePlugInRef plugIn, CMIOObjectID owner, CMIOClassID classID, CMIOObjectID* id);
    OSStatus PublishedAndDied(CMIOHardwarePlugInRef plugIn, CMIOObjectID owner,
                              const std::vector<CMIOObjectID>& published,
                              const std::vector<CMIOObjectID>& died);
    OSStatus Changed(CMIOHardwarePlugInRef plugIn, CMIOObjectID object,
                     std::vector<CMIOObjectPropertyAddress> addresses);

    bool Owns(CMIOObjectID object) const override { return object >= kFirstObject && object <= kLastObject; }
    std::vector<CMIOObjectID> Devices() override;
    CMIOObjectID PlugInForBundleID(const std::string& bundleID) override;
    CMIOObjectID DeviceForUID(const std::string& uid) override;
    Boolean HasProperty(CMIOObjectID object, const CMIOObjectPropertyAddress& address) override;
    OSStatus IsPropertySettable(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                Boolean* settable) override;
    OSStatus GetPropertyDataSize(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                 UInt32 qualifierSize, const void* qualifier, UInt32* size) override;
    OSStatus GetPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                             UInt32 qualifierSize, const void* qualifier, UInt32 size, UInt32* used,
                             void* data) override;
    OSStatus SetPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                             UInt32 qualifierSize, const void* qualifier, UInt32 size,
                             const void* data) override;
    OSStatus StartStream(CMIODeviceID device, CMIOStreamID stream) override;
    OSStatus StopStream(CMIODeviceID device, CMIOStreamID stream) override;
    OSStatus CopyBufferQueue(CMIOStreamID stream, CMIODeviceStreamQueueAlteredProc proc, void* refCon,
                             CMSimpleQueueRef* queue) override;
    void Listen(CMIOObjectID, const CMIOObjectPropertyAddress&, bool) override {}

private:
    struct Object
    {
        CMIOHardwarePlugInRef plugIn = nullptr;
        CMIOClassID classID = 0;
        CMIOObjectID owner = 0;
        bool published = false;
    };
    struct PlugIn
    {
        CMIOHardwarePlugInRef ref = nullptr;
        std::string bundleID;
    };

    // The plug-in that answers for `object` (itself or one of its objects); null when none.
    CMIOHardwarePlugInRef PlugInOf(CMIOObjectID object);
    CMIOObjectID NewIdLocked();
    void Notify(CMIOObjectID object, std::vector<CMIOObjectPropertyAddress> addresses);

    std::mutex m_Mutex;
    CMIOObjectID m_Next = kFirstObject;
    std::map<CMIOObjectID, PlugIn> m_PlugIns; // by the plug-in object's id
    std::map<CMIOObjectID, Object> m_Objects;
    std::vector<CMIOObjectID> m_Devices; // published, in the order they came
    dispatch_queue_t m_Notifications;
};

} // namespace pyxa_cmio
