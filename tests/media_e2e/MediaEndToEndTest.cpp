// End to end on loopback: the simulated camera's control service and live media (encoded test
// picture and tone) behind a seeded lossy relay; the control client starts the media session; the
// PVTP receiver, the clock probe and the decoders deliver pictures and sound.
#include "control/client/TallysetCameramanClient.h"
#include "media/SynchroPacketsManager.h"
#include "media/decoders/AudioDecoder.h"
#include "media/decoders/VideoDecoder.h"
#include "media/pvtp/UDPReceiver.h"
#include "support/DecoderFeed.h"

#include "camera_sim/clock/ClockResponder.h"
#include "camera_sim/control/SimControlService.h"
#include "camera_sim/media/LiveMediaSource.h"
#include "camera_sim/pvtp/PvtpSender.h"
#include "relay/UdpRelay.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

using namespace std::chrono_literals;
using camera_sim::media::EVideoCodec;
using cameraman::CCameramanClient;
using cameraman::CTallysetCameramanClient;

namespace {

void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "media_e2e_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
}

template <class Predicate>
bool WaitUntil(std::mutex& mutex, std::condition_variable& cv, std::chrono::milliseconds timeout, Predicate p)
{
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, p);
}

// What the stream session does with the media side: decoders made on connect, frames pushed in,
// pictures and sound collected; probe answers counted.
class CStreamSink : public IMediaReceiverObserver,
                    public IVideoDecoderObserver,
                    public IAudioDecoderObserver,
                    public SynchroPacketsManagerObserver
{
public:
    ~CStreamSink() { m_Feed.Reset(); }

    void mediaReceiverOnConnect(uint32_t codec, uint32_t videoNum, uint32_t videoDen, uint32_t audioNum,
                                uint32_t audioDen, uint8_t channels) override
    {
        m_Feed.Connect(codec, videoNum, videoDen, audioNum, audioDen, channels);
    }
    void mediaReceiverOnVideoPacket(CEncodedFrame& frame, uint32_t) override
    {
        {
            std::lock_guard<std::mutex> lock(m);
            videoReceived.push_back(frame.GetTimestamp());
        }
        m_Feed.PushVideo(frame);
    }
    void mediaReceiverOnAudioPacket(CEncodedFrame& frame, uint32_t) override
    {
        {
            std::lock_guard<std::mutex> lock(m);
            audioReceived.push_back(frame.GetTimestamp());
        }
        m_Feed.PushAudio(frame);
    }
    void mediaReceiverOnDidFailWithError(const std::string& text, int32_t code) override
    {
        ADD_FAILURE() << "receiver failed: " << text << " " << code;
    }
    void mediaReceiverOnStatistics(const MediaReceiverStatistics*) override {}

    void videoDecoderOnStarted(int32_t width, int32_t height, int32_t, int32_t) override
    {
        std::lock_guard<std::mutex> lock(m);
        started.emplace_back(width, height);
    }
    void videoDecoderDidDecodeVideoFrame(const std::shared_ptr<CDecodedVideoFrameIOS>& frame,
                                         const std::pair<int64_t, int64_t>&) override
    {
        CVPixelBufferRef buffer = frame->GetPixelBuffer();
        const int64_t counter = camera_sim::media::ReadFrameCounter(
            static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
            static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)),
            static_cast<int>(CVPixelBufferGetWidth(buffer)),
            static_cast<int>(CVPixelBufferGetHeight(buffer)));
        std::lock_guard<std::mutex> lock(m);
        pictures.emplace_back(frame->GetTimestamp(), counter);
        cv.notify_all();
    }
    void videoDecoderDidDropFrame(int64_t timestamp) override
    {
        std::lock_guard<std::mutex> lock(m);
        videoDropped.push_back(timestamp);
    }
    void videoDecoderFailed() override {}

    void audioDecoderOnStarted() override {}
    void audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>& frame) override
    {
        const float* s = reinterpret_cast<const float*>(frame->GetData());
        std::lock_guard<std::mutex> lock(m);
        sound[frame->GetTimestamp()].assign(s, s + frame->GetSize() / sizeof(float));
        cv.notify_all();
    }
    void audioDecoderFailed(int) override {}

    void onSynchroInputError(uint16_t, int) override {}
    void onSynchroInputDisconnected(uint16_t) override {}
    void onSynchroPacketReady(uint16_t, uint64_t, const uint64_t&, const uint64_t&) override
    {
        std::lock_guard<std::mutex> lock(m);
        ++probeAnswers;
        cv.notify_all();
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<uint64_t> videoReceived, audioReceived;
    std::vector<std::pair<int32_t, int32_t>> started;
    std::vector<std::pair<uint64_t, int64_t>> pictures; // time stamp, counter read from the picture
    std::vector<int64_t> videoDropped;
    std::map<uint64_t, std::vector<float>> sound; // by time stamp in samples
    int probeAnswers = 0;

private:
    CDecoderFeed m_Feed{this, this, "e2e"};
};

