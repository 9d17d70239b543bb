/*
 * Prepares the crash-report database in the shared data folder and starts the crash-reporting
 * library's handler on it. StartCrashHandler fails when the database cannot be opened, before any
 * handler is started.
 */
#include "crash_reporter/capture/CrashCapture.h"

#include "crash_reporter/capture/CaptureBuildSettings.h"

#include <PyxaAppVersion.h>

#include "client/crash_report_database.h"
#include "client/crashpad_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

// encodeName gives the bytes the file system uses for the name, which is the form base::FilePath
// holds here.
base::FilePath ToFilePath(const QString& path)
{
    return base::FilePath(QFile::encodeName(path).toStdString());
}

} // namespace

QString PyxaDataFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           QLatin1Char('/') + QStringLiteral(PYXA_BUNDLE_ID_VALUE) + QLatin1Char('/');
    QDir().mkpath(folder);
    return folder;
}

QString CrashReporterPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Pyxa Crash Reporter");
}

bool StartCrashHandler(const QString& handler)
{
    const QString data = PyxaDataFolder();
    const base::FilePath database = ToFilePath(data);
    const auto db = crashpad::CrashReportDatabase::Initialize(database);
    if (!db)
        return false;
    // Stored in the database's settings, so it is set before a handler starts working on them.
    db->GetSettings()->SetUploadsEnabled(false);

    crashpad::CrashpadClient client;
    // The "version" annotation reaches the handler as "--annotation=version=...", the argument
    // QCrashDialog::SetArgs reads for the ticket.
    return client.StartHandler(handler.isEmpty() ? base::FilePath() : ToFilePath(handler), database, database,
                               std::string(), {{"version", PYXA_APP_VERSION_VALUE}}, {"--no-rate-limit"},
                               true, true, {ToFilePath(data + QStringLiteral("webcam.log"))});
}
