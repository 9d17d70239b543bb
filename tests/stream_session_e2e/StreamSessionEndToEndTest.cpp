// The stream session end to end: the camera_sim program (control service, clock responder, live
// picture and tone stamped on its own clock) with its media behind a seeded lossy relay, and a
// session that connects, starts the stream and hands pictures and sound to a recording observer.
// For each family and codec: pictures and sound on the host clock, delayed by the latency, frame
// counters in order; a format change and a camera that drops its connection recover; the session
// is destroyed while frames flow. A camera clock drifting by 200 ppm keeps sound and picture
// together.
#include "support/SessionRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

using test_support::CSessionRecorder;
using test_support::CSessionRig;
using test_support::SSessionRigOptions;

namespace {

// Above the default, so that a loaded machine whose camera encodes slowly still gets its pictures
// in time; the default's receiver settings are covered by the unit tests.
constexpr int kLatencyMs = 500;

struct SCase
{
    const char* family;
    cameraman::EServiceType type;
    const char* codec;
    double driftPpm;
    double lossRate;
};

void PrintTo(const SCase& c, std::ostream* os)
{
    *os << c.family << " " << c.codec << " " << c.driftPpm << " ppm";
}

SSessionRigOptions RigOptions(const SCase& c)
{
    SSessionRigOptions o;
    o.family = c.family;
    o.type = c.type;
    o.codec = c.codec;
    o.driftPpm = c.driftPpm;
    o.lossRate = c.lossRate;
    o.latencyMs = kLatencyMs;
    return o;
}

// What was recorded since the last clear: pictures placed at capture + latency (within the probe's
// precision), due after they were handed on, counters in order; sound blocks in order, stereo.
void CheckRecorded(CSessionRig& rig, int width, int height)
{
    CSessionRecorder& frames = rig.frames;
    std::lock_guard<std::mutex> lock(frames.m);
    EXPECT_EQ(frames.id, "Studio");
    int64_t previousCounter = -1, previousTimestamp = -1;
    size_t readable = 0, checked = 0;
    long double worst = 0;
    for (const auto& p : frames.pictures) {
        if (p.width != width)
            continue;
        ++checked;
        EXPECT_EQ(p.height, height);
        EXPECT_GT(p.timestamp, previousTimestamp);
        previousTimestamp = p.timestamp;
        EXPECT_GT(p.presentationNs, p.deliveredNs + 5000000);
        const long double error = (p.presentationNs - rig.CaptureNs(p.timestamp)) / 1e6L - kLatencyMs;
        worst = std::max(worst, std::fabs(error));
        if (p.counter >= 0) {
            EXPECT_GT(p.counter, previousCounter) << "out of order";
            previousCounter = p.counter;
            ++readable;
        }
    }
    EXPECT_LT(worst, 25.0L) << "pictures not at capture + latency";
    // A frame that lost a packet beyond repair spoils the pictures up to the next key frame; on a
    // loaded machine repairs come late more often. What is readable must be in order.
    EXPECT_GE(readable, checked / 3);
    int64_t previousSample = INT64_MIN;
    uint64_t previousHost = 0;
    for (const auto& s : frames.sounds) {
        EXPECT_GT(s.sampleTime, previousSample);
        EXPECT_GT(s.hostTime, previousHost);
        EXPECT_EQ(s.bytes, s.frames * 8);
        previousSample = s.sampleTime;
        previousHost = s.hostTime;
    }
    std::printf("%dx%d: %zu pictures (%zu readable), worst placement error %.2f ms, %zu sound blocks\n",
                width, height, checked, readable, double(worst), frames.sounds.size());
}

std::string Sizes(CSessionRecorder& frames)
{
    std::lock_guard<std::mutex> lock(frames.m);
    std::string sizes;
    for (const auto& p : frames.pictures)
        sizes += std::to_string(p.width) + "x" + std::to_string(p.height) + " ";
    return sizes + "sounds " + std::to_string(frames.sounds.size());
}

class StreamSessionEndToEnd : public ::testing::TestWithParam<SCase>
{
protected:
    void SetUp() override
    {
        test_support::EnsureApplication("stream_session_e2e_tests");
        std::string error;
        ASSERT_TRUE(rig.Start(error)) << error;
        ASSERT_TRUE(rig.Seen("sessionConnected"));
        rig.session->StartStream();
        ASSERT_TRUE(rig.Seen("sessionVideoStarted"));
    }

