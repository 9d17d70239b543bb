// Tallyset and Ostrek clients against the simulated camera over TLS on loopback.

#include "ClientHarness.h"

#include "control/client/OstrekCameramanClient.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

using camera_sim::ESimFamily;
using camera_sim::SSimBehaviour;
using cameraman::CCameramanClient;
using namespace cameraman::test;

namespace {

// Runs each client from connection to shutdown and judges it by two records: the commands the
// simulated camera received and the signals the client sent. A test fills in the camera's
// behaviour if it needs one, builds the harness from it, makes the client and then connects. Both
// families share one handshake and session test through a table of the names in which they differ;
// the other tests script the camera's answer to "authorize". Results that must appear are waited
// for, while results that must not appear are checked after a fixed sleep.
struct SFamilyCase
{
    ESimFamily family;
    // The settings the first "get_settings" must ask for. They are compared as a list, so their
    // order counts too.
    const char* identity[3];
    const char* start;
    const char* stop;
    int model;
};

class FamilyClient : public ::testing::TestWithParam<SFamilyCase>
{
};

TEST_P(FamilyClient, HandshakeMediaSessionAndStop)
{
    const SFamilyCase& c = GetParam();
    CClientHarness h(c.family);
    h.MakeClient();
    h.Connect();
    // Fatal, because the at(0) lookups below need commands that a failed handshake may never have
    // sent.
    ASSERT_TRUE(h.Signals().WaitFor("cameraConnected", 1, kWait));
    // Result code, the camera's text and the password that was used; Connect() got no password
    // here, so the last one is empty.
    EXPECT_EQ(h.Signals().Args("cameraAutorizeFinished"), (QStringList{"0", "", ""}));
    EXPECT_EQ(h.Signals().Count("cameraCertificate"), 1);

    const QJsonObject authorize = Body(h.Camera().Commands("authorize").at(0));
    EXPECT_EQ(authorize["features"].toInt(), 35);
    EXPECT_EQ(authorize["client_type"].toInt(), 3);
    EXPECT_EQ(authorize["client_id"].toString(), "client-1");
    const QJsonObject identity = Body(h.Camera().Commands("get_settings").at(0));
    EXPECT_EQ(identity["settings"].toVariant().toStringList(),
              (QStringList{c.identity[0], c.identity[1], c.identity[2]}));
    // No set_time or mode switching in these families.
    EXPECT_EQ(h.Camera().CommandCount("set_time"), 0);

    h.StartSession();
    ASSERT_TRUE(h.Signals().WaitFor("webSessionStarted", 1, kWait));
    const QStringList started = h.Signals().Args("webSessionStarted");
    EXPECT_EQ(started[0], "9013");                   // sync port
    EXPECT_EQ(started[1], "2");                      // session id after the first start
    EXPECT_EQ(started[2], "1.4.2");                  // firmware from the camera's reply
    EXPECT_EQ(started[4], QString::number(c.model)); // the family's model
    EXPECT_EQ(started[6], "9012");                   // PVTP port
    const QJsonObject start = Body(h.Camera().Commands(c.start).at(0));
    EXPECT_EQ(start["video_width"].toInt(), 1280);
    // The request carries 1 while the signal for the same start reports session id 2, so the two
    // values cannot be checked against each other.
    EXPECT_EQ(start["sync_session_id"].toInt(), 1);
    EXPECT_EQ(start["ping_interval"].toInt(), 10);

    // The 500 ms poll must leave a streaming client streaming and announced once.
    QThread::msleep(1300);
    // 1300 ms spans two poll periods, ending at 500 and 1000 ms. A poll that announced the
    // connection or asked for the identity again would push the counts below above 1.
    EXPECT_EQ(h.Client()->State(), CCameramanClient::c_stateStreaming);
    EXPECT_EQ(h.Signals().Count("cameraConnected"), 1);
    EXPECT_EQ(h.Camera().CommandCount("get_settings"), 1);

    h.StopSession();
    ASSERT_TRUE(h.Camera().WaitForCommand(c.stop, 1, kWait));
    ASSERT_TRUE(h.Signals().WaitFor("webSessionStopped", 1, kWait));
    // Waited for rather than read once, since the stop signal alone does not prove that the state
    // has already changed.
    EXPECT_TRUE(h.WaitForState(CCameramanClient::c_stateConnected, kWait));
    EXPECT_FALSE(h.Camera().IsStreaming());
}

// The last argument names the instances after their family. It knows two names only: a third
// family would also be called "Ostrek", and GoogleTest does not accept duplicate names.
INSTANTIATE_TEST_SUITE_P(
    Families, FamilyClient,
    ::testing::Values(SFamilyCase{ESimFamily::Tallyset,
                                  {"tallyset_id", "tallyset_name", "tallyset_version"},
                                  "start_web_session",
                                  "stop_web_session",
                                  4},
                      SFamilyCase{ESimFamily::Ostrek,
                                  {"broadcaster_id", "broadcaster_name", "broadcaster_version"},
                                  "start_composite_session",
                                  "stop_composite_session",
                                  5}),
    [](const auto& info) { return info.param.family == ESimFamily::Tallyset ? "Tallyset" : "Ostrek"; });

TEST(FamilyClientAuthorize, PasswordIsSentButNeverLogged)
{
    SSimBehaviour b;
    b.password = "s3cret-Pass";
    CClientHarness h(ESimFamily::Tallyset, b);
    h.MakeClient();
    h.Connect({"s3cret-Pass"});
    ASSERT_TRUE(h.Signals().WaitFor("cameraConnected", 1, kWait));
    EXPECT_EQ(Body(h.Camera().Commands("authorize").at(0))["password"].toString(), "s3cret-Pass");
    EXPECT_EQ(h.Signals().Args("cameraAutorizeFinished"), (QStringList{"0", "", "s3cret-Pass"}));
    // Checked last, so that the log of the whole handshake, including the reported result, is
    // covered.
    EXPECT_FALSE(CLogCapture::Instance().Contains("s3cret-Pass"));
}

TEST(FamilyClientAuthorize, WrongPasswordWaitsForANewOneWithoutReconnecting)
{
    SSimBehaviour b;
    b.password = "right";
    CClientHarness h(ESimFamily::Ostrek, b);
    h.MakeClient();
    h.Connect({"wrong"});
    ASSERT_TRUE(h.Signals().WaitFor("cameraAutorizeFinished", 1, kWait));
    EXPECT_EQ(h.Signals().Args("cameraAutorizeFinished"), (QStringList{"2", "Unauthorized", "wrong"}));
    // The owner asks the user; the client neither disconnects nor goes on with the handshake.
    h.Camera().CloseConnections();
    QThread::msleep(2400);
    // No "get_settings" means that the handshake stopped at the refused password. The connection
    // count is still 1 after the camera closed the connection, so it counts connections made, not
    // open ones, and a reconnection would show as 2.
    EXPECT_EQ(h.Camera().CommandCount("get_settings"), 0);
    EXPECT_EQ(h.Camera().ConnectionCount(), 1);
}

TEST(FamilyClientAuthorize, RefusalEndsTheConnectionWithoutAGhostReconnection)
{
    struct SCase
    {
        int code;
        const char* shown;
    } cases[] = {{23, "Busy"}, {1, "In use"}, {102, "Refused by the camera"}};
    // Each code gets its own camera and client, so counts start afresh; a failed ASSERT leaves the
    // whole test and skips the remaining codes.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.code);
        SSimBehaviour b;
        b.authorizeError = c.code;
        CClientHarness h(ESimFamily::Ostrek, b);
        h.MakeClient();
        h.Connect();
        ASSERT_TRUE(h.Signals().WaitFor("cameraDisconnected", 1, kWait));
        // value() gives an empty string when the argument is missing, so a short signal fails the
        // comparison instead of reading past the list.
        EXPECT_EQ(h.Signals().Args("cameraDisconnected").value(1), c.shown);
        EXPECT_EQ(h.Signals().Args("cameraAutorizeFinished").value(0), QString::number(c.code));
        EXPECT_EQ(h.Client()->State(), CCameramanClient::c_stateIdle);
        QThread::msleep(2300);
        EXPECT_EQ(h.Camera().ConnectionCount(), 1) << "reconnected after reporting the disconnection";
    }
}

