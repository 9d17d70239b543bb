// The camera_sim program with --serve-control and --media: a control client starts a media
// session, its receiver gets the live picture and tone and decodes them; stopping the session
// stops the media, and a second session gets media again.
#include "control/client/TallysetCameramanClient.h"
#include "media/decoders/AudioDecoder.h"
#include "media/decoders/VideoDecoder.h"
#include "media/pvtp/UDPReceiver.h"
#include "support/DecoderFeed.h"

#include "camera_sim/media/MediaEncoder.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QProcess>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;
using cameraman::CCameramanClient;
using cameraman::CTallysetCameramanClient;

namespace {

void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "camera_sim_media_program_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
}

// The program, its output read line by line.
class CSimProgram
{
public:
    bool Start(const QStringList& arguments)
    {
        m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_Process.start(QString::fromUtf8(CAMERA_SIM_PATH), arguments);
        return m_Process.waitForStarted(5000);
    }
    // The next line starting with the prefix, within the time; empty if none came.
    QByteArray WaitForLine(const QByteArray& prefix, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int nl;
            while ((nl = m_Pending.indexOf('\n')) >= 0) {
                const QByteArray line = m_Pending.left(nl);
                m_Pending.remove(0, nl + 1);
                if (line.startsWith(prefix))
                    return line;
            }
            if (std::chrono::steady_clock::now() >= deadline || m_Process.state() == QProcess::NotRunning)
                return QByteArray();
            m_Process.waitForReadyRead(100);
            m_Pending += m_Process.readAllStandardOutput();
        }
    }
    bool Quit()
    {
        m_Process.write("quit\n");
        const bool ended = m_Process.waitForFinished(10000);
        return ended && m_Process.exitStatus() == QProcess::NormalExit && m_Process.exitCode() == 0;
    }
    ~CSimProgram()
    {
        if (m_Process.state() != QProcess::NotRunning) {
            m_Process.kill();
            m_Process.waitForFinished(5000);
        }
    }

private:
    QProcess m_Process;
    QByteArray m_Pending;
};

// The client's media side: decoders made on connect; decoded pictures (with the counter read from
// them) and sound blocks counted.
class CDecodingSink : public IMediaReceiverObserver,
                      public IVideoDecoderObserver,
                      public IAudioDecoderObserver
{
public:
    ~CDecodingSink() { m_Feed.Reset(); }

    void mediaReceiverOnConnect(uint32_t codec, uint32_t videoNum, uint32_t videoDen, uint32_t audioNum,
                                uint32_t audioDen, uint8_t channels) override
    {
        m_Feed.Connect(codec, videoNum, videoDen, audioNum, audioDen, channels);
        std::lock_guard<std::mutex> lockState(m);
        this->codec = codec;
    }
    void mediaReceiverOnVideoPacket(CEncodedFrame& frame, uint32_t) override
    {
        {
            std::lock_guard<std::mutex> lock(m);
            ++videoReceived;
        }
        m_Feed.PushVideo(frame);
    }
    void mediaReceiverOnAudioPacket(CEncodedFrame& frame, uint32_t) override { m_Feed.PushAudio(frame); }
    void mediaReceiverOnDidFailWithError(const std::string& text, int32_t code) override
    {
        ADD_FAILURE() << "receiver failed: " << text << " " << code;
    }
    void mediaReceiverOnStatistics(const MediaReceiverStatistics*) override {}

    void videoDecoderOnStarted(int32_t width, int32_t height, int32_t, int32_t) override
    {
        std::lock_guard<std::mutex> lock(m);
        size = {width, height};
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
        // The picture's counter is the frame's number, which its time stamp carries too.
        if (counter >= 0 && counter == static_cast<int64_t>(frame->GetTimestamp() / 1001))
            ++readablePictures;
        cv.notify_all();
    }
    void videoDecoderDidDropFrame(int64_t) override {}
    void videoDecoderFailed() override {}
    void audioDecoderOnStarted() override {}
    void audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>&) override
    {
        std::lock_guard<std::mutex> lock(m);
        ++soundBlocks;
        cv.notify_all();
    }
    void audioDecoderFailed(int) override {}

    std::mutex m;
    std::condition_variable cv;
    uint32_t codec = 0;
    std::pair<int32_t, int32_t> size;
    int videoReceived = 0, readablePictures = 0, soundBlocks = 0;

