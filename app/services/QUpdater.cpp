/*
 * Fetches a JSON description of the latest version, compares it with the installed one and leads
 * the user through proposition, download and install. The path runs from CheckUpdate to
 * onJsonDownloaded, a proposition window, StartUpdateDownload, onUpdateDownloaded and
 * OnInstallStart. One downloader serves both the description and the package, so m_fetching keeps
 * the two requests from overlapping, and each stage connects its own slots before it starts. A
 * check that was started ends in the finished signal: true once the package was opened or a forced
 * update was refused, otherwise false.
 */
#include "services/QUpdater.h"

#include "services/QWaitingDialog.h"
#include "services/ServicesBuildSettings.h"
#include "services/UpdateDescription.h"

#include "crash_reporter/common/WriteLog.h"
#include "dialogs/MessageDialog.h"
#include "shell/PWASettings.h"

#include <QApplication>
#include <QDesktopServices>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace {

const QString c_display_name = QStringLiteral("Pyxa Webcam App");
const QString c_update_upp = QStringLiteral("Please update upp before using");
constexpr int c_timeout_ms = 15000;

QString CurrentThread()
{
    return QString::number(reinterpret_cast<quintptr>(QThread::currentThread()), 16);
}

void Log(const char* function, const QString& tail)
{
    WriteLog(QStringLiteral("[QUpdater::%1]: %2").arg(QLatin1String(function), tail));
}

bool OpenWithDesktop(const QString& path)
{
    // fromLocalFile makes a proper file URL of the path; a plain QUrl would read the C of
    // C:/a/b.msi as the scheme.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

} // namespace

QString UpdateDescriptionUrlFromBuild()
{
    const QString server = QStringLiteral(PYXA_UPDATE_URL_VALUE);
    return server.isEmpty() ? QString() : server + QStringLiteral("/webcam/webcam.json");
}

QUpdater::QUpdater(const QString& jsonUrl, const QString& installedVersion, bool silent, QObject* parent,
                   const SUpdaterConfig& config)
    : QObject(parent), m_downloader(this), m_jsonUrl(jsonUrl),
      m_installedVersion(ParseVersion(installedVersion)), m_silent(silent),
      m_downloadFolder(config.downloadFolder.isEmpty()
                           ? QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)
                           : config.downloadFolder),
      m_opener(config.opener ? config.opener : OpenWithDesktop),
      m_descriptionLimits(config.descriptionLimits), m_packageLimits(config.packageLimits)
{
}

// The downloader, a member, goes first and takes a running request with it; a shown progress
// window is left alone; a half-written package is removed.
QUpdater::~QUpdater() = default;

void QUpdater::SetSilent(bool silent)
{
    m_silent = silent;
}

void QUpdater::CheckUpdate(bool userInitiated)
{
    Log("CheckUpdate", QStringLiteral("+, thr=%1").arg(CurrentThread()));
    // The downloader holds one request: a check asked for meanwhile is not started.
    if (m_fetching) {
        Log("CheckUpdate", QStringLiteral("- a download is under way; check not started"));
        return;
    }
    // Recorded only after the test above, so that a check that is turned away does not change how
    // the running one reports its result.
    m_userInitiated = userInitiated;
    connect(&m_downloader, qOverload<const QByteArray&>(&QFileDownloader::finished), this,
            &QUpdater::onJsonDownloaded, Qt::UniqueConnection);
    connect(&m_downloader, &QFileDownloader::error, this, &QUpdater::onJsonDownloadError,
            Qt::UniqueConnection);
    // Set before start: if start reports a failure from inside the call, the handler clears the
    // flag, and setting it afterwards would leave it stuck and block later checks.
    m_fetching = true;
    m_downloader.start(QUrl(m_jsonUrl, QUrl::TolerantMode), QString(), c_timeout_ms, m_descriptionLimits);
    Log("CheckUpdate", QStringLiteral("-"));
}

