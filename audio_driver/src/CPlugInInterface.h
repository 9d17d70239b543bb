#pragma once

// The plug-in object, root of the driver's objects (id 1): it publishes the device list, hands
// the host's calls to the device or stream they name, and obeys the application's commands,
// written as dictionaries into its custom property 'cmdc'. For each camera it creates a device
// pair; it watches the application's process and removes every device when that process ends.

#include "CDevice.h"
#include "CObjectInterface.h"
#include "PidWatchdog.h"

#include <CoreFoundation/CoreFoundation.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CPlugInInterface final : public CObjectInterface
{
public:
    // The driver reference handed to the host: the address of the table pointer, with the object
    // it belongs to beside it.
    struct SDriverRef
    {
        AudioServerPlugInDriverInterface* table;
        CPlugInInterface* self;
    };

    // A new plug-in object with one reference; its driver reference.
    static AudioServerPlugInDriverRef Create();
    // The plug-in object of a driver reference; null for null.
    static CPlugInInterface* FromDriver(void* driver);

    ~CPlugInInterface() override;

    AudioServerPlugInDriverRef DriverRef()
    {
        return reinterpret_cast<AudioServerPlugInDriverRef>(&m_DriverRef);
    }
    ULONG AddRef();
    ULONG Release();

    OSStatus Initialize(AudioServerPlugInHostRef host);
    // The plug-in's own properties and the commands written into 'cmdc'.
    OSStatus SetPlugInPropertyData(pid_t clientProcessID, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                   const void* data);

    // The device of that id, kept alive for the caller; null when there is none.
    std::shared_ptr<CDevice> FindDevice(AudioObjectID objectID);
    // The plug-in object (id 1) or the object of that id in a device, with the device that keeps
    // it alive; null when there is none.
    CObjectInterface* FindObject(AudioObjectID objectID, std::shared_ptr<CDevice>& keepAlive);

    bool DeviceAdded(const std::string& identifier, const std::string& name, UInt64 anchor);
    // Empty text removes every device.
    void DeviceRemoved(const std::string& identifier);
    void UpdateDeviceList();
    void ShowStatistics();
    void AudioSampleReady(const std::string& identifier, SInt64, SInt64, SInt64, size_t, size_t);

    static constexpr size_t kMaxDevicePairs = 64;
    static constexpr size_t kMaxTextLength = 1024;

private:
    CPlugInInterface();

    using Command = std::function<OSStatus(CFDictionaryRef)>;
    OSStatus CmdConnect(CFDictionaryRef command);
    OSStatus CmdCreateDevice(CFDictionaryRef command);
    OSStatus CmdDestroyDevice(CFDictionaryRef command);
    OSStatus CmdDestroyAll(CFDictionaryRef command);
    bool IsApplication(pid_t clientProcessID) const;

    std::map<std::string, Command> m_Commands;
    SDriverRef m_DriverRef;
    CFURLRef m_IconURL = nullptr;
    std::atomic<ULONG> m_RefCount{0};
    // Guards the device list: look-ups copy the reference they found under it held shared.
    mutable utils::CShareableLock m_DevicesLock;
    std::vector<std::shared_ptr<CDevice>> m_Devices;
    // Commands and the watchdog change the device list one at a time.
    std::mutex m_CommandMutex;
    // Cleared by the destructor, so that an announcement still queued finds no object.
    std::shared_ptr<std::atomic<bool>> m_Alive = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<PidWatchdog> m_Watchdog;
};
