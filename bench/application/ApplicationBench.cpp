// The memory of the application program itself, Pyxa Webcam App with its windows, while it streams
// a camera: the simulated camera is announced through a real avahi-daemon (so run this under
// tests/discovery_avahi/run_in_netns.sh, as the application's end-to-end test does), the stand-in
// services run in a private runtime folder, the application connects the camera as its last used
// one, and a capture client reads the virtual camera at 1080p while a recorder records the
// microphone. Every second after the warm-up the application's memory is read from /proc: private
// (anonymous) memory, the picture surfaces it maps (shared memory, each surface counted once) and
// library files, the largest of each over the run. With --smaps the largest mappings at the end
// are listed too.
//
//   run_in_netns.sh application_bench [--seconds 40] [--runs 1] [--format 1080p] [--smaps]
#include "common/ProcessFigures.h"
#include "common/SeedSummary.h"
#include "support/AppSandbox.h"
#include "support/Process.h"
#include "support/TempFolder.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::RecordedProcess;

namespace {

// Ties the processes together: the sandbox is set up for this name, the simulator announces it,
// the capture client opens it, and the recorder opens it with "aud_" in front.
const std::string kName = "Pyxa Bench";

struct SOptions
{
    int seconds = 40;
    int runs = 1;
    std::string format = "1080p";
    bool smaps = false;
};

// Counts the entries of the task folder, one per thread. If the process has ended, the folder
// cannot be opened and the result is 0.
int Threads(pid_t pid)
{
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

struct SMapping
{
    long rssKb = 0;
    long anonKb = 0; // private pages: a library's relocated data counts here, its code does not
    std::string name;
};

// The mappings of a process with the most resident memory.
std::vector<SMapping> LargestMappings(pid_t pid, size_t count)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    // Keyed by name, so the several mappings of one library add up to a single entry.
    std::map<std::string, SMapping> byName;
    std::string line, name;
    // Matches the heading of a mapping: address range, four more fields, then an optional name.
    // The figures on the lines after it belong to that name until the next heading.
    const std::regex head(R"(^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, head)) {
            name = m[1].str().empty() ? "[anonymous]" : m[1].str();
            // Cuts the text after the first space, such as "(deleted)", so that mappings of
            // equally named memory files are added together.
            if (name.rfind("/memfd:", 0) == 0)
                name = name.substr(0, name.find(' '));
        } else if (line.rfind("Rss:", 0) == 0) {
            // Skips the 4 characters of "Rss:"; atol passes over the blanks and stops at the unit.
            byName[name].rssKb += std::atol(line.c_str() + 4);
        } else if (line.rfind("Anonymous:", 0) == 0) {
            byName[name].anonKb += std::atol(line.c_str() + 10);
        }
    }
    std::vector<SMapping> out;
    for (auto& [n, m] : byName) {
        m.name = n;
        out.push_back(m);
    }
    std::sort(out.begin(), out.end(), [](const SMapping& a, const SMapping& b) { return a.rssKb > b.rssKb; });
    // The minimum makes this only ever shorten the list; a larger count would otherwise add empty
    // entries.
    out.resize(std::min(out.size(), count));
    return out;
}

class CRun
{
public:
    explicit CRun(const SOptions& o) : m_Options(o) {}
    ~CRun()
    {
        // Lets go of the two clients first, then the application, and last the services it depends
        // on. Resetting an empty pointer does nothing, so this also works after a run that failed
        // half way. The folder goes later, with the members.
        for (std::unique_ptr<RecordedProcess>* p :
             {&m_Capture, &m_Recorder, &m_App, &m_Sim, &m_Audio, &m_Service})
            p->reset();
    }

