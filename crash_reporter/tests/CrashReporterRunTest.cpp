/*
 * Tests a run of the crash reporter from its arguments to what is left in the pending folder, with
 * a lambda in place of the real dialog. Run builds an argv, calls RunCrashReporter in this process
 * and keeps what the lambda was given and what went to stderr, which the tests then check. The
 * last test starts the built program instead, as a separate process with a data folder of its own.
 */
#include "CrashReporterFixture.h"
#include "QtPrinters.h"

#include "crash_reporter/CrashReporterRun.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

using crashtest::CrashReporterFixture;
using crashtest::Entries;
using EOutcome = QCrashDialog::EOutcome;

class CrashReporterRun : public CrashReporterFixture
{
protected:
    struct SDialogCall
    {
        // Counts up over several runs, and args grows likewise, so a test that calls Run
        // repeatedly resets m_dialog in between.
        int count = 0;
        QString pendingFolder;
        QStringList args;
    };

    // Runs the program's run with these arguments; the dialog answers `outcome` after `during`.
    int Run(QStringList args, EOutcome outcome, std::function<void()> during = {})
    {
        args.prepend(QStringLiteral("Pyxa Crash Reporter"));
        std::vector<QByteArray> bytes;
        for (const QString& arg : args)
            bytes.push_back(arg.toLocal8Bit());
        // The pointers lead into the arrays in bytes, which is complete by now and must stay
        // unchanged until the run returns.
        std::vector<char*> argv;
        for (QByteArray& arg : bytes)
            argv.push_back(arg.data());
        // As in main, a null ends argv and argc leaves it out: with no arguments given, argc is 1
        // and argv holds two entries.
        argv.push_back(nullptr);
        int argc = static_cast<int>(bytes.size());
        testing::internal::CaptureStderr();
        const int result =
            RunCrashReporter(argc, argv.data(), Data(), [&](int& n, char** v, const QString& pendingFolder) {
                ++m_dialog.count;
                m_dialog.pendingFolder = pendingFolder;
                for (int i = 0; i < n; ++i)
                    m_dialog.args << QString::fromLocal8Bit(v[i]);
                // Called before the outcome is returned, so changes made to the folder here come
                // before the run acts on that outcome.
                if (during)
                    during();
                return outcome;
            });
        m_stderr = QString::fromStdString(testing::internal::GetCapturedStderr());
        return result;
    }

    SDialogCall m_dialog;
    QString m_stderr;
};

TEST_F(CrashReporterRun, NothingPendingEndsAtOnceWithoutTheDialog)
{
    // A file that is no report must not bring up the dialog, although the pending folder is not
    // empty.
    Write(Pending() + "webcam.log", "not a report\n");
    EXPECT_EQ(Run({}, EOutcome::Dismissed), 0);
    EXPECT_EQ(m_dialog.count, 0);
    EXPECT_TRUE(m_stderr.contains("--database is required")) << m_stderr.toStdString();
}

TEST_F(CrashReporterRun, PendingReportsAreOfferedWithThePendingFolderAndTheArguments)
{
    AddReport("report");
    EXPECT_EQ(Run({"-platform", "offscreen", "--annotation=version=1.5.68"}, EOutcome::Dismissed), 0);
    ASSERT_EQ(m_dialog.count, 1);
    // The database folder ends with a separator before "/pending/" is added.
    EXPECT_EQ(m_dialog.pendingFolder, Data() + "/pending/");
    EXPECT_TRUE(m_dialog.pendingFolder.endsWith("//pending/"));
    EXPECT_EQ(m_dialog.args,
              QStringList({"Pyxa Crash Reporter", "-platform", "offscreen", "--annotation=version=1.5.68"}));
    // Without the handler's options the hint comes first, and the reports are offered all the same.
    EXPECT_TRUE(m_stderr.contains("unrecognized argument '-platform'")) << m_stderr.toStdString();
}

TEST_F(CrashReporterRun, SentAndDismissedReportsAreDeletedOthersOfferedAgain)
{
    const struct
    {
        EOutcome outcome;
        bool deleted;
    } cases[] = {
        {EOutcome::Dismissed, true},
        {EOutcome::Sent, true},
        {EOutcome::Failed, false},
        {EOutcome::Sending, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        // Failed and Sending leave their reports behind, so each case starts from an empty folder.
        QDir(Pending()).removeRecursively();
        QDir().mkpath(Pending());
        const QString first = AddReport("first");
        const QString second = AddReport("second");
        QString later;
        Run({}, c.outcome, [&] {
            // A sent report is already gone from the folder when the run deletes it.
            if (c.outcome == EOutcome::Sent)
                QFile::remove(Pending() + first);
            // Written while the dialog was up: not offered this time, so not deleted.
            later = AddReport("later");
        });
        EXPECT_EQ(m_dialog.count, 1);
        m_dialog = {};
        // Only the later report is left after Dismissed or Sent; after Failed or Sending all three
        // are.
        QStringList expected{later};
        if (!c.deleted)
            expected << first << second;
        expected.sort();
        EXPECT_EQ(Entries(Pending()), expected);
    }
}

TEST(CrashReporterProgram, WithNothingPendingItEndsAtOnceWithZero)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Keeps the program away from the real user's data folder, where pending reports would bring
    // up the dialog.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(CRASH_REPORTER), QStringList());
    ASSERT_TRUE(program.waitForFinished(60000));
    // The exit code means something only after a normal exit.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(program.readAllStandardError().contains("Pyxa Crash Reporter: --database is required"));
    // It made its database in the data folder of the user.
    EXPECT_TRUE(QFileInfo(home.path() + "/" PYXA_BUNDLE_ID "/pending").isDir());
}

} // namespace
