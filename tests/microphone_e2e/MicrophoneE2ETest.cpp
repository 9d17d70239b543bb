// The virtual microphone end to end, in processes of their own as on a desktop: the audio server
// with the driver, an application that creates a camera's devices and plays a tone into them, a
// recorder that records the microphone as any program would, and a PulseAudio daemon whose
// programs record it through the server's bridge.
#include "AudioAnalysis.h"
#include "PyxaAudioBundle.h"
#include <support/Process.h>
#include <support/PulseDaemon.h>
#include <support/TempFolder.h>

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <pyxa_coreaudio/ClientCalls.h>
#include <pyxa_coreaudio/PulseSourceName.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using pyxa_coreaudio::TranslateToObject;
using test_support::Process;
using test_support::PulseDaemon;
using namespace std::chrono_literals;

namespace {

// Generous bounds: a failure shows as a failed wait, not a hang, also on a loaded machine.
constexpr auto kLong = 60s;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kLong)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Reads lines of the process until one equals `wanted`; false at its end or after `limit`.
bool ExpectLine(Process& p, const std::string& wanted, std::vector<std::string>* seen = nullptr,
                std::chrono::milliseconds limit = kLong)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (p.ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()))) {
        if (seen)
            seen->push_back(line);
        if (line == wanted)
            return true;
        if (line.rfind("error", 0) == 0)
            ADD_FAILURE() << "application: " << line;
    }
    return false;
}

// The tone is there in every stretch after the first sound, with no silence between.
void ExpectWholeTone(const mic_audio::Sound& sound, size_t minimumFrames)
{
    const size_t first = mic_audio::FirstSound(sound);
    ASSERT_LT(first, sound.Frames()) << "nothing but silence";
    ASSERT_GE(sound.Frames() - first, minimumFrames) << "sound began at frame " << first;
    EXPECT_LE(mic_audio::LongestSilence(sound, first), 4u);
    for (size_t start = first; start + 4800 <= sound.Frames(); start += 4800)
        EXPECT_GT(mic_audio::ToneShare(sound, start, 4800, 997.0), 0.9) << "at frame " << start;
    EXPECT_LT(mic_audio::ToneShare(sound, first, 4800, 1500.0), 0.01);
}

class MicrophoneE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Temp.Path().empty());
        m_Folder = m_Temp.Path();
        setenv("PYXA_RUNTIME_DIR", m_Folder.c_str(), 1);
        m_Environment = {"PYXA_RUNTIME_DIR=" + m_Folder, "PYXA_SYSTEM_LOG=" + m_Folder + "/system.log"};
    }

    void TearDown() override
    {
        m_App.reset();
        m_Server.reset();
        EXPECT_TRUE(m_Temp.Remove());
    }

    void StartServer(std::vector<std::string> extra, std::vector<std::string> environment = {})
    {
        std::vector<std::string> arguments = {
            AUDIO_SERVER, "--plugins", PYXA_HAL_DIR, "--trust", APP_PROGRAM,
            // A loaded machine can hold a process back for a while: the device waits for the
            // application's sound up to 12 cycles, and the microphone trails by more than that.
            "--input-offset-frames", "8192", "--client-deadline-cycles", "12"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        environment.insert(environment.end(), m_Environment.begin(), m_Environment.end());
        m_Server = std::make_unique<Process>(arguments, environment);
        ASSERT_TRUE(m_Server->Started());
        const std::string socket = m_Folder + "/audio-server";
        ASSERT_TRUE(WaitFor([&] {
            struct stat st;
            return stat(socket.c_str(), &st) == 0;
        }));
    }

    void StartApp(const std::string& identifier)
    {
        m_App = std::make_unique<Process>(
            std::vector<std::string>{APP_PROGRAM, identifier, "E2E Cam (Wireless)"}, m_Environment);
        ASSERT_TRUE(m_App->Started());
        ASSERT_TRUE(ExpectLine(*m_App, "devices"));
        ASSERT_TRUE(ExpectLine(*m_App, "ready"));
    }

    test_support::TempFolder m_Temp{"pyxa-mic-e2e"};
    std::string m_Folder;
    std::vector<std::string> m_Environment;
    std::unique_ptr<Process> m_Server, m_App;
};

