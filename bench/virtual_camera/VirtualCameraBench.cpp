// Pacing of the virtual camera, application -> camera service -> camera extension -> client, each
// a process of its own: how late each frame reaches the client after its presentation time, how
// evenly frames arrive, and the processor time each process spends per stream. Beside it runs the
// reference: a strict 29.97 Hz timer in this process (a thread that does nothing else, sleeping to
// absolute deadlines), the best cadence this machine gives a program; the ratio of the client's
// jitter to the reference's is the figure. Each stage the pictures pass writes its time stamps
// (PYXA_PACING_TRACE), so the jitter each stage adds shows beside the client's.
//
//   virtual_camera_bench [--seconds 20] [--format 1080p] [--lead-ms 60]
#include "common/ProcessFigures.h"
#include "common/SeedSummary.h"

#include "common/PacingFigures.h"
#include <mach/mach_time.h>
#include <support/TempFolder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr double kPeriodMs = 1000.0 / 29.97;

struct Stats
{
    double p50 = 0, p99 = 0, max = 0;
};

Stats Of(const std::vector<double>& v)
{
    Stats s;
    if (v.empty())
        return s;
    s.p50 = bench::Percentile(v, 0.5);
    s.p99 = bench::Percentile(v, 0.99);
    s.max = *std::max_element(v.begin(), v.end());
    return s;
}

// The read end of a pipe that this process holds open: the programs' standard input, so that
// the application, which quits at the end of its input, runs until the bench ends.
int g_Input = -1;

pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (g_Input >= 0)
        posix_spawn_file_actions_adddup2(&actions, g_Input, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

pid_t ChildOf(pid_t parent)
{
    for (const auto& e : fs::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0)
            continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        std::getline(in, line);
        const size_t close = line.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos &&
            std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            return pid;
    }
    return 0;
}

