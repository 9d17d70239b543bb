// The whole application end to end, each part a process of its own, in a network namespace with
// an avahi-daemon of its own: the camera service and the audio server, the application installed
// by its installer mode, and a simulated camera whose identifier is the last used camera. The
// application connects it when it is announced; a capture client gets the camera's pictures and a
// recorder its tone; a second launch brings the running one's window forward and leaves its
// devices alone; quitting ends with the controller's last line and takes every device with it.

#include "AudioAnalysis.h"
#include "camera_sim/media/MediaEncoder.h"
#include "support/AppSandbox.h"
#include "support/Process.h"
#include "support/TempFolder.h"

#include <CoreAudio/CoreAudio.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <CoreMediaIO/CMIOStandIn.h>
#include <cmio_fake/CMIOTestClient.h>
#include <pyxa_coreaudio/ClientCalls.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Process;
using test_support::WaitLine;

namespace {

const std::string kName = "Sim App E2E";

int ExitCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything `p` says until it ends (or the bound passes).
std::string Output(Process& p, std::chrono::seconds bound)
{
    std::string all, line;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end &&
           p.ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                end - std::chrono::steady_clock::now())))
        all += line + "\n";
    return all;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The frame counter drawn into a captured 1280 x 720 NV12 picture; -1 for the placeholder, -2
// for a picture of another size.
int64_t Counter(const std::string& path)
{
    constexpr std::uintmax_t kBytes = 1280 * 720 * 3 / 2;
    std::error_code ec;
    if (fs::file_size(path, ec) != kBytes)
        return -2;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> luma(1280 * 720);
    if (!in.read(reinterpret_cast<char*>(luma.data()), std::streamsize(luma.size())))
        return -2;
    return camera_sim::media::ReadFrameCounter(luma.data(), 1280, 1280, 720);
}

CMIOObjectID VirtualCamera(const std::string& uid)
{
    return cmio_test::Translate(kCMIOHardwarePropertyDeviceForUID, uid);
}

class AppEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::getenv("PYXA_AVAHI_NETNS"))
            GTEST_SKIP() << "needs the namespace made by run_in_netns.sh";
        m_Folder = std::make_unique<test_support::TempFolder>("pyxa-app-e2e");
        // The camera the application used last: it connects it as soon as it is announced.
        test_support::SAppSandbox sandbox;
        ASSERT_TRUE(test_support::MakeAppSandbox(m_Folder->Path(), kName, sandbox));
        m_Root = sandbox.root;
        m_Environment = sandbox.environment;
        // This process reads the devices as any other program does.
        setenv("PYXA_RUNTIME_DIR", (m_Root + "/run").c_str(), 1);
        pyxa_cmio::ResetClientForTest();

        m_Service = Run({APP_E2E_SERVICE, "--trusted-application", APP_E2E_APP, "--v4l2", "off"});
        ASSERT_FALSE(WaitLine(*m_Service, "pyxa-camera-service: ready").empty());
        // A loaded machine can hold a process back for a while: room for the sound to arrive.
        m_Audio = Run({APP_E2E_AUDIO_SERVER, "--plugins", APP_E2E_HAL_DIR, "--trust", APP_E2E_APP,
                       "--no-pulse", "--input-offset-frames", "8192", "--client-deadline-cycles", "12"});
        for (int i = 0; i < 6000 && !fs::exists(m_Root + "/run/audio-server"); ++i)
            std::this_thread::sleep_for(10ms);
        Drain(*m_Service, "camera-service");
        Drain(*m_Audio, "audio-server");
    }

    void TearDown() override
    {
        // The readers first: they use the processes.
        m_Stop = true;
        for (std::thread& t : m_Drains)
            t.join();
        for (std::unique_ptr<Process>* p : {&m_App, &m_Sim, &m_Audio, &m_Service})
            p->reset();
        pyxa_cmio::ResetClientForTest();
        // Kept when the test failed: the logs of every process are there.
        if (!m_Root.empty() && HasFailure()) {
            m_Folder->Keep();
            std::printf("kept %s\n", m_Root.c_str());
        }
    }

    std::unique_ptr<Process> Run(std::vector<std::string> arguments) const
    {
        return std::make_unique<Process>(arguments, m_Environment, true);
    }

    // Reads what `p` says from now on into `name` of the test's folder, so that it never waits on
    // a full pipe and a failure can be looked into.
    void Drain(Process& p, const std::string& name)
    {
        m_Drains.emplace_back([this, &p, path = m_Root + "/" + name + ".out"] {
            std::ofstream out(path);
            std::string line;
            while (!m_Stop)
                if (p.ReadLine(line, 200ms))
                    out << line << "\n";
                else
                    std::this_thread::sleep_for(50ms);
        });
    }

    bool VirtualDevicesExist() const
    {
        using pyxa_coreaudio::TranslateToObject;
        return VirtualCamera(kName) != 0 ||
               TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, "aud_" + kName) != 0 ||
               TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, "aud_" + kName + "_source") != 0;
    }

    // `count` pictures of the virtual camera at 720p, every 10th kept; their frame counters.
    std::vector<int64_t> Capture(int count, const std::string& folder)
    {
        fs::create_directories(folder);
        auto capture =
            Run({APP_E2E_CAPTURE, "--device", kName, "--format", "720p", "--frames", std::to_string(count),
                 "--raw", "--every", "10", "--output", folder, "--wait", "90"});
        const std::string summary = Output(*capture, 240s);
        EXPECT_EQ(ExitCode(capture->Wait(60s)), 0) << summary;
        // The application's own preview reads the same virtual camera and never switches it away
        // from the client's 720p. Only when the preview was there first may the client's first
        // pictures still be of the format the preview found, until the camera's stream follows.
        std::vector<int64_t> counters;
        bool asked = false;
        for (int i = 0; i < count; i += 10) {
            char name[64];
            std::snprintf(name, sizeof name, "/frame-%05d.nv12", i);
            counters.push_back(Counter(folder + name));
            if (counters.back() != -2)
                asked = true;
            else
                EXPECT_FALSE(asked) << name << " is not the 1280 x 720 picture the client asked for";
        }
        EXPECT_TRUE(asked) << "no 1280 x 720 picture";
        return counters;
    }

    std::unique_ptr<test_support::TempFolder> m_Folder;
    std::string m_Root;
    std::vector<std::string> m_Environment;
    std::unique_ptr<Process> m_Service, m_Audio, m_Sim, m_App;
    std::atomic<bool> m_Stop{false};
    std::vector<std::thread> m_Drains;
};

} // namespace

