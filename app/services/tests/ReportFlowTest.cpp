// The problem report as the application runs it: the styled report form and message sheets, the
// application's settings, the archive with a stand-in log query, and the support-desk client
// against the fake desk.

#include "services/QLogSender.h"
#include "services/ReportWindows.h"

#include "CapturedLog.h"
#include "FakeHttpServer.h"
#include "QtPrinters.h"
#include "support/widgets/WidgetTest.h"

#include "dialogs/MessageDialog.h"
#include "dialogs/ReportProblemDialog.h"
#include "shell/PWASettings.h"

#include <os/log.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <syslog.h>

namespace {

using pyxa_test::CFakeHttpServer;
using pyxa_test::SHttpAnswer;
using pyxa_test::SHttpRequest;
using widgettest::Find;

// Upper limit in milliseconds for the waits on a condition. They run the event loop, so the sheets
// and network answers they look for can arrive meanwhile.
constexpr int c_waitMs = 20000;
// Shared by the sender's configuration and the search of the captured log, so that the search
// looks for the very value in use.
const QString c_password = QStringLiteral("Tr4iN5pOtt3r");
const QString c_apiToken = QStringLiteral("0123456789abcdefghijABCDEFGHIJ0123456789");

// The visible message sheet whose text is `text`, once it shows.
MessageDialog* WaitForSheet(const QString& text)
{
    // Stays null when the time runs out, so callers assert on the result before they accept the
    // sheet.
    MessageDialog* found = nullptr;
    widgettest::WaitFor(
        [&] {
            // All widgets are searched, not just the top-level ones, so a sheet is found whatever
            // its parent is.
            for (QWidget* widget : QApplication::allWidgets()) {
                auto* sheet = qobject_cast<MessageDialog*>(widget);
                const auto* message = sheet ? sheet->findChild<QLabel*>(QStringLiteral("message")) : nullptr;
                if (sheet && sheet->isVisible() && message && message->text() == text)
                    found = sheet;
            }
            return found != nullptr;
        },
        c_waitMs);
    return found;
}

ReportProblemDialog* OpenForm()
{
    // Does not wait: the form has to be visible by the time ShowReportDialog() returns, otherwise
    // the caller gets null.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* form = qobject_cast<ReportProblemDialog*>(widget); form && form->isVisible())
            return form;
    }
    return nullptr;
}