bool WaitForLine(const std::string& path, const std::string& text, std::chrono::seconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line))
            if (line.find(text) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void Stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 20;
    std::string format = "1080p", leadMs = "60";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds")
            seconds = std::max(3, std::atoi(argv[i + 1]));
        else if (a == "--format")
            format = argv[i + 1];
        else if (a == "--lead-ms")
            leadMs = argv[i + 1];
    }
    test_support::TempFolder folder("pyxa-vcam-bench");
    if (folder.Path().empty())
        return 1;
    folder.Keep(); // what the programs wrote stays when the run fails
    const fs::path root = folder.Path();
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        return 1;
    g_Input = input[0];
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    setenv("PYXA_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("PYXA_SYSTEM_LOG", (root / "system.log").c_str(), 1); // keeps the journal quiet
    const fs::path trace = root / "trace";
    fs::create_directories(trace);
    setenv("PYXA_PACING_TRACE", trace.c_str(), 1);

    const std::string bundle = fs::canonical(EXTENSION_BUNDLE).string();
    const pid_t service = Spawn({SERVICE_PROGRAM, "--no-store", "--extension", bundle,
                                 "--trusted-application", APP_PROGRAM, "--v4l2", "off"},
                                (root / "service.txt").string());
    if (!WaitForLine((root / "service.txt").string(), "ready", std::chrono::seconds(30))) {
        std::fprintf(stderr, "the camera service did not start\n");
        return 1;
    }
    const pid_t extension = ChildOf(service);
    const pid_t app =
        Spawn({APP_PROGRAM, "--bundle-id", EXTENSION_ID, "--resolutions", "5,4,2", "--lead-ms", leadMs},
              (root / "app.txt").string());
    if (!WaitForLine((root / "app.txt").string(), "ready", std::chrono::seconds(30))) {
        std::fprintf(stderr, "the application did not publish its camera\n");
        return 1;
    }
    const std::string frames = (root / "frames.txt").string();
    const pid_t client = Spawn({CAPTURE_PROGRAM, "--device", "e2e-camera", "--format", format, "--seconds",
                                std::to_string(seconds + 1), "--frame-log", frames},
                               (root / "client.txt").string());
    WaitForLine((root / "client.txt").string(), "reading", std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the application is streaming now

    // The reference: a strict timer at the same rate, in this process, over the same window.
    bench::CStrictTimer reference(33366700);
    const pid_t measured[] = {app, service, extension, client};
    double before[4];
    for (int i = 0; i < 4; ++i)
        before[i] = bench::CpuSeconds(measured[i]);
    const auto start = std::chrono::steady_clock::now();
    const int64_t windowStart = bench::MonotonicNs();
    reference.Start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds - 1));
    const int64_t windowEnd = bench::MonotonicNs();
    double used[4];
    for (int i = 0; i < 4; ++i)
        used[i] = bench::CpuSeconds(measured[i]) - before[i];
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::vector<double> referenceIntervals = reference.Stop();
    waitpid(client, nullptr, 0);
    Stop(app);
    Stop(service);

    std::vector<double> late, intervals, jitter;
    int64_t previousArrival = 0, previousPts = 0;
    long count = 0, gaps = 0;
    {
        std::ifstream in(frames);
        unsigned long long seq, inode;
        long long pts, arrival;
        int w, h;
        std::string checksum;
        while (in >> seq >> pts >> arrival >> w >> h >> inode >> checksum) {
            // The reference's window only: the stream's start is no pacing figure.
            if (arrival < windowStart || arrival > windowEnd)
                continue;
            late.push_back((arrival - pts) / 1e6);
            if (count++) {
                const double interval = (arrival - previousArrival) / 1e6;
                intervals.push_back(interval);
                // The cadence between pictures that follow each other; a missing one is a gap.
                if (bench::Consecutive(previousPts, pts, kPeriodMs))
                    jitter.push_back(std::abs(interval - kPeriodMs));
                gaps += pts - previousPts > 50000000;
            }
            previousArrival = arrival;
            previousPts = pts;
        }
    }
    std::vector<double> referenceJitter;
    for (double i : referenceIntervals)
        referenceJitter.push_back(std::abs(i - kPeriodMs));
    const Stats l = Of(late), iv = Of(intervals), j = Of(jitter), rj = Of(referenceJitter);
    std::printf("virtual camera %s, %d s, lead %s ms: %ld frames, %.3f fps, %ld gaps\n", format.c_str(),
                seconds, leadMs.c_str(), count,
                intervals.empty()
                    ? 0.0
                    : 1000.0 * intervals.size() / std::accumulate(intervals.begin(), intervals.end(), 0.0),
                gaps);
    std::printf("%-44s %8s %8s %8s\n", "ms", "p50", "p99", "max");
    std::printf("%-44s %8.2f %8.2f %8.2f\n", "delivery after presentation time", l.p50, l.p99, l.max);
    std::printf("%-44s %8.2f %8.2f %8.2f\n", "interval between deliveries", iv.p50, iv.p99, iv.max);
    std::printf("%-44s %8.2f %8.2f %8.2f\n", "jitter |interval - 33.37|, pictures in a row", j.p50, j.p99,
                j.max);
    std::printf("%-44s %8.2f %8.2f %8.2f\n", "reference: strict 29.97 Hz timer jitter", rj.p50, rj.p99,
                rj.max);
    std::printf("jitter p99 against the reference timer: %.2fx\n", rj.p99 > 0 ? j.p99 / rj.p99 : 0.0);
    bench::PrintStages(bench::ReadPacingTrace(trace.string()), kPeriodMs, windowStart, windowEnd);
    const char* names[] = {"application (test feeder)", "camera service", "camera extension",
                           "client (capture)"};
    std::printf("processor time per stream, %% of one core:\n");
    for (int i = 0; i < 4; ++i)
        std::printf("  %-28s %6.2f %%\n", names[i], 100.0 * used[i] / wall);
    folder.Remove();
    return count > 0 ? 0 : 1;
}