TEST_F(AppEndToEnd, ConnectsTheLastUsedCameraOnAnnouncementAndFeedsItsDevicesUntilItQuits)
{
    // The installer mode puts the camera extension in place without asking anything.
    auto installer = Run({APP_E2E_APP, "-extension"});
    const std::string installed = Output(*installer, 120s);
    ASSERT_EQ(ExitCode(installer->Wait(60s)), 0) << installed;

    m_Sim = Run({APP_E2E_SIM, "--family", "pyxa", "--name", kName, "--control-port", "7721",
                 "--control-address", "0.0.0.0", "--media-address", "0.0.0.0", "--txt", "features=0",
                 "--serve-control", "--media", "h264", "--media-camera-time"});
    ASSERT_FALSE(WaitLine(*m_Sim, "control service on port ").empty());
    Drain(*m_Sim, "camera_sim");
    m_App = Run({APP_E2E_APP});
    Drain(*m_App, "app");
    // The client opens the virtual camera as soon as it is there, before the application may have
    // bound its side to it: the application then finds the client already reading. The camera's
    // own pictures, their counters advancing; the placeholder (no counter) comes first, until the
    // stream's pictures arrive.
    std::vector<int64_t> camera;
    for (int64_t counter : Capture(450, m_Root + "/pictures"))
        if (counter > 0)
            camera.push_back(counter);
    ASSERT_GE(camera.size(), 5u) << "too few pictures of the camera";
    for (size_t i = 1; i < camera.size(); ++i)
        EXPECT_GT(camera[i], camera[i - 1]);

    // Its tone through the virtual microphone.
    const std::string wav = m_Root + "/recorded.wav";
    auto recorder = Run({APP_E2E_RECORDER, "--device", "aud_" + kName, "--seconds", "4", "--out", wav,
                         "--float", "--wait", "60"});
    const std::string figures = Output(*recorder, 120s);
    ASSERT_EQ(ExitCode(recorder->Wait(60s)), 0) << figures;
    mic_audio::Sound sound;
    ASSERT_TRUE(mic_audio::ReadWav(wav, sound));
    const size_t first = mic_audio::FirstSound(sound);
    ASSERT_LT(first + 48000, sound.Frames()) << "no tone for a second";
    // Every tenth from the first sound on: a loaded machine may starve the play-out for a moment,
    // so a few tenths may break; a wrong tone, noise or silence breaks them all.
    const size_t tenths = (sound.Frames() - first) / 4800;
    EXPECT_GE(mic_audio::ToneBlocks(sound, first, tenths * 4800, 4800, 440.0, 0.9) * 4, tenths * 3)
        << "of " << tenths << " tenths";

    // A second launch brings the running application's window forward and ends with success,
    // leaving that application's devices alone.
    auto second = Run({APP_E2E_APP});
    const std::string reopened = Output(*second, 120s);
    EXPECT_EQ(ExitCode(second->Wait(60s)), 0) << reopened;
    EXPECT_NE(reopened.find("already running; its window was brought forward"), std::string::npos)
        << reopened;
    EXPECT_TRUE(VirtualDevicesExist());
    Capture(30, m_Root + "/after-second"); // still opens and delivers

    // Quitting ends the controller's log and takes every device along.
    m_App->Signal(SIGTERM);
    EXPECT_EQ(ExitCode(m_App->Wait(60s)), 0);
    bool gone = false;
    for (int i = 0; i < 1000 && !(gone = !VirtualDevicesExist()); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone);

    const std::string log = ReadFile(m_Root + "/data/" APP_E2E_BUNDLE_ID "/webcam.log");
    EXPECT_NE(log.find("[QVirtualCamera]: launched again, showing the window"), std::string::npos);
    EXPECT_NE(log.find("[QVirtualCamera]: the running instance showed its window"), std::string::npos);
    // The controller's end, after the termination; the devices go after it, with the window.
    const size_t signalled = log.find("[main]: termination signal, quitting");
    ASSERT_NE(signalled, std::string::npos);
    EXPECT_NE(log.find("[QVirtualCamera::~QVirtualCamera]: -\r\n", signalled), std::string::npos);
}