    CSessionRig rig{QString::fromUtf8(CAMERA_SIM_PATH), RigOptions(GetParam())};
};

class StreamSessionDrift : public StreamSessionEndToEnd
{
};

} // namespace

TEST_P(StreamSessionEndToEnd, StreamsRecoversAndEndsCleanly)
{
    ASSERT_TRUE(rig.Receive(20, 30, 640)) << Sizes(rig.frames);
    CheckRecorded(rig, 640, 360);

    // Another size: the camera's stream restarts, and the pictures come in the new size.
    rig.frames.Clear();
    rig.session->ChangeVideoFormat(2);
    ASSERT_TRUE(rig.Seen("sessionVideoStopped"));
    ASSERT_TRUE(rig.Receive(15, 20, 848)) << Sizes(rig.frames);
    CheckRecorded(rig, 848, 480);

    // The camera drops its connection: the session reconnects and asks for the stream again.
    rig.sim.Command("control close");
    ASSERT_TRUE(rig.Seen("sessionReconnecting"));
    rig.frames.Clear();
    ASSERT_TRUE(rig.Seen("sessionVideoStarted", 3));
    ASSERT_TRUE(rig.Receive(15, 20, 848)) << Sizes(rig.frames);
    CheckRecorded(rig, 848, 480);

    // Destroyed while frames flow.
    const int stopped = rig.signalLog.Count("sessionVideoStopped");
    rig.session.reset();
    EXPECT_EQ(rig.signalLog.Count("sessionVideoStopped"), stopped + 1);
}

TEST_P(StreamSessionDrift, SoundStaysWithThePicture)
{
    ASSERT_TRUE(rig.Receive(10, 100, 640));
    // From here on, about ten seconds: each block's place within 5 ms of where the clock model puts
    // its capture instant, which the pictures follow too. The sound jumps only over a gap (a
    // packet that a loaded machine lost), never to catch up with the clock.
    size_t from, soundsFrom;
    {
        std::lock_guard<std::mutex> lock(rig.frames.m);
        from = rig.frames.audioStats.size() - 1;
        soundsFrom = rig.frames.sounds.size();
    }
    ASSERT_TRUE(rig.Receive(30, soundsFrom + 470, 640));
    CheckRecorded(rig, 640, 360);
    std::lock_guard<std::mutex> lock(rig.frames.m);
    const auto value = [&](size_t i, const char* key) {
        return test_support::StatsValue(rig.frames.audioStats[i], QString::fromLatin1(key));
    };
    double worst = 0;
    int gapJumps = 0, otherJumps = 0;
    for (size_t i = from + 1; i < rig.frames.audioStats.size(); ++i) {
        const bool jumped = value(i, "forward") != value(i - 1, "forward") ||
                            value(i, "backward") != value(i - 1, "backward");
        if (!jumped)
            worst = std::max(worst, std::fabs(value(i, "target_sample_offset")));
        else if (value(i, "gap_duration_msec") != value(i - 1, "gap_duration_msec"))
            ++gapJumps;
        else
            ++otherJumps;
    }
    std::printf("drift %+.0f ppm: worst sound offset %.2f ms over %zu blocks, %d jumps over gaps\n",
                GetParam().driftPpm, worst / 48.0, rig.frames.audioStats.size() - from - 1, gapJumps);
    EXPECT_LE(worst / 48.0, 5.0);
    EXPECT_EQ(otherJumps, 0);
}

