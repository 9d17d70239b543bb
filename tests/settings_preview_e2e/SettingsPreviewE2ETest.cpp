// A network camera's settings page with the real services, in processes of their own as on a
// desktop: the camera service running the camera extension, which an application feeds with
// pictures of one colour, and the audio server with the driver, into whose microphone another
// application plays a tone, published through a PulseAudio daemon of the test's own. The page's
// preview shows the pictures, and its meter moves with the tone.
#include "FakeCameras.h"
#include "settings/CameraSettingsWidget.h"
#include "settings/QAudioMeter.h"
#include "settings/QPreviewWidget.h"
#include "support/widgets/WidgetTest.h"

#include <support/Process.h>
#include <support/PulseDaemon.h>
#include <support/TempFolder.h>

#include <pyxa_coreaudio/PulseSourceName.h>

#include <gtest/gtest.h>

#include <QTest>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Process;
using test_support::PulseDaemon;

namespace {

// Generous bounds: a failure shows as a failed wait, not a hang, also on a loaded machine.
constexpr auto c_Long = 60s;
constexpr int c_LongMs = 60000;

// The colour of the application's pictures, full-range BT.601, and as the preview shows it.
const char* const c_Fill = "81,90,240";
const QColor c_Shown(238, 14, 14);

// Reads lines of the program until one starts with `prefix`; false at its end or after the bound.
bool ExpectLine(Process& p, const std::string& prefix, std::string* seen = nullptr)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + c_Long;
    while (p.ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()))) {
        if (seen)
            *seen += line + "\n";
        if (line.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

bool Exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

class SettingsPreviewE2E : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Temp.Path().empty());
        m_Root = m_Temp.Path();
        fs::create_directories(m_Root / "run");
        fs::permissions(m_Root / "run", fs::perms::owner_all);
        // The application's bundle carries the camera extension.
        const fs::path extensions = m_Root / "Pyxa Webcam App.app/Contents/Library/SystemExtensions";
        fs::create_directories(extensions);
        const fs::path bundle = fs::canonical(EXTENSION_BUNDLE);
        fs::create_directory_symlink(bundle, extensions / bundle.filename());
        // The programs take this test's own environment (its HOME and XDG folders are temporary
        // ones) with these added; the page reaches both services as the programs do.
        m_Env = {"PYXA_SYSTEM_LOG=" + (m_Root / "system.log").string(),
                 "PYXA_MAIN_BUNDLE=" + (m_Root / "Pyxa Webcam App.app").string()};
        setenv("PYXA_RUNTIME_DIR", (m_Root / "run").c_str(), 1);
    }

    void TearDown() override
    {
        // The programs end before their services, the services before the daemon; what they
        // said to the end holds no sanitizer's report (the extension writes where its service does).
        for (std::unique_ptr<Process>* p :
             {&m_CameraApp, &m_MicrophoneApp, &m_CameraService, &m_AudioServer}) {
            if (!*p)
                continue;
            (*p)->CloseInput();
            (*p)->Signal(SIGTERM);
            (*p)->Wait(c_Long);
            const std::string rest = (*p)->ReadBytes(1 << 24, 10s);
            EXPECT_EQ(rest.find("Sanitizer"), std::string::npos) << rest;
            EXPECT_EQ(rest.find("runtime error:"), std::string::npos) << rest;
            p->reset();
        }
        m_Pulse.reset();
    }

    std::unique_ptr<Process> Start(const std::vector<std::string>& arguments)
    {
        auto p = std::make_unique<Process>(arguments, m_Env, true);
        EXPECT_TRUE(p->Started()) << arguments[0];
        return p;
    }

    // The services, the application feeding the camera "E2E Cam" and the one playing a tone into
    // its microphone; then the page, whose preview shows the pictures and whose meter moves.
    void ShowsThePicturesAndTheTone()
    {
        m_CameraService = Start({CAMERA_SERVICE, "--trusted-application", CAMERA_APP, "--v4l2", "off"});
        std::string said;
        ASSERT_TRUE(ExpectLine(*m_CameraService, "pyxa-camera-service: ready", &said)) << said;
        m_AudioServer = Start({AUDIO_SERVER, "--plugins", PYXA_HAL_DIR, "--trust", MICROPHONE_APP,
                               "--input-offset-frames", "8192", "--client-deadline-cycles", "12"});
        ASSERT_TRUE(widgettest::WaitFor([&] { return Exists(m_Root / "run/audio-server"); }, c_LongMs));

        m_CameraApp = Start({CAMERA_APP, "--bundle-id", EXTENSION_ID, "--activate", "--uid", "e2e-cam",
                             "--name", "E2E Cam (Wireless)", "--fill", c_Fill,
                             // Time stamped well ahead, so that a slow (thread-checking) build still delivers
                             // its pictures before they are due.
                             "--lead-ms", "400"});
        ASSERT_TRUE(ExpectLine(*m_CameraApp, "activated completed", &said)) << said;
        ASSERT_TRUE(ExpectLine(*m_CameraApp, "ready", &said)) << said;
        m_MicrophoneApp = Start({MICROPHONE_APP, "e2e-cam", "E2E Cam (Wireless)"});
        ASSERT_TRUE(ExpectLine(*m_MicrophoneApp, "ready", &said)) << said;
        if (m_Pulse) {
            // The microphone's source, once the server's bridge has published it.
            const std::string source = pyxa_coreaudio::PulseSourceNameForDevice("aud_e2e-cam");
            ASSERT_TRUE(widgettest::WaitFor(
                [&] {
                    Process list({"/usr/bin/pactl", "list", "short", "sources"});
                    const std::string text = list.ReadBytes(1 << 20, 10s);
                    list.Wait(10s);
                    return text.find(source) != std::string::npos;
                },
                c_LongMs));
        }

        auto device =
            settingstest::MakeCamera(true, FirmwareVersionControl{5, 0, 0}, settingstest::NetworkControls());
        CameraSettingsWidget page("E2E Cam", "E2E Cam", true, true, true, true, 1, device, nullptr);
        device->SetObserver(&page);
        page.SetPageSize(QSize(462, 600));
        page.resize(462, 600);
        page.UpdateLayout();
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

        QPreviewWidget* preview = page.Preview();
        QAudioMeter* meter = page.Meter();
        EXPECT_TRUE(widgettest::WaitFor(
            [&] {
                const QWidget* view = preview->viewport();
                const QImage grab = preview->viewport()->grab().toImage();
                return widgettest::ColorNear(grab.pixelColor(view->width() / 2, view->height() / 2), c_Shown,
                                             8);
            },
            c_LongMs));
        // A sine of amplitude 0.5 on both channels: about -9 dB.
        EXPECT_TRUE(widgettest::WaitFor(
            [&] { return meter->Level(0).rmsDb > -15.0f && meter->Level(1).rmsDb > -15.0f; }, c_LongMs))
            << meter->Level(0).rmsDb << " " << meter->Level(1).rmsDb;
        if (const char* folder = std::getenv("PYXA_SCREENSHOTS"))
            widgettest::Grab(&page).save(QString::fromLocal8Bit(folder) + "/settings_preview_e2e.png");

        // Turned off, the page lets both devices go.
        page.SetPreviewActive(false);
        EXPECT_FALSE(preview->Scene()->IsActive());
        EXPECT_FALSE(meter->IsActive());
    }

    test_support::TempFolder m_Temp{"pyxa-preview-e2e"};
    fs::path m_Root;
    std::vector<std::string> m_Env;
    std::unique_ptr<PulseDaemon> m_Pulse;
    std::unique_ptr<Process> m_CameraService, m_AudioServer, m_CameraApp, m_MicrophoneApp;
};

