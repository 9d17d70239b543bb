/*
 * Checks QMixpanel from the form body it builds to the signals it raises, against a local fake
 * HTTP server. Constructing a QMixpanel already sends "pww_open", so the server's answers have to
 * be in place before the object exists; spies attached right after it still see the outcome, which
 * arrives through the event loop. DecodeBody turns a body back into its JSON record, both for
 * bodies built directly and for those the server received. Server and log live as long as one
 * test, so the posting test counts requests from a starting point and clears the log for each
 * case.
 */
#include "services/QMixpanel.h"

#include "CapturedLog.h"
#include "FakeHttpServer.h"
#include "QtPrinters.h"
#include "TestAuthority.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSettings>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>

namespace {

using pyxa_test::CFakeHttpServer;
using pyxa_test::SHttpAnswer;

// The posting test also searches the log for this value, so it has to be a text that no ordinary
// message would contain.
const QString c_token = QStringLiteral("0123456789abcdef0123456789abcdef");
constexpr int c_waitMs = 10000;

// The event record inside a body, read the way a form decoder reads it.
QJsonObject DecodeBody(const QByteArray& body, QString* ip = nullptr)
{
    // EXPECT rather than ASSERT, because googletest's fatal assertions need a function that
    // returns void.
    EXPECT_TRUE(body.startsWith("data="));
    const QUrlQuery form(QString::fromLatin1(body));
    if (ip)
        *ip = form.queryItemValue(QStringLiteral("ip"));
    // Full decoding is required: the default leaves "%25" encoded, so a firmware text such as
    // "1.0+beta&x=%41" would not come back as it was given.
    const QString json = form.queryItemValue(QStringLiteral("data"), QUrl::FullyDecoded);
    // Text that is not JSON gives an empty object, so a broken body shows up as missing keys in
    // the caller's checks.
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

class MixpanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs without
        // its directory and server.
        ASSERT_TRUE(m_dir.isValid());
        // Keeps the install identifier out of the user's own settings on platforms where the
        // native format honours setPath. It has to come before the first QSettings object, since
        // an existing one keeps its path.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
        ASSERT_TRUE(m_server.Listen());
    }

    // A complete configuration in which only the endpoint varies; tests blank a single field of it
    // to see what that field alone changes.
    SMixpanelConfig Config(const QUrl& endpoint) const
    {
        SMixpanelConfig config;
        config.endpoint = endpoint;
        config.token = c_token;
        config.distinctId = QStringLiteral("install-1");
        return config;
    }

    // The fragment is there so that the posting test can check that the request target is "/track"
    // alone.
    QUrl Endpoint() const { return m_server.Url(QStringLiteral("/track#live-event")); }

    QTemporaryDir m_dir;
    pyxa_test::CCapturedLog m_log;
    CFakeHttpServer m_server;
};

