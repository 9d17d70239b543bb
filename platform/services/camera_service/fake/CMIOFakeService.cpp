/*
 * Runs a camera service inside the calling process, with a temporary folder as its runtime
 * directory. The constructor points the environment there, resets the client and starts listening;
 * AddProvider then joins extension providers over socket pairs. The destructor takes this down in
 * the opposite direction, the folder last.
 */
#include "CMIOFakeService.h"

#include <CoreMediaIO/CMIOStandIn.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace pyxa_cmio {

FakeCameraService::FakeCameraService(std::string trustedApplication)
    : FakeCameraService(pyxa_camera_service::Options{std::move(trustedApplication)})
{
}

FakeCameraService::FakeCameraService(pyxa_camera_service::Options options)
{
    if (options.trustedApplication.empty()) {
        char self[PATH_MAX] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0)
            options.trustedApplication.assign(self, static_cast<size_t>(n));
    }
    char pattern[] = "/tmp/pyxa-cmio-fake-XXXXXX";
    if (!mkdtemp(pattern))
        return;
    m_Folder = pattern;
    if (const char* previous = std::getenv("PYXA_RUNTIME_DIR")) {
        m_HadRuntime = true;
        m_PreviousRuntime = previous;
    }
    // The variable belongs to the whole process, so a second object alive at the same time
    // replaces the first one's value.
    setenv("PYXA_RUNTIME_DIR", (m_Folder + "/run").c_str(), 1);
    ResetClientForTest();
    m_Service = pyxa_camera_service::CameraService::Create(std::move(options));
    m_Ready = m_Service->Listen(nullptr);
}

FakeCameraService::~FakeCameraService()
{
    ResetClientForTest();
    for (const auto& p : m_Providers)
        CMIOExtensionProvider::stopServiceWithProvider(p);
    if (m_Service)
        m_Service->Stop();
    m_Service.reset();
    if (m_HadRuntime)
        setenv("PYXA_RUNTIME_DIR", m_PreviousRuntime.c_str(), 1);
    else
        unsetenv("PYXA_RUNTIME_DIR");
    std::error_code ec;
    if (!m_Folder.empty())
        std::filesystem::remove_all(m_Folder, ec);
}

bool FakeCameraService::AddProvider(const std::shared_ptr<CMIOExtensionProvider>& provider,
                                    const std::string& bundleID)
{
    int sv[2];
    if (!m_Service || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
    std::shared_ptr<pyxa_ipc::Connection> end = pyxa_ipc::Connection::Adopt(pyxa_ipc::Fd(sv[0]), nullptr);
    if (!end) {
        close(sv[1]);
        return false;
    }
    auto registered = std::make_shared<std::promise<void>>();
    m_Service->AddExtension(
        end, bundleID, [registered] { registered->set_value(); }, [] {});
    // Comes before the start below, because it sets the socket for the next provider to be
    // started.
    ServeNextProviderOn(sv[1]);
    CMIOExtensionProvider::startServiceWithProvider(provider);
    m_Providers.push_back(provider);
    // After 30 seconds without registration the result is false, yet the provider stays in
    // m_Providers and is stopped by the destructor. The callback shares ownership of the promise,
    // so a late registration still finds it alive.
    return registered->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

} // namespace pyxa_cmio
