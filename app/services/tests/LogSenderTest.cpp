// The problem report end to end: offscreen windows standing in for the styled form and sheets,
// the real archive worker with a stand-in log query, and the real support-desk client against
// the fake desk.

#include "services/QLogSender.h"

#include "CapturedLog.h"
#include "FakeHttpServer.h"
#include "QtPrinters.h"
#include "support/widgets/WidgetTest.h"

#include "crash_reporter/common/QArchiveWorker.h"

#include <QDialog>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace {

using pyxa_test::CFakeHttpServer;
using pyxa_test::SHttpAnswer;
using pyxa_test::SHttpRequest;

const QString c_password = QStringLiteral("Tr4iN5pOtt3r");
const QString c_apiToken = QStringLiteral("0123456789abcdefghijABCDEFGHIJ0123456789");
// Must equal the token in the body of m_uploadAnswer: the ticket is expected to carry it, and the
// log must not.
const QString c_uploadToken = QStringLiteral("upload-token-9");
// The sender's text for a server failure that comes without a description of its own.
const QString c_networkIssue =
    QStringLiteral("Network Connection Issue.  Please connect to the internet and try again.");
constexpr int c_waitMs = 20000;

// Like the styled form: a valid send emits accepted() and leaves the form open.
class CFakeForm : public QDialog
{
public:
    explicit CFakeForm(const SReportInfo& info) : info(info) {}
    // Leaves out QDialog::accept(), which would hide and finish the dialog. The form thus stays
    // open until the sender closes it, and accept() can be called again for a resend.
    void accept() override { emit accepted(); }
    // Stands in for the input fields: tests write to it, and the sender reads it back through
    // FormValues().
    SReportInfo info;
};

struct SSheet
{
    // Becomes null when the dialog is deleted, while the record itself stays in the list. That is
    // how tests see that a sheet has gone and can still check what it said.
    QPointer<QDialog> dialog;
    QString title;
    QString text;
    // The tests expect 3 for the progress message, 2 for an error and 0 for success.
    int kind;
    QPointer<QWidget> parent;
};

class CFakeWindows : public IReportWindows
{
public:
    QDialog* CreateReportForm(const SReportInfo& info) override
    {
        // The form has no parent and the fake keeps only a guarded pointer, so deleting it is left
        // to the sender. It is not shown here either; the tests check that the sender does that.
        auto* form = new CFakeForm(info);
        forms.push_back(form);
        return form;
    }
    // The cast is unchecked, so this may be given only a form that CreateReportForm() made.
    SReportInfo FormValues(QDialog* form) const override { return static_cast<CFakeForm*>(form)->info; }
    QDialog* Sheet(const QString& title, const QString& text, int kind, QWidget* parent) override
    {
        auto* sheet = new QDialog(parent);
        // A sheet deletes itself once it is finished, but only when the event loop next runs.
        // Tests therefore poll for the null pointer instead of checking it straight after
        // accept().
        QObject::connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
        // open() returns at once, unlike exec(), so the sender goes on working while its progress
        // sheet is up.
        sheet->open();
        sheets.push_back({sheet, title, text, kind, parent});
        return sheet;
    }

    // The first sheet of that title, once it is open.
    const SSheet* Find(const QString& title) const
    {
        for (const SSheet& sheet : sheets) {
            if (sheet.title == title)
                return &sheet;
        }
        return nullptr;
    }

    // Holds a pointer for every form created so far, null once that form is gone. The size counts
    // how many were opened and back() is the newest.
    std::vector<QPointer<CFakeForm>> forms;
    std::deque<SSheet> sheets; // references stay valid as sheets are added
};

class CFakeSettings : public IReportSettings
{
public:
    SReportInfo GetReportInfo() const override { return stored; }
    void SetReportInfo(const SReportInfo& info) override
    {
        stored = info;
        // Counts the saves, so a test can tell that nothing was written at all from a write of
        // equal values.
        ++writes;
    }
    SReportInfo stored;
    int writes = 0;
};

class LogSenderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_server.Listen());
        Write(QStringLiteral("webcam.log"), "2024.01.01 10:00:00.000 (Thread ID=1) [INFO] started\r\n");
        // A small shell script takes the place of the system's log query; Config() names it as the
        // program to run, and its one line of output plays the driver's log.
        Write(QStringLiteral("fake-log"), "#!/bin/sh\necho '[Pyxa][PyxaAudio] driver line'\n");
        // The script must be executable to be started, and readable because the shell opens it to
        // interpret it.
        QFile::setPermissions(Folder() + QStringLiteral("fake-log"),
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        m_settings->stored = {QStringLiteral("Ann"), QStringLiteral("ann@example.org"), QString(), true};
        // The answers are looked up in the members at each request, so a test can change them
        // between two sends without installing a new handler. Uploads are told by the end of the
        // path, and every other request gets the ticket answer.
        m_server.SetHandler([this](const SHttpRequest& request) {
            return request.Path().endsWith(QStringLiteral("uploads.json")) ? m_uploadAnswer : m_ticketAnswer;
        });
    }

    QString Folder() const { return m_dir.path() + QLatin1Char('/'); }

    void Write(const QString& name, const QByteArray& data)
    {
        QFile file(Folder() + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
    }

    // Builds a complete, working configuration on each call, so a test can blank out a single
    // field without affecting others.
    SLogSenderConfig Config()
    {
        SLogSenderConfig config;
        config.desk.baseUrl = m_server.Url(QStringLiteral("/api/v2"));
        config.desk.email = QStringLiteral("agent@example.com");
        config.desk.apiToken = c_apiToken;
        config.archivePassword = c_password;
        config.logQuery.program = Folder() + QStringLiteral("fake-log");
        return config;
    }

    std::unique_ptr<QLogSender> Sender() { return Sender(Config()); }
    std::unique_ptr<QLogSender> Sender(const SLogSenderConfig& config)
    {
        // The fakes are shared with the fixture, so what they recorded can still be read after the
        // sender is gone, and the next sender finds the settings the last one stored.
        return std::make_unique<QLogSender>(Folder(), QStringLiteral("webcam.log"), m_windows, m_settings,
                                            config);
    }

    // Fills the open form and presses its send button.
    void Send(const SReportInfo& info)
    {
        ASSERT_FALSE(m_windows->forms.empty());
        CFakeForm* form = m_windows->forms.back();
        ASSERT_NE(form, nullptr);
        form->info = info;
        // The signal is delivered within this call: the first test finds the progress sheet right
        // after Send(), without running the event loop.
        form->accept();
    }

    // Waits for the n-th (from 1) sheet of that title.
    const SSheet* WaitForSheet(const QString& title, int n = 1)
    {
        // Scans the whole list every 20 ms, so sheets already present count as well; tests that
        // reuse the fixture clear the list first. The pointer returned stays valid while sheets
        // are added, but not after the list is cleared.
        for (int waited = 0; waited < c_waitMs; waited += 20) {
            int seen = 0;
            for (const SSheet& sheet : m_windows->sheets) {
                if (sheet.title == title && ++seen == n)
                    return &sheet;
            }
            QTest::qWait(20);
        }
        return nullptr;
    }

    // Covers all requests since the fixture was set up. Tests that send several times compare the
    // difference between two counts.
    QList<SHttpRequest> Requests(const QString& action) const
    {
        QList<SHttpRequest> found;
        for (const SHttpRequest& request : m_server.Requests()) {
            if (request.Path().endsWith(action))
                found.append(request);
        }
        return found;
    }

    // Differs from the stored values in its name and description, so a save of what was entered
    // can be told from the old settings.
    const SReportInfo m_entered{QStringLiteral("Ann Lee"), QStringLiteral("ann@example.org"),
                                QStringLiteral("The picture freezes"), true};
    SHttpAnswer m_uploadAnswer =
        SHttpAnswer::Status(201, "Created", R"({"upload":{"token":"upload-token-9"}})");
    SHttpAnswer m_ticketAnswer = SHttpAnswer::Status(201, "Created", R"({"request":{"status":"new"}})");
    QTemporaryDir m_dir;
    pyxa_test::CCapturedLog m_log;
    CFakeHttpServer m_server;
    std::shared_ptr<CFakeWindows> m_windows = std::make_shared<CFakeWindows>();
    std::shared_ptr<CFakeSettings> m_settings = std::make_shared<CFakeSettings>();
};