struct SSessionPorts
{
    bool started = false;
    uint16_t syncPort = 0;
    uint32_t syncSessionId = 0;
    uint16_t pvtpPort = 0;
};

class MediaEndToEndTest : public ::testing::TestWithParam<EVideoCodec>
{
protected:
    static void TearDownTestSuite() { QThreadPool::globalInstance()->waitForDone(5000); }
};

} // namespace

TEST_P(MediaEndToEndTest, PicturesAndSoundArriveThroughALossyRelay)
{
    EnsureApplication();
    const EVideoCodec codec = GetParam();

    // The camera: media sender behind the relay (3 % loss towards the application, 1 % back),
    // clock responder, control service announcing the relay's port.
    camera_sim::SPvtpSenderOptions senderOptions;
    senderOptions.description.codec = codec == EVideoCodec::H264 ? pvtp::kCodecH264 : pvtp::kCodecH265;
    camera_sim::CPvtpSender sender(senderOptions);
    relay::SConfig relayConfig;
    relayConfig.seed = 7;
    relayConfig.serverPort = sender.Port();
    relayConfig.toClient.lossRate = 0.03;
    relayConfig.toServer.lossRate = 0.01;
    relay::CUdpRelay relay(relayConfig);
    camera_sim::CClockResponder responder;

    camera_sim::CSimControlService camera(camera_sim::ESimFamily::Tallyset);
    camera_sim::SSimBehaviour behaviour;
    behaviour.pvtpPort = relay.Port();
    behaviour.syncCameraPort = responder.GetPort();
    camera.SetBehaviour(behaviour);
    QString error;
    ASSERT_TRUE(camera.Start(error)) << error.toStdString();

    // The application: control client on its thread; it connects and starts the media session.
    auto client = std::make_unique<CTallysetCameramanClient>(
        QHostAddress(QHostAddress::LocalHost), camera.Port(), "Camera", "client-1", "Pyxa Webcam", "1.0.0");
    std::mutex portsMutex;
    std::condition_variable portsChanged;
    SSessionPorts ports;
    bool connected = false;
    QObject::connect(client.get(), &CCameramanClient::cameraConnected, [&] {
        std::lock_guard<std::mutex> lock(portsMutex);
        connected = true;
        portsChanged.notify_all();
    });
    QObject::connect(client.get(), &CCameramanClient::webSessionStarted,
                     [&](int, qulonglong, ushort syncPort, uint syncSessionId, int, QString, QString, int,
                         int, int, int, qulonglong, ushort pvtpPort) {
                         std::lock_guard<std::mutex> lock(portsMutex);
                         ports = SSessionPorts{true, syncPort, syncSessionId, pvtpPort};
                         portsChanged.notify_all();
                     });
    QThread thread;
    thread.setObjectName("Cameraman thread");
    client->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, client.get(), &CCameramanClient::On_Process,
                     Qt::DirectConnection);
    QObject::connect(&thread, &QThread::finished, client.get(), &CCameramanClient::On_Finished,
                     Qt::DirectConnection);
    thread.start();
    cameraman::SVideoFrameRate rate;
    rate.time_scale = 1001;
    rate.value = 30000;
    QMetaObject::invokeMethod(client.get(), "On_StartConnectCamera", Qt::QueuedConnection,
                              Q_ARG(QString, QString()), Q_ARG(uint, 320), Q_ARG(uint, 180), Q_ARG(int, 1),
                              Q_ARG(uint, 8000), Q_ARG(uint, 2000), Q_ARG(uint, 128),
                              Q_ARG(cameraman::SVideoFrameRate, rate), Q_ARG(bool, false));
    ASSERT_TRUE(WaitUntil(portsMutex, portsChanged, 20s, [&] { return connected; }));
    QMetaObject::invokeMethod(client.get(), "On_StartPvtpSession", Qt::QueuedConnection);
    ASSERT_TRUE(WaitUntil(portsMutex, portsChanged, 20s, [&] { return ports.started; }));
    ASSERT_EQ(ports.pvtpPort, relay.Port());
    ASSERT_EQ(ports.syncPort, responder.GetPort());

    CStreamSink sink;
    {
        CSynchroPacketsManager probe(&sink);
        probe.AddInput("127.0.0.1", "127.0.0.1", 0, ports.syncPort, ports.syncSessionId, 1, 100, "sim");
        auto receiver = std::make_unique<CUDPReceiver>(&sink, "127.0.0.1", "127.0.0.1", ports.pvtpPort, "sim",
                                                       CUDPReceiver::ConfigForLatency(200));
        ASSERT_TRUE(sender.WaitConnected(5s));
        sender.StartSession(camera_sim::CPvtpSender::kVideo, 11);
        sender.StartSession(camera_sim::CPvtpSender::kAudio, 12);
        ASSERT_TRUE(sender.WaitEchoed(11, 5s));
        ASSERT_TRUE(sender.WaitEchoed(12, 5s));

        camera_sim::media::SVideoEncoderConfig video;
        video.codec = codec;
        video.width = 320;
        video.height = 180;
        video.keyInterval = 30;
        camera_sim::media::CLiveMediaSource source(
            video, 48000, 2,
            [&](const camera_sim::media::SAccessUnit& au) {
                sender.SendFrame(camera_sim::CPvtpSender::kVideo, au.keyFrame, au.timestamp, au.data);
            },
            [&](const camera_sim::media::SAudioPacket& p) {
                sender.SendFrame(camera_sim::CPvtpSender::kAudio, true, p.timestamp, p.data);
            });
        source.Start();
        std::this_thread::sleep_for(3s);
        source.Stop();
        const uint32_t framesSent = source.VideoFramesSent();
        // Everything the receiver will still hand over arrives within its latency.
        std::this_thread::sleep_for(800ms);
        receiver.reset();

        std::lock_guard<std::mutex> lock(sink.m);
        EXPECT_GE(sink.probeAnswers, 3);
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
        const auto& tone = source.Audio();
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
                    "dropped %llu "
                    "datagrams; audio blocks %zu (%zu checked); probe answers %d\n",
                    framesSent, sink.videoReceived.size(), sink.pictures.size(), readable,
                    sink.videoDropped.size(),
                    static_cast<unsigned long long>(relay.Counters(relay::CUdpRelay::kToClient).dropped),
                    sink.sound.size(), checked, sink.probeAnswers);
    }

    thread.quit();
    thread.wait();
    client.reset();
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaEndToEndTest, ::testing::Values(EVideoCodec::H264, EVideoCodec::H265),
                         [](const auto& info) { return info.param == EVideoCodec::H264 ? "H264" : "H265"; });
