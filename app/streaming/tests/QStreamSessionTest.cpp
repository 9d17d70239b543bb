// The stream session against the simulated camera in this process (control service, clock
// responder and media port, no media unless a test feeds it): what it asks of its client and
// reports to its owner, what runs on which thread, and how it ends.
#include "streaming/QStreamSession.h"

#include "support/SessionRecorder.h"

#include "base/utils_CWLogManager.h"
#include "camera_sim/camera/SimCamera.h"
#include "camera_sim/media/MediaEncoder.h"
#include "media/pvtp/PvtpWire.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

using namespace std::chrono_literals;
using test_support::CSignalRecorder;
using test_support::ProcessEventsUntil;

namespace {

// The waits end as soon as their condition holds, so this large bound costs time only when a test
// is failing.
constexpr int kWait = 20000;

// Every log record of the program, to look for what must not be there.
class CLogCapture : public utils::CWLogManager::IObserver
{
public:
    // Whichever thread logs can arrive here, hence the lock. The text is copied by its given
    // length, without relying on a terminating zero.
    void MakeRecord(logrec, const wchar_t* text, unsigned long length) override
    {
        std::lock_guard<std::mutex> lock(m);
        records.push_back(QString::fromWCharArray(text, int(length)));
    }
    void Flush() override {}
    bool Contains(const QString& text)
    {
        std::lock_guard<std::mutex> lock(m);
        for (const QString& r : records)
            if (r.contains(text))
                return true;
        return false;
    }
    std::mutex m;
    QStringList records;
};

// The capture is constructed before the manager that holds its address, so it is also destroyed
// after it. Nothing clears the records: Contains() searches everything logged since the first
// call, across tests.
CLogCapture& Logs()
{
    static CLogCapture capture;
    static utils::CWLogManager manager(&capture);
    return capture;
}

class QStreamSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test_support::EnsureApplication("stream_session_tests");
        // The first call installs the capture, which has to happen before the camera starts for
        // its records to be seen too.
        Logs();
        camera_sim::SSimCameraOptions options;
        options.family = 1;
        options.announce = false;
        options.control = true;
        options.clock = true;
        options.pvtp = true;
        // Still empty at this point, because SetUp() runs before the test body. Tests that need a
        // password set the member and then replace the running camera's behaviour.
        options.controlBehaviour.password = m_Password;
        m_Camera = std::make_unique<camera_sim::CSimCamera>(options, nullptr);
        std::string error;
        ASSERT_TRUE(m_Camera->Start(error)) << error;
    }
    // The session goes first, while the camera it talks to and the recorders it reports to still
    // exist.
    void TearDown() override
    {
        m_Session.reset();
        m_Camera.reset();
    }

    // Makes a session for the simulated camera and attaches both recorders before the test
    // processes any events. If the constructor throws, the assignment never happens and m_Session
    // keeps its former value.
    void MakeSession(int family = 1, const QString& password = QString(),
                     const QByteArray& pin = QByteArray())
    {
        QStreamSession::SConfig config;
        config.name = "Studio";
        config.cameraAddress = QHostAddress(QHostAddress::LocalHost);
        config.controlPort = m_Camera->Control()->Port();
        config.localAddress = QHostAddress(QHostAddress::LocalHost);
        config.format = 2;
        config.frameObserver = &m_Frames;
        config.family = cameraman::EServiceType(family);
        config.cameraType = 4;
        config.osText = "Debian 12";
        config.latencyMs = 200;
        config.password = password;
        config.certificatePin = pin;
        m_Session = std::make_unique<QStreamSession>(config);
        test_support::AttachSession(*m_Session, m_Signals);
        m_Frames.Attach(*m_Session);
    }
    bool Connected()
    {
        return ProcessEventsUntil([&] { return m_Signals.Count("sessionConnected") > 0; }, kWait);
    }
    // Counts are cumulative: a signal recorded earlier satisfies the wait at once. To wait for a
    // repetition, clear the recorder first or ask for a higher count.
    bool Seen(const QString& signal, int count = 1)
    {
        return ProcessEventsUntil([&] { return m_Signals.Count(signal) >= count; }, kWait);
    }
    int Commands(const char* name) { return m_Camera->Control()->CommandCount(QString::fromLatin1(name)); }

    QString m_Password;
    std::unique_ptr<camera_sim::CSimCamera> m_Camera;
    CSignalRecorder m_Signals;
    test_support::CSessionRecorder m_Frames;
    // Declared last so that it is destroyed first: the configuration gives the session a plain
    // pointer to m_Frames.
    std::unique_ptr<QStreamSession> m_Session;
};

} // namespace

