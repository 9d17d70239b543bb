// The microphone's latency and clock drift, measured through the real path: a pyxa-audio-server
// of its own with the driver, a player on the hidden output device (as the application plays) and
// a recorder on the microphone (as any program records), both through the client calls.
//
//   microphone_bench [--seconds N] [--io-frames N] [--input-offset-frames N]
//
// The player sends a marker frame every 100 ms; latency is the time from the player's IO callback
// that carried a marker to the recorder's callback that got it (p50, p99, max), beside the
// path's nominal latency (the server's input offset). Drift is the rate at which the recorder
// gets frames, against a clock the path does not use: the machine's raw oscillator
// (CLOCK_MONOTONIC_RAW, which time synchronisation does not slew); beside it the host clock's own
// rate against that oscillator, so that what is left is the device's against the host's. (The
// microphone's time stamps are on the host clock by construction: their rate against it says
// nothing.) Breaks count the callbacks whose time stamp does not follow the frames before.
#include "PyxaAudioBundle.h"

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach_time.h>
#include <pyxa_coreaudio/ClientCalls.h>
#include <support/TempFolder.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr uint32_t kMarkerEvery = 4800; // frames
constexpr int kMarkerKinds = 200;

uint64_t NowNs()
{
    mach_timebase_info_data_t tb{1, 1};
    mach_timebase_info(&tb);
    return mach_absolute_time() / tb.denom * tb.numer;
}

float MarkerValue(uint64_t id)
{
    return 0.25f + static_cast<float>(id % kMarkerKinds) / 512.0f;
}

struct Shared
{
    std::mutex mutex;
    std::map<uint64_t, uint64_t> played;              // marker id -> player callback time (ns)
    std::map<uint64_t, uint64_t> heard;               // marker id -> recorder callback time (ns)
    uint64_t frames = 0;                              // played
    std::vector<std::pair<double, double>> delivered; // recorder: (frames before, raw oscillator s)
    uint64_t nextHeard = 0;
    uint64_t recordedFrames = 0;
    double nextSampleTime = -1;
    uint64_t breaks = 0;
};

uint64_t RawNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Least-squares slope of y over x.
double Slope(const std::vector<std::pair<double, double>>& points)
{
    if (points.size() < 3)
        return NAN;
    const double x0 = points.front().second, y0 = points.front().first;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [py, px] : points) {
        const double x = px - x0, y = py - y0;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double k = static_cast<double>(points.size());
    return (k * sxy - sx * sy) / (k * sxx - sx * sx);
}

OSStatus Play(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
              AudioBufferList* out, const AudioTimeStamp*, void* data)
{
    auto* s = static_cast<Shared*>(data);
    const uint64_t now = NowNs();
    auto* samples = static_cast<float*>(out->mBuffers[0].mData);
    const size_t frames = out->mBuffers[0].mDataByteSize / 8;
    std::lock_guard<std::mutex> lock(s->mutex);
    for (size_t i = 0; i < frames; ++i, ++s->frames) {
        if (s->frames % kMarkerEvery == 0) {
            const uint64_t id = s->frames / kMarkerEvery;
            samples[2 * i] = samples[2 * i + 1] = MarkerValue(id);
            s->played[id] = now;
        }
    }
    return 0;
}