void QUpdater::onJsonDownloaded(const QByteArray& json)
{
    m_fetching = false;
    // Cuts everything connected to the downloader, so that a package download begun later is heard
    // only by the slots it connects itself.
    disconnect(&m_downloader, nullptr, nullptr, nullptr);
    Log("onJsonDownloaded", QStringLiteral("+"));

    // A description that names no version is a failed check, not a sign of being up to date.
    SUpdateDescription description;
    QString unusable;
    if (!ParseUpdateDescription(json, description, unusable)) {
        onJsonDownloadError(unusable);
        return;
    }
    m_latestVersion = description.version;
    m_updateUrl = description.url;
    m_sha256 = description.sha256;
    const QVersionNumber minRequired = description.minRequiredVersion;
    WriteLog(QStringLiteral("\ninstalled version: %1\nmin required version: %2\nlatest version: %3\nurl: %4")
                 .arg(m_installedVersion.toString(), minRequired.toString(), m_latestVersion.toString(),
                      m_updateUrl.toString()));
    // With 2.1.0 installed, a minimum of 2.2.0 forces the update and one of 2.0.0 does not. Kept
    // in a member because the answer to the proposition and an aborted download are judged by it
    // later.
    m_forceUpdate = minRequired > m_installedVersion;

    // An installed version equal to the latest or ahead of it, say 3.1.0 against 3.0.0, counts as
    // up to date. When the user asked, finished waits until the window is answered.
    if (!(m_latestVersion > m_installedVersion)) {
        if (m_userInitiated)
            ShowMessage_UpToDate();
        else
            emit finished(false);
        return;
    }
    // Before the forced test: an automatic check does not offer a skipped version, forced or not.
    if (m_latestVersion == PWASettings().GetSkippedVersion() && !m_userInitiated) {
        emit finished(false);
        return;
    }
    if (m_forceUpdate)
        ShowMessage_ForceUpdateProposition();
    else
        ShowMessage_UpdateProposition();
    Log("onJsonDownloaded", QStringLiteral("-"));
}

void QUpdater::onJsonDownloadError(const QString& msg)
{
    m_fetching = false;
    // Not left for a package download of an update window still open, whose error it would end.
    disconnect(&m_downloader, qOverload<const QByteArray&>(&QFileDownloader::finished), this,
               &QUpdater::onJsonDownloaded);
    disconnect(&m_downloader, &QFileDownloader::error, this, &QUpdater::onJsonDownloadError);
    Log("onJsonDownloadError", QStringLiteral("+ Error: \"%1\", thr=%2").arg(msg, CurrentThread()));
    if (!m_silent && m_userInitiated)
        ShowSheet(QStringLiteral("Network Error"),
                  QStringLiteral("Check your internet connection and try again."), nullptr);
    // Emitted before the sheet appears, since ShowSheet only queues it; closing that sheet
    // triggers nothing more.
    emit finished(false);
}

// Only creates the window: the caller connects onUserAction and then opens it. It has no parent to
// delete it, so the slot that receives the answer must do so.
QUpdateDialog* QUpdater::OpenUpdateWindow(const QString& heading, const QString& text, int buttons)
{
    auto* window =
        new QUpdateDialog(nullptr, heading, text, buttons, Qt::RichText, Qt::Dialog, QSize(-1, -1));
    window->setWindowTitle(c_display_name);
    return window;
}

void QUpdater::ShowMessage_UpToDate()
{
    QUpdateDialog* window =
        OpenUpdateWindow(QStringLiteral("You\u2019re up-to-date!"),
                         QStringLiteral("%1 %2 is currently the latest version available.")
                             .arg(c_display_name, m_installedVersion.toString()),
                         QUpdateDialogButtons::OK_ONLY);
    connect(window, &QUpdateDialog::onUserAction, this, &QUpdater::OnUpToDateFinished);
    window->open();
}

void QUpdater::OnUpToDateFinished(QUpdateDialogState state)
{
    Log("OnUpToDateFinished", QStringLiteral("dlg=%1").arg(static_cast<int>(state)));
    PWASettings().SetSkippedVersion(QVersionNumber(0, 0, 0));
    emit finished(false);
    // The window is still inside its own Answer or reject, which goes on to close it after this
    // slot returns, so it must not be deleted at once.
    if (QObject* window = sender())
        window->deleteLater();
}

void QUpdater::ShowMessage_ForceUpdateProposition()
{
    // Only OK is offered, but Escape and the close box still answer CANCEL, which
    // OnPropositionFinished takes as a refusal.
    WriteLog(QStringLiteral("[%1]: +").arg(QStringLiteral("ShowMessage_ForceUpdateProposition")));
    QUpdateDialog* window =
        OpenUpdateWindow(QStringLiteral("A new version of %1 available!").arg(c_display_name),
                         QStringLiteral("A new update of %1 is available. Please press OK to download and "
                                        "install it.")
                             .arg(c_display_name),
                         QUpdateDialogButtons::OK_ONLY);
    connect(window, &QUpdateDialog::onUserAction, this, &QUpdater::OnPropositionFinished);
    window->open();
}

