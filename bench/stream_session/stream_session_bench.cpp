// The stream session against the camera_sim program, its media behind the seeded relay: how long
// a picture takes from the camera's capture to the frame observer, where it is presented against
// the latency setting, and how far the sound strays from the picture while the camera's clock
// drifts. The camera stamps its media on its own clock, so a time stamp is the capture instant.
//
//   stream_session_bench [--seconds N] [--latency MS] [--codec h264|h265] [--loss RATE]
//                        [--drift PPM]... [--format N] [--first-picture RUNS] [--log]
//
// Defaults: 60 s at each of 0, +200 and -200 ppm, H.264 at 360p, latency 200 ms, 1% loss.
// --first-picture instead starts the stream RUNS times and tells how long each step to the first
// picture took: the control connection, the stream's start, the first picture handed on.
// Figures depend on the machine's load: the camera encodes in real time on the same cores.
#include "support/SessionRig.h"

#include "base/utils_CWLogManager.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using test_support::CSessionRig;
using test_support::SSessionRigOptions;

namespace {

// Defaults of a plain run; main overwrites them from the command line, and both modes read the
// same struct.
struct SBenchOptions
{
    int seconds = 60;
    int latencyMs = 200;
    // Points at a literal or into argv, both of which live as long as the program, so nothing owns
    // or frees it.
    const char* codec = "h264";
    double lossRate = 0.01;
    // Empty means no --drift was given; main then fills in the default three.
    std::vector<double> drifts;
    uint32_t format = 1;
    // Zero selects the drift measurement, a positive count the timing of starts.
    int firstPictureRuns = 0;
    bool log = false;
};

// With --log every record of the session goes to standard error, stamped with its host time.
class CStderrLog : public utils::CWLogManager::IObserver
{
public:
    void MakeRecord(logrec, const wchar_t* text, unsigned long length) override
    {
        // The stamp comes from the same host clock as the bench's own timings, so records can be
        // set beside them.
        std::fprintf(stderr, "%.3f %.*ls\n", test_support::HostNowNs() / 1e9, int(length), text);
    }
    void Flush() override {}
};

// Nearest-rank percentile with p from 0 to 100. The vector is taken by value because nth_element
// reorders it, and callers ask for several percentiles of the same data. An empty set gives NAN,
// which the tables print as such.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    // With 200 values p99 picks index 198; p100 would give 200, one past the end, so it is clamped
    // to 199, the maximum.
    const size_t i = std::min(values.size() - 1, size_t(p / 100.0 * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(i), values.end());
    return values[i];
}

// Measures one drift on a rig of its own. Returns false, with no table printed, if the stream does
// not come up.
bool Run(const SBenchOptions& o, double driftPpm)
{
    SSessionRigOptions ro;
    ro.codec = o.codec;
    ro.driftPpm = driftPpm;
    ro.lossRate = o.lossRate;
    ro.latencyMs = o.latencyMs;
    ro.format = o.format;
    CSessionRig rig(QString::fromUtf8(CAMERA_SIM_PATH), ro);
    std::string error;
    // Each step needs the one before, and the short circuit keeps StartStream from being called on
    // a session that has not connected.
    bool streaming = rig.Start(error) && rig.Seen("sessionConnected");
    if (streaming) {
        rig.session->StartStream();
        streaming = rig.Seen("sessionVideoStarted") && rig.Receive(30, 100);
    }
    if (!streaming) {
        // The error text can only come from Start, the one call that is handed the string.
        std::fprintf(stderr, "drift %+.0f ppm: no stream %s\n", driftPpm, error.c_str());
        return false;
    }
    // The model settles over the first seconds; the measurement starts after them.
    test_support::ProcessEventsUntil([] { return false; }, 5000);
    // Pictures and sound texts from the settling time must not enter the percentiles, and
    // statsSeen below starts at 0 on the strength of this.
    rig.frames.Clear();
    const int64_t startNs = test_support::HostNowNs();
    std::printf("\ndrift %+.0f ppm, %s, latency %d ms, loss %.1f%%, %d s\n", driftPpm, o.codec, o.latencyMs,
                o.lossRate * 100, o.seconds);
    std::printf("  %8s %10s %10s %8s %8s\n", "time s", "offset min", "offset max", "stretch", "shrink");
    // The counters in the texts count from the session's start.
    const auto counter = [&rig](const char* key) {
        // Takes the frames' mutex itself, so it must not be called while that lock is held:
        // std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(rig.frames.m);
        return rig.frames.audioStats.empty()
                   ? 0.0
                   : test_support::StatsValue(rig.frames.audioStats.back(), QString::fromLatin1(key));
    };
    double stretchesBefore = counter("stretch_sample_count"), shrinksBefore = counter("shrink_sample_count");
    size_t statsSeen = 0;
    // Only whole windows of 10 s are measured: --seconds 65 gives rows for 10 to 60 and ends
    // there.
    for (int window = 10; window <= o.seconds; window += 10) {
        test_support::ProcessEventsUntil([] { return false; }, 10000);
        // Start values that any real offset replaces; a row showing them had no sound text in its
        // window.
        double lo = 1e9, hi = -1e9;
        {
            // The braces release the lock before counter() takes it again below.
            std::lock_guard<std::mutex> lock(rig.frames.m);
            for (size_t i = statsSeen; i < rig.frames.audioStats.size(); ++i) {
                // The offset is in samples, 48 to the millisecond: 96 samples print as 2 ms.
                const double ms = test_support::StatsValue(rig.frames.audioStats[i],
                                                           QStringLiteral("target_sample_offset")) /
                                  48.0;
                lo = std::min(lo, ms);
                hi = std::max(hi, ms);
            }
            // Marks where the next window begins, so each text is counted in one row only.
            statsSeen = rig.frames.audioStats.size();
        }
        const double stretches = counter("stretch_sample_count"), shrinks = counter("shrink_sample_count");
        // The texts carry running totals, so the row shows the difference from the previous
        // reading.
        std::printf("  %8d %+10.2f %+10.2f %8.0f %8.0f\n", window, lo, hi, stretches - stretchesBefore,
                    shrinks - shrinksBefore);
        stretchesBefore = stretches;
        shrinksBefore = shrinks;
    }

    // Held to the end so that the lists stay still while the figures are drawn from them. Declared
    // after rig, it is released before the rig and its mutex are destroyed.
    std::lock_guard<std::mutex> lock(rig.frames.m);
    std::vector<double> toDelivery, placement, lead;
    for (const auto& p : rig.frames.pictures) {
        const long double capture = rig.CaptureNs(p.timestamp);
        // Example at latency 200: captured at 1000 ms, delivered at 1150, presented at 1203 gives
        // delivery 150, placement +3 and lead 53.
        toDelivery.push_back(double((p.deliveredNs - capture) / 1e6L));
        placement.push_back(double((p.presentationNs - capture) / 1e6L - o.latencyMs));
        // A negative lead means the picture was handed over after its presentation time, which is
        // why the low tail, p1, is printed.
        lead.push_back((p.presentationNs - p.deliveredNs) / 1e6);
    }
    std::vector<double> offsets;
    for (const QString& text : rig.frames.audioStats)
        offsets.push_back(
            std::fabs(test_support::StatsValue(text, QStringLiteral("target_sample_offset")) / 48.0));
    // Measured rather than taken from o.seconds, which may not be a multiple of 10.
    const double elapsed = (test_support::HostNowNs() - startNs) / 1e9;
    const QString& video = rig.frames.lastVideoStats;
    const QString last = rig.frames.audioStats.empty() ? QString() : rig.frames.audioStats.back();
    std::printf("  pictures %zu (%.1f/s), late drops %.0f, sound blocks %zu\n", rig.frames.pictures.size(),
                rig.frames.pictures.size() / elapsed,
                test_support::StatsValue(video, QStringLiteral("before_driver")), rig.frames.sounds.size());
    std::printf("  capture to delivery ms:            p50 %7.2f  p99 %7.2f  max %7.2f\n",
                Percentile(toDelivery, 50), Percentile(toDelivery, 99), Percentile(toDelivery, 100));
    std::printf("  presentation lead after delivery ms: p50 %7.2f  p1  %7.2f\n", Percentile(lead, 50),
                Percentile(lead, 1));
    std::printf("  presentation - capture - latency ms: p50 %+7.3f  p99 %+7.3f\n", Percentile(placement, 50),
                Percentile(placement, 99));
    std::printf(
        "  |sound offset| ms:                 p50 %7.2f  p99 %7.2f  max %7.2f; jumps %.0f/%.0f samples\n",
        Percentile(offsets, 50), Percentile(offsets, 99), Percentile(offsets, 100),
        test_support::StatsValue(last, QStringLiteral("forward")),
        test_support::StatsValue(last, QStringLiteral("backward")));
    return true;
}

// One start from nothing: the program, the connection, the stream, the first picture.
bool FirstPicture(const SBenchOptions& o, std::vector<double>& connectMs, std::vector<double>& startedMs,
                  std::vector<double>& pictureMs)
{
    SSessionRigOptions ro;
    ro.codec = o.codec;
    ro.lossRate = o.lossRate;
    ro.latencyMs = o.latencyMs;
    ro.format = o.format;
    // A new rig for each call, destroyed on return, so no run profits from the one before.
    CSessionRig rig(QString::fromUtf8(CAMERA_SIM_PATH), ro);
    std::string error;
    if (!rig.Start(error))
        return false;
    // Taken after Start returns, so the time spent in it is not part of the connect figure.
    const int64_t t0 = test_support::HostNowNs();
    if (!rig.Seen("sessionConnected"))
        return false;
    const int64_t connected = test_support::HostNowNs();
    rig.session->StartStream();
    if (!rig.Seen("sessionVideoStarted"))
        return false;
    const int64_t started = test_support::HostNowNs();
    // Must succeed before front() is read below, since the list may otherwise be empty.
    if (!rig.Receive(1, 0, 0, 120000))
        return false;
    std::lock_guard<std::mutex> lock(rig.frames.m);
    // The picture's own delivery stamp, not the moment Receive returned, so the wait's delay stays
    // out of the figure.
    const int64_t first = rig.frames.pictures.front().deliveredNs;
    connectMs.push_back((connected - t0) / 1e6);
    startedMs.push_back((started - connected) / 1e6);
    // Both figures run from the connection: connected at 300 ms, started at 500 and first picture
    // at 900 give 200 and 600, so they overlap and must not be added.
    pictureMs.push_back((first - connected) / 1e6);
    std::printf("  run %zu: connected %8.1f ms, started %8.1f ms, first picture %8.1f ms after the start\n",
                pictureMs.size(), connectMs.back(), startedMs.back(), pictureMs.back());
    std::fflush(stdout);
    return true;
}

// Stops at the first failed run without a summary, so the percentiles cover the full number of
// runs or are not printed.
bool FirstPictures(const SBenchOptions& o)
{
    std::printf("first picture, %s, format %u, latency %d ms, loss %.1f%%, %d runs\n", o.codec, o.format,
                o.latencyMs, o.lossRate * 100, o.firstPictureRuns);
    std::vector<double> connectMs, startedMs, pictureMs;
    for (int i = 0; i < o.firstPictureRuns; ++i)
        if (!FirstPicture(o, connectMs, startedMs, pictureMs)) {
            std::fprintf(stderr, "run %d: no picture\n", i + 1);
            return false;
        }
    std::printf(
        "  connect ms p50 %.1f max %.1f; stream start ms p50 %.1f max %.1f; first picture ms p50 %.1f "
        "max %.1f\n",
        Percentile(connectMs, 50), Percentile(connectMs, 100), Percentile(startedMs, 50),
        Percentile(startedMs, 100), Percentile(pictureMs, 50), Percentile(pictureMs, 100));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    SBenchOptions o;
    for (int i = 1; i < argc; ++i) {
        // Guards each argv[++i]: an option that lacks its value falls through to the usage text.
        const bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--seconds") && more)
            o.seconds = std::max(10, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--latency") && more)
            o.latencyMs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--codec") && more)
            o.codec = argv[++i];
        else if (!std::strcmp(argv[i], "--loss") && more)
            o.lossRate = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--drift") && more)
            o.drifts.push_back(std::atof(argv[++i]));
        else if (!std::strcmp(argv[i], "--format") && more)
            o.format = uint32_t(std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--log"))
            o.log = true;
        else if (!std::strcmp(argv[i], "--first-picture") && more)
            o.firstPictureRuns = std::max(1, std::atoi(argv[++i]));
        else {
            // Exit code 2 marks a bad command line, 1 a measurement that failed.
            std::fprintf(stderr,
                         "usage: %s [--seconds N] [--latency MS] [--codec h264|h265] [--loss RATE] "
                         "[--drift PPM]... [--format N] [--first-picture RUNS] [--log]\n",
                         argv[0]);
            return 2;
        }
    }
    // Declared before the log manager, which holds its address, so it is destroyed after it.
    CStderrLog printer;
    std::unique_ptr<utils::CWLogManager> log;
    if (o.log)
        log = std::make_unique<utils::CWLogManager>(&printer);
    // This mode takes precedence; --seconds and --drift have no effect in it.
    if (o.firstPictureRuns > 0)
        return FirstPictures(o) ? 0 : 1;
    if (o.drifts.empty())
        o.drifts = {0, 200, -200};
    bool ok = true;
    // Run stands before ok in the condition, so a failed drift does not skip the remaining ones.
    for (double drift : o.drifts)
        ok = Run(o, drift) && ok;
    return ok ? 0 : 1;
}
