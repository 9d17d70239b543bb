// pyxa-camera-assistant: the camera plug-in's assistant. Every process that loads the camera
// plug-in registers with it; it relays cameras, pictures, stream requests and drop counts between
// the application's process and the others.
//
//   pyxa-camera-assistant [--trust PATH] [--service NAME]
//
// --trust    the application's executable, the only one that may be the server (default:
//            $PYXA_TRUSTED_APPLICATION); --trusted-application is its older name
// --service  the service name (default: the plug-in's)
#include "CameraAssistant.h"

#include <services/ServiceMain.h>

#include <PyxaVirtualCamBundle.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace pyxa_camera_assistant;

int main(int argc, char** argv)
{
    Options options;
    options.serviceName = PYXA_VCAM_ASSISTANT_SERVICE;
    if (const char* trusted = std::getenv("PYXA_TRUSTED_APPLICATION"))
        options.trustedApplication = trusted;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (pyxa_services::IsTrustOption(a) && i + 1 < argc) {
            options.trustedApplication = argv[++i];
        } else if (a == "--service" && i + 1 < argc) {
            options.serviceName = argv[++i];
        } else {
            std::fprintf(stderr, "usage: pyxa-camera-assistant [--trust PATH] [--service NAME]\n");
            return 2;
        }
    }
    if (options.trustedApplication.empty())
        std::fprintf(stderr,
                     "pyxa-camera-assistant: no trusted application given: no program may be the server\n");

    const sigset_t signals = pyxa_services::BlockStopSignals({SIGINT, SIGTERM});

    std::shared_ptr<CameraAssistant> assistant = CameraAssistant::Create(options);
    std::string error;
    if (!assistant->Listen(&error)) {
        std::fprintf(stderr, "pyxa-camera-assistant: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "pyxa-camera-assistant: ready\n");
    int received = 0;
    sigwait(&signals, &received);
    assistant->Stop();
    return 0;
}