TEST(OstrekClient, WaitAnswersRetryAuthorizeThenConnect)
{
    SSimBehaviour b;
    b.authorizeWaits = 2;
    CClientHarness h(ESimFamily::Ostrek, b);
    h.MakeClient();
    h.Connect();
    ASSERT_TRUE(h.Signals().WaitFor("cameraConnected", 1, kWait));
    // Two wait answers and the accepted attempt: 2 + 1 = 3.
    EXPECT_EQ(h.Camera().CommandCount("authorize"), 3);
    // Only the final answer is reported.
    EXPECT_EQ(h.Signals().Count("cameraAutorizeFinished"), 1);
}

TEST(OstrekClient, EndlessWaitAnswersAreReportedInTheEnd)
{
    SSimBehaviour b;
    b.authorizeWaits = 100;
    CClientHarness h(ESimFamily::Ostrek, b);
    // The callback receives the base class; the downcast is valid only because this harness was
    // built for Ostrek.
    h.MakeClient({}, 10000, [](CCameramanClient& client) {
        static_cast<cameraman::COstrekCameramanClient&>(client).SetMaxAuthorizeWaits(1);
    });
    h.Connect();
    ASSERT_TRUE(h.Signals().WaitFor("cameraDisconnected", 1, kWait));
    EXPECT_EQ(h.Signals().Args("cameraAutorizeFinished").value(0), "101");
    // With a limit of 1, the first wait answer is retried once and the second ends the attempt
    // with code 101.
    EXPECT_EQ(h.Camera().CommandCount("authorize"), 2);
}

TEST(OstrekClient, DestroyedWhileWaitingToRetrySendsNothingLate)
{
    SSimBehaviour b;
    b.authorizeWaits = 100;
    CClientHarness h(ESimFamily::Ostrek, b);
    h.MakeClient();
    h.Connect();
    ASSERT_TRUE(h.Camera().WaitForCommand("authorize", 1, kWait));
    // Gives the wait answer time to arrive, so that the client is destroyed between two attempts.
    // The count proves something only if the retry delay is longer than this pause and would have
    // ended within the 1200 ms sleep below.
    QThread::msleep(100);
    h.DestroyClient();
    QThread::msleep(1200);
    EXPECT_EQ(h.Camera().CommandCount("authorize"), 1);
}

} // namespace
