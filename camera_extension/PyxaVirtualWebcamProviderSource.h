// The extension's provider: its properties, the command channel through which the application
// creates and destroys virtual cameras, the registry of those cameras, and the watch on the
// application's process, whose end removes every camera.
#pragma once

#include "CVideoResolution.h"
#include "PidWatchdog.h"
#include "PyxaVirtualWebcamDeviceSource.h"

#include <CoreMediaIO/CMIOExtension.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

inline constexpr char CMIOExtensionPropertyProvider_version[] = "4cc_epvb_glob_0000";
inline constexpr char CMIOExtensionPropertyProvider_camera_cmd[] = "4cc_cmdc_glob_0000";

class PyxaVirtualWebcamProviderSource : public CMIOExtensionProviderSource,
                                        public std::enable_shared_from_this<PyxaVirtualWebcamProviderSource>
{
public:
    static std::shared_ptr<PyxaVirtualWebcamProviderSource> Create(dispatch_queue_t clientQueue);
    ~PyxaVirtualWebcamProviderSource() override;

    std::shared_ptr<CMIOExtensionProvider> provider;

    virtual void PidNotification(intptr_t status);
    virtual void PidErrorNotification();

    void connect(const CMIOExtensionClientRef& client) override;
    void disconnect(const CMIOExtensionClientRef& client) override;
    std::set<CMIOExtensionProperty> availableProperties() override;
    CMIOExtensionProviderProperties
    providerProperties(const std::set<CMIOExtensionProperty>& properties) override;
    // A command in 'cmdc' runs; one that fails, or that does not come from the application, makes
    // the write fail (after its log lines).
    void setProviderProperties(const CMIOExtensionProviderProperties& providerProperties) override;

    // Reads and runs one command written by `writer`; false when it failed or was refused.
    virtual bool handleCommand(const NSData* encoded, const CMIOExtensionClientRef& writer);
    virtual bool addDevice(const std::string& name, const std::string& uuid,
                           const std::vector<VideoResolutionType>& resolutions);
    virtual void removeDevice(const std::string& uuid);
    virtual void removeAllDevices();

    // The registry, for tests.
    std::shared_ptr<PyxaVirtualWebcamDeviceSource> deviceFor(const std::string& uuid);
    size_t deviceCount();
    PidWatchdog* watchdog() { return pid_watchdog.get(); }

private:
    PyxaVirtualWebcamProviderSource() = default;

    std::mutex m_Registry; // the watchdog's thread and the client queue both change it
    std::map<std::string, std::shared_ptr<PyxaVirtualWebcamDeviceSource>> deviceSource;
    std::unique_ptr<PidWatchdog> pid_watchdog;
};
