/*
 * Drives the crash dialog as a user would and compares its messages, its outcome and the files it
 * leaves with what is expected. The form tests need no server: they read the widgets, the version
 * taken from the arguments and the message that Ok brings up. The send tests share a fixture whose
 * SetUp fills a data folder and a pending folder. Desk then chooses the server's answers, Send
 * runs the filled form to its last message, and the test looks at the recorded requests, the
 * archive and the pending folder. Desk has to be called before Send where a request is expected.
 */
#include "CrashReporterFixture.h"
#include "QtPrinters.h"

#include "crash_reporter/QCrashDialog.h"
#include "crash_reporter/common/QArchiveWorker.h"
#include "dialogs/MessageDialog.h"

#include "support/widgets/WidgetTest.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using crashtest::CrashReporterFixture;
using crashtest::Entries;
using crashtest::Fill;
using crashtest::SendAndCloseFinalMessage;
using crashtest::SMessage;
using pyxa_test::SHttpAnswer;
using pyxa_test::SHttpRequest;
using widgettest::Find;
using EOutcome = QCrashDialog::EOutcome;

// Compared character by character, including the two spaces after the first sentence. An
// unreachable upload and an unreachable ticket both end with this text.
const QString c_network =
    QStringLiteral("Network Connection Issue.  Please connect to the internet and try again.");

std::vector<std::string> Args(std::initializer_list<const char*> args)
{
    return std::vector<std::string>(args.begin(), args.end());
}