private:
    CDecoderFeed m_Feed{this, this, "sim"};
};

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
protected:
    static void TearDownTestSuite() { QThreadPool::globalInstance()->waitForDone(5000); }
};

} // namespace

TEST_P(CameraSimMediaTest, SessionsGetDecodableMediaUntilTheyStop)
{
    EnsureApplication();
    CSimProgram sim;
    ASSERT_TRUE(sim.Start(
        {"--family", "tallyset", "--no-announce", "--serve-control", "--media", GetParam().option}));
    const QByteArray service = sim.WaitForLine("control service on port ");
    ASSERT_FALSE(service.isEmpty());
    const quint16 controlPort = quint16(service.mid(24).split(',').front().toUInt());
    ASSERT_NE(controlPort, 0);

    auto client = std::make_unique<CTallysetCameramanClient>(
        QHostAddress(QHostAddress::LocalHost), controlPort, "Camera", "client-1", "Pyxa Webcam", "1.0.0");
    std::mutex m;
    std::condition_variable changed;
    bool connected = false, sessionStarted = false, sessionStopped = false;
    quint16 pvtpPort = 0;
    QObject::connect(client.get(), &CCameramanClient::cameraConnected, [&] {
        std::lock_guard<std::mutex> lock(m);
        connected = true;
        changed.notify_all();
    });
    QObject::connect(client.get(), &CCameramanClient::webSessionStarted,
                     [&](int, qulonglong, ushort, uint, int, QString, QString, int, int, int, int, qulonglong,
                         ushort port) {
                         std::lock_guard<std::mutex> lock(m);
                         sessionStarted = true;
                         pvtpPort = port;
                         changed.notify_all();
                     });
    QObject::connect(client.get(), &CCameramanClient::webSessionStopped, [&] {
        std::lock_guard<std::mutex> lock(m);
        sessionStopped = true;
        changed.notify_all();
    });
    QThread thread;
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
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return connected; }));
    }

    // Two sessions one after the other: the second needs the media to begin anew for its receiver.
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        {
            std::lock_guard<std::mutex> lock(m);
            sessionStarted = sessionStopped = false;
        }
        QMetaObject::invokeMethod(client.get(), "On_StartPvtpSession", Qt::QueuedConnection);
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return sessionStarted; }));
            ASSERT_NE(pvtpPort, 0);
        }
        CDecodingSink sink;
        auto receiver = std::make_unique<CUDPReceiver>(&sink, "127.0.0.1", "127.0.0.1", pvtpPort, "sim",
                                                       CUDPReceiver::ConfigForLatency(200));
        EXPECT_FALSE(sim.WaitForLine("media started").isEmpty());
        {
            std::unique_lock<std::mutex> lock(sink.m);
            EXPECT_TRUE(sink.cv.wait_for(
                lock, 15s, [&] { return sink.readablePictures >= 15 && sink.soundBlocks >= 20; }))
                << "pictures " << sink.readablePictures << ", sound blocks " << sink.soundBlocks;
            EXPECT_EQ(sink.codec, GetParam().codec);
            EXPECT_EQ(sink.size, std::make_pair(320, 180)); // the size the client asked for
        }

        QMetaObject::invokeMethod(client.get(), "On_StopPvtpSession", Qt::QueuedConnection);
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return sessionStopped; }));
        }
        EXPECT_FALSE(sim.WaitForLine("media stopped").isEmpty());
        // What was under way is out within the receiver's latency; after that nothing more comes.
        std::this_thread::sleep_for(500ms);
        int received;
        {
            std::lock_guard<std::mutex> lock(sink.m);
            received = sink.videoReceived;
        }
        std::this_thread::sleep_for(500ms);
        {
            std::lock_guard<std::mutex> lock(sink.m);
            EXPECT_EQ(sink.videoReceived, received);
        }
        receiver.reset();
    }

    thread.quit();
    thread.wait();
    client.reset();
    EXPECT_TRUE(sim.Quit());
}

INSTANTIATE_TEST_SUITE_P(Codecs, CameraSimMediaTest,
                         ::testing::Values(SCase{"h264", pvtp::kCodecH264}, SCase{"h265", pvtp::kCodecH265}),
                         [](const auto& info) { return std::string(info.param.option); });
