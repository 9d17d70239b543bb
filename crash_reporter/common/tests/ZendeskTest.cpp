/*
 * Drives the Zendesk client against a local fake HTTP server and checks both sides: the requests
 * that reach the server and the signals that reach the caller. A test queues an answer or sets a
 * handler, starts an upload or a ticket, and runs the event loop until the expected number of
 * signals has come. The fixture holds the server, the attachment, the captured log and one spy for
 * each of four client signals. The spies belong to the client made last, so a client has to be
 * created before signals are counted. Several tests wait a little longer after the expected
 * signal, to catch a second one.
 */
#include "crash_reporter/common/QZendesk.h"

#include "CapturedLog.h"
#include "FakeHttpServer.h"
#include "QtPrinters.h"
#include "TestAuthority.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using pyxa_test::CFakeHttpServer;
using pyxa_test::SHttpAnswer;
using EBehaviour = pyxa_test::SHttpAnswer::EBehaviour;

const QString c_agent = QStringLiteral("agent@example.com");
const QString c_apiToken = QStringLiteral("0123456789abcdefghijABCDEFGHIJ0123456789");
// The complete header value. The log check cuts off the first six characters, "Basic ", to search
// for the credentials alone.
const QByteArray c_expectedAuth =
    "Basic YWdlbnRAZXhhbXBsZS5jb20vdG9rZW46MDEyMzQ1Njc4OWFiY2RlZmdoaWpBQkNERUZHSElKMDEyMzQ1Njc4OQ==";
// Long enough for a loaded machine; the time-out tests shorten their own.
constexpr int c_waitMs = 10000;

// Each test gets its own server and folder, so queued answers and request counts don't carry over
// from one test to the next.
class ZendeskTest : public ::testing::Test
{
protected:
    // `file` closes at the end of this function, which puts the whole attachment on disk before a
    // test uploads it.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_server.Listen());
        QFile file(Folder() + QStringLiteral("logs.zip"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(m_attachment);
    }

    QString Folder() const { return m_dir.path() + QLatin1Char('/'); }

    // Sets only the address and the login. The time-outs and the product name keep their defaults
    // unless a test changes them.
    SZendeskConfig Config(const QUrl& base) const
    {
        SZendeskConfig config;
        config.baseUrl = base;
        config.email = c_agent;
        config.apiToken = c_apiToken;
        return config;
    }

    // The base address includes the API path, to which the client adds "uploads.json" or
    // "requests.json".
    SZendeskConfig DeskConfig() const { return Config(m_server.Url(QStringLiteral("/api/v2"))); }

    // Makes a client and four new spies for it. The spies of an earlier client are replaced, so
    // Signals() starts again from zero with each call.
    std::unique_ptr<QZendesk> Client(const SZendeskConfig& config)
    {
        auto client = std::make_unique<QZendesk>(nullptr, config);
        m_uploaded = std::make_unique<QSignalSpy>(client.get(), &QZendesk::FileUploaded);
        m_uploadFailed = std::make_unique<QSignalSpy>(client.get(), &QZendesk::ErrorUploadingFile);
        m_created = std::make_unique<QSignalSpy>(client.get(), &QZendesk::TicketCreated);
        m_ticketFailed = std::make_unique<QSignalSpy>(client.get(), &QZendesk::ErrorCreatingTicket);
        return client;
    }

    // Counts successes and failures together, so an unexpected signal shows up in the total as
    // well. The spies are null until Client() has been called.
    int Signals() const
    {
        return m_uploaded->size() + m_uploadFailed->size() + m_created->size() + m_ticketFailed->size();
    }

    // Runs the event loop until the client has emitted `count` signals in all.
    bool WaitForSignals(int count, int timeoutMs = c_waitMs)
    {
        // qWait runs the event loop, which the client needs to make any progress. The time is
        // counted in steps of 20 ms and not read from a clock, so a busy machine waits longer than
        // `timeoutMs`.
        for (int waited = 0; Signals() < count && waited < timeoutMs; waited += 20)
            QTest::qWait(20);
        // True also when more signals came than asked for. Tests that need an exact number compare
        // Signals() afterwards.
        return Signals() >= count;
    }

    // The length of 18 is passed explicitly, so the bytes are taken by count and not up to a
    // terminating zero. Repeated 100 times they make 1,800 bytes.
    QByteArray m_attachment = QByteArray("PK\x03\x04 archive bytes", 18).repeated(100);
    QTemporaryDir m_dir;
    pyxa_test::CCapturedLog m_log;
    CFakeHttpServer m_server;
    std::unique_ptr<QSignalSpy> m_uploaded, m_uploadFailed, m_created, m_ticketFailed;
};

// The second case passes the token of an earlier upload, which must appear as an extra query item
// after the file name.
TEST_F(ZendeskTest, UploadSendsTheFileWithItsNameTokenAndAuthorization)
{
    auto client = Client(DeskConfig());
    struct SCase
    {
        QString token;
        QByteArray target;
    };
    const std::vector<SCase> cases{
        {QString(), "/api/v2/uploads.json?filename=logs.zip"},
        {QStringLiteral("earlier"), "/api/v2/uploads.json?filename=logs.zip&token=earlier"}};
    for (const SCase& c : cases) {
        // Queued before the call, so that the answer is ready when the request arrives.
        m_server.Enqueue(SHttpAnswer::Status(201, "Created", R"({"upload":{"token":"tok-1"}})"));
        client->UploadFile(Folder(), QStringLiteral("logs.zip"), c.token);
        // Only uploads run here and each is expected to succeed, so one more than the uploads so
        // far is also the next total.
        ASSERT_TRUE(WaitForSignals(m_uploaded->size() + 1));
        const auto request = m_server.Requests().last();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.Header("Authorization"), c_expectedAuth);
        EXPECT_EQ(request.Header("Content-Type"), "application/binary");
        EXPECT_EQ(request.body, m_attachment);
        // The token comes from the JSON of the answer, not from the one sent with the request.
        EXPECT_EQ(m_uploaded->last().at(0).toString(), QStringLiteral("tok-1"));
    }
    EXPECT_EQ(m_uploadFailed->size(), 0);
}

