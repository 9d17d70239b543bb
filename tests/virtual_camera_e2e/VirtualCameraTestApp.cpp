// The application's part in the virtual camera's end-to-end tests: it installs the camera
// extension, sends the commands, and feeds the sink stream at 29.97 frames per second while a
// client reads the camera, as the application does.
//
//   vcam_test_app --bundle-id ID [--uid UID] [--name NAME] [--resolutions 5,4,2] [--lead-ms 60]
//                 [--frame-log FILE] [--pool N] [--activate] [--sink-only] [--fill Y,CB,CR]
//
// It tells what happens on standard output, one event per line ("device 5", "mcaf 4",
// "drops 1", ...), and takes commands on standard input: reset-drops, stale, pause, resume,
// destroy, quit. --pool sets how many pictures are written in turn (0: one per frame). --sink-only only tries
// to start the sink of an existing camera and tells the status. --fill paints every picture in one
// colour (full-range values) instead of the moving stripes.
#include "CVideoResolution.h"
#include <cmio_fake/CMIOTestClient.h>
#include <support/Cadence.h>
#include <support/CameraCommands.h>
#include <support/ExtensionActivation.h>
#include <support/Say.h>
#include <vcam_reader/VirtualCameraReader.h>

#include <CoreMediaIO/CMIOHardware.h>
#include <CoreMediaIO/CMIOStandIn.h>
#include <Foundation/Foundation.h>
#include <mach/mach_time.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One frame at 29.97 per second: 1000 / 29970 s rounded to the nanosecond, which matches the
// duration Push gives each sample.
constexpr int64_t kPeriodNs = 33366700;

using cmio_test::Translate;
using test_support::Command;
using test_support::Say;
using test_support::SendCommand;
using test_support::Set;

CMIOObjectPropertyAddress Global(CMIOObjectPropertySelector s)
{
    return cmio_test::Address(s);
}

// Four-character selectors, written as the hexadecimal of their letters. The first two are read
// from the device, the last from the provider.
constexpr CMIOObjectPropertySelector kMcaf = 0x6d636166, kDrps = 0x64727073, kEpvb = 0x65707662;

// The status of the read is dropped. A failed read that leaves v alone yields 0, which Feed takes
// as "no format" and main prints as it is.
UInt32 ReadU32(CMIOObjectID o, CMIOObjectPropertySelector s)
{
    UInt32 v = 0;
    cmio_test::GetU32(o, s, v);
    return v;
}

// State shared by three parties: the main thread, the feeder thread running Feed, and the property
// listener. What changes while the feeder runs is atomic. The pools and the sequence belong to the
// feeder until it is joined, and the ids, the queue and the log are set before it starts. The
// listener keeps a bare pointer to this object, so it must be removed before the object goes.
struct App
{
    std::string bundleID, uid = "e2e-camera", name = "E2E Camera (Wireless)";
    std::vector<long long> resolutions{5, 4, 2};
    int64_t leadNs = 60000000;
    std::string frameLogPath;
    FILE* frameLog = nullptr;
    std::vector<long long> fill; // Y, Cb, Cr; empty: stripes

    // 0 means not found yet; the search loops run on that.
    CMIOObjectID provider = 0, device = 0, source = 0, sink = 0;
    CMSimpleQueueRef sinkQueue = nullptr;
    // Starts outside the formats 1 to 6 that Feed sends, so nothing could be fed before the device
    // has been asked.
    std::atomic<uint32_t> mcaf{7};
    // paused holds until resume; stale is a single request that Feed takes back when it serves it.
    std::atomic<bool> paused{false}, quit{false}, stale{false};
    // Pictures written in turn: more than the camera ever holds (its queues take 61). Nothing here
    // tells whether another process still reads one, so a reader that looks at a picture long
    // after it came may see a later frame's pixels; 0 gives every frame a picture of its own.
    size_t poolSize = 100;
    // By format number, filled when a format is first used. Each entry holds one reference,
    // released at the end of main.
    std::map<int, std::vector<CVPixelBufferRef>> pools;
    uint64_t sequence = 0;

