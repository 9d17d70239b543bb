// The system end to end: a capture client and a recorder, as any application, read the virtual
// camera and microphone of a simulated camera connected by the application's side; the virtual
// camera through the camera extension, or through the camera plug-in.
#include "SystemRig.h"

#include "AudioAnalysis.h"
#include "camera_sim/media/MediaEncoder.h"

#include <CoreAudio/CoreAudio.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <cmio_fake/CMIOTestClient.h>
#include <pyxa_coreaudio/ClientCalls.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;
using system_test::CSystemRig;
using system_test::SSystemRigOptions;

namespace {

CMIOObjectID VirtualCamera(const std::string& uid)
{
    return cmio_test::Translate(kCMIOHardwarePropertyDeviceForUID, uid);
}

bool AnyDevice(const std::string& id)
{
    using pyxa_coreaudio::TranslateToObject;
    return VirtualCamera(id) != 0 ||
           TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, "aud_" + id) != 0 ||
           TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, "aud_" + id + "_source") != 0;
}

// The frame counter drawn into a captured 1280 x 720 NV12 picture of the camera; -1 for any other
// picture (the placeholder animation). The camera's pictures have the counter in their top band
// and a diagonal ramp below it.
int64_t Counter(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> luma(1280 * 720);
    if (!in.read(reinterpret_cast<char*>(luma.data()), std::streamsize(luma.size())))
        return -2;
    size_t ramp = 0;
    for (int row = 100; row < 700; row += 100)
        for (int col = 0; col + 1 < 1280; ++col) {
            const int step = luma[size_t(row * 1280 + col + 1)] - luma[size_t(row * 1280 + col)];
            ramp += (step >= 1 && step <= 3) || step < -100;
        }
    if (ramp < 6 * 1279 / 2)
        return -1;
    return camera_sim::media::ReadFrameCounter(luma.data(), 1280, 1280, 720);
}

int ExitCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SystemE2E : public testing::TestWithParam<bool> // through the camera plug-in
{
};

