// The connection of the control client: reconnection, keep-alive, framing of what the camera
// writes, the camera's certificate, media session errors and teardown.

#include "ClientHarness.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

using camera_sim::ESimFamily;
using camera_sim::SSimBehaviour;
using cameraman::CCameramanClient;
using namespace cameraman::test;

namespace {

// A connected client of the camera's family.
void ConnectClient(CClientHarness& h, int pingMs = 10000, const QString& password = {})
{
    // The empty pin leaves the client to accept whichever certificate it meets first. MakeClient
    // also clears the recorded signals, so the counts the tests wait for start at zero with each
    // new client.
    h.MakeClient({}, pingMs);
    h.Connect({password});
    // A fatal assertion leaves only the function it stands in: when this wait fails, the calling
    // test is marked as failed but its body runs on.
    ASSERT_TRUE(h.Signals().WaitFor("cameraConnected", 1, kWait));
}

TEST(Connection, ReconnectsAfterALossWithTheStoredPassword)
{
    // The password is given to the client once, in Connect. The second "authorize" must therefore
    // carry what the client kept.
    SSimBehaviour b;
    b.password = "pw";
    CClientHarness h(ESimFamily::Tallyset, b);
    ConnectClient(h, 10000, "pw");
    h.Camera().CloseConnections();
    // Signal counts are totals since MakeClient: 1 was the first connect, so 2 can only be reached
    // by a reconnection.
    ASSERT_TRUE(h.Signals().WaitFor("cameraConnected", 2, kWait));
    const auto authorizes = h.Camera().Commands("authorize");
    ASSERT_EQ(authorizes.size(), 2u);
    // Connections are numbered from 1, so 2 shows that the password went over the new connection
    // and was not sent twice over the old one.
    EXPECT_EQ(authorizes[1].connection, 2);
    EXPECT_EQ(Body(authorizes[1])["password"].toString(), "pw");
    EXPECT_EQ(h.Client()->State(), CCameramanClient::c_stateConnected);
}

TEST(Connection, StreamingLossReportsReconnectingAndComesBackConnected)
{
    CClientHarness h(ESimFamily::Ostrek);
    ConnectClient(h);
    h.StartSession();
    ASSERT_TRUE(h.Signals().WaitFor("webSessionStarted", 1, kWait));
    h.Camera().CloseConnections();
    ASSERT_TRUE(h.Signals().WaitFor("cameraReconnecting", 1, kWait));
    ASSERT_TRUE(h.Signals().WaitFor("cameraConnected", 2, kWait));
    // The owner asks for the session again; the client does not resume it by itself.
    EXPECT_EQ(h.Client()->State(), CCameramanClient::c_stateConnected);
    // The camera counts commands over both connections, so the one start is the one sent before
    // the loss.
    EXPECT_EQ(h.Camera().CommandCount("start_composite_session"), 1);
}

TEST(Connection, UnansweredPingIsAConnectionLoss)
{
    CClientHarness h(ESimFamily::Tallyset);
    ConnectClient(h, 300);
    // The current behaviour is copied and one field changed, so that the rest of the camera's
    // setup stays as it was.
    SSimBehaviour b = h.Camera().Behaviour();
    b.answerPings = false;
    h.Camera().SetBehaviour(b);
    // The socket stays open here. Silence after a ping, sent every 300 ms, is all that tells the
    // client of the loss.
    ASSERT_TRUE(h.Signals().WaitFor("cameraError", 1, kWait));
    EXPECT_EQ(h.Signals().Args("cameraError").value(1), "Connection lost");
    EXPECT_TRUE(h.Signals().WaitFor("cameraReconnecting", 1, kWait));
    // Pings are answered again before the last wait, since a new connection would otherwise be
    // given up for the same reason as the first.
    b.answerPings = true;
    h.Camera().SetBehaviour(b);
    ASSERT_TRUE(h.Signals().WaitFor("cameraConnected", 2, kWait));
}

TEST(Connection, FragmentedAndCoalescedFramesLoseNoReply)
{
    // The modes are bit flags. The third case combines both, so that a frame can arrive in pieces
    // as well as together with others.
    for (unsigned mode : {unsigned(camera_sim::kWriteFragmented), unsigned(camera_sim::kWriteCoalesced),
                          unsigned(camera_sim::kWriteFragmented | camera_sim::kWriteCoalesced)}) {
        SCOPED_TRACE(mode);
        SSimBehaviour b;
        b.writeMode = mode;
        CClientHarness h(ESimFamily::Ostrek, b);
        // Pings every 400 ms: a single lost ping result would show as "Connection lost".
        ConnectClient(h, 400);
        h.StartSession();
        ASSERT_TRUE(h.Signals().WaitFor("webSessionStarted", 1, kWait));
        // The pause leaves room for several ping rounds while streaming, so that their results
        // pass through the same reading of frames as the session's replies.
        QThread::msleep(1500);
        h.StopSession();
        ASSERT_TRUE(h.Signals().WaitFor("webSessionStopped", 1, kWait));
        EXPECT_EQ(h.Signals().Count("cameraError"), 0);
        // A single connection rules out that a lost reply was covered up by a reconnection.
        EXPECT_EQ(h.Camera().ConnectionCount(), 1);
        EXPECT_GE(h.Camera().CommandCount("ping"), 4);
    }
}

TEST(Connection, BrokenFramingDropsTheConnectionAndReconnects)
{
    struct SCase
    {
        const char* what;
        // The sizes are given explicitly because a literal with zero bytes would otherwise be cut
        // at the first one. "XMAN" + length 2 + "{}" is 4 + 4 + 2 = 10 bytes, wrong in its magic
        // alone. The second has the right magic but announces 0x7fffffff bytes, about 2 GB, and
        // brings one.
        QByteArray bytes;
    } cases[] = {{"bad magic", QByteArray("XMAN\0\0\0\2{}", 10)},
                 {"oversized length", QByteArray("CMAN\x7f\xff\xff\xff{", 9)}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own camera, so a connection count of 2 means exactly one reconnection.
        CClientHarness h(ESimFamily::Tallyset);
        ConnectClient(h);
        h.Camera().SendRaw(c.bytes);
        ASSERT_TRUE(h.Signals().WaitFor("cameraConnected", 2, kWait));
        EXPECT_EQ(h.Camera().ConnectionCount(), 2);
    }
}

TEST(Connection, MalformedMessagesAreDroppedOrEndTheConnection)
{
    CClientHarness h(ESimFamily::Tallyset);
    ConnectClient(h, 500);
    // Not JSON, an unknown name and an empty object are dropped; the connection stays.
    h.Camera().SendNotification("{not json");
    h.Camera().SendNotification(R"({"command":"no_such_notification"})");
    h.Camera().SendNotification("{}");
    // Longer than the ping interval of 500 ms, so the connection is also used after the dropped
    // messages, not merely left open.
    QThread::msleep(600);
    EXPECT_EQ(h.Signals().Count("cameraDisconnected"), 0);
    EXPECT_EQ(h.Signals().Count("cameraError"), 0);

    // A result without "error_description" is a failed one.
    h.Camera().OverrideNextReply("ping", R"({"command":"ping_result","result":true,"error_code":0})");
    // The test sends nothing itself: the client's next periodic ping fetches the prepared reply.
    ASSERT_TRUE(h.Signals().WaitFor("cameraDisconnected", 1, kWait));
    EXPECT_EQ(h.Signals().Args("cameraDisconnected").value(1), "Invalid command syntax.");
}

TEST(Connection, IdentityReplyWithoutAStringIdFailsTheHandshake)
{
    CClientHarness h(ESimFamily::Tallyset);
    // By its status this reply is a success; only the id has the wrong type, a number instead of a
    // string. The failure thus comes from reading the identity, not from the error code.
    h.Camera().OverrideNextReply("get_settings", R"({"command":"get_settings_result","result":true,)"
                                                 R"("error_code":0,"error_description":"","tallyset_id":7,)"
                                                 R"("tallyset_name":"x"})");
    h.MakeClient();
    h.Connect();
    ASSERT_TRUE(h.Signals().WaitFor("cameraDisconnected", 1, kWait));
    EXPECT_EQ(h.Signals().Count("cameraConnected"), 0);
}

TEST(Connection, CameraNotifications)
{
    CClientHarness h(ESimFamily::Tallyset);
    ConnectClient(h);
    h.Camera().SendNotification(R"({"command":"client_should_disconnect_notification"})");
    h.Camera().SendNotification(R"({"command":"client_should_disconnect_notification"})");
    ASSERT_TRUE(h.Signals().WaitFor("cameraShouldDisconnect", 1, kWait));
    // A missing signal can't be waited for, so the second notification gets a fixed time in which
    // it could have raised one.
    QThread::msleep(200);
    EXPECT_EQ(h.Signals().Count("cameraShouldDisconnect"), 1);

    // Outside the unlock step a mode notification changes nothing.
    h.Camera().SendNotification(R"({"command":"settings_updated_notification","ndi_mode":false})");
    QThread::msleep(300);
    EXPECT_EQ(h.Camera().CommandCount("set_time"), 0);

    h.Camera().SendNotification(R"({"command":"camera_will_shutdown_notification"})");
    ASSERT_TRUE(h.Signals().WaitFor("cameraDisconnected", 1, kWait));
    EXPECT_EQ(h.Signals().Args("cameraDisconnected").value(1), "");
    EXPECT_EQ(h.Signals().Count("cameraError"), 0);
    // An announced shutdown must not lead to a reconnection; one within this time would show as a
    // second connection.
    QThread::msleep(2300);
    EXPECT_EQ(h.Camera().ConnectionCount(), 1);
}

TEST(Certificate, FirstContactIsTrustedAndAChangedCertificateGetsNoPassword)
{
    SSimBehaviour b;
    b.password = "pw";
    CClientHarness h(ESimFamily::Tallyset, b);
    ConnectClient(h, 10000, "pw");
    const QString seen = h.Signals().Args("cameraCertificate").value(0);
    EXPECT_EQ(seen, QString::fromLatin1(h.Camera().CertificatePin().toHex()));

    // Another key behind the same address: the reconnection stops before "authorize".
    QString error;
    ASSERT_TRUE(h.Camera().PresentNewCertificate(error)) << error.toStdString();
    h.Camera().CloseConnections();
    // Both disconnections are awaited: the closed connection and the refused attempt that follows
    // it.
    ASSERT_TRUE(h.Signals().WaitFor("cameraDisconnected", 2, kWait));
    // The identity error is accepted as the first or the second recorded error, since the loss
    // before it may have reported one too.
    EXPECT_TRUE(h.Signals().Args("cameraError", 0).value(1).contains("identity") ||
                h.Signals().Args("cameraError", 1).value(1).contains("identity"));
    // The one "authorize" belongs to the first connection, so the password never reached the
    // holder of the new key.
    EXPECT_EQ(h.Camera().CommandCount("authorize"), 1);
    QThread::msleep(2300);
    // Connection 2 is the refused attempt. A third would mean that the client keeps trying a
    // camera whose identity changed.
    EXPECT_EQ(h.Camera().ConnectionCount(), 2);
}

TEST(Certificate, APinnedClientRefusesAnotherCertificateOnFirstConnect)
{
    CClientHarness h(ESimFamily::Ostrek);
    h.MakeClient(QByteArray(32, 'x'));
    h.Connect({"pw"});
    ASSERT_TRUE(h.Signals().WaitFor("cameraDisconnected", 1, kWait));
    EXPECT_EQ(h.Camera().CommandCount("authorize"), 0);
    EXPECT_EQ(h.Signals().Count("cameraConnected"), 0);

    // The counterpart: with the camera's own pin the same steps connect, so the refusal above is
    // due to the pin.
    CClientHarness matching(ESimFamily::Ostrek);
    matching.MakeClient(matching.Camera().CertificatePin());
    matching.Connect({"pw"});
    EXPECT_TRUE(matching.Signals().WaitFor("cameraConnected", 1, kWait));
}

TEST(MediaSession, FormatChangeRestartsWithTheLastFormat)
{
    CClientHarness h(ESimFamily::Tallyset);
    ConnectClient(h);
    h.StartSession();
    ASSERT_TRUE(h.Signals().WaitFor("webSessionStarted", 1, kWait));
    h.ChangeFormat(1920, 1080, 2);
    h.ChangeFormat(640, 360, 1);
    ASSERT_TRUE(h.Signals().WaitFor("webSessionStarted", 2, kWait));
    // The two changes may be served by one restart or by two. The pause lets a later one arrive,
    // and only the last start is checked for its format.
    QThread::msleep(300);
    const auto starts = h.Camera().Commands("start_web_session");
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(Body(starts.back())["video_width"].toInt(), 640);
    EXPECT_EQ(Body(starts.back())["enc_type"].toInt(), 1);
    EXPECT_GE(h.Camera().CommandCount("stop_web_session"), 1);
    EXPECT_EQ(h.Client()->State(), CCameramanClient::c_stateStreaming);
}

TEST(MediaSession, FormatChangeWhileTheStartIsOnItsWayRestartsWithIt)
{
    CClientHarness h(ESimFamily::Tallyset);
    ConnectClient(h);
    SSimBehaviour b = h.Camera().Behaviour();
    // The delay is set after connecting, so it doesn't slow the handshake; it holds back the
    // start's answer long enough for the format change to fall in between.
    b.replyDelayMs = 300;
    h.Camera().SetBehaviour(b);
    h.StartSession();
    QElapsedTimer waited;
    waited.start();
    // The camera is asked, not the client: the start must have arrived with the old format before
    // the change is made.
    while (h.Camera().CommandCount("start_web_session") == 0 && waited.elapsed() < 60000)
        QThread::msleep(5);
    ASSERT_EQ(h.Camera().CommandCount("start_web_session"), 1);
    h.ChangeFormat(640, 360, 1);
    ASSERT_TRUE(h.Signals().WaitFor("webSessionStarted", 1, kWait));
    const auto starts = h.Camera().Commands("start_web_session");
    // Two starts by the time of the first signal: the answer to the outdated start led to a stop
    // and a new start, without being reported to the owner.
    ASSERT_GE(starts.size(), 2u);
    EXPECT_NE(Body(starts.front())["video_width"].toInt(), 640);
    EXPECT_EQ(Body(starts.back())["video_width"].toInt(), 640);
    EXPECT_EQ(h.Camera().CommandCount("stop_web_session"), 1);
    EXPECT_EQ(h.Client()->State(), CCameramanClient::c_stateStreaming);
}

TEST(MediaSession, StartDuringStopStartsOnceTheStopIsAnswered)
{
    CClientHarness h(ESimFamily::Ostrek);
    ConnectClient(h);
    h.StartSession();
    ASSERT_TRUE(h.Signals().WaitFor("webSessionStarted", 1, kWait));
    SSimBehaviour b = h.Camera().Behaviour();
    b.replyDelayMs = 300;
    h.Camera().SetBehaviour(b);
    h.StopSession();
    // Without this wait the second StartSession might not fall into the stop, which is the case
    // under test.
    ASSERT_TRUE(h.WaitForState(CCameramanClient::c_stateStopping, kWait));
    h.StartSession();
    ASSERT_TRUE(h.Signals().WaitFor("webSessionStarted", 2, kWait));
    EXPECT_EQ(h.Camera().CommandCount("start_composite_session"), 2);
    EXPECT_EQ(h.Signals().Count("webSessionStopped"), 1);
}

TEST(MediaSession, StartResultErrors)
{
    struct SCase
    {
        const char* what;
        // With 1, the start with encoder 1 is refused, the camera names 2, and the retry with 2
        // succeeds. With 5 the refusals outlast the single retry, so "89 twice" fails with 2 as
        // the last encoder sent.
        int mismatches;
        int actual;
        // Wider than a port, so that -1 (left out of the reply) and 70000 fit. A missing PVTP port
        // falls back to 9012, while 0 and 70000 are refused.
        qint64 pvtpPort;
        // Unlike the PVTP port, this one has no fallback: a reply without it fails the start.
        qint64 syncPort;
        bool starts;
        int encoder;       // enc_type of the last start sent
        const char* error; // the text the owner is shown, when it fails
    } cases[] = {
        {"encoder fallback", 1, 2, 9012, 9013, true, 2, ""},
        {"89 without an encoder", 1, -1, 9012, 9013, false, 1, "Encoder is not supported"},
        {"89 naming the same encoder", 5, 1, 9012, 9013, false, 1, "Encoder is not supported"},
        {"89 twice", 5, 2, 9012, 9013, false, 2, "Encoder is not supported"},
        {"no PVTP port: 9012", 0, 0, -1, 9013, true, 1, ""},
        {"PVTP port 0", 0, 0, 0, 9013, false, 1, "Invalid command syntax."},
        {"PVTP port 70000", 0, 0, 70000, 9013, false, 1, "Invalid command syntax."},
        {"no sync port", 0, 0, 9012, -1, false, 1, "Invalid command syntax."},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        SSimBehaviour b;
        b.encoderMismatches = c.mismatches;
        b.actualEncoder = c.actual;
        b.pvtpPort = c.pvtpPort;
        b.syncCameraPort = c.syncPort;
        CClientHarness h(ESimFamily::Tallyset, b);
        ConnectClient(h);
        h.StartSession();
        if (c.starts) {
            ASSERT_TRUE(h.Signals().WaitFor("webSessionStarted", 1, kWait));
            EXPECT_EQ(h.Signals().Args("webSessionStarted").value(5), QString::number(c.encoder));
            EXPECT_EQ(h.Signals().Args("webSessionStarted").value(6), "9012");
        } else {
            ASSERT_TRUE(h.Signals().WaitFor("cameraDisconnected", 1, kWait));
            EXPECT_EQ(h.Signals().Args("cameraError").value(1), c.error);
            EXPECT_EQ(h.Signals().Count("webSessionStarted"), 0);
            // At most the first start and one retry, even where the camera would go on refusing.
            EXPECT_LE(h.Camera().CommandCount("start_web_session"), 2);
        }
        const auto starts = h.Camera().Commands("start_web_session");
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ(Body(starts.back())["enc_type"].toInt(), c.encoder);
    }
}

TEST(Teardown, WhileStreamingSendsOneStopAndWaitsForIt)
{
    CClientHarness h(ESimFamily::Ostrek);
    ConnectClient(h);
    h.StartSession();
    ASSERT_TRUE(h.Signals().WaitFor("webSessionStarted", 1, kWait));
    h.DestroyClient();
    // Read without waiting: DestroyClient returns only after the client's thread has ended, and by
    // then the stop must have reached the camera.
    EXPECT_EQ(h.Camera().CommandCount("stop_composite_session"), 1);
    EXPECT_TRUE(h.Camera().WaitForOpenConnections(0, kWait));
}

// Owners create and destroy clients at any moment; none of it may crash, hang or race.
TEST(Teardown, CreateAndDestroyInEveryPhase)
{
    CClientHarness h(ESimFamily::Tallyset);
    // Twelve rounds over four phases run each phase three times, all against the same camera.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        h.MakeClient({}, 200);
        switch (round % 4) {
        case 0: // never connected
            break;
        case 1: // while connecting
            h.Connect();
            // The rounds of this case are 1, 5 and 9, so the client is destroyed after that many
            // milliseconds, at different points of connecting.
            QThread::msleep(round);
            break;
        case 2: // while streaming
            h.Connect();
            ASSERT_TRUE(h.Signals().WaitFor("cameraConnected", 1, kWait));
            h.StartSession();
            ASSERT_TRUE(h.Signals().WaitFor("webSessionStarted", 1, kWait));
            break;
        case 3: // with a reconnection pending
            h.Connect();
            ASSERT_TRUE(h.Signals().WaitFor("cameraConnected", 1, kWait));
            h.Camera().CloseConnections();
            // Time for the client to notice the loss, so that it is destroyed while it waits to
            // reconnect.
            QThread::msleep(50);
            break;
        }
        h.DestroyClient();
    }
    // Checked once at the end, for the connections of all twelve clients together.
    EXPECT_TRUE(h.Camera().WaitForOpenConnections(0, kWait));
}

} // namespace
