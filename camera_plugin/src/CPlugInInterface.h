#pragma once

// The plug-in object: the interface table the host calls, the role of this process (the server in
// the application's process, a client elsewhere), the application's commands, the virtual
// cameras of this process and the connection to the assistant.
//
// The device list is under its own lock and read as snapshots, so that the host's threads, the
// assistant's messages and the main run loop's timers may all reach it.

#include "CDevice.h"
#include "CXpcWrapper.h"

#include <CoreMediaIO/CMIOHardwarePlugIn.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CPlugInInterface : public CObjectInterface, public CXpcWrapper::IObserver, public CDevice::IObserver
{
public:
    // A new plug-in object with one reference, given back as its interface reference. The role
    // follows the main bundle of this process.
    static CMIOHardwarePlugInRef Create();
    // The same with a role chosen by the caller (a test hosting both roles in one process).
    static CMIOHardwarePlugInRef CreateWithRole(CXpcWrapper::EWrapperType role);
    static CPlugInInterface* FromRef(CMIOHardwarePlugInRef ref);

    CMIOHardwarePlugInRef Ref() { return reinterpret_cast<CMIOHardwarePlugInRef>(&m_Ref); }
    CXpcWrapper::EWrapperType Role() const { return m_Role; }
    std::string XpcError() const { return m_Xpc.GetError(); }
    std::vector<std::shared_ptr<CDevice>> Devices() const;

    // CXpcWrapper::IObserver
    void DeviceAdded(const std::string& identifier, const std::string& name, int64_t resolution,
                     const std::vector<int64_t>& resolutions, uint32_t latency, int64_t hostTime,
                     int64_t memSize) override;
    void DeviceRemoved(const std::string& identifier) override;
    void VideoFrameReady(const std::string& identifier, IOSurfaceRef surface, int64_t timestamp,
                         int64_t hostTime) override;
    void ShowStatistics() override;
    void DeviceResetDrops(const std::string& identifier) override;
    void DeviceStreamStart(const std::string& identifier, int64_t resolution, int64_t port) override;
    void DeviceStreamStop(const std::string& identifier, int64_t port) override;
    void DeviceDrops(const std::string& identifier, int64_t drops) override;
    void Reregistered() override;
    // CDevice::IObserver
    void SendFrame(const std::string& identifier, CMSampleBufferRef buffer) override;
    void NotifyDrops(const std::string& identifier, UInt32 count) override;
    void ResetDrops(const std::string& identifier) override;

    // The entries of the interface table.
    OSStatus InitializeWithObjectID(CMIOObjectID objectID);
    OSStatus RunCommand(UInt32 size, const void* data);
    OSStatus StartStream(CMIODeviceID device, CMIOStreamID stream);
    OSStatus StopStream(CMIODeviceID device, CMIOStreamID stream);
    // The object of that id with the device that keeps it alive; null when none.
    CObjectInterface* FindObject(CMIOObjectID id, std::shared_ptr<CDevice>& keep);
    ULONG AddRef() { return ++m_RefCount; }
    ULONG Release();

    bool CreateDevice(const std::string& identifier, const std::string& name, VideoResolutionType active,
                      const std::vector<VideoResolutionType>& allowed, bool withSink);
    // The removed device's identifier; empty when none matched.
    std::string RemoveDevice(const std::string& identifier);
    std::vector<std::string> RemoveDevices();

private:
    explicit CPlugInInterface(CXpcWrapper::EWrapperType role);
    ~CPlugInInterface() override;

    using Command = std::function<OSStatus(CFDictionaryRef)>;
    OSStatus CmdConnect(CFDictionaryRef command);
    OSStatus CmdCreateDevice(CFDictionaryRef command);
    OSStatus CmdDestroyDevice(CFDictionaryRef command);
    OSStatus CmdDestroyAll(CFDictionaryRef command);
    std::shared_ptr<CDevice> FirstDevice(const std::string& identifier) const;
    std::vector<std::shared_ptr<CDevice>> DevicesOf(const std::string& identifier) const;
    void AddListed(const SCameraPreferences::CameraDescription& description);

    struct SRef
    {
        CMIOHardwarePlugInInterface* table;
        CPlugInInterface* self;
    };

    std::map<std::string, Command> m_Commands;
    SRef m_Ref;
    mutable std::mutex m_DevicesMutex;
    std::list<std::shared_ptr<CDevice>> m_Devices;
    const CXpcWrapper::EWrapperType m_Role;
    bool m_ServerExists = false;
    std::atomic<ULONG> m_RefCount{1};
    // Devices the assistant announced before the host gave this object its id.
    std::vector<SCameraPreferences::CameraDescription> m_Early;
    CXpcWrapper m_Xpc; // last: it goes first, so no message arrives while the rest goes
};
