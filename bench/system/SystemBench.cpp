// The whole system, camera to client: the simulated camera behind a seeded relay, the application's
// side, the camera service with the extension and the audio server with the driver, and this
// program reading the virtual camera and recording the virtual microphone as any application does.
// For each network loss rate and latency setting:
// - latency from the camera's capture instant to the client's read, p50 and p99, beside the
//   setting: the goal is a p99 within one frame of it (the camera says when its first picture
//   was taken, on its clock, which is the host's here; the counter in each picture gives the rest),
//   and beside it the same from the picture's time stamp, taken as capture instant plus setting;
// - pacing jitter, how far each arrival interval between pictures in a row strays from 1/29.97 s,
//   p50 and p99, beside a strict timer's in the same run (goal: within 1.2 times of it);
// - pictures missing at the client per minute (gaps in the presentation times);
// - the application program's processor share and resident memory while it streams the camera
//   (goal: private memory and picture surfaces together 40 MB or less);
// - sound against picture: the camera's tone falls silent for 10 ms at the instant each 30th
//   picture was taken; the offset of each such mark from its picture at the client, by their
//   time stamps (what a client lines up) and by when the client got them. Positive: sound late.
//   Beside it each one's time stamp against the capture instant (both should be the setting).
//   With --drift the camera's clock runs that many parts per million fast (negative: slow), and
//   its pictures and sound follow it; the offset is then also given for the first and the last
//   fifth of the run, so that a drift that accumulates shows.
// - With --cameras 2 a second camera streams to the application at the same time (straight, not
//   through the relay), read by a second client: the application's cost of a second camera.
// The first seconds (the placeholder, the stream's start) are left out. Each setting runs
// --runs times; the summary gives the median with the lowest and highest.
//
//   system_bench [--seconds 30] [--format 1080p] [--latency 200[,100...]] [--loss 0,5]
//                [--drift 0[,200,-200...]] [--cameras 1|2] [--runs 1]
#include "SystemRig.h"
#include "common/PacingFigures.h"
#include "common/ProcessFigures.h"
#include "common/SeedSummary.h"

#include <CoreAudio/CoreAudio.h>
#include <camera_sim/media/MediaEncoder.h>
#include <camera_sim/media/SyncMarks.h>
#include <mach/mach_time.h>
#include <pyxa_coreaudio/ClientCalls.h>
#include <vcam_reader/VirtualCameraReader.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Percentile;

constexpr double kPeriodNs = 1e9 * 1000 / 29970;
constexpr int64_t kWarmUpNs = 3000000000;
constexpr uint32_t kMarkEvery = 30;
constexpr uint32_t kMarkSamples = 480;
constexpr double kRate = 48000;

int64_t Now()
{
    return static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
}

double LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    double load = NAN;
    in >> load;
    return load;
}

struct Picture
{
    int64_t pts, arrival, counter;
};

// The virtual microphone as a client records it: channel 0, and for each IO cycle where its
// frames start, their input time stamp and when this process got them.
class CRecorder
{
public:
    struct Cycle
    {
        size_t first;
        int64_t stampNs, arrivalNs;
    };

    bool Start(const std::string& uid)
    {
        for (int i = 0; i < 400 && !m_Device; ++i) {
            m_Device = pyxa_coreaudio::TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, uid);
            if (!m_Device)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return m_Device && AudioDeviceCreateIOProcID(m_Device, OnInput, this, &m_Proc) == 0 &&
               AudioDeviceStart(m_Device, m_Proc) == 0;
    }
    void Stop()
    {
        if (m_Proc) {
            AudioDeviceStop(m_Device, m_Proc);
            AudioDeviceDestroyIOProcID(m_Device, m_Proc);
            m_Proc = nullptr;
        }
    }
    const std::vector<float>& Samples() const { return m_Samples; }
    const std::vector<Cycle>& Cycles() const { return m_Cycles; }

private:
    static OSStatus OnInput(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                            const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*,
                            void* data)
    {
        const int64_t now = Now();
        auto* self = static_cast<CRecorder*>(data);
        if (!input || input->mNumberBuffers == 0 || !input->mBuffers[0].mData || !inputTime)
            return 0;
        const auto* samples = static_cast<const float*>(input->mBuffers[0].mData);
        const size_t frames = input->mBuffers[0].mDataByteSize / sizeof(float) / 2;
        std::lock_guard<std::mutex> lock(self->m_Mutex);
        self->m_Cycles.push_back({self->m_Samples.size(), int64_t(inputTime->mHostTime), now});
        for (size_t i = 0; i < frames; ++i)
            self->m_Samples.push_back(samples[i * 2]);
        return 0;
    }