// One client handles all cases in turn, which also shows that it accepts a new request after each
// kind of failure.
TEST_F(ZendeskTest, RepliesBecomeOneSignalEach)
{
    auto client = Client(DeskConfig());
    struct SExpect
    {
        const char* what;
        bool upload;
        SHttpAnswer answer;
        bool success;
        QString text;       // the token, or the error text
        QString token = {}; // of an earlier upload: it travels in the address's query
    };
    // An HTTP success is not enough: an upload answer must contain a token, and a ticket with the
    // status "solved" counts as a failure while "new" and "open" pass. A refusal passes on the
    // server's description. Without one the text is empty, and a ticket answer that arrives but
    // can't be accepted gives "error".
    const std::vector<SExpect> cases{
        {"upload with token", true, SHttpAnswer::Ok(R"({"upload":{"token":"t"}})"), true, "t"},
        {"upload refused", true,
         SHttpAnswer::Status(422, "Unprocessable Entity", R"({"description":"Too big"})"), false, "Too big",
         "upload-token-77"},
        {"upload answer without token", true, SHttpAnswer::Ok(R"({"upload":{}})"), false, ""},
        {"upload server error without body", true, SHttpAnswer::Status(500, "Internal Server Error"), false,
         ""},
        {"ticket new", false, SHttpAnswer::Status(201, "Created", R"({"request":{"status":"new"}})"), true,
         ""},
        {"ticket open", false, SHttpAnswer::Ok(R"({"request":{"status":"open"}})"), true, ""},
        {"ticket solved", false, SHttpAnswer::Ok(R"({"request":{"status":"solved"}})"), false, "error"},
        {"ticket not JSON", false, SHttpAnswer::Ok("<html>"), false, "error"},
        {"ticket refused", false, SHttpAnswer::Status(401, "Unauthorized", R"({"description":"Bad login"})"),
         false, "Bad login"},
        {"ticket closed without answer", false, SHttpAnswer::Behaviour(EBehaviour::Close), false, ""},
    };
    for (const SExpect& c : cases) {
        SCOPED_TRACE(c.what);
        // Signals add up over the cases, so each case is measured from the count before it.
        const int before = Signals();
        m_server.Enqueue(c.answer);
        if (c.upload)
            client->UploadFile(Folder(), QStringLiteral("logs.zip"), c.token);
        else
            client->CreateTicket(QStringLiteral("Ann"), QStringLiteral("It broke"),
                                 QStringLiteral("ann@example.org"), QString(), QStringLiteral("1.5.68"));
        ASSERT_TRUE(WaitForSignals(before + 1));
        // Leaves time for a second signal from the same reply. WaitForSignals stops at the first
        // one and would not notice it.
        QTest::qWait(50);
        ASSERT_EQ(Signals(), before + 1);
        // Each case looks at the last signal of the kind it expects. The text is the token for an
        // upload that succeeded and the error for a failure; `TicketCreated` is only checked for
        // having come.
        if (c.upload && c.success)
            EXPECT_EQ(m_uploaded->last().at(0).toString(), c.text);
        else if (c.upload)
            EXPECT_EQ(m_uploadFailed->last().at(0).toString(), c.text);
        else if (c.success)
            EXPECT_FALSE(m_created->isEmpty());
        else
            EXPECT_EQ(m_ticketFailed->last().at(0).toString(), c.text);
    }
    // The error is logged with the address but without its query, which holds the upload token.
    EXPECT_TRUE(m_log.HasLine(QStringLiteral("onUploadFinished: error = 299 [Error transferring %1 - server "
                                             "replied: Unprocessable Entity]")
                                  .arg(m_server.Url(QStringLiteral("/api/v2/uploads.json")).toString())))
        << m_log.Lines().join(QLatin1Char('\n')).toStdString();
    // Searches for the API token as it is, for its encoded form without "Basic ", and for the
    // upload token that the refused case sent in its query.
    EXPECT_FALSE(m_log.ContainsAnyOf(
        {c_apiToken, QString::fromLatin1(c_expectedAuth.mid(6)), QStringLiteral("upload-token-77")}));
}

