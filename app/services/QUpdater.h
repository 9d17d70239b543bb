#pragma once

// Keeps the application up to date: fetches the update description, compares its version with
// the installed one, tells the user that the application is up to date, offers a newer version
// or demands it when the installed one is below the description's minimum, downloads the package
// into the Downloads folder while the progress window shows it, checks it, and installs it by
// opening it. Every check ends with exactly one `finished`, whose flag says whether the
// application must quit.

#include "services/QFileDownloader.h"
#include "services/QUpdateDialog.h"
#include "services/UpdatePackage.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVersionNumber>

#include <functional>

class QWaitingDialog;

// What the update check does outside the application; tests set their own.
struct SUpdaterConfig
{
    // The folder packages are saved in; empty: the user's Downloads folder.
    QString downloadFolder;
    // Opens a saved package as the desktop opens a file; false when nothing could open it.
    // Empty: the desktop's opener.
    std::function<bool(const QString& path)> opener;
    // What the description and a package may hold, and how long each fetch may take in all.
    SDownloadLimits descriptionLimits{QFileDownloader::c_maxBytesInMemory, 60 * 1000};
    SDownloadLimits packageLimits{QFileDownloader::c_maxBytesToFile, QFileDownloader::c_deadlineMs};
};

// The update description's address of this build: the update server's "/webcam/webcam.json";
// empty when the build names no update server.
QString UpdateDescriptionUrlFromBuild();

class QUpdater : public QObject
{
    Q_OBJECT

public:
    QUpdater(const QString& jsonUrl, const QString& installedVersion, bool silent, QObject* parent,
             const SUpdaterConfig& config = SUpdaterConfig());
    ~QUpdater() override;

    // Starts a check; ignored while the description or a package is being fetched.
    void CheckUpdate(bool userInitiated);
    void SetSilent(bool silent);

signals:
    void finished(bool quit);

private slots:
    void onJsonDownloaded(const QByteArray& json);
    void onJsonDownloadError(const QString& msg);
    void onUpdateDownloaded();
    void onUpdateDownloadError(const QString& msg);
    void OnAbortDownloading();
    void OnInstallStart();
    void OnPropositionFinished(QUpdateDialogState state);
    void OnUpToDateFinished(QUpdateDialogState state);

private:
    void ShowMessage_UpToDate();
    void ShowMessage_ForceUpdateProposition();
    void ShowMessage_UpdateProposition();
    QUpdateDialog* OpenUpdateWindow(const QString& heading, const QString& text, int buttons);
    void StartUpdateDownload(const QUrl& url);
    void ReleaseWaitingDialog();
    void DisconnectDownloader();
    // An alert over the active window, shown from the event loop; `closed`, when given, runs when
    // it closes.
    void ShowSheet(const QString& title, const QString& text, std::function<void()> closed);
    // An alert after which `finished` (quit) is emitted, so that it is read before the
    // application goes.
    void ShowErrorThenFinish(const QString& title, const QString& text, bool quit);
    void ShowForcedUpdateRefused();

    QFileDownloader m_downloader;
    const QString m_jsonUrl;
    QUrl m_updateUrl;
    QString m_filePath;
    const QVersionNumber m_installedVersion;
    QVersionNumber m_latestVersion;
    QPointer<QWaitingDialog> m_waitingDialog;
    bool m_userInitiated = false;
    bool m_forceUpdate = false;
    bool m_silent = false;

    // The package digest of the last usable description; empty when it gave none.
    QByteArray m_sha256;
    // A request of the downloader is under way (the description or a package).
    bool m_fetching = false;
    CUpdatePackage m_package;
    const QString m_downloadFolder;
    const std::function<bool(const QString&)> m_opener;
    const SDownloadLimits m_descriptionLimits;
    const SDownloadLimits m_packageLimits;
};
