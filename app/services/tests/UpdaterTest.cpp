// The update check end to end against a fake update server: its windows are answered as a user
// would, the package is opened by a recorder, and every check must end with exactly one
// `finished` carrying the right flag.

#include "services/QUpdater.h"
#include "services/QWaitingDialog.h"

#include "CapturedLog.h"
#include "FakeHttpServer.h"
#include "QtPrinters.h"
#include "support/widgets/WidgetTest.h"

#include "dialogs/MessageDialog.h"
#include "shell/PWASettings.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using pyxa_test::CFakeHttpServer;
using pyxa_test::SHttpAnswer;
using pyxa_test::SHttpRequest;
using EBehaviour = SHttpAnswer::EBehaviour;

// Longest time, in milliseconds, that one wait for a window, a label text or a signal may take. A
// wait that runs out gives a null window or an empty flag list, which the caller then turns into a
// test failure.
constexpr int c_waitMs = 20000;
// The repeated text is 20 characters long, so the package has 10,000 bytes.
const QByteArray c_package = QByteArray("disk image of 1.6.0 ").repeated(500);
// The last path segment of PackageUrl with its %20 turned into spaces. The updater is expected to
// save the package under this name, unless a file of that name is already there.
const QString c_packageName = QStringLiteral("Pyxa Webcam 1.6.0.dmg");

// A description whose one entry names `version`, `minimum` and the package at `url`.
QByteArray Description(const char* version, const char* minimum, const QString& url,
                       const QByteArray& sha256 = {})
{
    // Only the opening brace of the "mac" object is written here; its closing one is among those
    // of the return statement. Values go in without JSON escaping, so they must hold no quotes or
    // backslashes.
    QByteArray mac = R"({"version":")" + QByteArray(version) + R"(","min_required_version":")" + minimum +
                     R"(","url":")" + url.toUtf8() + '"';
    // Without a digest the key is left out altogether, rather than sent empty. The argument is the
    // raw hash, 32 bytes for SHA-256, and is sent as 64 hex digits.
    if (!sha256.isEmpty())
        mac += R"(,"sha256":")" + sha256.toHex() + '"';
    // Of the five closing braces the first ends the "mac" object and the other four end
    // "platform", "1", "protocol" and the document. An unfinished brace count would turn every
    // case into one of an unusable description.
    return R"({"protocol":{"1":{"platform":{"mac":)" + mac + "}}}}}";
}

// The visible windows of that type that are still alive.
template <class T> QList<T*> Visible()
{
    // Qt also lists top-level widgets that are hidden or that wait for their deferred deletion, so
    // the visibility test is what tells an open window from one already dealt with.
    QList<T*> found;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<T*>(widget); window && window->isVisible())
            found << window;
    }
    return found;
}

// Polls Visible until a window of the type shows up and returns the first one found, or null when
// c_waitMs has passed. The caller has to check for null and doesn't own the window.
template <class T> T* WaitForWindow()
{
    T* window = nullptr;
    widgettest::WaitFor(
        [&] {
            const QList<T*> found = Visible<T>();
            window = found.isEmpty() ? nullptr : found.first();
            return window != nullptr;
        },
        c_waitMs);
    return window;
}

