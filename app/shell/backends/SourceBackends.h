#pragma once

// The camera list's real backends: the sessions over the sessions manager, and the extension
// readiness over the camera-extension installer. Main thread.

#include "shell/windows/SourceSessions.h"
#include "streaming/QStreamSessionsManager.h"
#include "streaming/installer/QExtensionInstaller.h"

#include <memory>

class CExtensionReadiness : public IExtensionReadiness
{
public:
    // Starts the installer's check; its prompts open over `promptParent` when that is a window.
    explicit CExtensionReadiness(QObject* promptParent = nullptr);
    int WaitForCheck() override { return m_Installer->WaitForCheck(); }
    bool EnsureReady() override { return m_Installer->EnsureReady(); }
    QExtensionInstaller& Installer() { return *m_Installer; }

private:
    std::unique_ptr<QExtensionInstaller> m_Installer;
};

// The sessions manager made with `dependencies` (its virtual-device facade) and the installer.
SSourceBackends MakeSourceBackends(QStreamSessionsManager::SDependencies dependencies);
