// The camera_sim program with --serve-control and --media: a control client starts a media
// session, its receiver gets the live picture and tone and decodes them; stopping the session
// stops the media, and a second session gets media again.
#include "control/client/TallysetCameramanClient.h"
#include "media/pvtp/UDPReceiver.h"
#include "support/ClientOnThread.h"
#include "support/DecodingSink.h"
#include "support/SimProgram.h"

#include <QHostAddress>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;

namespace {

struct SCase
{
    const char* option;
    uint32_t codec;
};
void PrintTo(const SCase& c, std::ostream* os)
{
    *os << c.option;
}

class CameraSimMediaTest : public ::testing::TestWithParam<SCase>
{
};

} // namespace

TEST_P(CameraSimMediaTest, SessionsGetDecodableMediaUntilTheyStop)
{
    test_support::EnsureApplication("camera_sim_media_program_tests");
    test_support::CSimProgram sim(QString::fromUtf8(CAMERA_SIM_PATH));
    ASSERT_TRUE(sim.Start(
        {"--family", "tallyset", "--no-announce", "--serve-control", "--media", GetParam().option}));
    const QByteArray service = sim.WaitForLine("control service on port ");
    ASSERT_FALSE(service.isEmpty());
    const quint16 controlPort = quint16(service.mid(24).split(',').front().toUInt());
    ASSERT_NE(controlPort, 0);

    test_support::CClientOnThread client(std::make_unique<cameraman::CTallysetCameramanClient>(
        QHostAddress(QHostAddress::LocalHost), controlPort, "Camera", "client-1", "Pyxa Webcam", "1.0.0"));
    test_support::CSignalRecorder events;
    events.Attach(*client.Client());
    client.Start();
    client.Connect({QString(), 320, 180});
    ASSERT_TRUE(events.WaitFor("cameraConnected", 1, 20000));

    // Two sessions one after the other: the second needs the media to begin anew for its receiver.
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        client.StartSession();
        ASSERT_TRUE(events.WaitFor("webSessionStarted", session, 20000));
        const quint16 pvtpPort = events.Args("webSessionStarted", session - 1).value(6).toUShort();
        ASSERT_NE(pvtpPort, 0);
        test_support::CDecodingSink sink("sim");
        auto receiver = std::make_unique<CUDPReceiver>(&sink, "127.0.0.1", "127.0.0.1", pvtpPort, "sim",
                                                       CUDPReceiver::ConfigForLatency(200));
        EXPECT_FALSE(sim.WaitForLine("media started").isEmpty());
        EXPECT_TRUE(
            sink.WaitFor([&] { return sink.ReadablePictures() >= 15 && sink.sound.size() >= 20; }, 15s))
            << "pictures " << sink.ReadablePictures() << ", sound blocks " << sink.sound.size();
        {
            std::lock_guard<std::mutex> lock(sink.m);
            EXPECT_EQ(sink.codec, GetParam().codec);
            ASSERT_FALSE(sink.started.empty());
            EXPECT_EQ(sink.started.back(), std::make_pair(320, 180)); // the size the client asked for
        }

        client.StopSession();
        ASSERT_TRUE(events.WaitFor("webSessionStopped", session, 20000));
        EXPECT_FALSE(sim.WaitForLine("media stopped").isEmpty());
        // What was under way is out within the receiver's latency; after that nothing more comes.
        std::this_thread::sleep_for(500ms);
        size_t received;
        {
            std::lock_guard<std::mutex> lock(sink.m);
            received = sink.videoReceived.size();
        }
        std::this_thread::sleep_for(500ms);
        {
            std::lock_guard<std::mutex> lock(sink.m);
            EXPECT_EQ(sink.videoReceived.size(), received);
        }
        receiver.reset();
    }

    client.Stop();
    EXPECT_TRUE(sim.Quit());
}

INSTANTIATE_TEST_SUITE_P(Codecs, CameraSimMediaTest,
                         ::testing::Values(SCase{"h264", pvtp::kCodecH264}, SCase{"h265", pvtp::kCodecH265}),
                         [](const auto& info) { return std::string(info.param.option); });