// Calls GenJson directly, so nothing is sent and the server's address plays no part.
TEST_F(ZendeskTest, TicketBodyHoldsOnlyWhatWasGiven)
{
    SZendeskConfig config = Config(m_server.Url());
    config.productName = QStringLiteral("Pyxa Crash Reporter");
    QZendesk client(nullptr, config);
    struct SCase
    {
        QString name, email, token;
        QJsonObject requester; // empty: no "requester"
    };
    // Each optional value is left out at least once. An empty name or email must not appear as an
    // empty field, and without both there must be no requester at all.
    const std::vector<SCase> cases{
        {"", "", "", {}},
        {"Ann", "", "tok", {{"name", "Ann"}}},
        {"", "ann@example.org", "", {{"email", "ann@example.org"}}},
        {"Ann", "ann@example.org", "tok", {{"name", "Ann"}, {"email", "ann@example.org"}}},
    };
    for (const SCase& c : cases) {
        // The description contains a percent sign and "%2" on purpose: if the text were built by
        // repeated arg() calls, a later value could replace the user's own "%2".
        const QJsonObject request =
            QJsonDocument::fromJson(client.GenJson(c.name, QStringLiteral("100% %2 broken"), c.email, c.token,
                                                   QStringLiteral("1.5.68")))
                .object()
                .value(QStringLiteral("request"))
                .toObject();
        EXPECT_EQ(request.value(QStringLiteral("subject")).toString(), config.productName);
        // A missing key also reads as an empty object, so this comparison can't tell an absent
        // requester from an empty one. The next check does.
        EXPECT_EQ(request.value(QStringLiteral("requester")).toObject(), c.requester);
        EXPECT_EQ(request.contains(QStringLiteral("requester")), !c.requester.isEmpty());
        const QJsonObject comment = request.value(QStringLiteral("comment")).toObject();
        // The system name and architecture are asked of Qt at run time, so the expected text fits
        // whichever machine runs the test.
        EXPECT_EQ(
            comment.value(QStringLiteral("body")).toString(),
            QStringLiteral("100% %2 broken\n-------------\nPyxa Crash Reporter version: 1.5.68\n OS: ") +
                QSysInfo::prettyProductName() + QStringLiteral("\n CPU arch: ") +
                QSysInfo::currentCpuArchitecture());
        EXPECT_EQ(comment.contains(QStringLiteral("uploads")), !c.token.isEmpty());
        if (!c.token.isEmpty()) {
            EXPECT_EQ(comment.value(QStringLiteral("uploads")), QJsonValue(c.token));
        }
    }
    EXPECT_EQ(client.AuthHeader(), c_expectedAuth);
}