    AudioObjectID m_Device = 0;
    AudioDeviceIOProcID m_Proc = nullptr;
    std::mutex m_Mutex;
    std::vector<float> m_Samples;
    std::vector<Cycle> m_Cycles;
};

enum EFigure
{
    kLatencyP50,
    kLatencyP99,
    kJitterP50,
    kJitterP99,
    kMissing,
    kCpu,
    kRss,
    kRssAnon,
    kRssShmem,
    kRssFile,
    kStampedP50,
    kStampedP99,
    kArrivalP50,
    kArrivalP99,
    kMarks,
    kPictureStamp,
    kSoundStamp,
    kStampLatencyP50,
    kStampLatencyP99,
    kStampedEarly,
    kStampedLate,
    kStampedWorst,
    kReferenceP50,
    kReferenceP99,
    kJitterRatio,
    kLoad,
    kFigures
};
using Figures = double[kFigures];

// Each sound mark against the marked picture nearest to it: by time stamps and by arrival, ms;
// and the mark's time stamp against its picture's capture instant.
void SoundAgainstPicture(const CRecorder& recorder, const std::vector<Picture>& pictures, int64_t from,
                         const std::function<int64_t(int64_t)>& captured, std::vector<double>& stamped,
                         std::vector<double>& arrived, std::vector<double>& soundStamp)
{
    std::map<int64_t, const Picture*> marked; // by presentation time, each counter's first arrival
    std::map<int64_t, bool> seen;
    for (const Picture& p : pictures)
        if (p.counter >= 0 && p.counter % kMarkEvery == 0 && !seen[p.counter]) {
            seen[p.counter] = true;
            marked[p.pts] = &p;
        }
    const auto& cycles = recorder.Cycles();
    for (double at : camera_sim::media::FindSyncMarks(recorder.Samples().data(), recorder.Samples().size(), 1,
                                                      kMarkSamples)) {
        // The cycle that delivered the mark's first sample.
        auto cycle = std::upper_bound(cycles.begin(), cycles.end(), size_t(std::max(0.0, at)),
                                      [](size_t i, const CRecorder::Cycle& c) { return i < c.first; });
        if (cycle == cycles.begin())
            continue;
        --cycle;
        const int64_t stamp = cycle->stampNs + int64_t((at - double(cycle->first)) * 1e9 / kRate);
        if (cycle->arrivalNs < from)
            continue;
        auto next = marked.lower_bound(stamp);
        const Picture* nearest = nullptr;
        if (next != marked.end())
            nearest = next->second;
        if (next != marked.begin() && (!nearest || stamp - std::prev(next)->first < nearest->pts - stamp))
            nearest = std::prev(next)->second;
        // A mark lies on its picture's time give or take a few milliseconds; one further than
        // three periods from every marked picture has lost its picture (or the picture its
        // counter) and would be paired with another.
        if (!nearest || std::llabs(stamp - nearest->pts) > 100000000)
            continue;
        stamped.push_back((stamp - nearest->pts) / 1e6);
        arrived.push_back((cycle->arrivalNs - nearest->arrival) / 1e6);
        soundStamp.push_back((stamp - captured(nearest->counter)) / 1e6);
    }
}

bool ParseFormat(const std::string& text, int& width, int& height)
{
    if (text == "1080p")
        return width = 1920, height = 1080, true;
    if (text == "720p")
        return width = 1280, height = 720, true;
    return std::sscanf(text.c_str(), "%dx%d", &width, &height) == 2;
}