TEST_F(LogSenderTest, ReportWithLogsUploadsTheArchiveAndCreatesTheTicket)
{
    auto sender = Sender();
    sender->ShowReportDialog();
    ASSERT_EQ(m_windows->forms.size(), 1u);
    QPointer<CFakeForm> form = m_windows->forms[0];
    EXPECT_EQ(form->info.name, QStringLiteral("Ann"));
    EXPECT_TRUE(form->isVisible());
    sender->ShowReportDialog(); // open already: nothing
    EXPECT_EQ(m_windows->forms.size(), 1u);

    Send(m_entered);
    // No wait is needed here: the progress sheet must be up as soon as the form is sent, placed on
    // the form itself.
    const SSheet* progress = m_windows->Find(QStringLiteral("Report problem"));
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->text, QStringLiteral("Sending report..."));
    EXPECT_EQ(progress->kind, 3);
    EXPECT_EQ(progress->parent, form.data());
    // The values are stored when sending starts, before the outcome is known.
    EXPECT_EQ(m_settings->stored.description, m_entered.description);

    const SSheet* info = WaitForSheet(QStringLiteral("Info"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->text, QStringLiteral("Sent successfully"));
    EXPECT_EQ(info->kind, 0);

    const auto uploads = Requests(QStringLiteral("uploads.json"));
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads[0].target, "/api/v2/uploads.json?filename=logs.zip");
    QFile archive(Folder() + QStringLiteral("logs.zip"));
    ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
    const QByteArray archived = archive.readAll();
    // The archive remains in the folder after the upload, so the bytes sent can be compared with
    // the bytes on disk.
    EXPECT_EQ(uploads[0].body, archived);
    // Entry names stand unencrypted in a ZIP file, so the raw bytes show them without the
    // password. The second entry holds the output of the log query.
    EXPECT_TRUE(archived.contains("webcam.log") && archived.contains("webcam_driver.log"));

    const auto tickets = Requests(QStringLiteral("requests.json"));
    ASSERT_EQ(tickets.size(), 1);
    const QJsonObject request =
        QJsonDocument::fromJson(tickets[0].body).object().value(QStringLiteral("request")).toObject();
    // Ties the two requests together: the token comes from the answer to the upload, so the upload
    // must have finished before the ticket was created.
    EXPECT_EQ(request.value(QStringLiteral("comment")).toObject().value(QStringLiteral("uploads")).toString(),
              c_uploadToken);
    EXPECT_TRUE(request.value(QStringLiteral("comment"))
                    .toObject()
                    .value(QStringLiteral("body"))
                    .toString()
                    .startsWith(QStringLiteral(
                        "The picture freezes\n-------------\nPyxa Webcam App version: 1.5.68")));
    // Compares the whole object, so an additional field about the requester would fail the test
    // too.
    EXPECT_EQ(request.value(QStringLiteral("requester")).toObject(),
              QJsonObject({{"name", "Ann Lee"}, {"email", "ann@example.org"}}));

    // The form waits for the success message to be dismissed. The loop then gives the event loop
    // time to carry out the deferred deletions.
    info->dialog->accept();
    for (int waited = 0; form && waited < c_waitMs; waited += 20)
        QTest::qWait(20);
    EXPECT_TRUE(!form) << "the form closes and goes away after the success message";
    EXPECT_TRUE(!progress->dialog);
    // The log must not carry any of the three secrets, although the run used them all.
    EXPECT_FALSE(m_log.ContainsAnyOf({c_uploadToken, c_password, c_apiToken}));
    EXPECT_TRUE(m_log.HasLine(QStringLiteral("onZipCreated: logs.zip")));
    EXPECT_TRUE(m_log.HasLine(QStringLiteral("onTicketCreationSuccess")));

    sender->ShowReportDialog();
    ASSERT_EQ(m_windows->forms.size(), 2u);
    EXPECT_EQ(m_windows->forms[1]->info.description, m_entered.description)
        << "the next form opens pre-filled";
}