TEST_F(QStreamSessionTest, StreamIsAskedForOnceAndStoppedOnce)
{
    MakeSession();
    ASSERT_TRUE(Connected());
    EXPECT_FALSE(m_Session->IsInErrorState());

    m_Session->StopStream(); // never started: nothing to stop
    EXPECT_EQ(m_Signals.Count("cameramanStopPvtpSession"), 0);
    // The counts are read without processing events in between, so on the main thread the request
    // has to go out within the call itself, and the second call must add none.
    m_Session->StartStream();
    m_Session->StartStream();
    EXPECT_EQ(m_Signals.Count("cameramanStartPvtpSession"), 1);
    ASSERT_TRUE(Seen("sessionVideoStarted"));
    const QStringList started = m_Signals.Args("sessionVideoStarted");
    EXPECT_EQ(started.value(0), "1.4.2");
    EXPECT_EQ(started.value(2), "4"); // the camera type the session was made with
    EXPECT_EQ(started.value(3), "Debian 12");
    EXPECT_TRUE(m_Session->MediaState().receiver);
    // The camera was asked for the format the session was made with (480p, H.264).
    const auto starts = m_Camera->Control()->Commands("start_web_session");
    // An assertion rather than an expectation, because front() below needs an element.
    ASSERT_EQ(starts.size(), 1u);
    const QJsonObject body = QJsonDocument::fromJson(starts.front().json).object();
    EXPECT_EQ(body.value("video_width").toInt(), 848);
    EXPECT_EQ(body.value("video_height").toInt(), 480);
    EXPECT_EQ(body.value("video_bitrate_max_kbps").toInt(), 2000);
    EXPECT_EQ(body.value("enc_type").toInt(), 1);

    m_Session->StopStream();
    m_Session->StopStream();
    EXPECT_EQ(m_Signals.Count("cameramanStopPvtpSession"), 1);
    ASSERT_TRUE(Seen("sessionVideoStopped"));
    EXPECT_FALSE(m_Session->MediaState().receiver);
    // The signal only shows that the session asked for the stop. The command still has to travel
    // to the camera, so its arrival is waited for.
    EXPECT_TRUE(m_Camera->Control()->WaitForCommand("stop_web_session", 1, kWait));
}

TEST_F(QStreamSessionTest, WebSessionThatStartsAfterTheStopIsOnlyStopped)
{
    MakeSession();
    ASSERT_TRUE(Connected());
    // No events are processed between these two calls, so the session has no chance to handle a
    // real answer before the stop.
    m_Session->StartStream();
    m_Session->StopStream();
    // The camera's answer to the start arrives after the stop.
    m_Session->On_WebSessionStarted(1, 0, m_Camera->Clock()->GetPort(), 1, 0, "1.4.2", "PX200A0001", 1, 0, 4,
                                    1, 0, m_Camera->Pvtp()->Port());
    // One request comes from StopStream(), the second from the late answer: a web session that
    // begins after the stop has to be ended as well, or the camera would keep it open.
    EXPECT_EQ(m_Signals.Count("cameramanStopPvtpSession"), 2);
    EXPECT_EQ(m_Signals.Count("sessionVideoStarted"), 0);
    EXPECT_FALSE(m_Session->MediaState().receiver);
}

TEST_F(QStreamSessionTest, ReconnectionAsksForTheWantedStreamAgain)
{
    MakeSession();
    ASSERT_TRUE(Connected());
    m_Session->StartStream();
    ASSERT_TRUE(Seen("sessionVideoStarted"));
    // Forgets the first connection and start, so that the waits and the order below can be met
    // only by the reconnection.
    m_Signals.Clear();
    // The camera closes the connection: the client reconnects on its own.
    m_Camera->Control()->CloseConnections();
    ASSERT_TRUE(Seen("sessionReconnecting"));
    EXPECT_FALSE(m_Session->MediaState().receiver);
    ASSERT_TRUE(Seen("sessionVideoStarted"));
    std::vector<QString> order;
    for (const auto& e : m_Signals.Events())
        if (e.signal == "sessionConnected" || e.signal == "cameramanStartPvtpSession")
            order.push_back(e.signal);
    // The whole list is compared, so a start requested before the connection is back, or requested
    // twice, fails as well.
    EXPECT_EQ(order, (std::vector<QString>{"sessionConnected", "cameramanStartPvtpSession"}));
    EXPECT_TRUE(m_Session->MediaState().receiver);
}