TEST(QCrashDialogForm, IsBuiltAsTheFormDescribes)
{
    QCrashDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Pyxa Crash Reporter"));
    EXPECT_EQ(dialog.size(), QSize(399, 315));
    EXPECT_TRUE(dialog.isModal());
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);

    const struct
    {
        const char* name;
        const char* text;
    } labels[] = {{"label", "An error has occured. Can you please send report to us?"},
                  {"NameLabel", "Name (required):"},
                  {"EmailLabel", "E-mail address (required):"},
                  {"label_2", "Description (required):"}};
    for (const auto& label : labels) {
        if (auto* found = Find<QLabel>(&dialog, label.name)) {
            EXPECT_EQ(found->text(), QString::fromUtf8(label.text)) << label.name;
        }
    }
    auto* logo = Find<QLabel>(&dialog, "logo_2");
    ASSERT_NE(logo, nullptr);
    // Equal minimum and maximum sizes pin the logo at 64 by 64, whatever room the layout has.
    EXPECT_EQ(logo->minimumSize(), QSize(64, 64));
    EXPECT_EQ(logo->maximumSize(), QSize(64, 64));
    // Qt::ReturnByValue selects the overload that returns a pixmap instead of a pointer; the
    // pixmap is null when the label has no picture.
    EXPECT_FALSE(logo->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(Find<QWidget>(&dialog, "layoutWidget")->geometry(), QRect(10, 10, 66, 291));
    EXPECT_EQ(Find<QWidget>(&dialog, "verticalLayoutWidget")->geometry(), QRect(80, 10, 311, 291));
    // With ClickFocus a field takes the keyboard when it is clicked, but the Tab key does not stop
    // at it.
    for (const char* field : {"userName", "userEmail", "description"})
        EXPECT_EQ(Find<QWidget>(&dialog, field)->focusPolicy(), Qt::ClickFocus) << field;
    EXPECT_EQ(Find<QDialogButtonBox>(&dialog, "buttonBox")->standardButtons(),
              QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
}

// The cases fix these rules: the text after the last "=" is the version, so "version=1.2=3" gives
// "3"; a later annotation replaces an earlier one unless its value is empty, so "1.0" followed by
// an empty one stays "1.0"; the marker may stand inside an argument, as in
// "x--annotation=version=9"; its case matters; and without a value the version is "0.0.0".
TEST(QCrashDialogForm, TakesTheVersionFromTheLastVersionAnnotation)
{
    const struct
    {
        std::vector<std::string> args;
        const char* version;
    } cases[] = {
        {{}, "0.0.0"},
        {Args({"reporter"}), "0.0.0"},
        {Args({"reporter", "--annotation=version=1.5.68"}), "1.5.68"},
        {Args({"reporter", "--database=/tmp/x", "--annotation=version=1.5.68", "--no-rate-limit"}), "1.5.68"},
        {Args({"reporter", "--annotation=version="}), "0.0.0"},
        {Args({"reporter", "--annotation=version=1.2=3"}), "3"},
        {Args({"reporter", "--annotation=version=1.0", "--annotation=version=2.0"}), "2.0"},
        {Args({"reporter", "--annotation=version=1.0", "--annotation=version="}), "1.0"},
        {Args({"reporter", "x--annotation=version=9"}), "9"},
        {Args({"reporter", "--annotation=Version=9"}), "0.0.0"},
    };
    for (const auto& c : cases) {
        // The argv pointers need writable strings that stay where they are, so the copy is
        // complete before the first address is taken and is not changed afterwards.
        std::vector<std::string> copy = c.args;
        std::vector<char*> argv;
        for (std::string& arg : copy)
            argv.push_back(&arg[0]);
        // The closing null matches what main() receives and is not counted in the size passed
        // below. With no arguments the dialog gets a count of 0 and an argv whose first element is
        // null.
        argv.push_back(nullptr);
        QCrashDialog dialog;
        dialog.SetArgs(static_cast<int>(copy.size()), argv.data());
        EXPECT_EQ(dialog.Version(), QString::fromLatin1(c.version)) << (copy.empty() ? "" : copy.back());
    }
}

TEST(QCrashDialogForm, ChecksTheFieldsInOrderAndKeepsThemForCorrection)
{
    const struct
    {
        const char* name;
        const char* email;
        const char* description;
        const char* error; // empty: the send starts
    } cases[] = {
        {"", "", "", "Email cannot be empty"},
        {"Ada", "", "It froze.", "Email cannot be empty"},
        {"", "ada@example", "", "Email format is incorrect."},
        {"Ada", "a@b.c", "It froze.", "Email format is incorrect."},
        {"Ada", "ada@example.com ", "It froze.", "Email format is incorrect."},
        {"", "ada@example.com", "", "Description cannot be empty."},
        {"", "ada@example.com", "It froze.", "Name cannot be empty."},
        {"Ada", "ADA@EXAMPLE.COM", "   ", ""},
        {" ", "ada.l+crash@mail.example.co", "It froze.", ""},
        {"Ada", "ada@example.museum", "It froze.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        QCrashDialog dialog;
        // The folder does not exist, so a case that passes the checks starts a send without
        // touching real reports.
        dialog.setCrashDumpPath(QStringLiteral("/nonexistent/pending/"));
        Fill(dialog, QString::fromUtf8(c.name), QString::fromUtf8(c.email), QString::fromUtf8(c.description));
        dialog.open();
        dialog.on_buttonBox_accepted();

        // Ok answers with exactly one sheet: the error of the failed check, or the waiting message
        // once the send has started.
        const QList<MessageDialog*> sheets = dialog.findChildren<MessageDialog*>();
        ASSERT_EQ(sheets.size(), 1);
        const SMessage shown = crashtest::Texts(sheets.front());
        if (*c.error != '\0') {
            EXPECT_EQ(shown.title, QStringLiteral("Error"));
            EXPECT_EQ(shown.text, QString::fromUtf8(c.error));
            // Dismissed is also what a cancelled dialog reports, so a refused form leaves the
            // outcome as if nothing had been sent.
            EXPECT_EQ(dialog.Outcome(), EOutcome::Dismissed);
        } else {
            EXPECT_EQ(shown.title, QStringLiteral("Report problem"));
            EXPECT_EQ(dialog.Outcome(), EOutcome::Sending);
        }
        EXPECT_TRUE(dialog.isVisible()) << "Ok alone does not close the form";
        EXPECT_EQ(Find<QLineEdit>(&dialog, "userEmail")->text(), QString::fromUtf8(c.email));
        // Closes the sheet and carries out pending deletions while the dialog, a local of this
        // loop, still exists.
        sheets.front()->done(0);
        widgettest::FlushDeferredDeletes();
    }
}

// Prepares both folders with files that must be sent and files that must not, so a test can tell
// from the archive and from what is left whether the dialog chose correctly.
class QCrashDialogSend : public CrashReporterFixture
{
protected:
    void SetUp() override
    {
        CrashReporterFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so without this check
        // the writes below would go on with a folder that may not exist.
        if (HasFatalFailure())
            return;
        // The two visible logs belong in the archive. The hidden log and the settings file lie
        // beside them to show that they are left out.
        Write(Data() + "webcam.log", "2026.01.01 10:00:00.000 (Thread ID=1) [INFO] fresh line\r\n");
        Write(Data() + "webcam_old.log", "older lines\r\n");
        Write(Data() + ".hidden.log", "not a log of the application\n");
        Write(Data() + "settings.dat", "uploads_enabled=0\n");
        m_reports = QStringList{AddReport("PYXA-CRASH-REPORT 1\nsignal 11 SIGSEGV\n"),
                                AddReport("PYXA-CRASH-REPORT 1\nsignal 6 SIGABRT\n")};
        // Has the name of one of the application's logs but other content, so a send that packed
        // this file instead of a fresh copy would be noticed.
        Write(Pending() + "webcam.log", "a stale copy\n");
        Write(Pending() + "notes.txt", "not part of a report\n");
    }

    // Answers uploads and tickets as the desk would, and notes what the pending folder held when
    // the ticket was asked for.
    void Desk(const SHttpAnswer& upload, const SHttpAnswer& ticket)
    {
        // The answers are captured by value because the handler runs after Desk has returned.
        // Requests are told apart by the end of their path: one that does not end in
        // "/requests.json" gets the upload answer.
        m_desk.SetHandler([this, upload, ticket](const SHttpRequest& request) {
            if (request.Path().endsWith(QStringLiteral("/requests.json"))) {
                m_pendingAtTicket = Entries(Pending());
                return ticket;
            }
            return upload;
        });
    }

    SMessage Send(QCrashDialog& dialog)
    {
        dialog.setCrashDumpPath(Pending());
        // The "%2" in the description would be taken for a placeholder if the text went through a
        // later QString::arg call; the ticket's body is checked for it unchanged.
        Fill(dialog, QStringLiteral("Ada Lovelace"), QStringLiteral("ada@example.com"),
             QStringLiteral("It crashed when I unplugged the camera. 100%2 sure."));
        return SendAndCloseFinalMessage(dialog);
    }

    // File names in the order they were added. Their numbers rise and are padded with zeros, so
    // the list is already sorted and can be compared with a sorted one.
    QStringList m_reports;
    // Overwritten at each ticket request and not cleared in between, so it tells something about a
    // send only if that send got as far as the ticket.
    QStringList m_pendingAtTicket;
};

TEST_F(QCrashDialogSend, PacksTheReportsWithTheLogsUploadsThemAndOpensATicket)
{
    Desk(SHttpAnswer::Ok(R"({"upload":{"token":"tok-123"}})"),
         SHttpAnswer::Ok(R"({"request":{"status":"new"}})"));
    QCrashDialog dialog(nullptr, Config());
    std::vector<std::string> args = {"reporter", "--annotation=version=1.2.3"};
    char* argv[] = {&args[0][0], &args[1][0], nullptr};
    dialog.SetArgs(2, argv);

    const SMessage final = Send(dialog);
    EXPECT_EQ(final.title, QStringLiteral("Info"));
    EXPECT_EQ(final.text, QStringLiteral("Successfully send all reports!"));
    EXPECT_EQ(dialog.Outcome(), EOutcome::Sent);
    // The description field also serves as the progress log: the dialog adds lines below the
    // user's text, and this is the last one after a successful send.
    EXPECT_TRUE(Find<QTextEdit>(&dialog, "description")->toPlainText().endsWith("\nFinished working"));

    EXPECT_EQ(LogToolArguments(),
              QStringList({"show", "--style", "compact", "--last", "1h", "--info", "--no-debug", "-predicate",
                           "eventMessage contains \"[Pyxa]\"", "--debug"}));

    const QList<SHttpRequest> requests = m_desk.Requests();
    ASSERT_EQ(requests.size(), 2);
    const SHttpRequest& upload = requests[0];
    EXPECT_EQ(upload.Path(), QStringLiteral("/api/v2/uploads.json"));
    EXPECT_EQ(upload.Query().toString(), QStringLiteral("filename=dumps.zip"));
    EXPECT_EQ(upload.Header("Content-Type"), QByteArray("application/binary"));

    // The dumps first, then the logs: a fresh copy of each of the application's, and the extract.
    const crashtest::SArchive archive = crashtest::ReadArchive(upload.body);
    ASSERT_TRUE(archive.error.isEmpty()) << archive.error.toStdString();
    ASSERT_EQ(archive.names.size(), 5);
    // The order between the groups is checked by position, two dumps and then three logs. Within a
    // group it is left open, which is why both lists are sorted before the comparison.
    QStringList dumps = archive.names.mid(0, 2), logs = archive.names.mid(2);
    dumps.sort();
    logs.sort();
    EXPECT_EQ(dumps, m_reports);
    EXPECT_EQ(logs, QStringList({"webcam.log", "webcam_driver.log", "webcam_old.log"}));
    EXPECT_EQ(archive.contents[m_reports[1]], QByteArray("PYXA-CRASH-REPORT 1\nsignal 6 SIGABRT\n"));
    // The pending folder held another webcam.log, so equal content shows that the log was copied
    // anew from the data folder.
    EXPECT_EQ(archive.contents["webcam.log"], Read(Data() + "webcam.log"));
    EXPECT_EQ(archive.contents["webcam_driver.log"], QByteArray(crashtest::c_logToolOutput));

    const QJsonObject ticket = QJsonDocument::fromJson(requests[1].body).object()["request"].toObject();
    EXPECT_EQ(ticket["subject"].toString(), QStringLiteral("Pyxa Crash Reporter"));
    EXPECT_EQ(ticket["requester"].toObject()["name"].toString(),
              QStringLiteral("Crash report from Ada Lovelace"));
    EXPECT_EQ(ticket["requester"].toObject()["email"].toString(), QStringLiteral("ada@example.com"));
    // This token came from the upload's answer, so finding it here shows that the ticket refers to
    // the archive just uploaded and that the upload was finished first.
    EXPECT_EQ(ticket["comment"].toObject()["uploads"].toString(), QStringLiteral("tok-123"));
    // Only the beginning is compared, up to the version given through SetArgs; more text may
    // follow it.
    EXPECT_TRUE(ticket["comment"].toObject()["body"].toString().startsWith(
        "It crashed when I unplugged the camera. 100%2 sure.\n-------------\nPyxa Crash Reporter version: "
        "1.2.3\n"));

    // The reports were still there while the ticket was asked for; afterwards only what the
    // send did not take is left.
    for (const QString& report : m_reports)
        EXPECT_TRUE(m_pendingAtTicket.contains(report));
    // The old webcam.log is gone as well: the fresh copy took its name and was removed after the
    // send.
    EXPECT_EQ(Entries(Pending()), QStringList({"notes.txt"}));
    EXPECT_TRUE(QFileInfo::exists(Data() + "webcam.log")) << "the application keeps its log";
}

// A report whose name is not UTF-8 is sent under a readable name; what is no regular file (a
// pipe, a link to a device) is neither packed nor removed.
TEST_F(QCrashDialogSend, OnlyRegularFilesAreSentAndEveryNameStaysReadable)
{
    const std::string pending = QFile::encodeName(Pending()).toStdString();
    const std::string data = QFile::encodeName(Data()).toStdString();
    // The lone byte E9 is not valid UTF-8. The name is therefore built from bytes and opened with
    // the system call, since a QString could not carry it unchanged; in the archive it is expected
    // as "crash%E9.dmp".
    const std::string raw = pending + "crash\xe9.dmp";
    {
        const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "latin-1 named", 13), 13);
        ::close(fd);
    }
    // Opening a pipe for reading blocks while nobody writes to it, and /dev/zero never ends, so a
    // dialog that tried to read one of these would hang instead of finishing the send. Their names
    // end in .log and .dmp, so only their kind can exclude them.
    ASSERT_EQ(::mkfifo((pending + "pipe.log").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((data + "fifo.log").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (pending + "zero.dmp").c_str()), 0);
    Desk(SHttpAnswer::Ok(R"({"upload":{"token":"tok-123"}})"),
         SHttpAnswer::Ok(R"({"request":{"status":"new"}})"));
    QCrashDialog dialog(nullptr, Config());

    const SMessage final = Send(dialog);
    EXPECT_EQ(final.text, QStringLiteral("Successfully send all reports!"));
    ASSERT_FALSE(m_desk.Requests().isEmpty());
    const crashtest::SArchive archive = crashtest::ReadArchive(m_desk.Requests().first().body);
    ASSERT_TRUE(archive.error.isEmpty()) << archive.error.toStdString();
    EXPECT_EQ(archive.contents.value(QStringLiteral("crash%E9.dmp")), QByteArray("latin-1 named"));
    for (const char* name : {"pipe.log", "fifo.log", "zero.dmp"})
        EXPECT_FALSE(archive.names.contains(QLatin1String(name))) << name;
    // lstat describes the link itself. stat would follow zero.dmp to the device and could not show
    // that the link is still there.
    struct stat status;
    EXPECT_NE(::lstat(raw.c_str(), &status), 0) << "sent, and so gone";
    EXPECT_EQ(::lstat((pending + "pipe.log").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(::lstat((pending + "zero.dmp").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

// Each case breaks one step. The stage says how far the requests must have got, and the text how
// the message begins. The cases run one after another on the same pending folder, which also shows
// that a failure leaves it fit for the next attempt.
TEST_F(QCrashDialogSend, AFailedSendKeepsTheReportsAndEndsWhenItsMessageIsClosed)
{
    const SHttpAnswer uploaded = SHttpAnswer::Ok(R"({"upload":{"token":"tok-123"}})");
    const SHttpAnswer closed = SHttpAnswer::Behaviour(SHttpAnswer::EBehaviour::Close);
    const struct
    {
        const char* name;
        bool breakArchive;
        SHttpAnswer upload;
        SHttpAnswer ticket;
        QString text;
        int stage; // 0 nothing was sent, 1 the upload was asked for, 2 also the ticket
    } cases[] = {
        {"archive", true, uploaded, uploaded,
         QStringLiteral("Zip creation failed with error: Couldn't open "), 0},
        {"upload refused", false,
         SHttpAnswer::Status(422, "Unprocessable Entity", R"({"description":"Too large"})"), uploaded,
         QStringLiteral("File upload failed with error: Too large"), 1},
        {"upload unreachable", false, closed, uploaded, c_network, 1},
        {"ticket refused", false, uploaded, SHttpAnswer::Ok(R"({"request":{"status":"solved"}})"),
         QStringLiteral("Ticket creation failed with error: error"), 2},
        {"ticket unreachable", false, uploaded, closed, c_network, 2},
    };
    const QStringList before = Entries(Pending());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server keeps its requests across the cases, so the ones from earlier cases are
        // skipped when counting below.
        const int requestsBefore = m_desk.RequestCount();
        if (c.breakArchive)
            QDir().mkdir(Pending() + "dumps.zip");
        Desk(c.upload, c.ticket);
        QCrashDialog dialog(nullptr, Config());

        const SMessage final = Send(dialog);
        EXPECT_EQ(final.title, QStringLiteral("Error"));
        EXPECT_TRUE(final.text.startsWith(c.text)) << final.text.toStdString();
        EXPECT_EQ(dialog.Outcome(), EOutcome::Failed);
        int uploads = 0, tickets = 0;
        for (const SHttpRequest& request : m_desk.Requests().mid(requestsBefore))
            ++(request.Path().endsWith(QStringLiteral("/requests.json")) ? tickets : uploads);
        // (The network library asks once more when a connection closes without an answer.)
        EXPECT_EQ(uploads > 0, c.stage >= 1);
        EXPECT_EQ(tickets > 0, c.stage == 2);
        if (c.stage == 2) {
            for (const QString& report : m_reports)
                EXPECT_TRUE(m_pendingAtTicket.contains(report));
        }
        // The reports wait for the next run; the copies, the extract and the archive are gone.
        QStringList expected = before;
        // The old webcam.log had the name of a log the dialog copies, so it was replaced and then
        // removed with the copies. The other entries must be unchanged.
        expected.removeAll(QStringLiteral("webcam.log"));
        // The blocking folder is not the dialog's archive and must survive its cleanup. Sorting
        // puts the added name where Entries lists it.
        if (c.breakArchive) {
            expected << QStringLiteral("dumps.zip");
            expected.sort();
        }
        EXPECT_EQ(Entries(Pending()), expected);
        // Clears the way for the next case. Where no such folder was made the call fails, which
        // does not matter.
        QDir().rmdir(Pending() + "dumps.zip");
    }
}

// A build without the support desk or the archive password says so before anything is collected,
// in the message of the step that needs it; the reports stay for a build that can send them.
TEST_F(QCrashDialogSend, WhatTheBuildLacksIsSaidBeforeAnythingIsCollected)
{
    // Clearing the password in the settings stands for a build without one only if c_zip_pass is
    // empty too. Otherwise the two cases without a password are skipped and just "no desk" runs.
    const bool buildHasPassword = !QString::fromUtf8(c_zip_pass).isEmpty();
    // With both missing, the message about the desk is expected, so the desk has to be checked
    // before the password.
    const struct
    {
        const char* what;
        bool desk;
        bool password;
        QString text;
    } cases[] = {
        {"neither", false, false,
         QStringLiteral("File upload failed with error: The support desk is not configured in this build")},
        {"no desk", false, true,
         QStringLiteral("File upload failed with error: The support desk is not configured in this build")},
        {"no password", true, false,
         QStringLiteral(
             "Zip creation failed with error: The archive password is not configured in this build")},
    };
    const QStringList before = Entries(Pending());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.password && buildHasPassword)
            continue;
        SCrashDialogConfig config = Config();
        // The address and the e-mail stay set: a missing token alone is enough for the desk to
        // count as not configured.
        if (!c.desk)
            config.desk.apiToken.clear();
        if (!c.password)
            config.archivePassword.clear();
        QCrashDialog dialog(nullptr, config);
        const SMessage final = Send(dialog);
        EXPECT_EQ(final.title, QStringLiteral("Error"));
        EXPECT_EQ(final.text, c.text);
        EXPECT_EQ(dialog.Outcome(), EOutcome::Failed);
        EXPECT_TRUE(LogToolArguments().isEmpty()) << "nothing was collected";
        // Even the old webcam.log is still there, unlike after a send that fails later, so no log
        // was copied into the folder.
        EXPECT_EQ(Entries(Pending()), before);
        EXPECT_EQ(m_desk.RequestCount(), 0);
    }
}

// The archive is opened before the log tool is run, so the missing folder ends the send with
// nothing collected. The folder must not be created on the way either.
TEST_F(QCrashDialogSend, AMissingPendingFolderEndsTheSendWithAnError)
{
    QDir(Pending()).removeRecursively();
    QCrashDialog dialog(nullptr, Config());
    const SMessage final = Send(dialog);
    EXPECT_EQ(final.title, QStringLiteral("Error"));
    EXPECT_EQ(final.text,
              QStringLiteral("Zip creation failed with error: Couldn't open ") + Pending() + "dumps.zip");
    EXPECT_EQ(dialog.Outcome(), EOutcome::Failed);
    EXPECT_EQ(m_desk.RequestCount(), 0);
    EXPECT_TRUE(LogToolArguments().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(Pending()));
}

TEST_F(QCrashDialogSend, CancelOrClosingEndsWithoutTouchingThePendingFolder)
{
    const QStringList before = Entries(Pending());
    for (const bool cancel : {true, false}) {
        QCrashDialog dialog(nullptr, Config());
        dialog.setCrashDumpPath(Pending());
        Fill(dialog, QStringLiteral("Ada"), QStringLiteral("ada@example.com"), QStringLiteral("It froze."));
        // Queued before exec() and run once its event loop has started; a direct call would come
        // before the dialog is running. The two passes cover the button and the closing of the
        // window.
        QTimer::singleShot(0, &dialog, [&dialog, cancel] {
            if (cancel)
                widgettest::FindButton(&dialog, QStringLiteral("Cancel"))->click();
            else
                dialog.close();
        });
        dialog.exec();
        EXPECT_EQ(dialog.Outcome(), EOutcome::Dismissed);
    }
    EXPECT_EQ(Entries(Pending()), before);
    EXPECT_EQ(m_desk.RequestCount(), 0);
    EXPECT_TRUE(LogToolArguments().isEmpty());
}

} // namespace
