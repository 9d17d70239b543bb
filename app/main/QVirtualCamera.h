#pragma once

// The application controller: the one object of a normal run. It owns the settings, the debug
// window, the log file, the problem reports, the main window with everything it builds, the
// status-bar icon, the analytics client and the update checks, and turns the system's sleep and
// wake into signals. It is never shown itself. The constructor builds everything and starts the
// first update check; Start, run once that check finished without asking to quit, puts the icon
// in the status bar and starts discovery. Main thread only.

#include "services/DebugDialog.h"
#include "services/QLogSender.h"
#include "services/QMixpanel.h"
#include "services/QUpdater.h"
#include "shell/PWASettings.h"
#include "shell/WorkspaceWatcher.h"
#include "shell/webcam_log_CLogger.h"
#include "shell/windows/SourceSessions.h"

#include <AppKit/AppKit.h>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QPWAMainWindow;
class QTimer;

// What the controller builds on; the defaults are the build's, tests replace them.
struct SControllerConfig
{
    // The camera list's sessions and extension check. Called once, after the start checks passed.
    std::function<SSourceBackends()> makeBackends;
    // The update description's address; empty: the check fails quietly.
    QString updateUrl = UpdateDescriptionUrlFromBuild();
    SUpdaterConfig updater;
    // The help article that the welcome dialog and the menu open.
    QString helpUrl;
    // The keys held while the status-bar icon is clicked.
    std::function<Qt::KeyboardModifiers()> keyboardModifiers;
    // Whether the desktop shows the status-bar icon (has a tray host); default: Qt's answer.
    std::function<bool()> statusBarAvailable;
};

class QVirtualCamera : public QDialog, public INSNotificationObserver, public NSApplicationDelegate
{
    Q_OBJECT

public:
    static constexpr int c_UpdateIntervalMs = 86400000;
    // How often the desktop is asked whether it shows the status-bar icon.
    static constexpr int c_StatusBarPollMs = 2000;

    // Throws std::runtime_error ("SSL error", "Another instance is already running") when the
    // application cannot run; the reason is in the log file by then.
    explicit QVirtualCamera(SControllerConfig config);
    ~QVirtualCamera() override;

    void Start();
    void StartUpdateTimer(int ms);
    void RunUpdateCheck(bool userInitiated);

    // For tests and the window's owner.
    QPWAMainWindow* MainWindow() const { return m_MainWindow.get(); }
    QSystemTrayIcon* TrayIcon() const { return m_TrayIcon; }
    DebugDialog* DebugWindow() const { return m_DebugWindow.get(); }
    QMixpanel* Analytics() const { return m_Analytics.get(); }
    QTimer* UpdateTimer() const { return m_UpdateTimer; }
    bool IsStarted() const { return m_Started; }
    const QString& DataFolder() const { return m_DataFolder; }

    // INSNotificationObserver
    void WillSleep() override;
    void DidWake() override;
    void SpaceChanged() override {}
    void MenuBarVisible(bool) override {}

    // NSApplicationDelegate: the application was launched again; its window comes forward.
    bool applicationShouldHandleReopen(NSApplication*, bool) override;

    // Follows the desktop's status bar appearing and going (also run every c_StatusBarPollMs):
    // without it the main window is an ordinary window, and it is shown when the icon goes.
    void FollowStatusBar();
    // Shows the main window, or brings it to the front.
    void ShowMainWindow();
signals:
    void CloseApp();
    void SystemWillSleep();
    void SystemDidWake();

public slots:
    void OnChangeUpdateInterval(int interval);
    void UserMixpanelReply(int result, const QString&);
    void OnCameraVideoStarted(QString fw_version, QString serial_number, qint64 source_type, QString os);
    void OnCameraVideoStopped(QString fw_version, QString serial_number, qint64 source_type, QString os,
                              qint64 duration);
    void OnClosing();
    void TrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void CheckForUpdate();
    void Licenses();
    void OnUpdateFinished(bool quit);
    void Help();
    void ShowDbgWindow();
    void ReportProblem();
    void UpdateSyncStats(const QString& pyxa_id, const QString& dbg);
    void UpdateAudioStats(const QString& pyxa_id, const QString& dbg);
    void UpdateVideoStats(const QString& pyxa_id, const QString& dbg);
    void SlotUninstallerStarted();
    void On_CheckUpdateTimerEvent();

private:
    void CreateUpdater();
    void CreateTrayIcon();
    void CheckMixpanelAllowed();
    // The welcome dialog when it was never shown, else null.
    QDialog* ShowWelcomeOnce();
    // First start, one after the other: the welcome dialog, then the main window where no
    // status-bar icon leads to it, then the diagnostics question.
    void RunFirstStartSteps();
    void AfterWelcome();
    void ConnectMainWindow();

    const SControllerConfig m_Config;
    QSystemTrayIcon* m_TrayIcon = nullptr;
    PWASettings m_Settings;
    std::unique_ptr<QUpdater> m_Updater;
    bool m_Started = false;
    bool m_Silent = true;
    std::shared_ptr<DebugDialog> m_DebugWindow;
    QString m_DataFolder;
    webcam_log::CLogger m_Logger;
    QLogSender m_LogSender;
    // Installs the sink for the controller's life; goes before the sink does.
    utils::CWLogManager m_LogManager;
    std::shared_ptr<QMixpanel> m_Analytics;
    QString m_LastSyncStats;
    QString m_LastAudioStats;
    QString m_LastVideoStats;
    // Built only once the start checks passed, so that a refused start leaves the virtual
    // devices of a running copy alone.
    std::unique_ptr<QPWAMainWindow> m_MainWindow;
    bool m_PendingCheck = false;
    bool m_CheckRunning = false;
    QTimer* m_UpdateTimer = nullptr;
    QTimer* m_StatusBarTimer = nullptr;
    // Until the first-start steps are through, a relaunch's request to show the window waits.
    bool m_FirstStepsDone = false;
    bool m_ReopenPending = false;
};