// Gives each test its own folder, settings path and fake desk. Sender() ties them together, and a
// test then drives the form and checks what the desk received.
class ReportFlowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // QSettings applies a path just to objects created afterwards, so this comes before any
        // test reads or writes the settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           m_dir.path() + QStringLiteral("/config"));
        ASSERT_TRUE(m_server.Listen());
        // The answers are read from the members at the time of the request. A test can therefore
        // assign m_upload midway and the next upload gets the new answer. A path with any other
        // ending gets the ticket answer.
        m_server.SetHandler([this](const SHttpRequest& request) {
            return request.Path().endsWith(QStringLiteral("uploads.json")) ? m_upload : m_ticket;
        });
        Write(QStringLiteral("webcam.log"), "2024.01.01 10:00:00.000 (Thread ID=1) [INFO] started\r\n");
        // Stands in for the system's log query: it prints one tagged line whatever arguments it is
        // given.
        Write(QStringLiteral("fake-log"), "#!/bin/sh\necho '[Pyxa][PyxaAudio] driver line'\n");
        // A file written through QFile is not executable, so the script needs this before it can
        // be started.
        QFile::setPermissions(Folder() + QStringLiteral("fake-log"),
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }

    void TearDown() override
    {
        // A test that stopped at a failed assertion may leave windows open. Hidden ones are passed
        // over by OpenForm() and WaitForSheet() in the next test, as both look for visible
        // windows.
        for (QWidget* widget : QApplication::topLevelWidgets())
            widget->hide();
        widgettest::FlushDeferredDeletes();
    }

    // Ends in a slash, so a file name can be appended directly.
    QString Folder() const { return m_dir.path() + QLatin1Char('/'); }

    void Write(const QString& name, const QByteArray& data)
    {
        // A failed assertion here leaves this helper but not the calling test. The data reaches
        // the disk at the latest when the file object is destroyed on return.
        QFile file(Folder() + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
    }

    // With systemLogQuery the configuration keeps its default query program; without it the
    // fake-log script takes that place.
    std::unique_ptr<QLogSender> Sender(bool systemLogQuery = false)
    {
        SLogSenderConfig config;
        config.desk.baseUrl = m_server.Url(QStringLiteral("/api/v2"));
        config.desk.email = QStringLiteral("agent@example.com");
        config.desk.apiToken = c_apiToken;
        config.archivePassword = c_password;
        if (!systemLogQuery)
            config.logQuery.program = Folder() + QStringLiteral("fake-log");
        return std::make_unique<QLogSender>(Folder(), QStringLiteral("webcam.log"),
                                            std::make_shared<CReportWindows>(),
                                            std::make_shared<CReportSettings>(), config);
    }

    // Fills the open form and presses its OK button.
    static void Fill(ReportProblemDialog* form, const char* name, const char* email, const char* description,
                     bool sendLogs)
    {
        // All four inputs are set, so nothing prefilled from the settings or left from an earlier
        // attempt remains. The click runs the button's handlers before it returns, while the
        // desk's answer has to be awaited by the caller.
        Find<QLineEdit>(form, "Name")->setText(QString::fromUtf8(name));
        Find<QLineEdit>(form, "Email")->setText(QString::fromUtf8(email));
        Find<QPlainTextEdit>(form, "Description")->setPlainText(QString::fromUtf8(description));
        Find<QCheckBox>(form, "checkBox")->setChecked(sendLogs);
        widgettest::FindButton(form, QStringLiteral("OK"))->click();
    }

    int Count(const QString& action) const
    {
        // Counts from the start of the test, so a test that sends several times compares against
        // an earlier count.
        int count = 0;
        for (const SHttpRequest& request : m_server.Requests())
            count += request.Path().endsWith(action) ? 1 : 0;
        return count;
    }

    // Declared first and so destroyed last: the folder outlives the other members.
    QTemporaryDir m_dir;
    pyxa_test::CCapturedLog m_log;
    CFakeHttpServer m_server;
    // The token in this answer is one of the values that must not show up in the log.
    SHttpAnswer m_upload = SHttpAnswer::Status(201, "Created", R"({"upload":{"token":"upload-token-9"}})");
    SHttpAnswer m_ticket = SHttpAnswer::Status(201, "Created", R"({"request":{"status":"new"}})");
};

