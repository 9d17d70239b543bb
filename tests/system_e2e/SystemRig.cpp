/*
 * Brings up a camera service or plug-in assistant, an audio server, one or two simulated cameras,
 * a lossy relay and the application as child processes sharing one temporary folder. Start()
 * launches them in dependency order, since ports printed by one become arguments of the next, and
 * waits for readiness lines before moving on. Its last step starts one thread per helper process;
 * these append to a shared text under a mutex, which ServiceOutput() copies and FirstPicture()
 * searches. The destructor undoes this in an order that keeps those threads' process pointers
 * valid.
 */
#include "SystemRig.h"

#include <CoreMediaIO/CMIOStandIn.h>
#include <support/BundleFiles.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using test_support::WaitLine;

namespace system_test {

CSystemRig::CSystemRig(const SSystemRigOptions& options) : m_Options(options) {}

CSystemRig::~CSystemRig()
{
    // The application first, so that it ends while the services it talks to still run.
    m_App.reset();
    // The drain threads hold raw pointers to the processes reset below, so they must be joined
    // first. Each notices the flag after at most one 200 ms read and one 50 ms pause.
    m_Stop = true;
    for (std::thread& t : m_Drains)
        t.join();
    m_Relay.reset();
    m_Sim.reset();
    m_SecondSim.reset();
    m_Audio.reset();
    m_Service.reset();
    pyxa_cmio::ResetClientForTest();
}

// The shared entries come first and the caller's follow. Start() fills m_Environment, so a client
// started before that would get only its own entries. The caller owns the returned process.
std::unique_ptr<test_support::Process> CSystemRig::Run(std::vector<std::string> arguments, bool withErrors,
                                                       std::vector<std::string> environment) const
{
    environment.insert(environment.begin(), m_Environment.begin(), m_Environment.end());
    return std::make_unique<test_support::Process>(arguments, environment, withErrors);
}

// Stops at the first failure with the reason in error. Whatever was already started stays in its
// member until the destructor ends it.
bool CSystemRig::Start(std::string& error)
{
    m_Folder = std::make_unique<test_support::TempFolder>("pyxa-system");
    if (m_Folder->Path().empty()) {
        error = "no temporary folder";
        return false;
    }
    m_Root = m_Folder->Path();
    for (const char* d : {"run", "home", "data", "config"})
        fs::create_directories(m_Root + "/" + d);
    // The folder also serves as XDG_RUNTIME_DIR, which the XDG rules require to be accessible to
    // its owner alone.
    fs::permissions(m_Root + "/run", fs::perms::owner_all);
    // The application's bundle carries the camera extension.
    const fs::path extensions = m_Root + "/Pyxa Webcam App.app/Contents/Library/SystemExtensions";
    fs::create_directories(extensions);
    // The link needs an absolute target, because a relative one would be resolved from the
    // extensions folder. canonical() also throws if the bundle does not exist.
    const fs::path bundle = fs::canonical(SYSTEM_EXTENSION_BUNDLE);
    fs::create_directory_symlink(bundle, extensions / bundle.filename());
    const std::string mainBundle = "PYXA_MAIN_BUNDLE=" + m_Root + "/Pyxa Webcam App.app";
    m_Environment = {"PYXA_RUNTIME_DIR=" + m_Root + "/run", "HOME=" + m_Root + "/home",
                     "XDG_DATA_HOME=" + m_Root + "/data",   "XDG_CONFIG_HOME=" + m_Root + "/config",
                     "XDG_RUNTIME_DIR=" + m_Root + "/run",  "PYXA_SYSTEM_LOG=" + m_Root + "/system.log"};
    if (m_Options.cameraPlugIn) {
        // Every client loads the camera plug-in. The bundle's identifier makes the application's
        // plug-in the server, so only the application's process is given the bundle.
        m_Environment.push_back("PYXA_DAL_PLUGIN_DIR=" SYSTEM_DAL_DIR);
        test_support::WriteInfoPlist(m_Root + "/Pyxa Webcam App.app/Contents/Info.plist",
                                     {{"CFBundleIdentifier", SYSTEM_APP_BUNDLE_ID}});
    } else {
        m_Environment.push_back(mainBundle);
    }
    // This process reads the devices as any other program does.
    setenv("PYXA_RUNTIME_DIR", (m_Root + "/run").c_str(), 1);
    pyxa_cmio::ResetClientForTest();

    if (m_Options.cameraPlugIn) {
        m_Service = Run({SYSTEM_ASSISTANT_PROGRAM, "--trust", SYSTEM_APP_PROGRAM}, true);
        if (WaitLine(*m_Service, "pyxa-camera-assistant: ready").empty()) {
            error = "the camera plug-in's assistant did not start";
            return false;
        }
    } else {
        m_Service = Run({SYSTEM_SERVICE_PROGRAM, "--trust", SYSTEM_APP_PROGRAM, "--v4l2", "off"}, true);
        if (WaitLine(*m_Service, "pyxa-camera-service: ready").empty()) {
            error = "the camera service did not start";
            return false;
        }
    }
    // A loaded machine can hold a process back for a while: the device waits for the application's
    // sound up to 12 cycles, and the microphone trails by more than that.
    m_Audio = Run({SYSTEM_AUDIO_SERVER, "--plugins", SYSTEM_HAL_DIR, "--trust", SYSTEM_APP_PROGRAM,
                   "--no-pulse", "--input-offset-frames", "8192", "--client-deadline-cycles", "12"},
                  true);
    // The audio server's socket path appearing is the sign that it is up. Polling 6000 times at 10
    // ms intervals gives it about a minute.
    const std::string socket = m_Root + "/run/audio-server";
    for (int i = 0; i < 6000; ++i) {
        struct stat st;
        if (stat(socket.c_str(), &st) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::vector<std::string> simArguments = {SYSTEM_SIM_PROGRAM, "--family",           "tallyset",
                                             "--no-announce",    "--serve-control",    "--media",
                                             m_Options.codec,    "--media-camera-time"};
    // These must stay at the end of the list: the second camera's arguments are made by cutting
    // them off again.
    simArguments.insert(simArguments.end(), m_Options.simArguments.begin(), m_Options.simArguments.end());
    m_Sim = Run(simArguments, true);
    const std::string media = WaitLine(*m_Sim, "media on port ");
    const std::string control = WaitLine(*m_Sim, "control service on port ");
    if (media.empty() || control.empty()) {
        error = "the simulated camera named no media or control port";
        return false;
    }
    relay::SConfig config;
    config.seed = 11;
    // "media on port " is 14 characters long, so "media on port 5004" yields 5004.
    config.serverPort = uint16_t(std::stoi(media.substr(14)));
    // Kept in a member because HoldCameraMedia(false) restores it later.
    m_ToApplication.lossRate = m_Options.lossRate;
    m_ToApplication.jitterMs = 2;
    config.toClient = m_ToApplication;
    // With a lossRate of 0.02, the way back to the camera loses 0.01.
    config.toServer.lossRate = m_Options.lossRate / 2;
    m_Relay = std::make_unique<relay::CUdpRelay>(config);
    // The relay needs the camera's real port to be built, and its own port exists only afterwards,
    // so the camera is told in this second step. The reply is awaited before the application
    // starts, so that it is not sent past the relay.
    m_Sim->Send("media-port " + std::to_string(m_Relay->Port()));
    if (WaitLine(*m_Sim, "media port").empty()) {
        error = "the simulated camera did not take the relay's port";
        return false;
    }

    std::string secondControl;
    if (m_Options.secondCamera) {
        // Without the first camera's options (its sync marks): what it says is the first's.
        std::vector<std::string> second(simArguments.begin(),
                                        simArguments.end() - long(m_Options.simArguments.size()));
        second.insert(second.end(), {"--name", "Pyxa Sim 2"});
        m_SecondSim = Run(second, true);
        secondControl = WaitLine(*m_SecondSim, "control service on port ");
        if (secondControl.empty()) {
            error = "the second simulated camera named no control port";
            return false;
        }
    }

    // Converting the port to a number and back drops anything after the digits: "control service
    // on port 4100" becomes "4100".
    std::vector<std::string> app = {SYSTEM_APP_PROGRAM,
                                    "--id",
                                    kId,
                                    "--name",
                                    "Studio",
                                    "--control-port",
                                    std::to_string(std::stoi(control.substr(24))),
                                    "--latency",
                                    std::to_string(m_Options.latencyMs)};
    if (m_Options.secondCamera)
        app.insert(app.end(), {"--second-id", kSecondId, "--second-control-port",
                               std::to_string(std::stoi(secondControl.substr(24)))});
    if (m_Options.cameraPlugIn) {
        app.push_back("--camera-plugin");
        m_App = Run(app, false, {mainBundle});
    } else {
        app.insert(app.end(), {"--activate", SYSTEM_EXTENSION_ID});
        m_App = Run(app);
        // Waiting for the bare prefix also catches other outcomes, so the whole line is compared
        // to accept only a completed activation.
        if (WaitLine(*m_App, "activated") != "activated completed") {
            error = "the application did not activate the camera extension";
            return false;
        }
    }
    if (WaitLine(*m_App, "facade").empty() || WaitLine(*m_App, "ready").empty()) {
        error = "the application did not come up";
        return false;
    }
    // Started only now, because the WaitLine() calls above read the same output and would compete
    // with these threads. The application is left out: its lines remain for the caller, through
    // App(). Without a second camera that pointer is null and skipped.
    for (test_support::Process* p : {m_Service.get(), m_Audio.get(), m_Sim.get(), m_SecondSim.get()})
        if (p)
            m_Drains.emplace_back([this, p] {
                std::string line;
                while (!m_Stop)
                    if (p->ReadLine(line, std::chrono::milliseconds(200))) {
                        std::lock_guard<std::mutex> lock(m_Mutex);
                        // Once about 1 MiB is stored, further lines are still read but discarded,
                        // so the pipes keep emptying while memory stays bounded.
                        if (m_Output.size() < (1u << 20))
                            m_Output += line + "\n";
                    } else {
                        // Keeps the loop from spinning when ReadLine() returns at once without a
                        // line.
                        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // ended
                    }
            });
    return true;
}

std::string CSystemRig::ServiceOutput()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Output;
}

void CSystemRig::HoldCameraMedia(bool held)
{
    relay::SImpairment lost;
    lost.lossRate = 1.0;
    // Only the direction towards the application changes; the camera still receives what is sent
    // to it.
    m_Relay->SetImpairment(relay::CUdpRelay::kToClient, held ? lost : m_ToApplication);
}

bool CSystemRig::FirstPicture(int64_t& counter, int64_t& takenNs)
{
    const std::string output = ServiceOutput();
    // The last match belongs to the latest media session. Lines are appended whole under the
    // mutex, so output from several processes cannot split one.
    const size_t at = output.rfind("first picture ");
    long long c = 0, ns = 0, host = 0;
    if (at == std::string::npos)
        return false;
    const int read =
        std::sscanf(output.c_str() + at, "first picture %lld taken at %lld ns camera time, %lld ns host time",
                    &c, &ns, &host);
    // The host time is optional. "first picture 120 taken at 5000 ns camera time, 9000 ns host
    // time" reads three values and gives 120 and 9000; without the host part it gives 120 and
    // 5000. With fewer than two values the caller's variables stay untouched.
    if (read < 2)
        return false;
    counter = c;
    takenNs = read == 3 ? host : ns;
    return true;
}

} // namespace system_test
