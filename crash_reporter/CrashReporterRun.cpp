#include "crash_reporter/CrashReporterRun.h"

#include "crash_reporter/capture/CrashCapture.h"

#include "client/crash_report_database.h"
#include "handler/handler_main.h"
#include "tools/tool_support.h"

#include <QApplication>
#include <QFile>

int RunCrashReporter(int& argc, char** argv, const QString& databaseFolder,
                     const CrashDialogRunner& runDialog)
{
    // Returns once the program it served has gone, or at once with a hint when started without
    // the handler's options (by hand, for one): either way earlier reports may be waiting.
    crashpad::HandlerMain(argc, argv, nullptr);

    const auto database = crashpad::CrashReportDatabase::Initialize(
        base::FilePath(crashpad::ToolSupport::CommandLineArgumentToFilePathStringType(
            QFile::encodeName(databaseFolder).toStdString())));
    if (!database)
        return 0;
    std::vector<crashpad::CrashReportDatabase::Report> reports;
    database->GetPendingReports(&reports);
    if (reports.empty())
        return 0;

    const QCrashDialog::EOutcome outcome =
        runDialog(argc, argv, databaseFolder + QStringLiteral("/pending/"));
    // A report whose send failed (or was cut short) is offered again at the next run.
    if (outcome == QCrashDialog::EOutcome::Dismissed || outcome == QCrashDialog::EOutcome::Sent) {
        for (const auto& report : reports)
            database->DeleteReport(report.uuid);
    }
    return 0;
}

QCrashDialog::EOutcome ShowCrashDialog(int& argc, char** argv, const QString& pendingFolder)
{
    QCoreApplication::setOrganizationName(QStringLiteral("vendraco"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QApplication application(argc, argv);
    // After the application object, so that a display that cannot be opened is not a crash.
    StartCrashHandler(QString());

    QCrashDialog dialog;
    dialog.setCrashDumpPath(pendingFolder);
    dialog.SetArgs(argc, argv);
    dialog.exec();
    return dialog.Outcome();
}
