// A client program of the camera plug-in's end-to-end tests: the plug-in is loaded by the host of
// this process (not the application's), and the program reads the camera as any application does.
//
//   plugin_test_client [--uid UID] [--width W --height H]
//
// It says "open" once it reads, "frames N" every 15 pictures (with "disorder" when a picture came
// out of order), and "gone" when the camera disappears. The main thread runs the main run loop.
#include <support/Say.h>
#include <vcam_reader/VirtualCameraReader.h>

#include <CoreMediaIO/CMIOHardware.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using test_support::Say;

bool Present(const std::string& uid)
{
    for (const vcam::CameraInfo& c : vcam::ListCameras())
        if (c.uid == uid)
            return true;
    return false;
}

int Run(const std::string& uid, int32_t width, int32_t height)
{
    vcam::CameraInfo camera;
    if (!vcam::FindCamera(uid, std::chrono::seconds(60), camera)) {
        Say("no-camera");
        return 1;
    }
    Say("camera " + camera.uid);
    vcam::Reader reader;
    std::string error;
    if (!reader.Open(camera, width, height, &error)) {
        Say("no-open " + error);
        return 1;
    }
    Say("open");
    size_t frames = 0;
    int64_t lastPts = 0;
    for (;;) {
        vcam::Arrival a = reader.Next(std::chrono::milliseconds(200));
        if (a.sample) {
            const int64_t pts = CMSampleBufferGetPresentationTimeStamp(a.sample).value;
            if (pts <= lastPts)
                Say("disorder");
            lastPts = pts;
            CFRelease(a.sample);
            if (++frames % 15 == 0)
                Say("frames " + std::to_string(frames));
        } else if (!Present(uid)) {
            Say("gone");
            return 0;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string uid = "e2e-camera";
    int32_t width = 1920, height = 1080;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--uid")
            uid = argv[++i];
        else if (a == "--width")
            width = std::atoi(argv[++i]);
        else if (a == "--height")
            height = std::atoi(argv[++i]);
    }
    // A source that never fires keeps the main run loop running between the plug-in's timers.
    CFRunLoopSourceContext idle{};
    CFRunLoopSourceRef keep = CFRunLoopSourceCreate(nullptr, 0, &idle);
    CFRunLoopAddSource(CFRunLoopGetMain(), keep, kCFRunLoopDefaultMode);
    std::thread work([=] {
        const int status = Run(uid, width, height);
        Say("exit " + std::to_string(status));
        std::_Exit(status);
    });
    CFRunLoopRun();
    work.join();
    CFRelease(keep);
    return 0;
}
