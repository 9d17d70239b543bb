/*
 * Binds the application to its real parts: the sessions manager gets a factory that makes a
 * CMacosVirtualCamera for the observer it is given, and installer mode gets QExtensionInstaller.
 */
#include "AppBackends.h"

#include "shell/backends/SourceBackends.h"
#include "streaming/CMacosVirtualCamera.h"
#include "streaming/installer/QExtensionInstaller.h"

SSourceBackends MakeApplicationBackends()
{
    QStreamSessionsManager::SDependencies dependencies;
    dependencies.createFacade = [](IVirtualDeviceFacade::IObserver& observer) {
        return CMacosVirtualCamera::Create(observer);
    };
    return MakeSourceBackends(std::move(dependencies));
}

int InstallCameraExtension(bool uninstall)
{
    QExtensionInstaller installer(nullptr);
    return installer.InstallExtension(uninstall);
}