TEST_F(ReportFlowTest, TheStyledFormSendsWithAndWithoutLogs)
{
    // Stored before the form opens, which takes its first values from here.
    PWASettings().SetReportInfo(QStringLiteral("Ann"), QStringLiteral("ann@example.org"), QString(), true);
    auto sender = Sender();
    // One sender serves both rounds, so the second also shows that the form can be opened again
    // after a success.
    for (const bool logs : {true, false}) {
        SCOPED_TRACE(logs ? "with logs" : "without logs");
        const int uploads = Count(QStringLiteral("uploads.json"));
        sender->ShowReportDialog();
        // The pointer becomes null when the form is deleted, which is how the end of the round is
        // detected.
        QPointer<ReportProblemDialog> form = OpenForm();
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(form->GetEmail(), QStringLiteral("ann@example.org")) << "filled from the settings";

        // The form's own check first: nothing is sent.
        const int requests = m_server.RequestCount();
        // The address lacks a dot after the @, which the form has to reject.
        Fill(form, "Ann Lee", "ann@example", "The picture freezes", logs);
        MessageDialog* invalid = WaitForSheet(QStringLiteral("Email format is incorrect."));
        ASSERT_NE(invalid, nullptr);
        invalid->accept();
        EXPECT_EQ(m_server.RequestCount(), requests);

        // The same form is still open after the rejected address and is filled again.
        Fill(form, "Ann Lee", "ann@example.org", "The picture freezes", logs);
        MessageDialog* sent = WaitForSheet(QStringLiteral("Sent successfully"));
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(Count(QStringLiteral("uploads.json")) - uploads, logs ? 1 : 0);
        // The ticket is the last request of a report, after any upload. Its comment has an
        // "uploads" entry just when logs were sent.
        const QJsonObject comment = QJsonDocument::fromJson(m_server.Requests().last().body)
                                        .object()[QStringLiteral("request")]
                                        .toObject()[QStringLiteral("comment")]
                                        .toObject();
        EXPECT_EQ(comment.contains(QStringLiteral("uploads")), logs);
        sent->accept();
        ASSERT_TRUE(widgettest::WaitFor([&] { return !form; }, c_waitMs))
            << "the form goes after the success";

        QString name, email, description;
        // Starts as the opposite of the expected value, so the check below fails if the settings
        // leave it untouched.
        bool attach = !logs;
        PWASettings().GetReportInfo(name, email, description, attach);
        EXPECT_EQ(name, QStringLiteral("Ann Lee"));
        EXPECT_EQ(description, QStringLiteral("The picture freezes"));
        EXPECT_EQ(attach, logs);
    }
    EXPECT_FALSE(m_log.ContainsAnyOf({QStringLiteral("upload-token-9"), c_password, c_apiToken}));
}

TEST_F(ReportFlowTest, AnErrorReturnsToTheFilledFormAndAResendSendsOnce)
{
    // The upload comes before the ticket, so failing it stops the report at its first request.
    m_upload = SHttpAnswer::Status(500, "Internal Server Error");
    auto sender = Sender();
    sender->ShowReportDialog();
    QPointer<ReportProblemDialog> form = OpenForm();
    ASSERT_NE(form, nullptr);
    Fill(form, "Ann Lee", "ann@example.org", "The picture freezes", true);
    MessageDialog* error =
        WaitForSheet(QStringLiteral("File upload failed with error: Network Connection Issue.  Please "
                                    "connect to the internet and try again."));
    ASSERT_NE(error, nullptr);
    error->accept();
    // Waits until no message sheet at all is visible, which covers the progress message as well as
    // the accepted error.
    ASSERT_TRUE(widgettest::WaitFor(
        [&] {
            for (QWidget* widget : QApplication::allWidgets())
                if (qobject_cast<MessageDialog*>(widget) && widget->isVisible())
                    return false;
            return true;
        },
        c_waitMs))
        << "the progress message closes with the error";
    ASSERT_TRUE(form && form->isVisible());
    EXPECT_EQ(form->GetDescription(), QStringLiteral("The picture freezes"));
    // One failed upload, and no ticket created without its logs.
    EXPECT_EQ(Count(QStringLiteral("uploads.json")), 1);
    EXPECT_EQ(Count(QStringLiteral("requests.json")), 0);

    m_upload = SHttpAnswer::Status(201, "Created", R"({"upload":{"token":"upload-token-9"}})");
    // The form is not filled again: the resend uses what it kept.
    widgettest::FindButton(form, QStringLiteral("OK"))->click();
    MessageDialog* sent = WaitForSheet(QStringLiteral("Sent successfully"));
    ASSERT_NE(sent, nullptr);
    // Leaves time for a surplus request to arrive before the counts are taken.
    QTest::qWait(100);
    // Two uploads, the failed one and the repeated one, but a single ticket.
    EXPECT_EQ(Count(QStringLiteral("uploads.json")), 2);
    EXPECT_EQ(Count(QStringLiteral("requests.json")), 1);
    sent->accept();
    ASSERT_TRUE(widgettest::WaitFor([&] { return !form; }, c_waitMs));
}