    // The notification names the properties but carries no values, so the format is read again
    // from the object. The feeder picks up the new one on a later tick.
    static OSStatus Listener(CMIOObjectID object, UInt32 n, const CMIOObjectPropertyAddress a[], void* data)
    {
        auto* app = static_cast<App*>(data);
        for (UInt32 i = 0; i < n; ++i)
            if (a[i].mSelector == kMcaf) {
                const uint32_t v = ReadU32(object, kMcaf);
                app->mcaf = v;
                Say("mcaf " + std::to_string(v));
            }
        return 0;
    }

    // Polls for the device for about 30 s (3000 tries, 10 ms apart), since it may appear some time
    // after the command that creates it. Then it takes the stream ids, and fails unless both were
    // returned.
    bool FindDevice()
    {
        for (int i = 0; i < 3000 && !device; ++i) {
            device = Translate(kCMIOHardwarePropertyDeviceForUID, uid);
            if (!device)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!device)
            return false;
        const CMIOObjectPropertyAddress streams = Global(kCMIODevicePropertyStreams);
        CMIOObjectID ids[2] = {};
        UInt32 used = 0;
        if (CMIOObjectGetPropertyData(device, &streams, 0, nullptr, sizeof ids, &used, ids) != 0 ||
            used < sizeof ids)
            return false;
        // Relies on the order of the list: the source stream first, the sink second.
        source = ids[0];
        sink = ids[1];
        return true;
    }

    static CVPixelBufferRef NewPicture(int type)
    {
        const SVideoResolution r = CVideoResolution::forType(VideoResolutionType(type));
        CVPixelBufferRef p = nullptr;
        CVPixelBufferCreate(nullptr, r.width, r.height, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                            nullptr, &p);
        return p;
    }

    // A picture the caller owns a reference to.
    CVPixelBufferRef Picture(int type)
    {
        if (!poolSize)
            return NewPicture(type);
        std::vector<CVPixelBufferRef>& pool = pools[type];
        while (pool.size() < poolSize)
            pool.push_back(NewPicture(type));
        // The pool keeps its reference and the caller gets one more, so Push can release in both
        // modes. With 100 pictures, frame 250 gets picture 50. The sequence runs on across
        // formats, so a new format may start in the middle of its pool.
        return CVPixelBufferRetain(pool[sequence % pool.size()]);
    }

