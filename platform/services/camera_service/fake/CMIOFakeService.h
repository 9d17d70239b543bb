// An in-process camera service for tests: the service's own code, listening in a private
// runtime folder that this process's client calls then use, with providers that run in this
// process too. Tests of the application's side build any object tree with a provider source of
// their own; tests of the extension serve its real provider.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <camera_service/CameraService.h>

#include <memory>
#include <string>

namespace pyxa_cmio {

class FakeCameraService
{
public:
    // Trusts `trustedApplication` as the application; by default this test program, so that its
    // client calls act as the application's.
    explicit FakeCameraService(std::string trustedApplication = std::string());
    // With the service's options; an empty trustedApplication is this test program.
    explicit FakeCameraService(pyxa_camera_service::Options options);
    ~FakeCameraService();
    FakeCameraService(const FakeCameraService&) = delete;
    FakeCameraService& operator=(const FakeCameraService&) = delete;

    bool Ready() const { return m_Ready; }
    // Serves `provider` (not yet started) under `bundleID`; true once it has registered.
    bool AddProvider(const std::shared_ptr<CMIOExtensionProvider>& provider, const std::string& bundleID);
    const std::shared_ptr<pyxa_camera_service::CameraService>& Service() const { return m_Service; }
    const std::string& RuntimeFolder() const { return m_Folder; }

private:
    std::string m_Folder;
    std::string m_PreviousRuntime;
    bool m_HadRuntime = false;
    bool m_Ready = false;
    std::shared_ptr<pyxa_camera_service::CameraService> m_Service;
    std::vector<std::shared_ptr<CMIOExtensionProvider>> m_Providers;
};

} // namespace pyxa_cmio