// Checks the ticket as it goes over the wire; what the JSON contains is covered by the test of
// GenJson.
TEST_F(ZendeskTest, TicketRequestIsJsonToRequestsWithAuthorization)
{
    auto client = Client(DeskConfig());
    m_server.Enqueue(SHttpAnswer::Ok(R"({"request":{"status":"new"}})"));
    client->CreateTicket(QStringLiteral("Ann"), QStringLiteral("It broke"), QStringLiteral("ann@example.org"),
                         QStringLiteral("tok"), QStringLiteral("1.5.68"));
    ASSERT_TRUE(WaitForSignals(1));
    ASSERT_EQ(m_created->size(), 1);
    const auto request = m_server.Requests().at(0);
    EXPECT_EQ(request.target, "/api/v2/requests.json");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("Authorization"), c_expectedAuth);
    // GenJson gives the same bytes for the same arguments, so the body can be compared whole and
    // not field by field.
    EXPECT_EQ(request.body, client->GenJson(QStringLiteral("Ann"), QStringLiteral("It broke"),
                                            QStringLiteral("ann@example.org"), QStringLiteral("tok"),
                                            QStringLiteral("1.5.68")));
}

// First shows that calls during a running request are dropped without a signal, then that the
// upload's timer has no effect on the ticket that follows.
TEST_F(ZendeskTest, BusyCallsAreIgnoredAndAFinishedRequestsTimerNeverStrikesLater)
{
    SZendeskConfig config = DeskConfig();
    // Long enough for the quick upload to finish, yet shorter than the 2000 ms the ticket's answer
    // is held back.
    config.uploadTimeoutMs = 1500;
    auto client = Client(config);

    m_server.Enqueue(SHttpAnswer::Ok(R"({"upload":{"token":"t"}})"));
    // The event loop doesn't run between these three calls, so the first request is certainly
    // still open when the other two are made.
    client->UploadFile(Folder(), QStringLiteral("logs.zip"), QString());
    client->UploadFile(Folder(), QStringLiteral("logs.zip"), QString());                     // busy: ignored
    client->CreateTicket(QStringLiteral("Ann"), QString(), QString(), QString(), QString()); // busy: ignored
    ASSERT_TRUE(WaitForSignals(1));
    EXPECT_EQ(m_uploaded->size(), 1);

    // Answered after the upload's time-out would have struck, had its timer still run.
    SHttpAnswer slow = SHttpAnswer::Ok(R"({"request":{"status":"new"}})");
    // If the upload's timer were still running it would strike at about 1500 ms, while the ticket
    // waits for its answer, and would show up as an extra signal or a failed ticket.
    slow.delayMs = 2000;
    m_server.Enqueue(slow);
    client->CreateTicket(QStringLiteral("Ann"), QString(), QString(), QStringLiteral("t"), QString());
    ASSERT_TRUE(WaitForSignals(2));
    EXPECT_EQ(m_created->size(), 1);
    EXPECT_EQ(Signals(), 2);
    // One upload and one ticket. The two ignored calls were neither sent nor kept for later.
    EXPECT_EQ(m_server.RequestCount(), 2);
}

