// pyxa-vcam-capture: opens a virtual camera as any application would, chooses a format, and
// writes frames (PNG or raw NV12) with frame rate and timing figures.
//
//   pyxa-vcam-capture --list
//   pyxa-vcam-capture [--device UID|NAME] [--format 720p|1280x720] [--frames N | --seconds S]
//                     [--output DIR] [--png | --raw] [--every K] [--frame-log FILE [--checksums]]
//                     [--wait S] [--until-gone]
//
// With --until-gone it then waits (up to the --wait time) for the camera to leave the device list
// and says "gone".
//
// The frame log has one line per frame: sequence number, presentation time and arrival time (host
// nanoseconds), width, height, the inode of the frame's shared memory, and with --checksums an
// FNV-1a checksum of its pixels taken as it arrived (else 0), which costs time on arrival.
#include <vcam_reader/VirtualCameraPicture.h>
#include <vcam_reader/VirtualCameraReader.h>

#include <CoreFoundation/CFRunLoop.h>
#include <CoreMediaIO/CMIOSampleBuffer.h>
#include <CoreVideo/CoreVideo.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// The parsed command line. Zero in width, height, frames or seconds means the option was not
// given; Capture settles the defaults for the last two.
struct Options
{
    bool list = false;
    std::string device;
    int32_t width = 0, height = 0;
    long frames = 0;
    double seconds = 0;
    std::string output;
    bool png = true;
    // Used as a divisor in Capture, so parsing raises anything below 1 to 1.
    long every = 1;
    std::string frameLog;
    bool checksums = false;
    // Seconds, used for three limits: finding the camera, the longest silence when counting
    // frames, and waiting for the camera to go.
    double wait = 10;
    bool untilGone = false;
};

// Returns the exit status for a bad command line, so callers can return its result directly.
int Usage()
{
    std::fprintf(
        stderr,
        "usage: pyxa-vcam-capture --list\n"
        "       pyxa-vcam-capture [--device UID|NAME] [--format 720p|WxH] [--frames N | --seconds S]\n"
        "                         [--output DIR] [--png | --raw] [--every K] [--frame-log FILE "
        "[--checksums]]\n"
        "                         [--wait S] [--until-gone]\n");
    return 2;
}

// Tries the named sizes first, then WIDTHxHEIGHT: "720p" and "1280x720" give the same result. An
// empty string, as from a missing value, fails. The outputs may be partly written on failure, so
// they count only when this returns true.
bool ParseFormat(const std::string& s, int32_t& w, int32_t& h)
{
    static const struct
    {
        const char* name;
        int32_t w, h;
    } named[] = {{"360p", 640, 360},  {"480p", 848, 480},    {"540p", 960, 540},
                 {"720p", 1280, 720}, {"1080p", 1920, 1080}, {"2160p", 3840, 2160}};
    for (const auto& n : named)
        if (s == n.name) {
            w = n.w;
            h = n.h;
            return true;
        }
    return std::sscanf(s.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0;
}

// Writes the luma plane and then the chroma plane without row padding. The caller must hold the
// pixel lock, since the plane addresses are read directly.
bool WriteRaw(CVPixelBufferRef pixels, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const size_t width = CVPixelBufferGetWidth(pixels), height = CVPixelBufferGetHeight(pixels);
    bool ok = true;
    for (size_t plane = 0; plane < 2 && ok; ++plane) {
        const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, plane));
        const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(pixels, plane);
        // The chroma plane has half the rows, but each is still width bytes: width / 2 pairs of
        // two. A 1280x720 frame gives 921600 + 460800 = 1382400 bytes.
        for (size_t r = 0; r < (plane ? height / 2 : height) && ok; ++r)
            ok = std::fwrite(base + r * stride, 1, width, f) == width;
    }
    // The file is closed even after a failed write, and a failure while flushing at close also
    // counts.
    return std::fclose(f) == 0 && ok;
}

// Asks for the camera list anew on each call, so that polling it notices a camera leaving.
bool Listed(const std::string& uid)
{
    for (const vcam::CameraInfo& c : vcam::ListCameras())
        if (c.uid == uid)
            return true;
    return false;
}

