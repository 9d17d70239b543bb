// A program of the system dies of a fault; the crash reporter it started as its handler finds the
// report. The crash reporter itself is then made to crash while it offers the report, and its
// next run sends both reports to the (fake) support desk.

#include "CrashReporterFixture.h"
#include "QtPrinters.h"

#include "crash_reporter/CrashReporterRun.h"
#include "crash_reporter/capture/CrashCapture.h"

#include "client/crash_report_database.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using crashtest::CrashReporterFixture;
using crashtest::SMessage;
using pyxa_test::SHttpAnswer;
using namespace std::chrono_literals;
using EOutcome = QCrashDialog::EOutcome;

// Waits for `done` to hold, checking every 20 ms; false after a minute.
bool Eventually(const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The processes whose parent is this one.
std::vector<pid_t> Children()
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...: the name may hold blanks and brackets, so read after the last ')'.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == getpid())
            children.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return children;
}

// Whether the process has a handler of `signal` installed.
bool Catches(pid_t pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

// The exit status of a child, or -1 when it did not end within a minute.
int WaitStatus(pid_t pid)
{
    int status = -1;
    const bool ended = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    return ended ? status : -1;
}

class CrashToDesk : public CrashReporterFixture
{
protected:
    static void SetUpTestSuite()
    {
        // The crash reporter runs as a grandchild of the crashing program, which leaves it to us.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    void SetUp() override
    {
        CrashReporterFixture::SetUp();
        // Both programs keep their database in the data folder of the (test's) user.
        m_data = PyxaDataFolder();
        QDir(m_data).removeRecursively();
        QDir().mkpath(Pending());
    }

    void TearDown() override
    {
        for (const pid_t child : Children()) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }

    // Runs the crashing program with the crash reporter as its handler; returns its wait status.
    int RunProgram(const char* mode)
    {
        QProcess program;
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(CRASHING_PROGRAM),
                      {QString::fromLatin1(mode), QStringLiteral(CRASH_REPORTER)});
        EXPECT_TRUE(program.waitForFinished(60000));
        return program.exitStatus() == QProcess::CrashExit ? -1 : program.exitCode();
    }

    std::vector<crashpad::CrashReportDatabase::Report> PendingReports()
    {
        std::vector<crashpad::CrashReportDatabase::Report> reports;
        auto database = crashpad::CrashReportDatabase::Initialize(
            base::FilePath(QFile::encodeName(Data()).toStdString()));
        if (database)
            database->GetPendingReports(&reports);
        return reports;
    }
};

TEST_F(CrashToDesk, AProgramThatEndsNormallyLeavesNothingAndItsHandlerEnds)
{
    EXPECT_EQ(RunProgram("exit"), 0);
    // Its handler, the one process it leaves to us, ends on its own with nothing to offer.
    int status = -1;
    ASSERT_TRUE(Eventually([&] { return waitpid(-1, &status, WNOHANG) > 0; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(PendingReports().empty());
    EXPECT_TRUE(Children().empty());
}

TEST_F(CrashToDesk, ACrashIsFoundByTheCrashReporterAndSentToTheDesk)
{
    RunProgram("crash");
    ASSERT_EQ(PendingReports().size(), 1u);

    // The crash reporter, started as the program's handler, found the report: it shows its
    // dialog, and has started capturing its own crashes for that.
    std::vector<pid_t> children;
    ASSERT_TRUE(Eventually([&] {
        children = Children();
        return children.size() == 1 && Catches(children[0], SIGABRT);
    })) << "the crash reporter did not offer the report";
    const pid_t reporter = children[0];
    ASSERT_EQ(kill(reporter, SIGABRT), 0);
    const int status = WaitStatus(reporter);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    ASSERT_EQ(PendingReports().size(), 2u);

    // The next run sends both to the desk.
    m_desk.SetHandler([](const pyxa_test::SHttpRequest& request) {
        return request.Path().endsWith(QStringLiteral("/uploads.json"))
                   ? SHttpAnswer::Ok(R"({"upload":{"token":"tok-9"}})")
                   : SHttpAnswer::Ok(R"({"request":{"status":"open"}})");
    });
    std::string name = "Pyxa Crash Reporter";
    std::string version = "--annotation=version=1.5.68";
    char* argv[] = {&name[0], &version[0], nullptr};
    int argc = 2;
    SMessage final;
    testing::internal::CaptureStderr();
    RunCrashReporter(argc, argv, Data(), [&](int& n, char** v, const QString& pendingFolder) {
        QCrashDialog dialog(nullptr, Config());
        dialog.setCrashDumpPath(pendingFolder);
        dialog.SetArgs(n, v);
        crashtest::Fill(dialog, QStringLiteral("Ada"), QStringLiteral("ada@example.com"),
                        QStringLiteral("The application vanished."));
        final = crashtest::SendAndCloseFinalMessage(dialog);
        return dialog.Outcome();
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(final.text, QStringLiteral("Successfully send all reports!"));
    EXPECT_TRUE(PendingReports().empty());

    const QList<pyxa_test::SHttpRequest> requests = m_desk.Requests();
    ASSERT_EQ(requests.size(), 2);
    const crashtest::SArchive archive = crashtest::ReadArchive(requests[0].body);
    ASSERT_TRUE(archive.error.isEmpty()) << archive.error.toStdString();
    QByteArray program, reporterReport;
    for (const QString& entry : archive.names) {
        if (!entry.endsWith(".dmp"))
            continue;
        const QByteArray report = archive.contents[entry];
        (report.contains("\nexecutable " CRASHING_PROGRAM "\n") ? program : reporterReport) = report;
    }
    EXPECT_TRUE(
        program.contains("\nsignal 11 SIGSEGV\ncode 1 SEGV_MAPERR\nfault-address 0x0000000000000020\n"))
        << program.toStdString();
    EXPECT_TRUE(program.contains("\nannotation version=1.5.68\n"));
    EXPECT_TRUE(program.contains("\n  2026.01.01 10:00:00.000 (Thread ID=1) [ERROR] the camera went away\n"));
    EXPECT_TRUE(reporterReport.contains("Pyxa Crash Reporter\nsignal 6 SIGABRT\ncode 0 SI_USER\nsender-pid " +
                                        QByteArray::number(getpid()) + "\n"))
        << reporterReport.toStdString();
    EXPECT_TRUE(archive.names.contains("webcam.log"));
    EXPECT_TRUE(archive.contents["webcam.log"].contains("the camera went away"));

    const QJsonObject ticket = QJsonDocument::fromJson(requests[1].body).object()["request"].toObject();
    EXPECT_EQ(ticket["comment"].toObject()["uploads"].toString(), QStringLiteral("tok-9"));
    EXPECT_TRUE(
        ticket["comment"].toObject()["body"].toString().contains("Pyxa Crash Reporter version: 1.5.68"));
}

} // namespace
