// The application's part in the camera plug-in's end-to-end tests: the camera plug-in is loaded by
// the host of this process (its main bundle is the application's), and this program sends the
// commands and feeds the sink stream at 29.97 frames per second while a client reads the camera.
//
//   plugin_test_app [--uid UID]
//
// It tells what happens on standard output ("mcaf 5", "drops 1", ...) and takes commands on
// standard input: reset-drops, stale, quit. The main thread runs the main run loop, where the
// plug-in's timers fire.
#include <CoreMediaIO/CMIOHardware.h>
#include <CoreMediaIO/CMIOSampleBuffer.h>
#include <CoreMediaIO/CMIOStandIn.h>
#include <Foundation/Foundation.h>
#include <PyxaVirtualCamBundle.h>
#include <cmio_fake/CMIOTestClient.h>
#include <mach/mach_time.h>
#include <support/Cadence.h>
#include <support/CameraCommands.h>
#include <support/Say.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr CMIOObjectPropertySelector kMcaf = 0x6d636166, kDrps = 0x64727073;
constexpr int64_t kPeriodNs = 33366700;

using cmio_test::Translate;
using test_support::Command;
using test_support::Say;

CMIOObjectPropertyAddress Global(CMIOObjectPropertySelector s)
{
    return cmio_test::Address(s);
}

UInt32 ReadU32(CMIOObjectID o, CMIOObjectPropertySelector s)
{
    UInt32 v = 0;
    cmio_test::GetU32(o, s, v);
    return v;
}

std::atomic<uint32_t> g_Mcaf{7};

OSStatus Listener(CMIOObjectID object, UInt32 n, const CMIOObjectPropertyAddress a[], void*)
{
    for (UInt32 i = 0; i < n; ++i)
        if (a[i].mSelector == kMcaf) {
            g_Mcaf = ReadU32(object, kMcaf);
            Say("mcaf " + std::to_string(g_Mcaf.load()));
        }
    return 0;
}

void Ignore(CMIOStreamID, void*, void*) {}

int Run(const std::string& uid)
{
    CMIOObjectID plugIn = Translate(kCMIOHardwarePropertyPlugInForBundleID, PYXA_VCAM_BUNDLE_ID);
    if (!plugIn) {
        Say("no-plugin");
        return 1;
    }
    test_support::SendConnect(plugIn);
    Say("command create_device " +
        std::to_string(test_support::SendCreateDevice(plugIn, uid + " (Wireless)", uid, {5, 4, 2})));
    const CMIOObjectID device = Translate(kCMIOHardwarePropertyDeviceForUID, uid);
    const CMIOObjectPropertyAddress streams = Global(kCMIODevicePropertyStreams);
    CMIOObjectID ids[2] = {};
    UInt32 used = 0;
    if (!device || CMIOObjectGetPropertyData(device, &streams, 0, nullptr, sizeof ids, &used, ids) != 0 ||
        used < sizeof ids) {
        Say("no-device");
        return 1;
    }
    const CMIOObjectPropertyAddress mcaf = Global(kMcaf);
    CMIOObjectAddPropertyListener(device, &mcaf, &Listener, nullptr);
    g_Mcaf = ReadU32(device, kMcaf);
    Say("mcaf " + std::to_string(g_Mcaf.load()));
    CMSimpleQueueRef sink = nullptr;
    CMIOStreamCopyBufferQueue(ids[1], &Ignore, nullptr, &sink);
    Say("sink " + std::to_string(CMIODeviceStartStream(device, ids[1])));

    std::vector<CVPixelBufferRef> pool(40);
    for (CVPixelBufferRef& p : pool)
        CVPixelBufferCreate(nullptr, 320, 180, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &p);
    std::atomic<bool> quit{false}, stale{false};
    std::thread feeder([&] {
        uint64_t sequence = 0;
        uint32_t lastDrops = 0;
        test_support::Cadence cadence(kPeriodNs);
        while (!quit) {
            const int64_t next = cadence.Next();
            if (g_Mcaf == 0 || g_Mcaf >= 7)
                continue;
            CVPixelBufferRef p = pool[sequence % pool.size()];
            std::memcpy(CVPixelBufferGetBaseAddressOfPlane(p, 0), &sequence, sizeof sequence);
            CMVideoFormatDescriptionRef d = nullptr;
            CMVideoFormatDescriptionCreateForImageBuffer(nullptr, p, &d);
            const int64_t pts = stale.exchange(false) ? next - 1000000000 : next + 40000000;
            const CMSampleTimingInfo t{CMTimeMake(1000, 29970), CMTimeMake(pts, 1000000000), kCMTimeInvalid};
            CMSampleBufferRef s = nullptr;
            CMIOSampleBufferCreateForImageBuffer(nullptr, p, d, &t, sequence++, 0, &s);
            CFRelease(d);
            if (CMSimpleQueueEnqueue(sink, s) != noErr)
                CFRelease(s);
            const uint32_t drops = ReadU32(device, kDrps);
            if (drops != lastDrops)
                Say("drops " + std::to_string(drops));
            lastDrops = drops;
        }
    });
    Say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "reset-drops") {
            const UInt32 zero = 0;
            const CMIOObjectPropertyAddress drps = Global(kDrps);
            const OSStatus status = CMIOObjectSetPropertyData(device, &drps, 0, nullptr, sizeof zero, &zero);
            // Read back at once: the feeder's own report may miss the zero when a loaded machine
            // drops another picture before its next pass.
            Say("reset " + std::to_string(status) + " left " + std::to_string(ReadU32(device, kDrps)));
        } else if (line == "stale") {
            stale = true;
        } else if (line == "quit") {
            break;
        }
    }
    quit = true;
    feeder.join();
    CMIOObjectRemovePropertyListener(device, &mcaf, &Listener, nullptr);
    Say("command destroy_all_devices " +
        std::to_string(test_support::SendCommand(plugIn, Command("destroy_all_devices").get())));
    pyxa_cmio::UnloadDALPlugIns();
    for (CVPixelBufferRef p : pool)
        CVPixelBufferRelease(p);
    CFRelease(sink);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string uid = "e2e-camera";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--uid")
            uid = argv[++i];
    // A source that never fires keeps the main run loop running between the plug-in's timers.
    CFRunLoopSourceContext idle{};
    CFRunLoopSourceRef keep = CFRunLoopSourceCreate(nullptr, 0, &idle);
    CFRunLoopAddSource(CFRunLoopGetMain(), keep, kCFRunLoopDefaultMode);
    std::thread work([uid] {
        const int status = Run(uid);
        Say("exit " + std::to_string(status));
        std::_Exit(status); // the plug-in's threads and the main run loop end with the process
    });
    CFRunLoopRun();
    work.join();
    CFRelease(keep);
    return 0;
}
