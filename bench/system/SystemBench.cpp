// The whole system, camera to client: the simulated camera behind a seeded relay, the application's
// side, the camera service with the extension and the audio server with the driver, and the
// capture client reading the virtual camera. For each network loss rate (0 % and 5 %):
// - latency from the camera's capture instant to the client's read (the presentation time the
//   client sees is the capture instant on the host clock plus the latency setting), p50 and p99,
//   beside the setting: the goal is a p99 within one frame of it;
// - pacing jitter, how far each arrival interval strays from 1/29.97 s, p99 (goal 2 ms or less);
// - pictures missing at the client per minute (gaps in the presentation times);
// - the application program's processor share and resident memory while it streams the camera
//   (goal: 64 MB or less).
// The first seconds (the placeholder, the stream's start) are left out.
//
//   system_bench [--seconds 30] [--format 1080p] [--latency 200]
#include "SystemRig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kPeriodNs = 1e9 * 1000 / 29970;
constexpr int64_t kWarmUpNs = 3000000000;

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// Processor seconds (user and system) and resident kilobytes of a process.
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long ResidentKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

struct Frame
{
    int64_t pts, arrival;
};

bool Run(double loss, int seconds, const std::string& format, int latencyMs)
{
    system_test::SSystemRigOptions options;
    options.lossRate = loss;
    options.latencyMs = latencyMs;
    system_test::CSystemRig rig(options);
    std::string error;
    if (!rig.Start(error)) {
        std::fprintf(stderr, "system_bench: %s\n%s", error.c_str(), rig.ServiceOutput().c_str());
        return false;
    }
    const pid_t app = rig.App().Pid();
    const std::string frameLog = rig.Root() + "/frames.txt";
    auto capture = rig.Run({SYSTEM_CAPTURE_PROGRAM, "--device", system_test::CSystemRig::kId, "--format",
                            format, "--seconds", std::to_string(seconds), "--frame-log", frameLog});
    // The application's cost once the stream runs.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kWarmUpNs));
    const double cpuStart = CpuSeconds(app);
    const auto start = std::chrono::steady_clock::now();
    long rssMax = 0;
    std::string line, summary;
    while (capture->ReadLine(line, std::chrono::milliseconds(1000)) ||
           capture->Wait(std::chrono::milliseconds(0)) == -1) {
        if (!line.empty())
            summary += line + "\n";
        line.clear();
        rssMax = std::max(rssMax, ResidentKb(app));
    }
    const double cpuShare = (CpuSeconds(app) - cpuStart) /
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::vector<Frame> frames;
    {
        std::ifstream in(frameLog);
        std::string l;
        while (std::getline(in, l)) {
            std::istringstream f(l);
            unsigned long long sequence;
            Frame frame{};
            if (f >> sequence >> frame.pts >> frame.arrival)
                frames.push_back(frame);
        }
    }
    if (frames.size() < 2) {
        std::fprintf(stderr, "system_bench: no frames\n%s", summary.c_str());
        return false;
    }
    const int64_t from = frames.front().arrival + kWarmUpNs;
    std::vector<double> latency, jitter;
    double missing = 0;
    int64_t firstPts = 0, lastPts = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        if (frames[i].arrival < from)
            continue;
        if (!firstPts)
            firstPts = frames[i].pts;
        lastPts = frames[i].pts;
        latency.push_back((frames[i].arrival - (frames[i].pts - int64_t(latencyMs) * 1000000)) / 1e6);
        jitter.push_back(std::abs(double(frames[i].arrival - frames[i - 1].arrival) - kPeriodNs) / 1e6);
        missing += std::max(0.0, std::round(double(frames[i].pts - frames[i - 1].pts) / kPeriodNs) - 1);
    }
    const double minutes = double(lastPts - firstPts) / 60e9;
    std::printf("loss %.0f %%, %s, latency setting %d ms, %zu frames over %.1f s\n", loss * 100,
                format.c_str(), latencyMs, latency.size(), minutes * 60);
    std::printf("  capture to read ms: p50 %.1f  p99 %.1f  (p99 - setting %.1f ms, one frame %.1f ms)\n",
                Percentile(latency, 0.5), Percentile(latency, 0.99), Percentile(latency, 0.99) - latencyMs,
                kPeriodNs / 1e6);
    std::printf("  pacing jitter ms: p50 %.2f  p99 %.2f\n", Percentile(jitter, 0.5),
                Percentile(jitter, 0.99));
    std::printf("  missing pictures per minute: %.1f\n", minutes > 0 ? missing / minutes : 0.0);
    std::printf("  application: processor %.1f %%, resident %.1f MB (max)\n", cpuShare * 100,
                rssMax / 1024.0);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 30, latency = 200;
    std::string format = "1080p";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (a == "--format")
            format = argv[i + 1];
        else if (a == "--latency")
            latency = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: system_bench [--seconds 30] [--format 1080p] [--latency 200]\n");
            return 2;
        }
    }
    bool ok = true;
    for (double loss : {0.0, 0.05})
        ok = Run(loss, seconds, format, latency) && ok;
    return ok ? 0 : 1;
}
