// pyxa-camera-service: the camera service of this system. It keeps the virtual cameras that the
// camera extensions publish and hands their pictures to every program that reads them.
//
//   pyxa-camera-service [--trust PATH] [--extension BUNDLE]... [--no-store] [--v4l2 auto|off]
//                       [--v4l2-dir DIR]
//
// --trust      the application's executable (default: $PYXA_TRUSTED_APPLICATION);
//              --trusted-application is its older name
// --extension  also runs this extension bundle (for development and benchmarks)
// --no-store   runs no extension from the system-extension store
// --v4l2       writes each virtual camera to a v4l2loopback device when one is found (auto, the
//              default) or never (off); --v4l2-dir is where to look (/dev)
#include "CameraService.h"
#include "ExtensionSupervisor.h"
#include "V4l2Bridge.h"

#include <SystemExtensions/ExtensionStore.h>
#include <os/log.h>
#include <services/ServiceMain.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace pyxa_camera_service;

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: pyxa-camera-service [--trust PATH] [--extension BUNDLE]... "
                         "[--no-store] [--v4l2 auto|off] [--v4l2-dir DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const char* trusted = std::getenv("PYXA_TRUSTED_APPLICATION"))
        options.trustedApplication = trusted;
    std::vector<std::string> bundles;
    bool useStore = true;
    bool v4l2 = true;
    std::string v4l2Dir = "/dev";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (pyxa_services::IsTrustOption(a) && i + 1 < argc)
            options.trustedApplication = argv[++i];
        else if (a == "--extension" && i + 1 < argc)
            bundles.push_back(argv[++i]);
        else if (a == "--no-store")
            useStore = false;
        else if (a == "--v4l2" && i + 1 < argc)
            v4l2 = std::string(argv[++i]) != "off";
        else if (a == "--v4l2-dir" && i + 1 < argc)
            v4l2Dir = argv[++i];
        else
            return Usage();
    }
    if (options.trustedApplication.empty())
        std::fprintf(stderr,
                     "pyxa-camera-service: no trusted application given: no program may create cameras\n");

    // Signals are taken by this thread only.
    const sigset_t signals = pyxa_services::BlockStopSignals({SIGINT, SIGTERM, SIGHUP});

    std::shared_ptr<CameraService> service = CameraService::Create(options);
    std::string error;
    if (!service->Listen(&error)) {
        std::fprintf(stderr, "pyxa-camera-service: %s\n", error.c_str());
        return 1;
    }
    std::shared_ptr<ExtensionSupervisor> supervisor = ExtensionSupervisor::Create(
        service, useStore ? pyxa_sysext::ExtensionStore::DefaultFolder() : std::string());
    std::weak_ptr<ExtensionSupervisor> weak = supervisor;
    service->SetReloadHandler([weak] {
        std::shared_ptr<ExtensionSupervisor> s = weak.lock();
        return s ? s->Reload(std::chrono::seconds(10)) : int32_t(kCMIOHardwareNotRunningError);
    });
    std::unique_ptr<V4l2Bridge> bridge;
    if (v4l2)
        bridge = V4l2Bridge::Start(service, v4l2Dir, V4l2Bridge::SystemIo());
    for (const std::string& b : bundles)
        if (!supervisor->AddBundle(b, &error))
            std::fprintf(stderr, "pyxa-camera-service: %s\n", error.c_str());
    supervisor->Boot(std::chrono::seconds(10));
    std::fprintf(stderr, "pyxa-camera-service: ready\n");

    for (;;) {
        int received = 0;
        sigwait(&signals, &received);
        if (received != SIGHUP)
            break;
        supervisor->Reload(std::chrono::seconds(10)); // the store changed behind the service's back
    }
    bridge.reset();
    supervisor->Stop();
    service->Stop();
    return 0;
}