    // Makes one frame from start to finish: paint, number, checksum, log, wrap in a sample,
    // enqueue. pts is in nanoseconds on the clock of the cadence.
    void Push(int64_t pts)
    {
        CVPixelBufferRef pixels = Picture(static_cast<int>(mcaf.load()));
        CVPixelBufferLockBaseAddress(pixels, 0);
        const size_t width = CVPixelBufferGetWidth(pixels), height = CVPixelBufferGetHeight(pixels);
        // Plane 0 is luma. Plane 1 has half the rows, but its Cb and Cr bytes alternate, so a row
        // is again `width` bytes long and both planes can share the loops.
        for (size_t plane = 0; plane < 2; ++plane) {
            auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, plane));
            const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(pixels, plane);
            for (size_t r = 0; r < (plane ? height / 2 : height); ++r) {
                // Each row has one value, which grows by 7 per frame so that the stripes move: row
                // 10 of frame 3 is 10 + 21 = 31 in luma and 95 in chroma. A fill needs exactly
                // three values, and any other count gives stripes. With a fill, even chroma bytes
                // take Cb and odd ones Cr.
                if (fill.size() != 3)
                    std::memset(base + r * stride, static_cast<int>((r + sequence * 7 + plane * 64) & 0xFF),
                                width);
                else
                    for (size_t x = 0; x < width; ++x)
                        base[r * stride + x] = static_cast<uint8_t>(plane ? fill[1 + x % 2] : fill[0]);
            }
        }
        // The first eight luma bytes carry the frame number. It goes in after the painting, which
        // would overwrite it, and before the checksum, which is taken of the finished picture.
        std::memcpy(CVPixelBufferGetBaseAddressOfPlane(pixels, 0), &sequence, sizeof sequence);
        const uint64_t checksum = vcam::Checksum(pixels);
        CVPixelBufferUnlockBaseAddress(pixels, 0);
        struct stat st
        {
        };
        // The inode identifies the memory behind the picture, so the log shows when a picture
        // comes round again. st starts zeroed, so a failed call logs 0.
        fstat(IOSurfaceGetFileDescriptor(CVPixelBufferGetIOSurface(pixels)), &st);
        // The line is written and flushed before the frame is enqueued, so it is there by the time
        // a client can receive the frame. Frames the queue refuses are logged too.
        if (frameLog) {
            std::fprintf(frameLog, "%" PRIu64 " %" PRId64 " %llu %016" PRIx64 "\n", sequence, pts,
                         static_cast<unsigned long long>(st.st_ino), checksum);
            std::fflush(frameLog);
        }
        CMVideoFormatDescriptionRef d = nullptr;
        CMVideoFormatDescriptionCreateForImageBuffer(nullptr, pixels, &d);
        // Duration 1000 / 29970 s, time stamp in nanoseconds, and no decode time of its own.
        CMSampleTimingInfo timing{CMTimeMake(1000, 29970), CMTimeMake(pts, 1000000000), kCMTimeInvalid};
        CMSampleBufferRef sample = nullptr;
        // Frame 0 has no predecessor and is marked as a discontinuity; later frames are marked as
        // continuous.
        CMIOSampleBufferCreateForImageBuffer(nullptr, pixels, d, &timing, sequence,
                                             sequence
                                                 ? kCMIOSampleBufferNoDiscontinuities
                                                 : kCMIOSampleBufferDiscontinuityFlag_UnknownDiscontinuity,
                                             &sample);
        CFRelease(d);
        CVPixelBufferRelease(pixels);
        ++sequence;
        // The queue does not retain what it holds: success hands our reference to the consumer,
        // and on failure, as when the queue is full, it must be dropped here. The sequence has
        // already moved on, so a refused frame leaves a gap in the numbers.
        if (CMSimpleQueueEnqueue(sinkQueue, sample) != noErr)
            CFRelease(sample);
    }

    void Feed()
    {
        uint32_t lastDrops = 0;
        test_support::Cadence cadence(kPeriodNs);
        while (!quit) {
            // The loop has no other wait, so the cadence sets its pace. It comes first so that the
            // `continue` branches below do not spin.
            const int64_t next = cadence.Next();
            const uint32_t format = mcaf.load();
            // Only formats 1 to 6 are fed.
            if (format == 0 || format >= 7)
                continue;
            // The exchange clears the request, so one command gives one late frame. It is tested
            // before paused and so works during a pause as well.
            if (stale.exchange(false))
                Push(next - 1000000000); // a second late
            else if (!paused)
                Push(next + leadNs);
            else
                continue;
            // Read after each push and told only when changed, which includes the return to 0
            // after reset-drops. A paused feeder tells nothing.
            const uint32_t drops = ReadU32(device, kDrps);
            if (drops != lastDrops)
                Say("drops " + std::to_string(drops));
            lastDrops = drops;
        }
    }
};