TEST_F(ReportFlowTest, TheSystemLogsTaggedLinesReachTheReport)
{
    // The system log of this platform, in a file that its query tool reads too.
    const QByteArray systemLog = QFile::encodeName(m_dir.path() + QStringLiteral("/system.log"));
    // The variable is for the query tool, a separate process; the call after it directs this
    // process's own log lines to the same file.
    qputenv("PYXA_SYSTEM_LOG", systemLog);
    pyxa_os_log::SetSystemLogFile(systemLog.constData());
    // The arguments are formatted into the line, so the extract must read "Initialize 42". The
    // untagged line after it must be filtered out.
    os_log_syslog(LOG_NOTICE, "[Pyxa][PyxaAudio] %s %d: driver started", "Initialize", 42);
    os_log_syslog(LOG_NOTICE, "another program's line");
    pyxa_os_log::SetSystemLogFile(nullptr);

    auto sender = Sender(true);
    sender->ShowReportDialog();
    QPointer<ReportProblemDialog> form = OpenForm();
    ASSERT_NE(form, nullptr);
    Fill(form, "Ann Lee", "ann@example.org", "No sound", true);
    MessageDialog* sent = WaitForSheet(QStringLiteral("Sent successfully"));
    // Cleared before the assertion, so that a failure does not leave the variable set for later
    // tests.
    qunsetenv("PYXA_SYSTEM_LOG");
    ASSERT_NE(sent, nullptr);
    sent->accept();
    // The filtered lines stay in the log folder after sending, which lets the test read them
    // directly.
    QFile extract(Folder() + QStringLiteral("webcam_driver.log"));
    ASSERT_TRUE(extract.open(QIODevice::ReadOnly));
    const QByteArray lines = extract.readAll();
    EXPECT_TRUE(lines.contains("[Pyxa][PyxaAudio] Initialize 42: driver started")) << lines.constData();
    EXPECT_FALSE(lines.contains("another program's line"));
    ASSERT_TRUE(widgettest::WaitFor([&] { return !form; }, c_waitMs));
}

TEST_F(ReportFlowTest, WithoutTheBuildsDeskTheReportFailsCleanly)
{
    // The application's own sender: an empty build sends nothing and says so over the form.
    if (!SZendeskConfig::FromBuild().baseUrl.isEmpty())
        GTEST_SKIP() << "this build names a support desk";
    // No configuration, windows or settings are passed, so the constructor's defaults apply.
    QLogSender sender(Folder(), QStringLiteral("webcam.log"));
    sender.ShowReportDialog();
    QPointer<ReportProblemDialog> form = OpenForm();
    ASSERT_NE(form, nullptr);
    Fill(form, "Ann Lee", "ann@example.org", "The picture freezes", false);
    MessageDialog* error = nullptr;
    // WaitForSheet() compares the whole text. Here the reason after the prefix is left open, so
    // the search is repeated with a prefix match.
    ASSERT_TRUE(widgettest::WaitFor(
        [&] {
            for (QWidget* widget : QApplication::allWidgets()) {
                auto* sheet = qobject_cast<MessageDialog*>(widget);
                const auto* message = sheet ? sheet->findChild<QLabel*>(QStringLiteral("message")) : nullptr;
                if (sheet && sheet->isVisible() && message &&
                    message->text().startsWith(QStringLiteral("Ticket creation failed with error: ")))
                    error = sheet;
            }
            return error != nullptr;
        },
        c_waitMs));
    error->accept();
    EXPECT_TRUE(m_server.Requests().isEmpty());
    // The form comes back after the error and stays until it is rejected.
    ASSERT_TRUE(widgettest::WaitFor([&] { return form && form->isVisible(); }, c_waitMs));
    form->reject();
    ASSERT_TRUE(widgettest::WaitFor([&] { return !form; }, c_waitMs));
}

} // namespace