bool Run(double loss, int seconds, const std::string& format, int latencyMs, double driftPpm, int cameras,
         Figures& out)
{
    int width = 0, height = 0;
    if (!ParseFormat(format, width, height))
        return false;
    system_test::SSystemRigOptions options;
    options.lossRate = loss;
    options.latencyMs = latencyMs;
    options.simArguments = {"--media-sync-marks", std::to_string(kMarkEvery), "--clock-drift-ppm",
                            std::to_string(driftPpm)};
    options.secondCamera = cameras > 1;
    system_test::CSystemRig rig(options);
    std::string error;
    if (!rig.Start(error)) {
        std::fprintf(stderr, "system_bench: %s\n%s", error.c_str(), rig.ServiceOutput().c_str());
        return false;
    }
    const pid_t app = rig.App().Pid();
    out[kLoad] = LoadAverage();
    vcam::CameraInfo camera;
    vcam::Reader reader;
    CRecorder recorder;
    if (!vcam::FindCamera(system_test::CSystemRig::kId, std::chrono::seconds(30), camera) ||
        !reader.Open(camera, width, height, &error)) {
        std::fprintf(stderr, "system_bench: the virtual camera: %s\n", error.c_str());
        return false;
    }
    if (!recorder.Start(std::string("aud_") + system_test::CSystemRig::kId)) {
        std::fprintf(stderr, "system_bench: the virtual microphone did not start\n");
        return false;
    }
    // The second camera's client takes its pictures as they come and lets them go.
    vcam::CameraInfo second;
    vcam::Reader secondReader;
    std::atomic<bool> reading{true};
    std::thread secondClient;
    if (cameras > 1) {
        if (!vcam::FindCamera(system_test::CSystemRig::kSecondId, std::chrono::seconds(30), second) ||
            !secondReader.Open(second, width, height, &error)) {
            std::fprintf(stderr, "system_bench: the second virtual camera: %s\n", error.c_str());
            return false;
        }
        secondClient = std::thread([&] {
            while (reading)
                if (vcam::Arrival a = secondReader.Next(std::chrono::milliseconds(100)); a.sample)
                    CFRelease(a.sample);
        });
    }

    std::vector<Picture> pictures;
    const int64_t begin = Now(), warm = begin + kWarmUpNs, end = begin + int64_t(seconds) * 1000000000;
    // The reference beside the client's reads: the machine's strict timer, over the same window.
    bench::CStrictTimer reference(int64_t(std::llround(kPeriodNs)));
    bool referenceRuns = false;
    double cpuStart = 0;
    int64_t cpuFrom = 0, nextSample = warm;
    bench::SResident rssMax;
    while (Now() < end) {
        vcam::Arrival a = reader.Next(std::chrono::milliseconds(100));
        if (a.sample) {
            Picture p{CMSampleBufferGetPresentationTimeStamp(a.sample).value, a.arrivalNs, -1};
            if (CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(a.sample)) {
                CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
                p.counter = camera_sim::media::ReadFrameCounter(
                    static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, 0)),
                    int(CVPixelBufferGetBytesPerRowOfPlane(pixels, 0)), int(CVPixelBufferGetWidth(pixels)),
                    int(CVPixelBufferGetHeight(pixels)));
                CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
            }
            CFRelease(a.sample);
            pictures.push_back(p);
        }
        if (!referenceRuns && Now() >= warm) {
            reference.Start();
            referenceRuns = true;
        }
        // The application's cost once the stream runs.
        if (Now() >= nextSample) {
            if (!cpuFrom) {
                cpuFrom = Now();
                cpuStart = bench::CpuSeconds(app);
            }
            bench::SResident now = bench::Resident(app);
            now.shmem = bench::SurfaceKb(app); // each surface once
            if (now.anon + now.shmem > rssMax.anon + rssMax.shmem)
                rssMax = now;
            nextSample += 1000000000;
        }
    }
    const std::vector<double> referenceIntervals = reference.Stop();
    out[kCpu] = 100 * (bench::CpuSeconds(app) - cpuStart) / ((Now() - cpuFrom) / 1e9);
    out[kRss] = rssMax.total / 1024.0;
    out[kRssAnon] = rssMax.anon / 1024.0;
    out[kRssShmem] = rssMax.shmem / 1024.0;
    out[kRssFile] = rssMax.file / 1024.0;
    recorder.Stop();
    reader.Close();
    reading = false;
    if (secondClient.joinable())
        secondClient.join();
    secondReader.Close();

    // Capture instants from the camera's first picture, else from the presentation times as the
    // latency setting places them.
    int64_t firstCounter = 0, firstNs = 0;
    const bool told = rig.FirstPicture(firstCounter, firstNs);
    if (!told)
        std::fprintf(stderr, "system_bench: the camera did not say when it took its first picture\n");
    std::map<int64_t, int64_t> ptsOf;
    for (const Picture& p : pictures)
        ptsOf.emplace(p.counter, p.pts);
    // The camera takes its pictures at 29.97 a second of its own clock.
    const double cameraPeriodNs = kPeriodNs / (1 + driftPpm * 1e-6);
    const auto captured = [&](int64_t counter) {
        return told ? firstNs + int64_t(std::llround(double(counter - firstCounter) * cameraPeriodNs))
                    : ptsOf[counter] - int64_t(latencyMs) * 1000000;
    };
    std::vector<double> latency, jitter, pictureStamp, stampLatency;
    double missing = 0;
    int64_t firstPts = 0, lastPts = 0;
    for (size_t i = 1; i < pictures.size(); ++i) {
        if (pictures[i].arrival < warm || pictures[i].counter < 0)
            continue;
        if (!firstPts)
            firstPts = pictures[i].pts;
        lastPts = pictures[i].pts;
        latency.push_back((pictures[i].arrival - captured(pictures[i].counter)) / 1e6);
        pictureStamp.push_back((pictures[i].pts - captured(pictures[i].counter)) / 1e6);
        stampLatency.push_back((pictures[i].arrival - (pictures[i].pts - int64_t(latencyMs) * 1000000)) /
                               1e6);
        // The cadence between pictures that follow each other; missing ones are counted apart.
        if (bench::Consecutive(pictures[i - 1].pts, pictures[i].pts, kPeriodNs / 1e6))
            jitter.push_back(std::abs(double(pictures[i].arrival - pictures[i - 1].arrival) - kPeriodNs) /
                             1e6);
        missing += std::max(0.0, std::round(double(pictures[i].pts - pictures[i - 1].pts) / kPeriodNs) - 1);
    }
    if (latency.size() < 2) {
        std::fprintf(stderr, "system_bench: no pictures of the camera\n");
        return false;
    }
    std::vector<double> stamped, arrived, soundStamp;
    SoundAgainstPicture(recorder, pictures, warm, captured, stamped, arrived, soundStamp);
    // The first and the last fifth of the marks (in the order they were recorded): apart, they
    // show a drift that accumulates.
    const size_t fifth = stamped.size() / 5;
    const std::vector<double> early(stamped.begin(), stamped.begin() + long(fifth)),
        late(stamped.end() - long(fifth), stamped.end());
    const double minutes = double(lastPts - firstPts) / 60e9;
    out[kLatencyP50] = Percentile(latency, 0.5);
    out[kLatencyP99] = Percentile(latency, 0.99);
    out[kJitterP50] = Percentile(jitter, 0.5);
    out[kJitterP99] = Percentile(jitter, 0.99);
    out[kMissing] = minutes > 0 ? missing / minutes : NAN;
    out[kStampedP50] = Percentile(stamped, 0.5);
    out[kStampedP99] = Percentile(stamped, 0.99);
    out[kArrivalP50] = Percentile(arrived, 0.5);
    out[kArrivalP99] = Percentile(arrived, 0.99);
    out[kMarks] = double(stamped.size());
    out[kPictureStamp] = Percentile(pictureStamp, 0.5);
    out[kSoundStamp] = Percentile(soundStamp, 0.5);
    out[kStampLatencyP50] = Percentile(stampLatency, 0.5);
    out[kStampLatencyP99] = Percentile(stampLatency, 0.99);
    out[kStampedEarly] = Percentile(early, 0.5);
    out[kStampedLate] = Percentile(late, 0.5);
    out[kStampedWorst] = NAN;
    for (double o : stamped)
        if (std::isnan(out[kStampedWorst]) || std::abs(o) > std::abs(out[kStampedWorst]))
            out[kStampedWorst] = o;
    const std::vector<double> referenceJitter = bench::Jitter(referenceIntervals, kPeriodNs / 1e6);
    out[kReferenceP50] = Percentile(referenceJitter, 0.5);
    out[kReferenceP99] = Percentile(referenceJitter, 0.99);
    out[kJitterRatio] = out[kJitterP99] / out[kReferenceP99];
    std::printf(
        "  run: load %.1f, %zu pictures over %.1f s; latency p50 %.1f p99 %.1f; jitter p50 %.2f p99 "
        "%.2f (strict timer p50 %.2f p99 %.2f); missing %.1f/min; processor %.1f %%, resident %.1f MB "
        "(private %.1f, surfaces %.1f); sound-picture by stamps p50 %.2f p99 %.2f worst %.2f, first "
        "fifth %.2f, last fifth %.2f, by arrival p50 %.1f p99 %.1f (%zu marks); stamps after capture: "
        "picture %.1f, sound %.1f; by time stamp latency p50 %.1f p99 %.1f\n",
        out[kLoad], latency.size(), minutes * 60, out[kLatencyP50], out[kLatencyP99], out[kJitterP50],
        out[kJitterP99], out[kReferenceP50], out[kReferenceP99], out[kMissing], out[kCpu], out[kRss],
        out[kRssAnon], out[kRssShmem], out[kStampedP50], out[kStampedP99], out[kStampedWorst],
        out[kStampedEarly], out[kStampedLate], out[kArrivalP50], out[kArrivalP99], stamped.size(),
        out[kPictureStamp], out[kSoundStamp], out[kStampLatencyP50], out[kStampLatencyP99]);
    std::fflush(stdout);
    return true;
}