OSStatus Record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*, void* data)
{
    auto* s = static_cast<Shared*>(data);
    const uint64_t now = NowNs();
    const uint64_t raw = RawNs();
    const auto* samples = static_cast<const float*>(in->mBuffers[0].mData);
    const size_t frames = in->mBuffers[0].mDataByteSize / 8;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->delivered.emplace_back(static_cast<double>(s->recordedFrames), static_cast<double>(raw) / 1e9);
    s->recordedFrames += frames;
    if (s->nextSampleTime >= 0 && inputTime->mSampleTime != s->nextSampleTime)
        ++s->breaks;
    s->nextSampleTime = inputTime->mSampleTime + static_cast<double>(frames);
    for (size_t i = 0; i < frames; ++i) {
        if (samples[2 * i] == 0.0f)
            continue;
        // The marker expected next, or a later one when markers were lost.
        for (uint64_t id = s->nextHeard; id < s->nextHeard + kMarkerKinds; ++id) {
            if (samples[2 * i] == MarkerValue(id)) {
                s->heard[id] = now;
                s->nextHeard = id + 1;
                break;
            }
        }
    }
    return 0;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 600;
    std::string frames = "512", offset = "2048";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (arg == "--io-frames")
            frames = argv[i + 1];
        else if (arg == "--input-offset-frames")
            offset = argv[i + 1];
    }
    test_support::TempFolder temp("pyxa-mic-bench");
    if (temp.Path().empty())
        return 1;
    temp.Keep(); // what the server wrote stays when the run fails
    const char* const folder = temp.Path().c_str();
    setenv("PYXA_RUNTIME_DIR", folder, 1);
    const std::string log = std::string("PYXA_SYSTEM_LOG=") + folder + "/system.log";
    putenv(const_cast<char*>(log.c_str()));
    // The bench program is the application the server trusts.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = 0;
    std::vector<std::string> args = {AUDIO_SERVER,  "--plugins", PYXA_HAL_DIR,
                                     "--trust",     self,        "--no-pulse",
                                     "--io-frames", frames,      "--input-offset-frames",
                                     offset};
    std::vector<char*> argvServer;
    for (auto& a : args)
        argvServer.push_back(a.data());
    argvServer.push_back(nullptr);
    pid_t server = 0;
    if (posix_spawn(&server, AUDIO_SERVER, nullptr, nullptr, argvServer.data(), environ) != 0)
        return 1;
    const std::string socket = std::string(folder) + "/audio-server";
    struct stat st;
    for (int i = 0; i < 500 && stat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    AudioObjectID plugIn = pyxa_coreaudio::TranslateToObject(kAudioHardwarePropertyTranslateBundleIDToPlugIn,
                                                             PYXA_AUDIO_BUNDLE_ID);
    CFDictionaryRef create =
        pyxa_coreaudio::MakeCommand({{"cmd", "create_device"}, {"name", "Bench"}, {"uuid", "bench"}});
    const OSStatus created = pyxa_coreaudio::SendCommand(plugIn, create);
    CFRelease(create);
    AudioObjectID mic = 0, output = 0;
    for (int i = 0; i < 500 && !(mic && output); ++i) {
        mic = pyxa_coreaudio::TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, "aud_bench");
        output =
            pyxa_coreaudio::TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, "aud_bench_source");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!plugIn || created != 0 || !mic || !output) {
        std::fprintf(stderr, "microphone_bench: no devices (plug-in %u, create %d)\n", plugIn, created);
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        return 1;
    }

    Shared shared;
    AudioDeviceIOProcID player = nullptr, recorder = nullptr;
    AudioDeviceCreateIOProcID(output, Play, &shared, &player);
    AudioDeviceCreateIOProcID(mic, Record, &shared, &recorder);
    AudioDeviceStart(output, player);
    AudioDeviceStart(mic, recorder);
    const uint64_t start = NowNs(), startRaw = RawNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t elapsed = NowNs() - start, elapsedRaw = RawNs() - startRaw;
    AudioDeviceStop(mic, recorder);
    AudioDeviceStop(output, player);
    AudioDeviceDestroyIOProcID(mic, recorder);
    AudioDeviceDestroyIOProcID(output, player);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (!temp.Remove())
        std::fprintf(stderr, "microphone_bench: %s not removed\n", folder);

    std::lock_guard<std::mutex> lock(shared.mutex);
    std::vector<double> latencies;
    for (const auto& [id, heard] : shared.heard) {
        auto played = shared.played.find(id);
        if (played != shared.played.end() && heard >= played->second)
            latencies.push_back(static_cast<double>(heard - played->second) / 1e6);
    }
    // Markers still in flight at the end are not counted as lost.
    const size_t expected = shared.played.size() > 2 ? shared.played.size() - 2 : 0;
    const size_t lost = expected > latencies.size() ? expected - latencies.size() : 0;
    const double nominal = std::atof(offset.c_str()) / 48.0;

    // Drift: frames delivered over the raw oscillator's seconds (least squares), against 48000 a
    // second; and the host clock's rate against the same oscillator over the run.
    const double rawDrift = (Slope(shared.delivered) / 48000.0 - 1.0) * 1e6;
    const double hostDrift = (static_cast<double>(elapsed) / static_cast<double>(elapsedRaw) - 1.0) * 1e6;
    const double delivered =
        static_cast<double>(shared.recordedFrames) / (static_cast<double>(elapsed) / 1e9);
    std::printf("microphone path over %.0f s (cycle %s frames, input offset %s frames)\n", seconds,
                frames.c_str(), offset.c_str());
    std::printf(
        "  latency played -> recorded: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu markers, %zu lost)\n",
        Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0), latencies.size(),
        lost);
    std::printf("  nominal latency %.2f ms; p50 / nominal = %.3f\n", nominal,
                Percentile(latencies, 0.5) / nominal);
    std::printf(
        "  frames delivered against the raw oscillator: %+.2f ppm; the host clock against it: %+.2f ppm; "
        "the device against the host clock: %+.2f ppm (%.1f frames/s over the run, %llu time-stamp "
        "breaks)\n",
        rawDrift, hostDrift, rawDrift - hostDrift, delivered, static_cast<unsigned long long>(shared.breaks));
    return 0;
}