void QUpdater::ShowMessage_UpdateProposition()
{
    QUpdateDialog* window = OpenUpdateWindow(
        QStringLiteral("A new version of %1 available!").arg(c_display_name),
        QStringLiteral("%1 %2 is now available - you have %3. Would you like to download it now?")
            .arg(c_display_name, m_latestVersion.toString(), m_installedVersion.toString()),
        QUpdateDialogButtons::UPDATE_PROPOSITION);
    connect(window, &QUpdateDialog::onUserAction, this, &QUpdater::OnPropositionFinished);
    window->open();
}

void QUpdater::OnPropositionFinished(QUpdateDialogState state)
{
    Log("OnPropositionFinished", QStringLiteral("dlg=%1").arg(static_cast<int>(state)));
    QObject* window = sender();
    switch (state) {
    case QUpdateDialogState::OK:
        Log("OnPropositionFinished", QStringLiteral("start update."));
        StartUpdateDownload(m_updateUrl);
        break;
    case QUpdateDialogState::CANCEL:
        Log("OnPropositionFinished", QStringLiteral("skip this version."));
        // A forced update cannot be skipped: the version is not recorded, and finished(true)
        // follows once the user closes the error sheet.
        if (m_forceUpdate) {
            Log("OnPropositionFinished", QStringLiteral("force update closed."));
            ShowForcedUpdateRefused();
        } else {
            PWASettings().SetSkippedVersion(m_latestVersion);
            emit finished(false);
        }
        break;
    default:
        // Remind Me Later answers NO and lands here. Storing 0.0.0 replaces an earlier skip, so
        // the next automatic check offers the version again.
        PWASettings().SetSkippedVersion(QVersionNumber(0, 0, 0));
        emit finished(false);
        break;
    }
    if (window)
        window->deleteLater();
}

void QUpdater::StartUpdateDownload(const QUrl& url)
{
    Log("StartUpdateDownload", QStringLiteral("+"));
    if (m_fetching) {
        // A second proposition answered while the first one's package is still on its way.
        Log("StartUpdateDownload", QStringLiteral("- a download is under way"));
        emit finished(false);
        return;
    }
    // Only a package of an expected type under a plain name is saved and later opened.
    const QString fileName = PackageFileName(url);
    QString error;
    if (fileName.isEmpty()) {
        // Failures before the download starts end in the same handler as later ones, which copes
        // with there being no progress window yet.
        onUpdateDownloadError(QStringLiteral("no package to download at \"%1\"").arg(url.toString()));
        return;
    }
    if (!m_package.Create(m_downloadFolder, fileName, error)) {
        onUpdateDownloadError(error);
        return;
    }
    // Names the temporary file while the download runs; onUpdateDownloaded replaces it with the
    // path from Complete, which is the one OnInstallStart opens.
    m_filePath = m_package.TemporaryPath();

    m_waitingDialog = new QWaitingDialog(QStringLiteral("Updating %1").arg(c_display_name), nullptr, true);
    m_waitingDialog->setMessage(QStringLiteral("Downloading update..."));
    connect(&m_downloader, &QFileDownloader::downloadProgress, m_waitingDialog, &QWaitingDialog::setProgress,
            Qt::UniqueConnection);
    connect(m_waitingDialog, &QWaitingDialog::closed, this, &QUpdater::OnAbortDownloading,
            Qt::UniqueConnection);
    connect(m_waitingDialog, &QWaitingDialog::clicked, this, &QUpdater::OnAbortDownloading,
            Qt::UniqueConnection);
    connect(&m_downloader, qOverload<>(&QFileDownloader::finished), this, &QUpdater::onUpdateDownloaded,
            Qt::UniqueConnection);
    connect(&m_downloader, &QFileDownloader::error, this, &QUpdater::onUpdateDownloadError,
            Qt::UniqueConnection);
    m_waitingDialog->show();
    m_fetching = true;
    m_downloader.start(url, m_filePath, c_timeout_ms, m_packageLimits);
    Log("StartUpdateDownload", QStringLiteral("-"));
}