TEST_F(SettingsPreviewE2E, ThePreviewShowsTheVirtualCameraAndTheMeterMovesWithTheVirtualMicrophone)
{
    if (!PulseDaemon::Installed() || access("/usr/bin/pactl", X_OK) != 0)
        GTEST_SKIP() << "pulseaudio and pactl are not installed";
    m_Pulse = std::make_unique<PulseDaemon>(m_Root.string());
    if (!m_Pulse->Ready())
        GTEST_SKIP() << "no PulseAudio daemon could be started here";
    // The audio server publishes the microphone there, and Qt Multimedia in this process lists
    // the daemon's sources beside it.
    setenv("PULSE_SERVER", m_Pulse->Server().c_str(), 1);
    ShowsThePicturesAndTheTone();
}

// A desktop without a sound server: the meter reads the virtual microphone through the audio
// client all the same.
TEST_F(SettingsPreviewE2E, TheMeterMovesWithTheVirtualMicrophoneWithoutASoundServer)
{
    const std::string nowhere = "unix:" + (m_Root / "no-pulse-server").string();
    setenv("PULSE_SERVER", nowhere.c_str(), 1);
    m_Env.push_back("PULSE_SERVER=" + nowhere);
    ShowsThePicturesAndTheTone();
}

} // namespace