std::vector<double> List(const char* text)
{
    std::vector<double> values;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        values.push_back(std::strtod(p, &end));
        if (end == p)
            return {};
        p = *end == ',' ? end + 1 : end;
    }
    return values;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 30, runs = 1;
    std::string format = "1080p";
    std::vector<double> latencies = {200}, losses = {0, 5}, drifts = {0};
    int cameras = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds")
            seconds = std::max(5, std::atoi(argv[i + 1]));
        else if (a == "--format")
            format = argv[i + 1];
        else if (a == "--latency")
            latencies = List(argv[i + 1]);
        else if (a == "--loss")
            losses = List(argv[i + 1]);
        else if (a == "--drift")
            drifts = List(argv[i + 1]);
        else if (a == "--cameras")
            cameras = std::clamp(std::atoi(argv[i + 1]), 1, 2);
        else if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else
            latencies.clear();
    }
    if (latencies.empty() || losses.empty() || drifts.empty() || argc % 2 == 0) {
        std::fprintf(stderr, "usage: system_bench [--seconds 30] [--format 1080p] [--latency 200[,100...]] "
                             "[--loss 0,5] [--drift 0[,200,-200...]] [--cameras 1|2] [--runs 1]\n");
        return 2;
    }
    bool ok = true;
    for (double latency : latencies)
        for (double loss : losses)
            for (double drift : drifts) {
                std::printf(
                    "loss %.0f %%, %s, latency setting %.0f ms (one frame %.1f ms), camera clock %+.0f ppm, "
                    "%d camera(s), %d s x %d\n",
                    loss, format.c_str(), latency, kPeriodNs / 1e6, drift, cameras, seconds, runs);
                std::fflush(stdout);
                bench::CSeedSummary f[kFigures];
                for (int r = 0; r < runs; ++r) {
                    Figures figures{};
                    if (!Run(loss / 100, seconds, format, int(latency), drift, cameras, figures)) {
                        ok = false;
                        continue;
                    }
                    for (int i = 0; i < kFigures; ++i)
                        f[i].Add(figures[i]);
                }
                std::printf("  median (lowest-highest) of %zu runs, machine load %s\n",
                            f[kLatencyP50].Count(), f[kLoad].Format().c_str());
                std::printf(
                    "  capture to read ms, by the picture's counter: p50 %s  p99 %s  (setting %.0f)\n",
                    f[kLatencyP50].Format().c_str(), f[kLatencyP99].Format().c_str(), latency);
                std::printf("  capture to read ms, by its time stamp less the setting: p50 %s  p99 %s\n",
                            f[kStampLatencyP50].Format().c_str(), f[kStampLatencyP99].Format().c_str());
                std::printf("  pacing jitter ms: p50 %s  p99 %s; strict timer beside it: p50 %s  p99 %s; p99 "
                            "ratio %s\n",
                            f[kJitterP50].Format(2).c_str(), f[kJitterP99].Format(2).c_str(),
                            f[kReferenceP50].Format(2).c_str(), f[kReferenceP99].Format(2).c_str(),
                            f[kJitterRatio].Format(2).c_str());
                std::printf("  missing pictures per minute: %s\n", f[kMissing].Format().c_str());
                std::printf("  application: processor %% %s, resident MB %s (private %s, picture surfaces "
                            "%s, files %s)\n",
                            f[kCpu].Format().c_str(), f[kRss].Format().c_str(), f[kRssAnon].Format().c_str(),
                            f[kRssShmem].Format().c_str(), f[kRssFile].Format().c_str());
                std::printf("  sound minus picture ms (positive: sound late), %s marks per run:\n",
                            f[kMarks].Format(0).c_str());
                std::printf(
                    "    by time stamps: p50 %s  p99 %s  farthest %s; first fifth %s, last fifth %s\n",
                    f[kStampedP50].Format(2).c_str(), f[kStampedP99].Format(2).c_str(),
                    f[kStampedWorst].Format(2).c_str(), f[kStampedEarly].Format(2).c_str(),
                    f[kStampedLate].Format(2).c_str());
                std::printf(
                    "    by arrival:     p50 %s  p99 %s  (the audio server delivers input 8192 frames, "
                    "170.7 ms, after its time stamp)\n",
                    f[kArrivalP50].Format().c_str(), f[kArrivalP99].Format().c_str());
                std::printf("  time stamps after the capture instant ms, p50: picture %s, sound %s\n",
                            f[kPictureStamp].Format().c_str(), f[kSoundStamp].Format().c_str());
                std::fflush(stdout);
            }
    return ok ? 0 : 1;
}