TEST_F(QStreamSessionTest, FormatChangesOnlyForAnotherSize)
{
    MakeSession();
    ASSERT_TRUE(Connected());
    // The session was made with format 2, so this call must send nothing. Of the four calls only
    // the change to 4 may reach the client.
    m_Session->ChangeVideoFormat(2); // the same format
    m_Session->ChangeVideoFormat(4);
    // 0 and 7 have no row of their own: they read as 720p, the size in force now.
    m_Session->ChangeVideoFormat(0);
    m_Session->ChangeVideoFormat(7);
    EXPECT_EQ(m_Signals.Count("cameramanChangeVideoFormat"), 1);
    // The last argument is not part of the request: the recorder adds the thread on which the
    // signal was emitted.
    EXPECT_EQ(m_Signals.Args("cameramanChangeVideoFormat"),
              QStringList({"1280", "720", "1", "4000", "4000", "main"}));
    EXPECT_EQ(m_Session->GetResolutionText(), "720p");
}

TEST_F(QStreamSessionTest, CallsFromOtherThreadsRunOnTheMainThreadInOrder)
{
    MakeSession();
    ASSERT_TRUE(Connected());
    std::thread listener([this] {
        m_Session->StartStream();
        m_Session->ChangeVideoFormat(5);
        m_Session->StopStream();
    });
    // The main thread processes no events until the listener has finished. The three calls
    // therefore have to queue their work and return; one that waited for the main thread would
    // hang here.
    listener.join();
    m_Session->StartStream(); // from the main thread, behind the queued ones
    // The second start is the last request expected, so once it is seen the queued calls before it
    // have run too.
    ASSERT_TRUE(Seen("cameramanStartPvtpSession", 2));
    std::vector<QString> order;
    for (const auto& e : m_Signals.Events()) {
        // The connection request was recorded before the calls under test and would spoil the
        // comparison of the order.
        if (!e.signal.startsWith("cameraman") || e.signal == "cameramanConnect")
            continue;
        order.push_back(e.signal);
        EXPECT_EQ(e.args.value(e.args.size() - 1), "main") << e.signal.toStdString();
    }
    EXPECT_EQ(order, (std::vector<QString>{"cameramanStartPvtpSession", "cameramanChangeVideoFormat",
                                           "cameramanStopPvtpSession", "cameramanStartPvtpSession"}));
}

TEST_F(QStreamSessionTest, DestroyingAStreamingSessionReportsItsWholeSeconds)
{
    MakeSession();
    ASSERT_TRUE(Connected());
    m_Session->StartStream();
    ASSERT_TRUE(Seen("sessionVideoStarted"));
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1200ms);
    m_Session.reset();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // No events are processed after the reset, so the report has to be emitted while the
    // destructor runs; one left in a queue would not be counted.
    ASSERT_EQ(m_Signals.Count("sessionVideoStopped"), 1);
    const int duration = m_Signals.Args("sessionVideoStopped").value(4).toInt();
    EXPECT_GE(duration, 1);
    // After a sleep of 1.2 s and a quick destruction, elapsed is 1 and the two bounds meet: 1
    // passes, while 1.2 rounded up to 2 would fail.
    EXPECT_LE(duration, elapsed.count());
}

TEST_F(QStreamSessionTest, UnknownFamilyIsRefused)
{
    try {
        // Family 3 is converted to the enumeration unchecked, so the refusal has to come from the
        // session's side. FAIL() leaves the test if nothing is thrown.
        MakeSession(3);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "NO SUCH SERVICE TYPE");
    }
}

TEST_F(QStreamSessionTest, PasswordReachesTheCameraButNoLog)
{
    m_Password = "pw-Secret-42";
    // Copies the behaviour in force and changes only the password, so the camera's other settings
    // stay as SetUp() made them.
    m_Camera->Control()->SetBehaviour([this] {
        auto b = m_Camera->Control()->Behaviour();
        b.password = m_Password;
        return b;
    }());
    MakeSession(1, m_Password);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(m_Signals.Args("sessionAuthorized").value(1), "0");
    // The simulated camera runs in the same process, so a record of the password from its side
    // would be found here as well.
    EXPECT_FALSE(Logs().Contains(m_Password));
}