// A missing label gives a text such as "<no message>", so that the comparison fails with a
// readable value instead of crashing on a null pointer. The window itself must not be null.
QString LabelText(const QWidget* window, const char* name)
{
    const auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

// Holds the server, the folders and the recorder for one test. GoogleTest builds a new fixture for
// each test, so nothing in the members carries over between tests; within a test that loops over
// cases it does, and the loop has to reset it.
class UpdaterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its directory or its server.
        ASSERT_TRUE(m_dir.isValid());
        // Comes before anything reads settings, because setPath has no effect on QSettings objects
        // that already exist. File-based user settings then land in the temporary directory.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           m_dir.path() + QStringLiteral("/config"));
        ASSERT_TRUE(m_server.Listen());
        // The two answers are looked up when a request comes in, so a test changes what the server
        // says just by assigning the members. Any path other than that of the description gets the
        // package answer.
        m_server.SetHandler([this](const SHttpRequest& request) {
            return request.Path() == QLatin1String("/webcam/webcam.json") ? m_description : m_packageAnswer;
        });
        // The folder is only named here, not created; a test that needs it beforehand has to make
        // it.
        m_config.downloadFolder = Downloads();
        // Stands in for opening the package. The path is recorded before the result is returned,
        // so an open that is refused shows up in m_opened as well.
        m_config.opener = [this](const QString& path) {
            m_opened << path;
            return m_openerWorks;
        };
    }

    // Dialogs still visible are reported as failures and then hidden, so that WaitForWindow in the
    // next test can't pick up an old one. This also covers a test that an ASSERT ended halfway.
    void TearDown() override
    {
        // Nothing of a scenario may be left open for the next.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget) && widget->isVisible()) {
                // ADD_FAILURE doesn't end the function, so the remaining windows are still hidden
                // and the deferred deletes still run.
                ADD_FAILURE() << "left open: " << widget->metaObject()->className();
                widget->hide();
            }
        }
        widgettest::FlushDeferredDeletes();
    }

    QString Downloads() const { return m_dir.path() + QStringLiteral("/Downloads"); }
    // The file name is percent-encoded here, while c_packageName is its plain form.
    QString PackageUrl() const
    {
        return m_server.Url(QStringLiteral("/p/Pyxa%20Webcam%201.6.0.dmg")).toString();
    }
    // Hidden files are included, so a partial download left under a dot name would be noticed too.
    // The list is sorted by name, and it is empty when the folder doesn't exist.
    QStringList Files() const { return QDir(Downloads()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    // Waits for the one `finished` of a check, then makes sure no second one follows.
    QList<bool> Finished(QSignalSpy& spy)
    {
        // On a timeout the spy is still empty, and so is the returned list, which then differs
        // from any expected flag.
        widgettest::WaitFor([&] { return !spy.isEmpty(); }, c_waitMs);
        // The event loop keeps running for another 150 ms, in which a second emission would be
        // caught by the spy.
        QTest::qWait(150);
        QList<bool> flags;
        // The spy is read but not cleared: on a spy used for several checks the list grows with
        // each of them.
        for (const QList<QVariant>& emitted : spy)
            flags << emitted.at(0).toBool();
        return flags;
    }

    // Declared first and so destroyed last: the directory, with the downloads in it, is removed
    // after the other members are gone.
    QTemporaryDir m_dir;
    pyxa_test::CCapturedLog m_log;
    CFakeHttpServer m_server;
    // Has no useful default; each test assigns it before its check starts.
    SHttpAnswer m_description;
    SHttpAnswer m_packageAnswer = SHttpAnswer::Ok(c_package, "application/octet-stream");
    // Handed to each QUpdater when it is constructed, so a test has to make its changes before
    // that.
    SUpdaterConfig m_config;
    QStringList m_opened;
    // What the recorder returns as the result of opening; false plays a package that couldn't be
    // opened.
    bool m_openerWorks = true;
};

// Runs a table of scenarios, each with an updater of its own. An iteration resets the shared
// state, starts the check, answers the windows in the order they appear (update window, progress
// window, error sheet) and then compares everything the check left behind.
TEST_F(UpdaterTest, EveryCheckEndsOnceWithTheRightFlag)
{
    // The raw hash of the true package. One case serves the matching package with it, another
    // serves different bytes and must end without a file.
    const QByteArray digest = QCryptographicHash::hash(c_package, QCryptographicHash::Sha256);
    const QString proposition = QStringLiteral(
        "Pyxa Webcam App 1.6.0 is now available - you have 1.5.68. Would you like to download it now?");
    const QString upToDate =
        QStringLiteral("Pyxa Webcam App 1.5.68 is currently the latest version available.");
    const QString updateUpp = QStringLiteral("Please update upp before using");
    const QString networkError = QStringLiteral("Check your internet connection and try again.");
    // The rows below fill these fields by position. A field added anywhere but at the end shifts
    // all values after it, and neighbouring flags such as `user` and `silent` would be swapped
    // without a compiler error.
    struct SCase
    {
        const char* what;
        QByteArray description; // empty: the description fetch fails (404)
        // Passed to CheckUpdate: true for a check the user asked for, false for an automatic one.
        bool user;
        // Passed to the constructor. With it, a failed description fetch shows no sheet even when
        // the user asked for the check.
        bool silent;
        const char* skipped; // stored before the check
        QString windowText;  // the update window's message; empty: none is shown
        const char* answer;  // a button's text, "close" or "escape"
        // What is done with the progress window: "" nothing (when the download fails, it may be
        // gone before it is seen), "install", "cancel", "close", "close when ready".
        const char* download;
        SHttpAnswer package;
        QString sheet; // an error sheet's text; empty: none
        // The flag `finished` has to carry. It is true when the package was opened, and when a
        // forced update that had been offered was turned down or cancelled; otherwise the
        // application goes on.
        bool quit;
        // In the rows, a user check that got a usable description resets the stored version (1.5.0
        // becomes 0.0.0), while one with an unusable description leaves 1.5.0 in place.
        const char* skippedAfter;
        bool opened;
        QStringList files; // left in the Downloads folder
    };
    // Copied now, because the loop overwrites m_packageAnswer with the package of each case.
    const SHttpAnswer ok = m_packageAnswer;
    // The package request gets no answer, so the download is still under way when the test cancels
    // it or closes its window.
    const SHttpAnswer never = SHttpAnswer::Behaviour(EBehaviour::NoAnswer);
    const QString url = PackageUrl();
    // The running version is 1.5.68 throughout: a description of 1.5.68 means up to date, one of
    // 1.6.0 an update, and 1.6.0 as the minimum too makes that update forced. A skipped version
    // wins over a forced one in an automatic check.
    const std::vector<SCase> cases{
        {"automatic, up to date",
         Description("1.5.68", "", url),
         false,
         false,
         "0.0.0",
         {},
         "",
         "",
         ok,
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"user, up to date",
         Description("1.5.68", "", url),
         true,
         false,
         "1.5.0",
         upToDate,
         "OK",
         "",
         ok,
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"user, up to date, closed",
         Description("1.5.68", "", url),
         true,
         false,
         "1.5.0",
         upToDate,
         "close",
         "",
         ok,
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"automatic, skipped",
         Description("1.6.0", "", url),
         false,
         false,
         "1.6.0",
         {},
         "",
         "",
         ok,
         {},
         false,
         "1.6.0",
         false,
         {}},
        {"automatic, skipped though forced",
         Description("1.6.0", "1.6.0", url),
         false,
         false,
         "1.6.0",
         {},
         "",
         "",
         ok,
         {},
         false,
         "1.6.0",
         false,
         {}},
        {"user, skipped: offered still",
         Description("1.6.0", "", url),
         true,
         false,
         "1.6.0",
         proposition,
         "Remind Me Later",
         "",
         ok,
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"skip",
         Description("1.6.0", "", url),
         false,
         false,
         "0.0.0",
         proposition,
         "Skip This Version",
         "",
         ok,
         {},
         false,
         "1.6.0",
         false,
         {}},
        {"close box skips",
         Description("1.6.0", "", url),
         false,
         false,
         "0.0.0",
         proposition,
         "close",
         "",
         ok,
         {},
         false,
         "1.6.0",
         false,
         {}},
        {"Escape skips",
         Description("1.6.0", "", url),
         false,
         false,
         "0.0.0",
         proposition,
         "escape",
         "",
         ok,
         {},
         false,
         "1.6.0",
         false,
         {}},
        {"install",
         Description("1.6.0", "", url, digest),
         false,
         false,
         "0.0.0",
         proposition,
         "Install Update",
         "install",
         ok,
         {},
         true,
         "0.0.0",
         true,
         {c_packageName}},
        {"forced install",
         Description("1.6.0", "1.6.0", url),
         false,
         false,
         "0.0.0",
         "A new update of Pyxa Webcam App is available. Please press OK to download and install it.",
         "OK",
         "install",
         ok,
         {},
         true,
         "0.0.0",
         true,
         {c_packageName}},
        {"forced window closed",
         Description("1.6.0", "1.6.0", url),
         false,
         false,
         "0.0.0",
         "A new update of Pyxa Webcam App is available. Please press OK to download and install it.",
         "close",
         "",
         ok,
         updateUpp,
         true,
         "0.0.0",
         false,
         {}},
        {"download cancelled",
         Description("1.6.0", "", url),
         false,
         false,
         "0.0.0",
         proposition,
         "Install Update",
         "cancel",
         never,
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"download window closed",
         Description("1.6.0", "", url),
         false,
         false,
         "0.0.0",
         proposition,
         "Install Update",
         "close",
         never,
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"forced download cancelled",
         Description("1.6.0", "1.6.0", url),
         false,
         false,
         "0.0.0",
         "A new update of Pyxa Webcam App is available. Please press OK to download and install it.",
         "OK",
         "cancel",
         never,
         updateUpp,
         true,
         "0.0.0",
         false,
         {}},
        {"closed when ready: the package stays",
         Description("1.6.0", "", url),
         false,
         false,
         "0.0.0",
         proposition,
         "Install Update",
         "close when ready",
         ok,
         {},
         false,
         "0.0.0",
         false,
         {c_packageName}},
        {"forced, closed when ready",
         Description("1.6.0", "1.6.0", url),
         false,
         false,
         "0.0.0",
         "A new update of Pyxa Webcam App is available. Please press OK to download and install it.",
         "OK",
         "close when ready",
         ok,
         updateUpp,
         true,
         "0.0.0",
         false,
         {c_packageName}},
        {"package not found",
         Description("1.6.0", "", url),
         false,
         false,
         "0.0.0",
         proposition,
         "Install Update",
         "",
         SHttpAnswer::Status(404, "Not Found"),
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"package differs from its digest",
         Description("1.6.0", "", url, digest),
         false,
         false,
         "0.0.0",
         proposition,
         "Install Update",
         "",
         SHttpAnswer::Ok("tampered", "application/octet-stream"),
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"no package address",
         Description("1.6.0", "", QString()),
         false,
         false,
         "0.0.0",
         proposition,
         "Install Update",
         "",
         ok,
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"a package type that is not opened",
         Description("1.6.0", "", m_server.Url("/p/update.sh").toString()),
         false,
         false,
         "0.0.0",
         proposition,
         "Install Update",
         "",
         ok,
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"plain http elsewhere",
         Description("1.6.0", "", "http://updates.example.invalid/p/a.dmg"),
         false,
         false,
         "0.0.0",
         proposition,
         "Install Update",
         "",
         ok,
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"description fetch fails, automatic",
         {},
         false,
         false,
         "0.0.0",
         {},
         "",
         "",
         ok,
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"description fetch fails, user but silent",
         {},
         true,
         true,
         "0.0.0",
         {},
         "",
         "",
         ok,
         {},
         false,
         "0.0.0",
         false,
         {}},
        {"description fetch fails, user",
         {},
         true,
         false,
         "0.0.0",
         {},
         "",
         "",
         ok,
         networkError,
         false,
         "0.0.0",
         false,
         {}},
        {"unusable description, user",
         R"({"protocol":{}})",
         true,
         false,
         "1.5.0",
         {},
         "",
         "",
         ok,
         networkError,
         false,
         "1.5.0",
         false,
         {}},
        {"unusable description, automatic",
         "not json",
         false,
         false,
         "1.5.0",
         {},
         "",
         "",
         ok,
         {},
         false,
         "1.5.0",
         false,
         {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a package left by an earlier case would still be there, and the next one
        // would be saved under a numbered name and fail the file comparison.
        QDir(Downloads()).removeRecursively();
        m_opened.clear();
        // The server counts on through all cases, so the requests of this case are measured from
        // here.
        const int requests = m_server.RequestCount();
        m_description =
            c.description.isEmpty() ? SHttpAnswer::Status(404, "Not Found") : SHttpAnswer::Ok(c.description);
        m_packageAnswer = c.package;
        // Has to be stored before the check starts. The rows use 0.0.0 where no version is
        // skipped.
        PWASettings().SetSkippedVersion(QVersionNumber::fromString(QString::fromLatin1(c.skipped)));

        QUpdater updater(m_server.Url(QStringLiteral("/webcam/webcam.json")).toString(),
                         QStringLiteral("1.5.68"), c.silent, nullptr, m_config);
        // Attached before the check is started, so that even a `finished` emitted straight away is
        // counted.
        QSignalSpy finished(&updater, &QUpdater::finished);
        // This call has to return while the check is still going on: the windows it leads to are
        // answered further down, on the same thread.
        updater.CheckUpdate(c.user);

        // A case without a text expects no update window. One that appeared all the same would be
        // caught by the visibility checks at the end.
        if (!c.windowText.isEmpty()) {
            QUpdateDialog* window = WaitForWindow<QUpdateDialog>();
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(window->windowTitle(), QStringLiteral("Pyxa Webcam App"));
            EXPECT_EQ(LabelText(window, "label_message"), c.windowText);
            const QString answer = QString::fromLatin1(c.answer);
            // close() takes the same path as the window's close box, and Escape goes through the
            // dialog's key handling. Any other answer is the text of the button to click.
            if (answer == QLatin1String("close"))
                window->close();
            else if (answer == QLatin1String("escape"))
                QTest::keyClick(window, Qt::Key_Escape);
            else
                widgettest::FindButton(window, answer)->click();
        }
        const QString download = QString::fromLatin1(c.download);
        if (!download.isEmpty()) {
            QWaitingDialog* progress = WaitForWindow<QWaitingDialog>();
            ASSERT_NE(progress, nullptr);
            EXPECT_EQ(progress->windowTitle(), QStringLiteral("Updating Pyxa Webcam App"));
            // One button serves both stages, reading CANCEL during the download and Install
            // afterwards, so it is looked up once and its text is checked in either branch.
            auto* button = progress->findChild<QPushButton*>(QStringLiteral("btn_close"));
            if (download == QLatin1String("cancel") || download == QLatin1String("close")) {
                // The description is the first request and the package the second. With 7 requests
                // before the case, the wait ends at 9, when the download has really begun, so the
                // cancel hits a running download and not one about to start.
                ASSERT_TRUE(m_server.WaitForRequests(requests + 2));
                EXPECT_EQ(LabelText(progress, "lbl_message"), QStringLiteral("Downloading update..."));
                EXPECT_EQ(button->text(), QStringLiteral("CANCEL"));
                if (download == QLatin1String("cancel"))
                    button->click();
                else
                    progress->close();
            } else {
                // Reached for "install" and "close when ready", which need the whole package on
                // disk. Closing the window at this point leaves the package in the folder but
                // opens nothing.
                ASSERT_TRUE(widgettest::WaitFor(
                    [&] { return LabelText(progress, "lbl_message") == QLatin1String("Ready to Install"); },
                    c_waitMs));
                EXPECT_EQ(button->text(), QStringLiteral("Install"));
                if (download == QLatin1String("install"))
                    button->click();
                else
                    progress->close();
            }
        }
        if (!c.sheet.isEmpty()) {
            MessageDialog* sheet = WaitForWindow<MessageDialog>();
            ASSERT_NE(sheet, nullptr);
            EXPECT_EQ(LabelText(sheet, "message"), c.sheet);
            // Gives a `finished` that comes too early the time to arrive, before the next line
            // looks for it.
            QTest::qWait(50);
            // When the application is to quit, `finished` must still be outstanding while the
            // sheet is open. When it isn't to quit, `!c.quit` is true and either order passes.
            EXPECT_TRUE(finished.isEmpty() || !c.quit) << "the application waits until the message was read";
            sheet->accept();
        }
        // Compares the whole list, so a missing signal, a second one and a wrong flag all fail
        // here.
        EXPECT_EQ(Finished(finished), QList<bool>{c.quit});
        EXPECT_TRUE(Visible<QWaitingDialog>().isEmpty());
        EXPECT_TRUE(Visible<QUpdateDialog>().isEmpty());
        EXPECT_EQ(PWASettings().GetSkippedVersion().toString(), QString::fromLatin1(c.skippedAfter));
        // The full path is compared, which also shows that the package was opened once and from
        // the Downloads folder.
        EXPECT_EQ(m_opened,
                  c.opened ? QStringList{Downloads() + QLatin1Char('/') + c_packageName} : QStringList());
        EXPECT_EQ(Files(), c.files);
        // Windows that were closed in this case are deleted now, while its updater still exists,
        // and don't linger into the next case.
        widgettest::FlushDeferredDeletes();
    }
    // The log is collected over all cases, so one case that started an update is enough for this.
    EXPECT_TRUE(m_log.Contains(QStringLiteral("[QUpdater::OnPropositionFinished]: start update.")));
}

// The Downloads folder already holds a file with the package's name, and the opener refuses. The
// package must be saved beside that file, and the user must be told where it is.
TEST_F(UpdaterTest, AFailedOpenKeepsTheApplicationAndTheUsersFile)
{
    // The folder doesn't exist yet in a fresh fixture, and QFile doesn't create missing folders.
    QDir().mkpath(Downloads());
    QFile mine(Downloads() + QLatin1Char('/') + c_packageName);
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("the user's own file");
    // Closing writes the content to disk before the updater looks at the folder; the same object
    // is reopened at the end to read it back.
    mine.close();
    m_openerWorks = false;
    m_description = SHttpAnswer::Ok(Description("1.6.0", "", PackageUrl()));

    QUpdater updater(m_server.Url(QStringLiteral("/webcam/webcam.json")).toString(), QStringLiteral("1.5.68"),
                     false, nullptr, m_config);
    QSignalSpy finished(&updater, &QUpdater::finished);
    updater.CheckUpdate(false);
    QUpdateDialog* window = WaitForWindow<QUpdateDialog>();
    ASSERT_NE(window, nullptr);
    widgettest::FindButton(window, QStringLiteral("Install Update"))->click();
    QWaitingDialog* progress = WaitForWindow<QWaitingDialog>();
    ASSERT_NE(progress, nullptr);
    ASSERT_TRUE(widgettest::WaitFor(
        [&] { return LabelText(progress, "lbl_message") == QLatin1String("Ready to Install"); }, c_waitMs));
    progress->findChild<QPushButton*>(QStringLiteral("btn_close"))->click();

    // The number goes before the extension, so the file keeps its type.
    const QString saved = Downloads() + QStringLiteral("/Pyxa Webcam 1.6.0 (2).dmg");
    // Checked right after the click without a wait: the opener has to be called within the click
    // itself.
    EXPECT_EQ(m_opened, QStringList{saved});
    MessageDialog* sheet = WaitForWindow<MessageDialog>();
    ASSERT_NE(sheet, nullptr);
    // Only the path is checked, not the wording around it.
    EXPECT_TRUE(LabelText(sheet, "message").contains(saved));
    sheet->accept();
    EXPECT_EQ(Finished(finished), QList<bool>{false}) << "nothing opened: the application goes on";
    ASSERT_TRUE(mine.open(QIODevice::ReadOnly));
    EXPECT_EQ(mine.readAll(), "the user's own file");
}

// One updater is used for several checks, to show that each check ends and leaves the updater
// ready for another.
TEST_F(UpdaterTest, ChecksInARowEndOnceEach)
{
    m_description = SHttpAnswer::Ok(Description("1.5.68", "", PackageUrl()));
    QUpdater updater(m_server.Url(QStringLiteral("/webcam/webcam.json")).toString(), QStringLiteral("1.5.68"),
                     false, nullptr, m_config);
    QSignalSpy finished(&updater, &QUpdater::finished);
    for (int check = 1; check <= 3; ++check) {
        updater.CheckUpdate(false);
        // The spy keeps the earlier emissions, so the expected sizes are 1, 2 and 3.
        EXPECT_EQ(Finished(finished).size(), check);
    }

    // A check asked for while the description is on its way is not started.
    SHttpAnswer slow = SHttpAnswer::Ok(Description("1.5.68", "", PackageUrl()));
    // Long enough for both calls below to be made before the description arrives.
    slow.delayMs = 300;
    m_description = slow;
    // Drops the three emissions of the loop, so that the list below holds this check alone.
    finished.clear();
    const int requests = m_server.RequestCount();
    updater.CheckUpdate(false);
    updater.CheckUpdate(true);
    EXPECT_EQ(Finished(finished), QList<bool>{false});
    // A second check that was merely queued would take another 300 ms, longer than the 150 ms for
    // which Finished goes on watching. Its request to the server is what would give it away.
    EXPECT_EQ(m_server.RequestCount(), requests + 1);
    EXPECT_TRUE(Visible<QUpdateDialog>().isEmpty()) << "the ignored user check shows nothing";
}

} // namespace

// A server that never ends its description or its package, or trickles it in, ends the check all
// the same, leaving nothing in the Downloads folder.
TEST_F(UpdaterTest, EndlessOrTricklingAnswersEndTheCheck)
{
    // Sends 32,768 bytes every millisecond and never stops, which comes to 1 << 20 bytes after 32
    // pieces.
    SHttpAnswer endless = SHttpAnswer::Behaviour(EBehaviour::Endless);
    endless.trickleBytes = 32 * 1024;
    endless.trickleIntervalMs = 1;
    SHttpAnswer trickle = SHttpAnswer::Behaviour(EBehaviour::Trickle);
    // The genuine package, only slow, and its description carries no digest. If the download were
    // allowed to complete, the progress window would wait for an answer and `finished` would not
    // come.
    trickle.body = c_package;
    trickle.trickleIntervalMs = 50;
    // Set before the updaters of the loop are constructed, since they take m_config then. The
    // endless description has to be ended without help from a setting made here.
    m_config.packageLimits = {1 << 20, 600};
    struct SCase
    {
        const char* what;
        SHttpAnswer description;
        bool offered; // the update is offered, and taken
        SHttpAnswer package;
    };
    const SHttpAnswer newer = SHttpAnswer::Ok(Description("1.6.0", "", PackageUrl()));
    // The first row copies the default package answer before the loop assigns a new one.
    const std::vector<SCase> cases{
        {"endless description", endless, false, m_packageAnswer},
        {"endless package", newer, true, endless},
        {"trickling package", newer, true, trickle},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        m_description = c.description;
        m_packageAnswer = c.package;
        QUpdater updater(m_server.Url(QStringLiteral("/webcam/webcam.json")).toString(),
                         QStringLiteral("1.5.68"), false, nullptr, m_config);
        QSignalSpy finished(&updater, &QUpdater::finished);
        updater.CheckUpdate(false);
        // The endless description never yields an update to offer, so that case goes straight to
        // waiting for `finished`.
        if (c.offered) {
            QUpdateDialog* window = WaitForWindow<QUpdateDialog>();
            ASSERT_NE(window, nullptr);
            widgettest::FindButton(window, QStringLiteral("Install Update"))->click();
        }
        EXPECT_EQ(Finished(finished), QList<bool>{false});
        EXPECT_TRUE(Visible<QWaitingDialog>().isEmpty());
        // The folder isn't emptied between these cases, so each has to remove its own partial
        // file.
        EXPECT_EQ(Files(), QStringList());
        widgettest::FlushDeferredDeletes();
    }
}