// "5,4,2" gives {5, 4, 2}. An empty string gives an empty list, and an item that is no number
// counts as 0.
std::vector<long long> ParseList(const std::string& s)
{
    std::vector<long long> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::strtoll(item.c_str(), nullptr, 10));
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    App app;
    bool activate = false, sinkOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument. A missing one reads as an empty string, which the numeric
        // options turn into 0.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--bundle-id")
            app.bundleID = value();
        else if (a == "--uid")
            app.uid = value();
        else if (a == "--name")
            app.name = value();
        else if (a == "--resolutions")
            app.resolutions = ParseList(value());
        else if (a == "--lead-ms")
            app.leadNs = std::strtoll(value().c_str(), nullptr, 10) * 1000000;
        else if (a == "--pool")
            app.poolSize = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--frame-log")
            app.frameLogPath = value();
        else if (a == "--activate")
            activate = true;
        else if (a == "--sink-only")
            sinkOnly = true;
        else if (a == "--fill")
            app.fill = ParseList(value());
    }
    // Comes before the search for the provider, which then waits up to about 30 s for the plug-in
    // to turn up.
    if (activate)
        Say("activated " + test_support::ActivateExtension(app.bundleID));
    for (int i = 0; i < 3000 && !app.provider; ++i) {
        app.provider = Translate(kCMIOHardwarePropertyPlugInForBundleID, app.bundleID);
        if (!app.provider)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!app.provider) {
        Say("no-provider");
        return 1;
    }
    Say("provider " + std::to_string(app.provider));

    // Sends no commands, so a device with this uid must come from elsewhere. The process ends
    // without feeding.
    if (sinkOnly) {
        if (!app.FindDevice())
            return 1;
        CMIOStreamCopyBufferQueue(app.sink, nullptr, nullptr, &app.sinkQueue);
        Say("sink " + std::to_string(CMIODeviceStartStream(app.device, app.sink)) + " " +
            pyxa_cmio::LastErrorDescription());
        return 0;
    }

    {
        const CMIOObjectPropertyAddress a = Global(kEpvb);
        CFStringRef version = nullptr;
        UInt32 used = 0;
        if (CMIOObjectGetPropertyData(app.provider, &a, 0, nullptr, sizeof version, &used, &version) == 0 &&
            version) {
            Say("version " + version->utf8());
            CFRelease(version);
        }
    }
    Say("command connect " + std::to_string(test_support::SendConnect(app.provider)));
    // The status is only printed; whether the device exists is decided by finding it.
    Say("command create_device " +
        std::to_string(test_support::SendCreateDevice(app.provider, app.name, app.uid, app.resolutions)));
    if (!app.FindDevice()) {
        Say("no-device");
        return 1;
    }
    Say("device " + std::to_string(app.device));
    const CMIOObjectPropertyAddress mcaf = Global(kMcaf);
    // Added before the first read, so that a change between the two is not missed. The same
    // address, function and pointer are needed again to remove it.
    CMIOObjectAddPropertyListener(app.device, &mcaf, &App::Listener, &app);
    app.mcaf = ReadU32(app.device, kMcaf);
    Say("mcaf " + std::to_string(app.mcaf.load()));
    CMIOStreamCopyBufferQueue(app.sink, nullptr, nullptr, &app.sinkQueue);
    Say("sink " + std::to_string(CMIODeviceStartStream(app.device, app.sink)));
    if (!app.frameLogPath.empty())
        app.frameLog = std::fopen(app.frameLogPath.c_str(), "w");

    // Starts last, because Feed uses the device, the queue, the format and the log without
    // checking that they are ready.
    std::thread feeder([&] { app.Feed(); });
    Say("ready");
    std::string line;
    // End of input leaves the loop just as "quit" does, so the clean-up also runs when the
    // controlling process goes away.
    while (std::getline(std::cin, line)) {
        if (line == "reset-drops") {
            const UInt32 zero = 0;
            const CMIOObjectPropertyAddress drps = Global(kDrps);
            Say("reset " +
                std::to_string(CMIOObjectSetPropertyData(app.device, &drps, 0, nullptr, sizeof zero, &zero)));
        } else if (line == "stale") {
            app.stale = true;
        } else if (line == "pause") {
            app.paused = true;
        } else if (line == "resume") {
            app.paused = false;
        } else if (line == "destroy") {
            NSRef<NSMutableDictionary> destroy = Command("destroy_device");
            Set(destroy.get(), "uuid", NSString::stringWithUTF8String(app.uid.c_str()).get());
            Say("command destroy_device " + std::to_string(SendCommand(app.provider, destroy.get())));
        } else if (line == "quit") {
            break;
        }
    }
    // The feeder must be joined first: it uses the device, the queue, the log and the pools, all
    // of which are taken down below.
    app.quit = true;
    feeder.join();
    CMIOObjectRemovePropertyListener(app.device, &mcaf, &App::Listener, &app);
    CMIODeviceStopStream(app.device, app.sink);
    Say("command destroy_all_devices " +
        std::to_string(SendCommand(app.provider, Command("destroy_all_devices").get())));
    if (app.frameLog)
        std::fclose(app.frameLog);
    for (auto& [type, pool] : app.pools)
        for (CVPixelBufferRef p : pool)
            CVPixelBufferRelease(p);
    if (app.sinkQueue)
        CFRelease(app.sinkQueue);
    return 0;
}