// A Pyxa Max streaming: its settings, as the settings page reads them through the session's
// device, are the camera's own. The lens that its replies report stays as the records of its
// pictures report it too, and the digital crop that the page asks for is the one the pictures
// then report: zoom and position read back as they were set, each kept when the other moves.
TEST(StreamSessionSettings, TheDeviceShowsTheCamerasLensAndTheCropItWasAskedFor)
{
    test_support::EnsureApplication("stream_session_e2e_tests");
    SSessionRigOptions options = RigOptions(SCase{"pyxa", cameraman::ePyxa, "h264", 0, 0});
    options.model = cameraman::c_deviceTypePyxaMax;
    CSessionRig rig(QString::fromUtf8(CAMERA_SIM_PATH), options);
    std::string error;
    ASSERT_TRUE(rig.Start(error)) << error;
    ASSERT_TRUE(rig.Seen("sessionConnected"));
    rig.session->StartStream();
    ASSERT_TRUE(rig.Seen("sessionVideoStarted"));
    ASSERT_TRUE(rig.Receive(20, 0, 640)) << Sizes(rig.frames);

    std::shared_ptr<wireless::Device> device = rig.session->Device();
    ASSERT_TRUE(device);
    // As the settings page does on the camera's status reports.
    device->updateControls();
    const auto read = [&device](ControlId id, auto value) {
        const auto& controls = device->GetControls();
        const auto control = controls.find(id);
        if (control != controls.end())
            control->second->Request(ICameraDevice::IControl::GetCurrent, &value, int(sizeof value));
        return value;
    };
    // The lens: focus 200 of 100 to 300 is half way, f/2.8, 20 mm.
    EXPECT_EQ(read(cid::FocusAbs, static_cast<unsigned short>(0)), 50);
    EXPECT_NEAR(read(cid::Aperture, aperture{}).value, 2.8f, 0.001f);
    EXPECT_NEAR(read(cid::OpticalZoom, zoom{}).value, 20.0f, 0.001f);

    const auto write = [&device](ControlId id, auto value) {
        const auto control = device->GetControls().find(id);
        ASSERT_NE(control, device->GetControls().end());
        control->second->Request(ICameraDevice::IControl::SetCurrent, &value, int(sizeof value));
    };
    const auto settle = [&] {
        // Two commands' ticks and a few pictures later the pictures report the new crop.
        size_t pictures = 0;
        {
            std::lock_guard<std::mutex> lock(rig.frames.m);
            pictures = rig.frames.pictures.size();
        }
        ASSERT_TRUE(rig.Receive(pictures + 15, 0, 640));
    };
    write(cid::Zoom, static_cast<unsigned short>(60));
    settle();
    EXPECT_EQ(read(cid::Zoom, static_cast<unsigned short>(0)), 60);
    EXPECT_EQ(read(cid::PanTilt, PanTiltControl{}), (PanTiltControl{50, 50}));
    write(cid::PanTilt, PanTiltControl{100, 20});
    settle();
    EXPECT_EQ(read(cid::Zoom, static_cast<unsigned short>(0)), 60);
    EXPECT_EQ(read(cid::PanTilt, PanTiltControl{}), (PanTiltControl{100, 20}));
    write(cid::Zoom, static_cast<unsigned short>(30));
    settle();
    EXPECT_EQ(read(cid::Zoom, static_cast<unsigned short>(0)), 30);
    EXPECT_EQ(read(cid::PanTilt, PanTiltControl{}), (PanTiltControl{100, 20}));
    rig.session.reset();
}

INSTANTIATE_TEST_SUITE_P(FamiliesAndCodecs, StreamSessionEndToEnd,
                         ::testing::Values(SCase{"pyxa", cameraman::ePyxa, "h264", 0, 0.02},
                                           SCase{"pyxa", cameraman::ePyxa, "h265", 0, 0.02},
                                           SCase{"tallyset", cameraman::eTallyset, "h264", 0, 0.02},
                                           SCase{"tallyset", cameraman::eTallyset, "h265", 0, 0.02},
                                           SCase{"ostrek", cameraman::eOstrek, "h264", 0, 0.02},
                                           SCase{"ostrek", cameraman::eOstrek, "h265", 0, 0.02}),
                         [](const auto& info) {
                             return std::string(info.param.family) + "_" + info.param.codec;
                         });

INSTANTIATE_TEST_SUITE_P(CameraClocks, StreamSessionDrift,
                         ::testing::Values(SCase{"tallyset", cameraman::eTallyset, "h264", 200, 0},
                                           SCase{"tallyset", cameraman::eTallyset, "h264", -200, 0}),
                         [](const auto& info) {
                             return info.param.driftPpm > 0 ? "Fast200ppm" : "Slow200ppm";
                         });