int Capture(Options o);

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // At the end of the line it yields an empty string, which the numeric options parse as 0.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--list")
            o.list = true;
        else if (a == "--device")
            o.device = value();
        else if (a == "--format") {
            if (!ParseFormat(value(), o.width, o.height))
                return Usage();
        } else if (a == "--frames")
            o.frames = std::strtol(value().c_str(), nullptr, 10);
        else if (a == "--seconds")
            o.seconds = std::strtod(value().c_str(), nullptr);
        else if (a == "--output")
            o.output = value();
        else if (a == "--png")
            o.png = true;
        else if (a == "--raw")
            o.png = false;
        else if (a == "--every")
            o.every = std::max(1L, std::strtol(value().c_str(), nullptr, 10));
        else if (a == "--frame-log")
            o.frameLog = value();
        else if (a == "--checksums")
            o.checksums = true;
        else if (a == "--wait")
            o.wait = std::strtod(value().c_str(), nullptr);
        else if (a == "--until-gone")
            o.untilGone = true;
        else
            return Usage();
    }
    // Camera plug-ins loaded by this process (PYXA_DAL_PLUGIN_DIR) run their timers on the main
    // run loop, as in any application: it runs on the main thread, the capture beside it. A source
    // that never fires keeps it running until the capture stops it.
    CFRunLoopSourceContext idle{};
    CFRunLoopSourceRef keep = CFRunLoopSourceCreate(nullptr, 0, &idle);
    CFRunLoopAddSource(CFRunLoopGetMain(), keep, kCFRunLoopDefaultMode);
    int status = 1;
    std::thread capture([&] {
        // Written on the capture thread and read by main only after the join, so it needs no lock.
        status = Capture(o);
        CFRunLoopStop(CFRunLoopGetMain());
    });
    CFRunLoopRun();
    capture.join();
    CFRunLoopSourceInvalidate(keep);
    CFRelease(keep);
    return status;
}