TEST_F(MixpanelTest, EventPropertiesFollowTheSource)
{
    // Needed although this test looks at no request: each QMixpanel constructed here posts its
    // opening event on its own.
    m_server.SetHandler([](const pyxa_test::SHttpRequest&) { return SHttpAnswer::Ok("1", "text/plain"); });
    QMixpanel mixpanel(Config(Endpoint()));
    const QStringList always{"token", "os", "os_version", "pretty_os", "version", "arch", "app_variant"};
    struct SCase
    {
        const char* what;
        QString event, firmware, serial;
        int source;
        QString os, duration;
        QJsonObject present; // beyond the "always" ones
        QStringList absent;
    };
    // The firmware text decides more than its own key. With source 4 and "2.1" the record gets
    // source_type "Tallyset" and tallyset_version "2.1"; with source 4 and an empty version both
    // are absent, yet tallyset_os stays as an empty string. Source 4 also drops the serial "S1",
    // while the unlisted source 99 keeps "SN" and is named "Unknown". A duration of "0" is a
    // non-empty text and is therefore written.
    const std::vector<SCase> cases{
        {"open",
         "pww_open",
         "",
         "",
         6,
         "",
         "",
         {},
         {"source_type", "duration", "camera_firmware_version", "camera_serial_number", "tallyset_version",
          "tallyset_os"}},
        {"multi-camera source without version",
         "pww_session_started",
         "",
         "",
         4,
         "",
         "",
         {{"tallyset_os", ""}},
         {"source_type", "tallyset_version", "camera_firmware_version"}},
        {"multi-camera source",
         "pww_session_started",
         "2.1",
         "S1",
         4,
         "macOS 14",
         "",
         {{"source_type", "Tallyset"}, {"tallyset_version", "2.1"}, {"tallyset_os", "macOS 14"}},
         {"camera_firmware_version", "camera_serial_number"}},
        {"camera without serial",
         "pww_session_started",
         "1.0+beta&x=%41",
         "",
         0,
         "",
         "",
         {{"source_type", "Pyxa"}, {"camera_firmware_version", "1.0+beta&x=%41"}},
         {"camera_serial_number", "tallyset_os"}},
        {"unknown model",
         "pww_session_started",
         "x",
         "SN",
         99,
         "",
         "",
         {{"source_type", "Unknown"}, {"camera_serial_number", "SN"}},
         {}},
        {"stopped", "pww_session_stopped", "", "", 3, "", "0", {{"duration", "0"}}, {"source_type"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        QString ip;
        const QJsonObject record = DecodeBody(
            mixpanel.BuildEventBody(c.event, c.firmware, c.serial, c.source, c.os, c.duration), &ip);
        EXPECT_EQ(ip, QStringLiteral("1"));
        // QJsonObject returns its keys sorted, so the expected list has to be alphabetical.
        EXPECT_EQ(record.keys(), QStringList({"event", "properties"}));
        EXPECT_EQ(record.value(QStringLiteral("event")).toString(), c.event);
        const QJsonObject properties = record.value(QStringLiteral("properties")).toObject();
        // A missing key yields an undefined value, for which isString is false, so this covers
        // presence and type together.
        for (const QString& key : always)
            EXPECT_TRUE(properties.value(key).isString()) << key.toStdString();
        EXPECT_EQ(properties.value(QStringLiteral("token")).toString(), c_token);
        EXPECT_EQ(properties.value(QStringLiteral("distinct_id")).toString(), QStringLiteral("install-1"));
        EXPECT_EQ(properties.value(QStringLiteral("version")).toString(), QStringLiteral("1.5.68"));
        EXPECT_EQ(properties.value(QStringLiteral("app_variant")).toString(),
                  QStringLiteral("Pyxa Webcam App"));
        EXPECT_EQ(properties.value(QStringLiteral("arch")).toString(), QSysInfo::currentCpuArchitecture());
        // QJsonValue compares type as well as content: a duration sent as the number 0 would not
        // equal "0".
        for (auto it = c.present.begin(); it != c.present.end(); ++it)
            EXPECT_EQ(properties.value(it.key()), it.value()) << it.key().toStdString();
        for (const QString& key : c.absent)
            EXPECT_FALSE(properties.contains(key)) << key.toStdString();
    }

    SMixpanelConfig anonymous = Config(Endpoint());
    // An empty identifier has to leave the key out altogether, not send it as an empty string.
    anonymous.distinctId.clear();
    QMixpanel withoutId(anonymous);
    EXPECT_FALSE(DecodeBody(withoutId.BuildEventBody("pww_open", "", "", 6, "", ""))
                     .value(QStringLiteral("properties"))
                     .toObject()
                     .contains(QStringLiteral("distinct_id")));
}

TEST_F(MixpanelTest, EventsArePostedAndRepliesJudgedByTheirFirstByte)
{
    struct SCase
    {
        const char* what;
        SHttpAnswer answer;
        bool posted;
        QString failure;
        QStringList logLines;
    };
    // An HTTP success is not enough: the body has to start with "1". A "0" and an empty body give
    // the same failure text, while the 500 answer is reported with the "error" text from its JSON.
    const std::vector<SCase> cases{
        {"accepted", SHttpAnswer::Ok("1", "text/plain"), true, "", {}},
        {"refused",
         SHttpAnswer::Ok("0", "text/plain"),
         false,
         "Invalid data sent!",
         {"onEventSent Invalid data sent!"}},
        {"empty",
         SHttpAnswer::Ok("", "text/plain"),
         false,
         "Invalid data sent!",
         {"onEventSent Invalid data sent!"}},
        {"service error",
         SHttpAnswer::Status(500, "Internal Server Error", R"({"error":"bad"})"),
         false,
         "bad",
         {"onEventSent bad"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        m_log.Clear();
        // The server keeps its requests across the cases, so this case's two are the entries at
        // before and before + 1.
        const int before = m_server.RequestCount();
        // Queued twice, for the opening event and the stopped event, and ahead of the constructor
        // that sends the first.
        m_server.Enqueue(c.answer);
        m_server.Enqueue(c.answer);
        auto mixpanel = std::make_unique<QMixpanel>(Config(Endpoint())); // sends "pww_open"
        QSignalSpy posted(mixpanel.get(), &QMixpanel::EventPosted);
        QSignalSpy failed(mixpanel.get(), &QMixpanel::ErrorSendingEvent);
        mixpanel->SendSessionStopped(42, QStringLiteral("1.2"), QStringLiteral("SN"), 1, QString());
        // Success and failure come as different signals, so the loop polls the sum of both spies
        // instead of waiting on one. It allows 500 rounds of 20 ms.
        for (int waited = 0; posted.size() + failed.size() < 2 && waited < c_waitMs; waited += 20)
            QTest::qWait(20);
        ASSERT_EQ(posted.size() + failed.size(), 2);
        EXPECT_EQ(posted.size(), c.posted ? 2 : 0);
        if (!c.posted) {
            EXPECT_EQ(failed.at(0).at(0).toString(), c.failure);
        }
        for (const QString& line : c.logLines)
            EXPECT_TRUE(m_log.HasLine(line)) << line.toStdString();
        if (!c.posted && c.failure == QStringLiteral("bad")) {
            EXPECT_TRUE(m_log.Contains(QStringLiteral("onNetworkError ")));
        }
        // Fatal, because the loop below reads the requests by index.
        ASSERT_EQ(m_server.RequestCount(), before + 2);
        // Both events travel at once: they may arrive in either order.
        QMap<QString, QJsonObject> events;
        for (int i = before; i < before + 2; ++i) {
            const auto request = m_server.Requests().at(i);
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.target, "/track") << "the fragment is not sent";
            EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
            EXPECT_EQ(request.Header("Accept"), "text/plain");
            const QJsonObject record = DecodeBody(request.body);
            // Keyed by event name, which makes the check independent of arrival order; the same
            // event sent twice would leave one key and fail.
            events.insert(record.value(QStringLiteral("event")).toString(), record);
        }
        EXPECT_EQ(events.keys(), QStringList({"pww_open", "pww_session_stopped"}));
        // toString gives an empty text for a JSON number, so this passes only if the integer 42
        // was sent as a string.
        EXPECT_EQ(events.value(QStringLiteral("pww_session_stopped"))
                      .value(QStringLiteral("properties"))
                      .toObject()
                      .value(QStringLiteral("duration"))
                      .toString(),
                  QStringLiteral("42"));
    }
    // The log was last cleared at the start of the final case, so both checks here look at that
    // case's messages.
    EXPECT_TRUE(m_log.HasLine(QStringLiteral("Send event open")));
    EXPECT_FALSE(m_log.Contains(c_token));
}

TEST_F(MixpanelTest, NothingIsSentWithoutSettingsOrOverPlainHttpElsewhere)
{
    // The third entry has a token and fails by its host: the fixture's own server is plain HTTP
    // too, and the other tests post to it.
    const std::vector<SMixpanelConfig> configs{
        SMixpanelConfig::FromBuild(),
        [&] {
            SMixpanelConfig config = Config(Endpoint());
            config.token.clear();
            return config;
        }(),
        Config(QUrl(QStringLiteral("http://api.example.invalid/track"))),
    };
    for (const SMixpanelConfig& config : configs) {
        QMixpanel mixpanel(config);
        QSignalSpy failed(&mixpanel, &QMixpanel::ErrorSendingEvent);
        // The spy is attached after construction, so the refusal has to be reported later, from
        // the event loop; a signal raised inside the constructor would be missed.
        ASSERT_TRUE(failed.wait(c_waitMs));
        EXPECT_FALSE(failed.at(0).at(0).toString().isEmpty());
    }
    // Gives a request sent by mistake time to reach the server before the count is taken.
    QTest::qWait(50);
    EXPECT_EQ(m_server.RequestCount(), 0);
    EXPECT_TRUE(SMixpanelConfig::FromBuild().token.isEmpty()) << "no token is committed";
}

TEST_F(MixpanelTest, HttpsWithTheTestAuthorityAndRefusalOfAnUntrustedOne)
{
    pyxa_test::CTestAuthority authority;
    ASSERT_TRUE(authority.IsValid()) << authority.Error().toStdString();
    CFakeHttpServer server(&authority);
    ASSERT_TRUE(server.Listen());
    server.SetHandler([](const pyxa_test::SHttpRequest&) { return SHttpAnswer::Ok("1", "text/plain"); });
    {
        // Trust ends with this block. It is declared before the QMixpanel, so it is still in force
        // when that object is destroyed.
        pyxa_test::CScopedTrust trust(authority);
        QMixpanel mixpanel(Config(server.Url(QStringLiteral("/track"))));
        QSignalSpy posted(&mixpanel, &QMixpanel::EventPosted);
        ASSERT_TRUE(posted.wait(c_waitMs));
    }
    QMixpanel mixpanel(Config(server.Url(QStringLiteral("/track"))));
    QSignalSpy failed(&mixpanel, &QMixpanel::ErrorSendingEvent);
    ASSERT_TRUE(failed.wait(c_waitMs));
    // The one request is from the trusted block; the second attempt failed before any HTTP request
    // got through.
    EXPECT_EQ(server.RequestCount(), 1);
}

TEST_F(MixpanelTest, InstallIdentifierIsRandomAndKept)
{
    const QString first = AnalyticsInstallId();
    EXPECT_EQ(first.size(), 36);
    EXPECT_EQ(AnalyticsInstallId(), first);
    // A new identifier after the clear shows that the first was read back from these stored
    // settings and not derived from the machine.
    QSettings(QStringLiteral("vendraco"), QStringLiteral("Pyxa Webcam App")).clear();
    EXPECT_NE(AnalyticsInstallId(), first);
}

} // namespace