TEST_F(LogSenderTest, ReportWithoutLogsCreatesTheTicketOnly)
{
    auto sender = Sender();
    sender->ShowReportDialog();
    SReportInfo entered = m_entered;
    // The one difference from a full report: no archive is packed, no upload is made, and the
    // ticket goes out alone.
    entered.sendLogs = false;
    Send(entered);
    ASSERT_NE(WaitForSheet(QStringLiteral("Info")), nullptr);
    EXPECT_TRUE(Requests(QStringLiteral("uploads.json")).isEmpty());
    ASSERT_EQ(Requests(QStringLiteral("requests.json")).size(), 1);
    const QJsonObject comment = QJsonDocument::fromJson(Requests(QStringLiteral("requests.json"))[0].body)
                                    .object()
                                    .value(QStringLiteral("request"))
                                    .toObject()
                                    .value(QStringLiteral("comment"))
                                    .toObject();
    // The key has to be absent, not merely empty.
    EXPECT_FALSE(comment.contains(QStringLiteral("uploads")));
    EXPECT_FALSE(QFile::exists(Folder() + QStringLiteral("logs.zip")));
    EXPECT_FALSE(m_settings->stored.sendLogs);
}

TEST_F(LogSenderTest, EveryErrorReturnsToTheFilledFormAndAResendSendsOnce)
{
    struct SCase
    {
        const char* what;
        SHttpAnswer upload;
        SHttpAnswer ticket;
        bool archiveFails;
        QString text;
        // Number of requests made by the first, failing attempt. A step that fails stops those
        // after it: a refused upload gives 1 and 0, a refused ticket 1 and 1, a failed archive 0
        // and 0.
        int uploadsBeforeResend;
        int ticketsBeforeResend;
    };
    // Copies of the good answers, since each case overwrites the members and the resend needs them
    // back.
    const SHttpAnswer ok = m_uploadAnswer;
    const SHttpAnswer created = m_ticketAnswer;
    const std::vector<SCase> cases{
        {"upload refused", SHttpAnswer::Status(422, "Unprocessable Entity", R"({"description":"Too big"})"),
         created, false, "File upload failed with error: Too big", 1, 0},
        {"upload fails without a text", SHttpAnswer::Status(500, "Internal Server Error"), created, false,
         "File upload failed with error: " + c_networkIssue, 1, 0},
        {"ticket refused", ok,
         SHttpAnswer::Status(422, "Unprocessable Entity", R"({"description":"No requester"})"), false,
         "Ticket creation failed with error: No requester", 1, 1},
        {"ticket fails without a text", ok, SHttpAnswer::Status(503, "Service Unavailable"), false,
         "Ticket creation failed with error: " + c_networkIssue, 1, 1},
        {"archive fails", ok, created, true, "ZIP compressing Error!", 0, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The server's list of requests keeps growing from case to case, so each case works with
        // the difference from these counts.
        const int uploadsBefore = Requests(QStringLiteral("uploads.json")).size();
        const int ticketsBefore = Requests(QStringLiteral("requests.json")).size();
        m_windows->sheets.clear();
        m_uploadAnswer = c.upload;
        m_ticketAnswer = c.ticket;
        // A folder in the archive's place cannot be replaced by a file.
        if (c.archiveFails) {
            // An archive left by an earlier case would make mkdir() fail, so it goes first.
            QFile::remove(Folder() + QStringLiteral("logs.zip"));
            ASSERT_TRUE(QDir(Folder()).mkdir(QStringLiteral("logs.zip")));
        }

        auto sender = Sender();
        sender->ShowReportDialog();
        QPointer<CFakeForm> form = m_windows->forms.back();
        Send(m_entered);
        const SSheet* error = WaitForSheet(QStringLiteral("Error"));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->text, c.text);
        EXPECT_EQ(error->kind, 2);
        const SSheet* progress = m_windows->Find(QStringLiteral("Report problem"));
        // The sheets are stacked: the error sits on the progress message, which in turn sits on
        // the form.
        EXPECT_EQ(error->parent, progress->dialog.data());
        error->dialog->accept();
        for (int waited = 0; progress->dialog && waited < c_waitMs; waited += 20)
            QTest::qWait(20);
        EXPECT_TRUE(!progress->dialog) << "the progress message closes with the error";
        ASSERT_TRUE(form && form->isVisible()) << "the form stays open";
        EXPECT_EQ(form->info.description, m_entered.description);
        EXPECT_EQ(m_settings->stored.name, m_entered.name)
            << "what was sent is kept even when sending failed";
        EXPECT_EQ(Requests(QStringLiteral("uploads.json")).size() - uploadsBefore, c.uploadsBeforeResend);
        EXPECT_EQ(Requests(QStringLiteral("requests.json")).size() - ticketsBefore, c.ticketsBeforeResend);

        // With the folder out of the way the resend can write its archive; the two good answers
        // restored below let the rest succeed.
        if (c.archiveFails)
            QDir(Folder() + QStringLiteral("logs.zip")).removeRecursively();
        m_uploadAnswer = ok;
        m_ticketAnswer = created;
        // Uses the same form again, which shows that a failure leaves it connected and ready to
        // send.
        Send(m_entered);
        ASSERT_NE(WaitForSheet(QStringLiteral("Info")), nullptr);
        QTest::qWait(100);
        // A resend starts from the beginning. Where only the ticket had failed, the upload is made
        // again, and its count goes from 1 to 2.
        EXPECT_EQ(Requests(QStringLiteral("uploads.json")).size() - uploadsBefore, c.uploadsBeforeResend + 1);
        EXPECT_EQ(Requests(QStringLiteral("requests.json")).size() - ticketsBefore,
                  c.ticketsBeforeResend + 1);
        EXPECT_EQ(m_windows->sheets.size(), 4u) << "progress, error, progress, success: no duplicates";
        m_windows->Find(QStringLiteral("Info"))->dialog->accept();
        for (int waited = 0; form && waited < c_waitMs; waited += 20)
            QTest::qWait(20);
        EXPECT_TRUE(!form);
    }
}