TEST_F(QStreamSessionTest, PasswordGoesOnlyToThePinnedCertificate)
{
    m_Password = "pw-Secret-42";
    m_Camera->Control()->SetBehaviour([this] {
        auto b = m_Camera->Control()->Behaviour();
        b.password = m_Password;
        return b;
    }());
    const QByteArray pin = m_Camera->Control()->CertificatePin();
    ASSERT_FALSE(pin.isEmpty());
    // The certificate is reported as the name and the hexadecimal pin. Both halves of the test
    // expect the same report, since the camera presents the same certificate whichever pin the
    // session holds.
    const QStringList presented{"Studio", QString::fromLatin1(pin.toHex())};

    // Pinned to another certificate: the connection ends before the password goes out.
    MakeSession(1, m_Password, QByteArray(32, '\x5a'));
    ASSERT_TRUE(Seen("sessionDisconnected"));
    EXPECT_EQ(m_Signals.Args("sessionCertificate"), presented);
    EXPECT_EQ(m_Signals.Args("sessionDisconnected").value(1), "The camera's identity has changed");
    EXPECT_EQ(m_Signals.Count("sessionAuthorized"), 0);
    // Checked at the camera too: the missing signal alone would not prove that no password was
    // sent.
    EXPECT_EQ(Commands("authorize"), 0);

    // The first session is destroyed before the recorder is cleared, so nothing it reports while
    // ending counts in the second half.
    m_Session.reset();
    m_Signals.Clear();
    MakeSession(1, m_Password, pin);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(m_Signals.Args("sessionCertificate"), presented);
    EXPECT_EQ(m_Signals.Args("sessionAuthorized").value(1), "0");
    // Known before the answer that it decides about.
    std::vector<QString> order;
    for (const auto& e : m_Signals.Events())
        if (e.signal == "sessionCertificate" || e.signal == "sessionAuthorized")
            order.push_back(e.signal);
    EXPECT_EQ(order, (std::vector<QString>{"sessionCertificate", "sessionAuthorized"}));
}