// Only the ticket's time-out is shortened, and the upload before it must succeed. This shows that
// each kind of request uses its own limit.
TEST_F(ZendeskTest, AnswerAfterTheTimeOutIsNotProcessed)
{
    SZendeskConfig config = DeskConfig();
    config.ticketTimeoutMs = 300;
    auto client = Client(config);
    m_server.Enqueue(SHttpAnswer::Ok(R"({"upload":{"token":"t"}})"));
    client->UploadFile(Folder(), QStringLiteral("logs.zip"), QString());
    ASSERT_TRUE(WaitForSignals(1));

    SHttpAnswer late = SHttpAnswer::Ok(R"({"request":{"status":"new"}})");
    // The answer comes about 700 ms after the client has given up at 300 ms.
    late.delayMs = 1000;
    m_server.Enqueue(late);
    client->CreateTicket(QStringLiteral("Ann"), QString(), QString(), QStringLiteral("t"), QString());
    ASSERT_TRUE(WaitForSignals(2));
    ASSERT_EQ(m_ticketFailed->size(), 1);
    EXPECT_EQ(m_ticketFailed->at(0).at(0).toString(), QStringLiteral("Unable To Reach Server"));
    // Runs the event loop past the moment of the late answer. A client that still handled it would
    // emit TicketCreated and raise the count to 3.
    QTest::qWait(1200);
    EXPECT_EQ(Signals(), 2);
    // The time-out was reported as a failed ticket only, although an upload came before it on the
    // same client.
    EXPECT_EQ(m_uploadFailed->size(), 0);
}

// A reply that has begun but never ends must still be cut off: receiving the headers doesn't count
// as an answer.
TEST_F(ZendeskTest, StalledUploadTimesOutOnce)
{
    SZendeskConfig config = DeskConfig();
    config.uploadTimeoutMs = 300;
    auto client = Client(config);
    SHttpAnswer stall = SHttpAnswer::Behaviour(EBehaviour::StallAfterHeaders);
    stall.body = R"({"upload":{"token":"t"}})";
    // 5 of the body's 24 bytes are sent, so the client holds incomplete JSON when the limit
    // strikes.
    stall.stallBodyBytes = 5;
    m_server.Enqueue(stall);
    client->UploadFile(Folder(), QStringLiteral("logs.zip"), QString());
    ASSERT_TRUE(WaitForSignals(1));
    // Another full time-out period, in which a timer that repeats or the aborted reply could cause
    // a second signal.
    QTest::qWait(300);
    EXPECT_EQ(Signals(), 1);
    ASSERT_EQ(m_uploadFailed->size(), 1);
    EXPECT_EQ(m_uploadFailed->at(0).at(0).toString(), QStringLiteral("Unable To Reach Server"));
}