// A build without the support desk or the archive password says so before anything is packed, in
// the log and in the sheet of the step that needs it; nothing is collected or sent.
TEST_F(LogSenderTest, WhatTheBuildLacksIsSaidBeforeAnythingIsPacked)
{
    const QString noDesk = QStringLiteral("The support desk is not configured in this build");
    const QString noPassword = QStringLiteral("The archive password is not configured in this build");
    // The sender takes the build's password when given none.
    const bool buildHasPassword = !QString::fromUtf8(c_zip_pass).isEmpty();
    struct SCase
    {
        const char* what;
        bool desk;
        bool password;
        bool logs;
        QString text; // of the error sheet
        QString reason;
    };
    // The sheet names the step that could not be done: the upload when logs are wanted, the ticket
    // when they are not, the packing when only the password is lacking. With both missing, the
    // desk is reported first.
    const std::vector<SCase> cases{
        {"neither, with logs", false, false, true, "File upload failed with error: " + noDesk, noDesk},
        {"no desk, with logs", false, true, true, "File upload failed with error: " + noDesk, noDesk},
        {"no desk, without logs", false, true, false, "Ticket creation failed with error: " + noDesk, noDesk},
        {"no password, with logs", true, false, true, "ZIP compressing Error!\n" + noPassword, noPassword},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.password && buildHasPassword)
            continue;
        m_windows->sheets.clear();
        SLogSenderConfig config = Config();
        if (!c.desk)
            config.desk.baseUrl.clear();
        if (!c.password)
            config.archivePassword.clear();
        auto sender = Sender(config);
        sender->ShowReportDialog();
        QPointer<CFakeForm> form = m_windows->forms.back();
        SReportInfo entered = m_entered;
        entered.sendLogs = c.logs;
        Send(entered);
        const SSheet* error = WaitForSheet(QStringLiteral("Error"));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->text, c.text);
        EXPECT_TRUE(m_log.Contains(c.reason));
        EXPECT_FALSE(QFile::exists(Folder() + QStringLiteral("logs.zip")));
        EXPECT_FALSE(QFile::exists(Folder() + QStringLiteral("webcam_driver.log"))) << "no query was run";
        // Counts over the whole test, so none of the cases so far may have sent anything.
        EXPECT_TRUE(m_server.Requests().isEmpty());
        error->dialog->accept();
        ASSERT_TRUE(form);
        // The error leads back to the open form, so the test closes it itself. Flushing the
        // deferred deletions then removes form and sheets before the next case starts.
        form->reject();
        widgettest::FlushDeferredDeletes();
    }
    // Without logs, no password is needed.
    SLogSenderConfig config = Config();
    config.archivePassword.clear();
    // Only the ticket is sent here, so the missing password must not stop it. The list still holds
    // the last case's sheets, but none of them is titled "Info".
    if (!buildHasPassword) {
        auto sender = Sender(config);
        sender->ShowReportDialog();
        SReportInfo entered = m_entered;
        entered.sendLogs = false;
        Send(entered);
        const SSheet* info = WaitForSheet(QStringLiteral("Info"));
        ASSERT_NE(info, nullptr);
        info->dialog->accept();
        widgettest::FlushDeferredDeletes();
    }
}