TEST_P(SystemE2E, ClientsGetThePlaceholderThenTheCamerasPictureAndToneAndTheDevicesEndWithTheApplication)
{
    SSystemRigOptions options;
    options.cameraPlugIn = GetParam();
    // The camera says when it took its first picture (one sync mark, on that picture, long before
    // the recording).
    options.simArguments = {"--media-sync-marks", "1000000"};
    CSystemRig rig(options);
    std::string error;
    ASSERT_TRUE(rig.Start(error)) << error << "\n" << rig.ServiceOutput();
    // The plug-in's camera is seen only by processes that load the plug-in.
    if (!options.cameraPlugIn) {
        ASSERT_NE(VirtualCamera(CSystemRig::kId), 0u);
    }

    // The camera's media is held back until the client has its first picture, so that the
    // placeholder comes first however long the client takes to start.
    rig.HoldCameraMedia(true);

    // 20 s of pictures at 720p, every 20th written out.
    const std::string pictures = rig.Root() + "/pictures", frameLog = rig.Root() + "/frames.txt";
    std::filesystem::create_directories(pictures);
    auto capture = rig.Run({SYSTEM_CAPTURE_PROGRAM, "--device", CSystemRig::kId, "--format", "720p",
                            "--frames", "600", "--raw", "--every", "20", "--output", pictures, "--frame-log",
                            frameLog, "--wait", "60", "--until-gone"},
                           true);
    const auto started = std::chrono::steady_clock::now();
    while (!std::filesystem::exists(pictures + "/frame-00000.nv12") &&
           std::chrono::steady_clock::now() - started < 120s)
        std::this_thread::sleep_for(20ms);
    rig.HoldCameraMedia(false);
    // Its figures end with the gaps; then it waits for the camera to go.
    std::string summary, line;
    bool summed = false;
    while (!summed && capture->ReadLine(line, 180s)) {
        summary += line + "\n";
        summed = line.rfind("gaps ", 0) == 0;
    }
    ASSERT_TRUE(summed) << summary;
    std::printf("%s", summary.c_str());

    // The placeholder first, then the camera's pictures with their counters advancing.
    std::vector<int64_t> counters;
    for (int i = 0; i < 600; i += 20) {
        char name[64];
        std::snprintf(name, sizeof name, "/frame-%05d.nv12", i);
        counters.push_back(Counter(pictures + name));
    }
    EXPECT_EQ(counters.front(), -1) << "the first picture is the camera's, not the placeholder";
    size_t firstReal = 0;
    while (firstReal < counters.size() && counters[firstReal] < 0)
        ++firstReal;
    ASSERT_LT(firstReal + 5, counters.size())
        << "too few pictures of the camera: " << testing::PrintToString(counters);
    // Pictures a loaded machine damaged or dropped on the way are skipped; the rest advance.
    size_t readable = 0;
    int64_t previous = -1;
    for (size_t i = firstReal; i < counters.size(); ++i) {
        if (counters[i] < 0)
            continue;
        ++readable;
        EXPECT_GT(counters[i], previous) << "picture " << i * 20;
        previous = counters[i];
    }
    EXPECT_GE(readable * 2, counters.size() - firstReal) << testing::PrintToString(counters);
    // Stamped on the 29.97 Hz cadence: every step of the presentation times is a whole number of
    // periods (none when a picture came again), however many pictures a loaded machine dropped.
    std::ifstream log(frameLog);
    std::vector<int64_t> pts;
    unsigned long long sequence;
    int64_t time;
    std::string rest;
    while (log >> sequence >> time && std::getline(log, rest))
        pts.push_back(time);
    ASSERT_EQ(pts.size(), 600u);
    size_t offCadence = 0;
    for (size_t i = 301; i < pts.size(); ++i) {
        const double periods = double(pts[i] - pts[i - 1]) / 33366700.0;
        // A picture the client got again while the next was late keeps its time.
        offCadence += periods > 0.1 && (periods < 0.9 || std::abs(periods - std::round(periods)) > 0.1);
    }
    // On a heavily loaded machine the clock model's corrections move some steps off the grid (up to
    // an eighth seen at a load of 30 on 8 cores); a stamping fault moves most of them.
    EXPECT_LE(offCadence * 2, pts.size() - 301) << offCadence << " steps off the cadence";

    // Each picture is the one its time stamp says: taken the latency setting before it. A picture
    // painted over by a later one while still queued on its way shows a later counter.
    int64_t firstCounter = 0, firstNs = 0;
    ASSERT_TRUE(rig.FirstPicture(firstCounter, firstNs)) << rig.ServiceOutput();
    size_t onTime = 0, judged = 0;
    std::string offsets;
    for (size_t k = firstReal; k < counters.size(); ++k) {
        if (counters[k] < 0)
            continue;
        const double taken = double(firstNs) + double(counters[k] - firstCounter) * 33366700.0;
        const double offsetMs = (double(pts[k * 20]) - taken) / 1e6 - options.latencyMs;
        ++judged;
        onTime += std::abs(offsetMs) < 33.3667 / 2;
        offsets += std::to_string(int(std::lround(offsetMs))) + " ";
    }
    // A loaded machine's clock corrections may move a few; a picture of another moment is a period
    // or more off.
    EXPECT_GE(onTime * 4, judged * 3) << "time stamp less the setting minus capture, ms: " << offsets;

    // The tone through the microphone.
    const std::string wav = rig.Root() + "/recorded.wav";
    auto recorder = rig.Run({SYSTEM_RECORD_PROGRAM, "--device", std::string("aud_") + CSystemRig::kId,
                             "--seconds", "6", "--out", wav, "--float"});
    std::string figures;
    EXPECT_TRUE(recorder->ReadLine(figures, 120s));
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

    // The application ends without a word: every device goes with it, the camera from the client
    // that reads it too.
    const auto killed = std::chrono::steady_clock::now();
    rig.App().Signal(SIGKILL);
    bool gone = false;
    while (!(gone = !AnyDevice(CSystemRig::kId)) && std::chrono::steady_clock::now() - killed < 60s)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone);
    EXPECT_EQ(test_support::WaitLine(*capture, "gone"), "gone");
    EXPECT_EQ(ExitCode(capture->Wait(60s)), 0);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    RecordProperty("devices_gone_after_ms", int(elapsed.count()));
    std::printf("devices gone %lld ms after the application was killed\n", (long long)elapsed.count());
}

INSTANTIATE_TEST_SUITE_P(, SystemE2E, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThroughThePlugIn" : "ThroughTheExtension";
                         });

} // namespace