// Every case must fail on the client's side: one error signal for each call and no request at the
// server.
TEST_F(ZendeskTest, NothingIsSentWithoutSettingsSecureAddressOrReadableFile)
{
    struct SCase
    {
        const char* what;
        SZendeskConfig config;
        QString file;
    };
    // Complete apart from the API token, so the refusal can only come from that one missing
    // setting.
    SZendeskConfig noToken = DeskConfig();
    noToken.apiToken.clear();
    const std::vector<SCase> cases{
        {"build without settings", SZendeskConfig::FromBuild(), QStringLiteral("logs.zip")},
        {"no token", noToken, QStringLiteral("logs.zip")},
        {"plain http to another host", Config(QUrl(QStringLiteral("http://desk.example.invalid/api/v2"))),
         QStringLiteral("logs.zip")},
        {"attachment missing", DeskConfig(), QStringLiteral("gone.zip")},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new client for each case also brings new spies, so the counts below start from zero.
        auto client = Client(c.config);
        client->UploadFile(Folder(), c.file, QString());
        // The error must be delivered through the event loop. A caller that finishes its own
        // set-up after the call would miss a signal emitted inside it.
        EXPECT_EQ(Signals(), 0) << "the failure comes after the call returns";
        ASSERT_TRUE(WaitForSignals(1));
        ASSERT_EQ(m_uploadFailed->size(), 1);
        EXPECT_FALSE(m_uploadFailed->at(0).at(0).toString().isEmpty());
        // The case with the missing attachment is left out, because its settings are valid and a
        // ticket would really be sent, which would break the request count below.
        if (c.file == QStringLiteral("logs.zip")) {
            client->CreateTicket(QStringLiteral("Ann"), QString(), QString(), QString(), QString());
            ASSERT_TRUE(WaitForSignals(2));
            EXPECT_EQ(m_ticketFailed->size(), 1);
        }
    }
    // Checked once after the loop, so it covers the uploads and tickets of all cases.
    EXPECT_EQ(m_server.RequestCount(), 0);
    EXPECT_TRUE(SZendeskConfig::FromBuild().apiToken.isEmpty()) << "no credential is committed";
}

// Destroys the client while a request is open. Dropping the reply must not be reported as a failed
// ticket, since the caller may be going away too.
TEST_F(ZendeskTest, DestroyedClientEmitsNothing)
{
    auto client = Client(DeskConfig());
    m_server.Enqueue(SHttpAnswer::Behaviour(EBehaviour::NoAnswer));
    int emitted = 0;
    QObject::connect(client.get(), &QZendesk::ErrorCreatingTicket, [&emitted] { ++emitted; });
    client->CreateTicket(QStringLiteral("Ann"), QString(), QString(), QString(), QString());
    // Makes sure the request has reached the server. Without this the client could be destroyed
    // before anything was sent, and the test would show nothing.
    ASSERT_TRUE(m_server.WaitForRequests(1));
    client.reset();
    // Gives signals that are already queued, or sent late, the chance to arrive before the count
    // is read.
    QTest::qWait(100);
    EXPECT_EQ(emitted, 0);
}

// Sends the same ticket twice to one HTTPS server: first while the test authority is trusted, then
// without that trust.
TEST_F(ZendeskTest, HttpsWithTheTestAuthorityAndRefusalOfAnUntrustedOne)
{
    pyxa_test::CTestAuthority authority;
    ASSERT_TRUE(authority.IsValid()) << authority.Error().toStdString();
    // Declared after the authority it points to, so it is destroyed first. It takes the place of
    // the fixture's own server in this test.
    CFakeHttpServer server(&authority);
    ASSERT_TRUE(server.Listen());
    // Answers every request alike, so a second ticket that did get through would succeed and be
    // noticed.
    server.SetHandler(
        [](const pyxa_test::SHttpRequest&) { return SHttpAnswer::Ok(R"({"request":{"status":"new"}})"); });
    {
        // Trust lasts until the end of this block. The client is declared after it and so is gone
        // before the trust ends.
        pyxa_test::CScopedTrust trust(authority);
        auto client = Client(Config(server.Url(QStringLiteral("/api/v2"))));
        client->CreateTicket(QStringLiteral("Ann"), QString(), QString(), QString(), QString());
        ASSERT_TRUE(WaitForSignals(1));
        EXPECT_EQ(m_created->size(), 1);
        EXPECT_EQ(server.RequestCount(), 1);
    }
    // A new client, so that no connection set up under the earlier trust can be used again. Its
    // spies are new as well, while the server goes on counting, which is why one request is still
    // expected below.
    auto client = Client(Config(server.Url(QStringLiteral("/api/v2"))));
    client->CreateTicket(QStringLiteral("Ann"), QString(), QString(), QString(), QString());
    ASSERT_TRUE(WaitForSignals(1));
    EXPECT_EQ(m_ticketFailed->size(), 1);
    EXPECT_EQ(server.RequestCount(), 1) << "nothing reaches a server whose certificate is not trusted";
}

} // namespace