TEST_F(QStreamSessionTest, StuckControlThreadDoesNotHoldTheDestructor)
{
    MakeSession();
    ASSERT_TRUE(Connected());
    std::mutex m;
    std::condition_variable cv;
    bool release = false, blocked = false;
    std::atomic<bool> clientGone{false};
    // Connected without a context object, the lambda runs directly in the thread that destroys the
    // client, which is why the flag is atomic.
    QObject::connect(m_Session->Client(), &QObject::destroyed, [&clientGone] { clientGone = true; });
    // Queued to the client's own thread, where it blocks the event loop. The 60 s limit lets that
    // thread go on even if the release never comes.
    QMetaObject::invokeMethod(
        m_Session->Client(),
        [&] {
            std::unique_lock<std::mutex> lock(m);
            blocked = true;
            cv.notify_all();
            cv.wait_for(lock, 60s, [&] { return release; });
        },
        Qt::QueuedConnection);
    {
        // The destructor is tested only once the control thread is known to be blocked; otherwise
        // the thread could end normally and the test would prove nothing.
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return blocked; }));
    }
    // The wait is a static setting shared by all sessions, so it is shortened for this one
    // destruction and set to 10000 straight afterwards for the tests that follow.
    QStreamSession::SetControlThreadWait(100);
    m_Session.reset(); // returns while the control thread is still blocked
    QStreamSession::SetControlThreadWait(10000);
    EXPECT_FALSE(clientGone);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // The client ends with its thread, the thread object afterwards on this one.
    EXPECT_TRUE(ProcessEventsUntil([&] { return clientGone.load(); }, kWait));
    // Carries out deletions still pending on this thread, so the thread object does not outlast
    // the test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(QStreamSessionTest, VideoPacketsCarryMetadataAndSessions)
{
    MakeSession();
    ASSERT_TRUE(Connected());
    m_Session->Media().mediaReceiverOnConnect(pvtp::kCodecH264, 30000, 1001, 48000, 1, 2);
    auto state = m_Session->MediaState();
    EXPECT_TRUE(state.videoDecoder && state.audioDecoder);
    // Later checks count from this value, so resets made before the first packet do not matter.
    const uint64_t resets = state.sync.timescaleResets;

    // Without records every packet still tells the client: all zero.
    auto packet = [](const std::vector<uint8_t>& bytes) {
        return CEncodedFrame(1001, std::make_shared<ByteVector>(bytes), false);
    };
    const std::vector<uint8_t> plain = {0, 0, 0, 1, 0x09, 0xf0};
    CEncodedFrame first = packet(plain);
    m_Session->Media().mediaReceiverOnVideoPacket(first, 5);
    EXPECT_EQ(m_Signals.Args("lensDataArrived"), QStringList({"0", "0", "0", "0"}));
    EXPECT_EQ(m_Signals.Count("cropDataArrived"), 1);
    camera_sim::media::SLensRecord lens;
    lens.focus[0] = 10, lens.focus[2] = 300, lens.zoom[2] = 2.5f, lens.flags = 3;
    CEncodedFrame withLens =
        packet(camera_sim::media::MakeLensSei(camera_sim::media::EVideoCodec::H264, lens));
    m_Session->Media().mediaReceiverOnVideoPacket(withLens, 5);
    // Index 1 is the second report, after the zeros of the plain packet. The values are focus[0],
    // focus[2], zoom[2] and flags, in that order.
    EXPECT_EQ(m_Signals.Args("lensDataArrived", 1), QStringList({"10", "300", "2.5", "3"}));

    // Each new media session resets the clock model once and makes fresh decoders; the largest
    // 32-bit identifier is a session like any other.
    state = m_Session->MediaState();
    EXPECT_EQ(state.sync.timescaleResets, resets + 1);
    CEncodedFrame second = packet(plain);
    m_Session->Media().mediaReceiverOnVideoPacket(second, 6);
    CEncodedFrame third = packet(plain);
    m_Session->Media().mediaReceiverOnVideoPacket(third, 0xFFFFFFFFu);
    state = m_Session->MediaState();
    // Four packets but three sessions, 5, 6 and 0xFFFFFFFF, hence three resets since the baseline.
    EXPECT_EQ(state.sync.timescaleResets, resets + 3);
    // The state holds the identifier as a wider signed number: 4294967295 must stay positive,
    // where a signed 32-bit value would read as -1.
    EXPECT_EQ(state.pvtpSessionId, int64_t(0xFFFFFFFFu));
    EXPECT_TRUE(state.videoDecoder && state.audioDecoder);
}

TEST_F(QStreamSessionTest, UntimeableDescriptionsMakeNoDecoders)
{
    MakeSession();
    ASSERT_TRUE(Connected());
    // Each row spoils one value: a zero in the video rate, the audio rate or the channel count,
    // or, with 2000000/1, frames of only half a microsecond.
    struct
    {
        uint32_t vn, vd, an, ad;
        uint8_t channels;
    } cases[] = {{0, 1001, 48000, 1, 2},
                 {30000, 1001, 0, 1, 2},
                 {30000, 1001, 48000, 0, 2},
                 {2000000, 1, 48000, 1, 2},
                 {30000, 1001, 48000, 1, 0}};
    for (const auto& c : cases) {
        // A valid description comes first, so decoders exist and the bad one has to remove them.
        // One unusable half is enough to leave neither video nor audio.
        m_Session->Media().mediaReceiverOnConnect(pvtp::kCodecH264, 30000, 1001, 48000, 1, 2);
        m_Session->Media().mediaReceiverOnConnect(pvtp::kCodecH265, c.vn, c.vd, c.an, c.ad, c.channels);
        const auto state = m_Session->MediaState();
        EXPECT_FALSE(state.videoDecoder || state.audioDecoder)
            << c.vn << "/" << c.vd << " " << c.an << "/" << c.ad;
        // Packets that still come go nowhere.
        CEncodedFrame video(1001, std::make_shared<ByteVector>(16), true);
        // Nothing is expected of these calls except that they return and leave the session able to
        // take the next row.
        m_Session->Media().mediaReceiverOnVideoPacket(video, 9);
        CEncodedFrame audio(1024, std::make_shared<ByteVector>(16), true);
        m_Session->Media().mediaReceiverOnAudioPacket(audio, 9);
    }
}