void QUpdater::onUpdateDownloaded()
{
    m_fetching = false;
    WriteLog(QStringLiteral("[%1]: +").arg(QStringLiteral("onUpdateDownloaded")));
    // Checked before it gets its own name: a package that is not the one described is not kept.
    QString error;
    const QString path = m_package.Complete(m_sha256, error);
    if (path.isEmpty()) {
        onUpdateDownloadError(error);
        return;
    }
    m_filePath = path;
    if (m_waitingDialog) {
        m_waitingDialog->setMessage(QStringLiteral("Ready to Install"));
        m_waitingDialog->setButtonText(QStringLiteral("Install"));
        // Until now the button meant cancel. Without this cut one click would both abort and
        // install; it also drops the closed connection, which is therefore made again below.
        disconnect(m_waitingDialog, nullptr, nullptr, nullptr);
        connect(m_waitingDialog, &QWaitingDialog::closed, this, &QUpdater::OnAbortDownloading,
                Qt::UniqueConnection);
        connect(m_waitingDialog, &QWaitingDialog::clicked, this, &QUpdater::OnInstallStart,
                Qt::UniqueConnection);
    }
    WriteLog(QStringLiteral("[%1]: -").arg(QStringLiteral("onUpdateDownloaded")));
}

void QUpdater::OnInstallStart()
{
    WriteLog(QStringLiteral("[QUpdater::%1]").arg(QStringLiteral("OnInstallStart")));
    // Released first: with its signals cut, the closing window cannot reach OnAbortDownloading and
    // end the check a second time.
    ReleaseWaitingDialog();
    if (!m_opener(m_filePath)) {
        // Nothing was started: the application stays, and the user learns where the package is.
        Log("OnInstallStart", QStringLiteral("Error: could not open \"%1\"").arg(m_filePath));
        ShowErrorThenFinish(
            QStringLiteral("Error!"),
            QStringLiteral("The update was saved as %1 but could not be opened.").arg(m_filePath), false);
        return;
    }
    emit finished(true);
}

void QUpdater::onUpdateDownloadError(const QString& msg)
{
    m_fetching = false;
    // A failed download is only logged, with no sheet for the user, and finished carries false
    // even when the update was forced.
    Log("onUpdateDownloadError", QStringLiteral("Error: %1").arg(msg));
    m_package.Discard();
    ReleaseWaitingDialog();
    emit finished(false);
}

void QUpdater::OnAbortDownloading()
{
    Log("OnAbortDownloading", QStringLiteral("+"));
    // Cut first, so that the aborted request ends the check no second time.
    disconnect(&m_downloader, qOverload<>(&QFileDownloader::finished), this, &QUpdater::onUpdateDownloaded);
    disconnect(&m_downloader, &QFileDownloader::error, this, &QUpdater::onUpdateDownloadError);
    ReleaseWaitingDialog();
    m_downloader.abort();
    // Cleared by hand, because with the slots cut above no handler will do it, and the next check
    // would be turned away.
    m_fetching = false;
    // A package not yet complete is removed; one at "Ready to Install" stays.
    m_package.Discard();
    // Closing the progress window of a forced update counts as refusing it, even at "Ready to
    // Install"; finished(true) then waits for the sheet to close.
    if (m_forceUpdate) {
        Log("OnAbortDownloading", QStringLiteral("Error: %1").arg(c_update_upp));
        ShowForcedUpdateRefused();
    } else {
        emit finished(false);
    }
    Log("OnAbortDownloading", QStringLiteral("-"));
}

void QUpdater::ReleaseWaitingDialog()
{
    if (!m_waitingDialog)
        return;
    QWaitingDialog* window = m_waitingDialog;
    // Cleared before close, so that a nested call returns at once. The deletion is deferred
    // because this often runs inside a signal of that same window.
    m_waitingDialog = nullptr;
    disconnect(window, nullptr, nullptr, nullptr);
    window->close();
    window->deleteLater();
}

void QUpdater::ShowForcedUpdateRefused()
{
    ShowErrorThenFinish(QStringLiteral("Error!"), c_update_upp, true);
}

void QUpdater::ShowErrorThenFinish(const QString& title, const QString& text, bool quit)
{
    // finished is emitted only when the sheet closes, so a quit does not take the message away
    // before it is read.
    ShowSheet(title, text, [this, quit] { emit finished(quit); });
}

void QUpdater::ShowSheet(const QString& title, const QString& text, std::function<void()> closed)
{
    // Once the window that led here has closed: over a window on its way out, the sheet would go
    // with it.
    QTimer::singleShot(0, this, [this, title, text, closed] {
        // Looked up when the timer fires, not when the sheet was asked for; without a visible
        // active window the sheet gets no parent.
        QWidget* active = QApplication::activeWindow();
        MessageDialog* sheet = MessageDialog::Sheet(title, text, MessageDialog::EAlert,
                                                    active && active->isVisible() ? active : nullptr);
        // A caller with nothing left to do passes nullptr, which makes an empty function; calling
        // that would throw, so it is not connected.
        if (closed)
            connect(sheet, &QDialog::finished, this, closed);
    });
}