    // Starts everything in order of dependency, warms up, then samples once a second. Each field
    // of the result is its own maximum, so the figures may come from different seconds. False
    // means that the run gave no usable result.
    bool Measure(bench::SResident& most, int& threads)
    {
        m_Folder = std::make_unique<test_support::TempFolder>("pyxa-app-bench");
        test_support::SAppSandbox sandbox;
        if (!test_support::MakeAppSandbox(m_Folder->Path(), kName, sandbox))
            return false;
        m_Root = sandbox.root;
        m_Environment = sandbox.environment;
        m_Service = Run({BENCH_SERVICE, "--trusted-application", BENCH_APP, "--v4l2", "off"});
        if (m_Service->WaitLine("pyxa-camera-service: ready").empty())
            return Fail("the camera service did not start");
        m_Audio = Run({BENCH_AUDIO_SERVER, "--plugins", BENCH_HAL_DIR, "--trust", BENCH_APP, "--no-pulse",
                       "--input-offset-frames", "8192", "--client-deadline-cycles", "12"});
        // Looks for the audio server's entry every 10 ms, for at most 6000 x 10 ms = 60 s.
        for (int i = 0; i < 6000 && !fs::exists(m_Root + "/run/audio-server"); ++i)
            std::this_thread::sleep_for(10ms);
        // The same program, started once just to install the extension. It has to finish with 0
        // before the simulator and the real application start.
        auto installer = Run({BENCH_APP, "-extension"});
        if (installer->Wait(120s) != 0)
            return Fail("the application did not install its camera extension");
        m_Sim = Run({BENCH_SIM, "--family", "pyxa", "--name", kName, "--control-port", "7731",
                     "--control-address", "0.0.0.0", "--media-address", "0.0.0.0", "--txt", "features=0",
                     "--serve-control", "--media", "h264", "--media-camera-time"});
        if (m_Sim->WaitLine("control service on port ").empty())
            return Fail("the simulated camera did not start");
        m_App = Run({BENCH_APP});
        // The client runs 60 s longer than the measurement, 100 s for the default 40, so that it
        // is still reading after the 15 s warm-up and through the last sample.
        m_Capture = Run({BENCH_CAPTURE, "--device", kName, "--format", m_Options.format, "--seconds",
                         std::to_string(m_Options.seconds + 60), "--wait", "90"});
        m_Recorder =
            Run({BENCH_RECORDER, "--device", "aud_" + kName, "--seconds",
                 std::to_string(m_Options.seconds + 60), "--out", m_Root + "/mic.wav", "--wait", "90"});
        // Streaming once the client reads the camera's own pictures; then the warm-up.
        if (m_Capture->WaitLine("reading", 0, 120s).empty())
            return Fail("the client did not read the virtual camera");
        std::this_thread::sleep_for(15s);
        const pid_t app = m_App->Pid();
        for (int s = 0; s < m_Options.seconds; ++s) {
            const bench::SResident now = bench::Resident(app);
            // A total of zero means that the process is gone; going on would report the peaks of a
            // run that was cut short.
            if (now.total == 0)
                return Fail("the application ended");
            most.anon = std::max(most.anon, now.anon);
            // Surfaces come from their own count instead of the resident figures, so one that is
            // mapped several times is not added twice.
            most.shmem = std::max(most.shmem, bench::SurfaceKb(app));
            most.file = std::max(most.file, now.file);
            most.total = std::max(most.total, now.total);
            threads = std::max(threads, Threads(app));
            std::this_thread::sleep_for(1s);
        }
        if (m_Options.smaps)
            for (const SMapping& m : LargestMappings(app, 40))
                std::printf("    %8.1f MB resident %8.1f MB private  %s\n", m.rssKb / 1024.0,
                            m.anonKb / 1024.0, m.name.c_str());
        return true;
    }

private:
    std::unique_ptr<RecordedProcess> Run(std::vector<std::string> arguments) const
    {
        // Every process gets the sandbox's environment, which is how they find each other and stay
        // apart from the user's own session.
        return std::make_unique<RecordedProcess>(arguments, m_Environment);
    }
    bool Fail(const std::string& why)
    {
        std::fprintf(stderr, "application_bench: %s (files kept in %s)\n", why.c_str(), m_Root.c_str());
        // Keeps the folder on disk so that the files named in the message can still be looked at.
        // The return value lets callers write the failure as one statement.
        m_Folder->Keep();
        return false;
    }

    SOptions m_Options;
    // Declared before the processes and so destroyed after them: the folder is still there while
    // they end.
    std::unique_ptr<test_support::TempFolder> m_Folder;
    std::string m_Root;
    std::vector<std::string> m_Environment;
    std::unique_ptr<RecordedProcess> m_Service, m_Audio, m_Sim, m_App, m_Capture, m_Recorder;
};

} // namespace

int main(int argc, char** argv)
{
    SOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last fails this test and ends up in the usage
        // message.
        if (a == "--seconds" && i + 1 < argc)
            o.seconds = std::max(5, std::atoi(argv[++i]));
        else if (a == "--runs" && i + 1 < argc)
            o.runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--format" && i + 1 < argc)
            o.format = argv[++i];
        else if (a == "--smaps")
            o.smaps = true;
        else {
            std::fprintf(stderr,
                         "usage: application_bench [--seconds 40] [--runs 1] [--format 1080p] [--smaps]\n");
            return 2;
        }
    }
    if (!std::getenv("PYXA_AVAHI_NETNS")) {
        std::fprintf(stderr, "application_bench: run it under tests/discovery_avahi/run_in_netns.sh, which "
                             "gives it an avahi-daemon of its own\n");
        return 2;
    }
    // Writing to a pipe whose reader has ended would otherwise kill the benchmark; ignored, it is
    // an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);
    bench::CSeedSummary anon, shmem, both, file, total, threads;
    for (int r = 0; r < o.runs; ++r) {
        bench::SResident most;
        int t = 0;
        CRun run(o);
        // A failed run has already printed its reason. It is left out of the summary and the
        // remaining runs still take place.
        if (!run.Measure(most, t))
            continue;
        std::printf("  run %d: private %.1f MB + surfaces %.1f MB = %.1f MB; library files %.1f MB; resident "
                    "%.1f MB; %d threads\n",
                    r + 1, most.anon / 1024.0, most.shmem / 1024.0, (most.anon + most.shmem) / 1024.0,
                    most.file / 1024.0, most.total / 1024.0, t);
        // Shows each run's line at once even when the output goes to a file or pipe, since a run
        // takes about a minute or more.
        std::fflush(stdout);
        anon.Add(most.anon / 1024.0);
        shmem.Add(most.shmem / 1024.0);
        // The sum of two peaks that need not fall in the same second, so it can lie above what was
        // in use at any one moment. It is summarised by itself because medians do not add up.
        both.Add((most.anon + most.shmem) / 1024.0);
        file.Add(most.file / 1024.0);
        total.Add(most.total / 1024.0);
        threads.Add(t);
    }
    std::printf("Pyxa Webcam App streaming one %s camera, %d s, median (lowest-highest) of %zu runs:\n",
                o.format.c_str(), o.seconds, both.Count());
    std::printf(
        "  private + surfaces MB %s (private %s, surfaces %s); library files %s; resident %s; threads %s\n",
        both.Format().c_str(), anon.Format().c_str(), shmem.Format().c_str(), file.Format().c_str(),
        total.Format().c_str(), threads.Format(0).c_str());
    // One successful run is enough for exit code 0; Count() leaves out the failed ones.
    return both.Count() ? 0 : 1;
}