TEST_F(LogSenderTest, CancelledValuesAreNotKept)
{
    auto sender = Sender();
    sender->ShowReportDialog();
    QPointer<CFakeForm> form = m_windows->forms.back();
    // The values reach the form, but reject() takes the place of the send button. Nothing may be
    // stored, even though the form holds a complete report.
    form->info = m_entered;
    form->reject();
    for (int waited = 0; form && waited < c_waitMs; waited += 20)
        QTest::qWait(20);
    EXPECT_TRUE(!form);
    EXPECT_EQ(m_settings->writes, 0);
    EXPECT_TRUE(m_server.Requests().isEmpty());
    // The same sender is asked again, which proves that it let go of the cancelled form; while a
    // form is open, a second call does nothing.
    sender->ShowReportDialog();
    EXPECT_EQ(m_windows->forms.size(), 2u) << "a cancelled form can be opened again";
}

TEST_F(LogSenderTest, ModalFormReturnsAfterTheOutcomeOrACancel)
{
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "send");
        auto sender = Sender();
        m_windows->sheets.clear();
        const size_t formsBefore = m_windows->forms.size();
        const int ticketsBefore = Requests(QStringLiteral("requests.json")).size();
        bool sent = false;
        bool successShown = false;
        QTimer driver;
        // The test's steps run inside the form's own event loop.
        QObject::connect(&driver, &QTimer::timeout, [&] {
            // Skips ticks until this pass has created its form, and again once that form has gone.
            // Forms of an earlier pass stay in the list as null pointers, hence the comparison
            // with the size taken before.
            if (m_windows->forms.size() == formsBefore || !m_windows->forms.back())
                return;
            CFakeForm* form = m_windows->forms.back();
            if (cancel) {
                form->reject();
            } else if (!sent) {
                // Set before Send(), so that a tick arriving while Send() is still at work cannot
                // send a second time.
                sent = true;
                Send(m_entered);
            } else if (const SSheet* info = m_windows->Find(QStringLiteral("Info")); info && info->dialog) {
                successShown = true;
                // Dismissing the success message is what lets the form close and
                // ExecReportDialog() return.
                info->dialog->accept();
            }
        });
        QTimer::singleShot(c_waitMs, [&] {
            if (!m_windows->forms.empty() && m_windows->forms.back())
                m_windows->forms.back()->reject();
        });
        // Must be started before the call below, which does not return until the form has closed.
        driver.start(20);
        sender->ExecReportDialog();
        // A success message belongs to the sending pass only, and so does the one ticket; a
        // cancelled form leaves neither.
        EXPECT_EQ(successShown, !cancel);
        EXPECT_EQ(Requests(QStringLiteral("requests.json")).size() - ticketsBefore, cancel ? 0 : 1);
    }
}

} // namespace
