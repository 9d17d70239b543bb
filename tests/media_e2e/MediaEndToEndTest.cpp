// End to end on loopback: the simulated camera (control service, clock responder, and live
// media, the encoded test picture and tone, following the client's session) behind a seeded
// lossy relay; the control client starts the media session; the PVTP receiver, the clock probe
// and the decoders deliver pictures and sound.
#include "control/client/TallysetCameramanClient.h"
#include "media/SynchroPacketsManager.h"
#include "media/pvtp/UDPReceiver.h"
#include "support/ClientOnThread.h"
#include "support/DecodingSink.h"

#include "camera_sim/camera/SimCamera.h"
#include "relay/UdpRelay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;
using camera_sim::media::EVideoCodec;

namespace {

// What the clock probe reports.
class CProbeCounter : public SynchroPacketsManagerObserver
{
public:
    void onSynchroInputError(uint16_t, int) override {}
    void onSynchroInputDisconnected(uint16_t) override {}
    void onSynchroPacketReady(uint16_t, uint64_t, const uint64_t&, const uint64_t&) override
    {
        std::lock_guard<std::mutex> lock(m);
        ++answers;
    }
    int Answers()
    {
        std::lock_guard<std::mutex> lock(m);
        return answers;
    }

private:
    std::mutex m;
    int answers = 0;
};

// The lines the camera writes about itself, to wait for.
class CCameraLines
{
public:
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(line);
        cv.notify_all();
    }
    bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, timeout, [&] {
            for (const std::string& line : lines)
                if (line.compare(0, prefix.size(), prefix) == 0)
                    return true;
            return false;
        });
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
};

class MediaEndToEndTest : public ::testing::TestWithParam<EVideoCodec>
{
};

} // namespace