namespace {

int Capture(Options o)
{
    if (o.list) {
        for (const vcam::CameraInfo& c : vcam::ListCameras()) {
            std::printf("%s\t%s\t", c.uid.c_str(), c.name.c_str());
            for (const auto& [w, h] : c.formats)
                std::printf(" %dx%d", w, h);
            std::printf("\n");
        }
        return 0;
    }
    // With neither limit given, 60 frames are taken. With both, whichever is reached first ends
    // the capture.
    if (o.frames <= 0 && o.seconds <= 0)
        o.frames = 60;

    vcam::CameraInfo camera;
    if (!vcam::FindCamera(o.device, std::chrono::milliseconds(static_cast<long>(o.wait * 1000)), camera)) {
        std::fprintf(stderr, "pyxa-vcam-capture: no virtual camera %s\n", o.device.c_str());
        return 1;
    }
    vcam::Reader reader;
    // Checksums appear only in the frame log, so without one their cost on arrival is avoided.
    reader.ChecksumOnArrival(o.checksums && !o.frameLog.empty());
    std::string error;
    if (!reader.Open(camera, o.width, o.height, &error)) {
        std::fprintf(stderr, "pyxa-vcam-capture: %s: %s\n", camera.name.c_str(), error.c_str());
        return 1;
    }
    std::printf("reading %s (%s)\n", camera.name.c_str(), camera.uid.c_str());
    std::fflush(stdout); // whoever waits for this line may read a file
    FILE* log = o.frameLog.empty() ? nullptr : std::fopen(o.frameLog.c_str(), "w");
    if (!o.output.empty())
        mkdir(o.output.c_str(), 0700);

    std::vector<double> intervals, latencies;
    long count = 0, gaps = 0;
    int64_t firstArrival = 0, lastArrival = 0, lastPts = 0;
    int32_t width = 0, height = 0;
    // Without --seconds the capture is still bounded, at one hour.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>((o.seconds > 0 ? o.seconds : 3600) * 1000));
    // With a frame count, a silence this long ends the capture.
    const auto silence = std::chrono::milliseconds(static_cast<long>(o.wait * 1000));
    while ((o.frames <= 0 || count < o.frames) && std::chrono::steady_clock::now() < end) {
        // When counting frames, one wait without a sample ends the capture. When only timed, short
        // waits of 100 ms let the loop check the end time even if nothing arrives.
        vcam::Arrival a = reader.Next(o.frames > 0 ? silence : std::chrono::milliseconds(100));
        if (!a.sample) {
            if (o.frames > 0)
                break;
            continue;
        }
        CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(a.sample);
        // The raw value is taken as nanoseconds and later subtracted from arrivalNs, so both must
        // be on the same clock.
        const int64_t pts = CMSampleBufferGetPresentationTimeStamp(a.sample).value;
        if (pixels) {
            // The lock must cover ToImage and WriteRaw, which read the planes directly, and is
            // paired with the unlock below; nothing in between may leave the loop.
            CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
            width = static_cast<int32_t>(CVPixelBufferGetWidth(pixels));
            height = static_cast<int32_t>(CVPixelBufferGetHeight(pixels));
            // Zeroed, so a frame without an IOSurface is logged with inode 0.
            struct stat st
            {
            };
            IOSurfaceRef surface = CVPixelBufferGetIOSurface(pixels);
            if (surface)
                fstat(IOSurfaceGetFileDescriptor(surface), &st);
            if (log)
                std::fprintf(log, "%" PRIu64 " %" PRId64 " %" PRId64 " %d %d %llu %016" PRIx64 "\n",
                             CMIOSampleBufferGetSequenceNumber(a.sample), pts, a.arrivalNs, width, height,
                             static_cast<unsigned long long>(st.st_ino), a.checksum);
            // With --every 3, frames 0, 3 and 6 are written. The number in the file name is this
            // loop's count, not the camera's sequence number, and a failed write is reported
            // without ending the capture.
            if (!o.output.empty() && count % o.every == 0) {
                char name[64];
                std::snprintf(name, sizeof name, "/frame-%05ld.%s", count, o.png ? "png" : "nv12");
                const std::string path = o.output + name;
                if (!(o.png ? vcam::ToImage(pixels).save(QString::fromStdString(path), "PNG")
                            : WriteRaw(pixels, path)))
                    std::fprintf(stderr, "pyxa-vcam-capture: %s not written\n", path.c_str());
            }
            CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
        }
        // The first frame has no predecessor, so n frames give n - 1 intervals.
        if (count == 0)
            firstArrival = a.arrivalNs;
        else {
            intervals.push_back((a.arrivalNs - lastArrival) / 1e6);
            // At 30 frames a second a period is 33.3 ms, and one and a half make 50 ms. A pause
            // counts as one gap however many frames it spans.
            gaps += pts - lastPts > 50000000; // more than one and a half periods
        }
        latencies.push_back((a.arrivalNs - pts) / 1e6);
        lastArrival = a.arrivalNs;
        lastPts = pts;
        ++count;
        // The loop releases every sample it receives. The pixel buffer was only borrowed from the
        // sample, so it must not be used after this.
        CFRelease(a.sample);
    }
    reader.Close();
    if (log)
        std::fclose(log);
    // Leaves before the summaries and the rate, which need at least one frame.
    if (count == 0) {
        std::fprintf(stderr, "pyxa-vcam-capture: no frame arrived\n");
        return 1;
    }
    // The rate divides the number of intervals by the time between first and last arrival: 61
    // frames over 2 s make 30 fps. A single frame spans no time and prints 0.
    const double seconds = (lastArrival - firstArrival) / 1e9;
    const vcam::Summary iv = vcam::Summarize(intervals), lat = vcam::Summarize(latencies);
    std::printf("frames %ld, %dx%d, %.3f fps over %.2f s\n", count, width, height,
                seconds > 0 ? (count - 1) / seconds : 0.0, seconds);
    std::printf("interval ms p50 %.2f p99 %.2f max %.2f\n", iv.p50, iv.p99, iv.max);
    std::printf("delivery after presentation time ms p50 %.2f p99 %.2f max %.2f\n", lat.p50, lat.p99,
                lat.max);
    std::printf("gaps in presentation times %ld\n", gaps);
    if (o.untilGone) {
        // Lets a reader on a pipe see the figures before the wait begins.
        std::fflush(stdout);
        const auto bound = std::chrono::steady_clock::now() + silence;
        while (Listed(camera.uid) && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above ends either when the camera goes or when time runs out, so the list is
        // asked once more to tell which.
        if (Listed(camera.uid)) {
            std::fprintf(stderr, "pyxa-vcam-capture: %s still there\n", camera.name.c_str());
            return 1;
        }
        std::printf("gone\n");
    }
    return 0;
}

} // namespace