TEST_F(MicrophoneE2E, RecorderGetsTheApplicationsToneAndTheDevicesEndWithTheApplication)
{
    StartServer({"--no-pulse"});
    StartApp("e2e-cam");

    // This test program is not the application: its commands are refused.
    const AudioObjectID plugIn =
        TranslateToObject(kAudioHardwarePropertyTranslateBundleIDToPlugIn, PYXA_AUDIO_BUNDLE_ID);
    ASSERT_NE(plugIn, 0u);
    CFDictionaryRef command = pyxa_coreaudio::MakeCommand({{"cmd", "destroy_all_devices"}});
    EXPECT_EQ(pyxa_coreaudio::SendCommand(plugIn, command), kAudioHardwareIllegalOperationError);
    CFRelease(command);
    EXPECT_NE(TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, "aud_e2e-cam"), 0u);

    const std::string wav = m_Folder + "/recorded.wav";
    Process recorder({MIC_RECORD, "--device", "aud_e2e-cam", "--seconds", "2", "--out", wav, "--float"},
                     m_Environment);
    std::string figures;
    EXPECT_TRUE(recorder.ReadLine(figures, kLong));
    const int status = recorder.Wait(kLong);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << figures;
    EXPECT_NE(figures.find("breaks=0"), std::string::npos) << figures;
    mic_audio::Sound sound;
    ASSERT_TRUE(mic_audio::ReadWav(wav, sound));
    EXPECT_EQ(sound.Frames(), 96000u);
    ExpectWholeTone(sound, 48000);

    // The application saw the microphone run while the recorder recorded, then stop.
    std::vector<std::string> lines;
    EXPECT_TRUE(ExpectLine(*m_App, "gone 1", &lines));
    EXPECT_TRUE(ExpectLine(*m_App, "gone 0", &lines));

    // The application ends without a word: its devices go with it.
    const auto killed = std::chrono::steady_clock::now();
    m_App->Signal(SIGKILL);
    EXPECT_TRUE(WaitFor([] {
        return TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, "aud_e2e-cam") == 0 &&
               TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, "aud_e2e-cam_source") == 0;
    }));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    RecordProperty("devices_gone_after_ms", static_cast<int>(elapsed.count()));
}

TEST_F(MicrophoneE2E, ARecorderEndsWhenItsDeviceGoesWithTheApplication)
{
    StartServer({"--no-pulse"});
    StartApp("gone-cam");
    const std::string wav = m_Folder + "/never.wav";
    Process recorder({MIC_RECORD, "--device", "aud_gone-cam", "--seconds", "600", "--out", wav},
                     m_Environment, true);
    ASSERT_TRUE(ExpectLine(*m_App, "gone 1")); // it records
    m_App->Signal(SIGKILL);
    const int status = recorder.Wait(kLong);
    ASSERT_NE(status, -1) << "the recorder still waits for a device that went";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::string line;
    EXPECT_TRUE(recorder.ReadLine(line, kLong));
    EXPECT_NE(line.find("mic_record: device aud_gone-cam went away"), std::string::npos) << line;
    struct stat st;
    EXPECT_NE(stat(wav.c_str(), &st), 0);
}

TEST_F(MicrophoneE2E, PulseAudioProgramsRecordTheMicrophoneThroughTheBridge)
{
    if (!PulseDaemon::Installed() || access("/usr/bin/parec", X_OK) != 0)
        GTEST_SKIP() << "pulseaudio and parec are not installed";
    PulseDaemon daemon(m_Folder);
    if (!daemon.Ready())
        GTEST_SKIP() << "no PulseAudio daemon could be started here";
    StartServer({}, {"PULSE_SERVER=" + daemon.Server()});
    StartApp("pulse-cam");

    const std::string source = pyxa_coreaudio::PulseSourceNameForDevice("aud_pulse-cam");
    const std::vector<std::string> pulse = {"PULSE_SERVER=" + daemon.Server()};
    // The source appears once the bridge has published it.
    ASSERT_TRUE(WaitFor([&] {
        Process list({"/usr/bin/pactl", "list", "short", "sources"}, pulse);
        const std::string text = list.ReadBytes(1 << 20, 10s);
        list.Wait(10s);
        return text.find(source) != std::string::npos;
    }));
    Process recorder({"/usr/bin/parec", "-d", source, "--raw", "--format=float32le", "--rate=48000",
                      "--channels=2", "--latency-msec=20"},
                     pulse);
    // Three seconds, of which the first may hold the start of the stream.
    const std::string bytes = recorder.ReadBytes(3 * 48000 * 8, kLong);
    recorder.Signal(SIGTERM);
    ASSERT_EQ(bytes.size(), size_t{3 * 48000 * 8});
    mic_audio::Sound sound;
    sound.samples.resize(bytes.size() / sizeof(float));
    std::memcpy(sound.samples.data(), bytes.data(), bytes.size());
    ExpectWholeTone(sound, 48000);
}

} // namespace