TEST_P(MediaEndToEndTest, PicturesAndSoundArriveThroughALossyRelay)
{
    test_support::EnsureApplication("media_e2e_tests");
    const EVideoCodec codec = GetParam();

    // The camera, its media sender behind the relay (3 % loss towards the application, 1 % back):
    // its start result names the relay's port.
    CCameraLines lines;
    camera_sim::SSimCameraOptions options;
    options.family = 1;
    options.announce = false;
    options.control = true;
    options.media = true;
    options.mediaCodec = codec;
    camera_sim::CSimCamera camera(options, [&lines](const std::string& line) { lines.Add(line); });
    std::string error;
    ASSERT_TRUE(camera.Start(error)) << error;
    relay::SConfig relayConfig;
    relayConfig.seed = 7;
    relayConfig.serverPort = camera.Pvtp()->Port();
    relayConfig.toClient.lossRate = 0.03;
    relayConfig.toServer.lossRate = 0.01;
    relay::CUdpRelay relay(relayConfig);
    camera_sim::SSimBehaviour behaviour = camera.Control()->Behaviour();
    behaviour.pvtpPort = relay.Port();
    camera.Control()->SetBehaviour(behaviour);

    // The application: control client on its thread; it connects and starts the media session.
    test_support::CClientOnThread client(std::make_unique<cameraman::CTallysetCameramanClient>(
        QHostAddress(QHostAddress::LocalHost), camera.Control()->Port(), "Camera", "client-1", "Pyxa Webcam",
        "1.0.0"));
    test_support::CSignalRecorder events;
    events.Attach(*client.Client());
    client.Start();
    client.Connect({QString(), 320, 180});
    ASSERT_TRUE(events.WaitFor("cameraConnected", 1, 20000));
    client.StartSession();
    ASSERT_TRUE(events.WaitFor("webSessionStarted", 1, 20000));
    const QStringList started = events.Args("webSessionStarted");
    const uint16_t syncPort = started.value(0).toUShort(), pvtpPort = started.value(6).toUShort();
    ASSERT_EQ(pvtpPort, relay.Port());
    ASSERT_EQ(syncPort, camera.Clock()->GetPort());

    test_support::CDecodingSink sink("e2e");
    CProbeCounter probeAnswers;
    {
        CSynchroPacketsManager probe(&probeAnswers);
        probe.AddInput("127.0.0.1", "127.0.0.1", 0, syncPort, started.value(1).toUInt(), 1, 100, "sim");
        // A latency that leaves resends time to arrive even when a loaded machine schedules the
        // relay and the camera late: a frame given up makes pictures unreadable until a key frame.
        auto receiver = std::make_unique<CUDPReceiver>(&sink, "127.0.0.1", "127.0.0.1", pvtpPort, "sim",
                                                       CUDPReceiver::ConfigForLatency(1000));
        // The camera begins its media once the receiver greeted it.
        ASSERT_TRUE(lines.WaitFor("media started", 10s));
        const std::shared_ptr<camera_sim::media::CLiveMediaSource> source = camera.Media();
        ASSERT_TRUE(source);
        // Three seconds of media, however long a loaded machine takes to make them.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while ((source->VideoFramesSent() < 90 || source->AudioPacketsSent() < 140) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        source->Stop();
        const uint32_t framesSent = source->VideoFramesSent();
        // The frames still on their way, resent if need be; bounded, since a frame may be lost for
        // good. Then the decoders finish what they were given.
        sink.WaitFor([&] { return sink.videoReceived.size() >= framesSent; }, 20s);
        receiver.reset();
        EXPECT_TRUE(sink.WaitUntilSettled(500ms, 20s));

        std::lock_guard<std::mutex> lock(sink.m);
        EXPECT_GE(probeAnswers.Answers(), 3);
        ASSERT_FALSE(sink.started.empty());
        EXPECT_EQ(sink.started.front(), std::make_pair(320, 180));

        // Pictures: in order, each carrying the counter of the frame it was decoded from.
        ASSERT_GT(sink.pictures.size(), framesSent / 2);
        int64_t previous = -1;
        size_t readable = 0;
        for (const auto& picture : sink.pictures) {
            const int64_t camerasCounter = static_cast<int64_t>(picture.first / 1001);
            EXPECT_GT(camerasCounter, previous) << "out of order";
            previous = camerasCounter;
            if (picture.second >= 0) {
                EXPECT_EQ(picture.second, camerasCounter);
                ++readable;
            }
        }
        EXPECT_GE(readable, sink.pictures.size() * 9 / 10);
        // Losses accounted for: every frame the camera sent was decoded, dropped by the decoder
        // (reported), skipped before the first key frame it could use, or lost on the way.
        EXPECT_EQ(sink.pictures.size() + sink.videoDropped.size() <= sink.videoReceived.size(), true);
        const size_t lostOnTheWay = framesSent - sink.videoReceived.size();
        if (relay.Counters(relay::CUdpRelay::kToClient).dropped == 0) {
            EXPECT_EQ(lostOnTheWay, 0u);
        }
        EXPECT_LE(lostOnTheWay, relay.Counters(relay::CUdpRelay::kToClient).dropped);

        // Sound: the tone, one encoder delay late, in every block whose predecessor also arrived.
        const auto& tone = source->Audio();
        size_t checked = 0;
        for (const auto& [timestamp, samples] : sink.sound) {
            if (timestamp < 4096 || !sink.sound.count(timestamp - 1024) || samples.size() != 2048)
                continue;
            double err = 0, power = 0;
            for (size_t i = 0; i < 1024; ++i) {
                const double want = tone.ToneSample(timestamp + i - 1024);
                err += std::pow(samples[2 * i] - want, 2) + std::pow(samples[2 * i + 1] - want, 2);
                power += 2 * want * want;
            }
            EXPECT_LT(err / power, 0.02) << "audio block at " << timestamp;
            ++checked;
        }
        EXPECT_GT(checked, 100u);
        std::printf("sent %u frames; received %zu; pictures %zu (%zu readable); decoder drops %zu; relay "
                    "dropped %llu datagrams; audio blocks %zu (%zu checked); probe answers %d\n",
                    framesSent, sink.videoReceived.size(), sink.pictures.size(), readable,
                    sink.videoDropped.size(),
                    static_cast<unsigned long long>(relay.Counters(relay::CUdpRelay::kToClient).dropped),
                    sink.sound.size(), checked, probeAnswers.Answers());
    }
    client.Stop();
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaEndToEndTest, ::testing::Values(EVideoCodec::H264, EVideoCodec::H265),
                         [](const auto& info) { return info.param == EVideoCodec::H264 ? "H264" : "H265"; });
