/*
 * Makes both backends together: the caller's `dependencies` move on into the sessions adapter,
 * while the installer gets no prompt parent and so no window for its prompts.
 */
#include "shell/backends/SourceBackends.h"

#include "shell/backends/StreamSessionsAdapter.h"

CExtensionReadiness::CExtensionReadiness(QObject* promptParent)
    : m_Installer(std::make_unique<QExtensionInstaller>(promptParent))
{
}

SSourceBackends MakeSourceBackends(QStreamSessionsManager::SDependencies dependencies)
{
    SSourceBackends backends;
    backends.sessions = std::make_unique<QStreamSessionsAdapter>(std::move(dependencies));
    backends.installer = std::make_unique<CExtensionReadiness>();
    return backends;
}
