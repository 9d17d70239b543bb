/*
 * Runs the application from the start checks to the shutdown. The constructor builds and connects
 * the main window and starts a silent update check; when that check reports back, OnUpdateFinished
 * either quits or calls Start, which creates the status-bar icon, runs the first-start steps and
 * starts the main window. After that the controller mostly relays: menu signals of the window,
 * clicks on the icon, timer ticks and system events each end in a slot here. A few flags keep the
 * order: m_Started lets a later check finish without a second start, and m_FirstStepsDone holds
 * back the main window until the welcome dialog is closed.
 */
#include "QVirtualCamera.h"

#include "base/MacWorkarounds.h"
#include "control/CameraTables.h"
#include "crash_reporter/capture/CrashCapture.h"
#include "dialogs/LicensesDialog.h"
#include "dialogs/MessageDialog.h"
#include "dialogs/OpenUrl.h"
#include "dialogs/WelcomeDialog.h"
#include "services/QZRMessageWindow.h"
#include "shell/ShellLog.h"
#include "shell/windows/QPWAMainWindow.h"

#include <PyxaAppVersion.h>
#include <QApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <stdexcept>

namespace {

const char* const c_InstalledVersion = PYXA_APP_VERSION_VALUE;
const QString c_AppName = QStringLiteral("Pyxa Webcam App");

QString Stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss.zzz"));
}

void Log(const QString& text)
{
    shell::Log(text, logrec_info);
}

} // namespace

// Members are initialised in the order the header declares them, not the order written here:
// m_Settings has to precede m_DebugWindow, which reads it, and m_DataFolder and m_DebugWindow have
// to precede m_Logger. m_LogManager follows the logger it is given, so the first Log call in the
// body already finds the sink in place.
QVirtualCamera::QVirtualCamera(SControllerConfig config)
    : QDialog(nullptr), m_Config(std::move(config)),
      m_DebugWindow(std::make_shared<DebugDialog>(m_Settings.GetForcedFullHD(), m_Settings.GetOstrekSupport(),
                                                  m_Settings.GetLatency())),
      m_DataFolder(PyxaDataFolder()), m_Logger(m_DataFolder, m_DebugWindow.get()),
      m_LogSender(m_DataFolder, QStringLiteral("webcam.log")), m_LogManager(&m_Logger)
{
    Log(QStringLiteral("%1 application dir=%2").arg(QStringLiteral("QVirtualCamera"), m_DataFolder));
    const QString sslVersion = QSslSocket::sslLibraryVersionString();
    Log(QStringLiteral("SSl version=%1 buildVersion=%2")
            .arg(sslVersion, QSslSocket::sslLibraryBuildVersionString()));
    try {
        // Both checks come before anything reaches the virtual devices: a refused copy must not
        // announce itself to them, nor take down the devices of the copy that runs.
        if (sslVersion.isEmpty())
            throw std::runtime_error("SSL error");
        MacWorkarounds::EnsureSingleInstance();

        // The window must exist before ConnectMainWindow, which dereferences it, and before the
        // update check, whose end can lead to Start.
        m_MainWindow = std::make_unique<QPWAMainWindow>(m_Config.makeBackends(), this);
        ConnectMainWindow();
        hide();
        Register();
        // From here on a second launch reaches this one instead of starting.
        NSApplication::sharedApplication()->setDelegate(this);

        CreateUpdater();
        // Set before the call, so that a check that finishes inside CheckUpdate leaves the flag
        // cleared by OnUpdateFinished and not stuck at true.
        m_CheckRunning = true;
        m_Updater->CheckUpdate(false);
        StartUpdateTimer(c_UpdateIntervalMs);
    } catch (const AnotherInstanceError& e) {
        // Handing over to the running instance is an expected outcome and is logged as
        // information; other refusals are errors. Both are rethrown, because a controller that
        // failed its checks must not be used.
        if (e.Reopened())
            Log(QStringLiteral("[QVirtualCamera]: the running instance showed its window"));
        else
            shell::Log(QStringLiteral("[QVirtualCamera]: cannot start: %1").arg(QString::fromUtf8(e.what())),
                       logrec_error);
        throw;
    } catch (const std::exception& e) {
        // Written while the log file is still ours: the problem report sends that file.
        shell::Log(QStringLiteral("[QVirtualCamera]: cannot start: %1").arg(QString::fromUtf8(e.what())),
                   logrec_error);
        throw;
    }
}

// Taken down by hand where the order matters. The main window goes while the debug window, the
// analytics client and the log still exist, so a signal it sends while closing still finds what
// the slots here use.
QVirtualCamera::~QVirtualCamera()
{
    // The application must not keep a pointer to a destroyed delegate, but a delegate that someone
    // else has set since is left in place.
    if (NSApplication::sharedApplication()->delegate() == this)
        NSApplication::sharedApplication()->setDelegate(nullptr);
    Log(QString(54, QLatin1Char('*')));
    Log(QStringLiteral("[%1] [QVirtualCamera::%2]: -").arg(Stamp(), QStringLiteral("~QVirtualCamera")));
    delete m_UpdateTimer;
    m_UpdateTimer = nullptr;
    m_MainWindow.reset();
    m_LastSyncStats.clear();
    m_LastAudioStats.clear();
    m_LastVideoStats.clear();
    m_Analytics.reset();
    // The rest goes in member order: the log manager before the sink it installed.
}

// Joins the window, the debug dialog and the controller; it needs m_MainWindow and m_DebugWindow
// built. Most debug settings go straight to the window, and only the update interval comes back to
// the controller, which owns that timer.
void QVirtualCamera::ConnectMainWindow()
{
    QPWAMainWindow* window = m_MainWindow.get();
    connect(window, &QPWAMainWindow::AppUpdate, this, &QVirtualCamera::CheckForUpdate);
    connect(window, &QPWAMainWindow::AppReportAProblem, this, &QVirtualCamera::ReportProblem);
    connect(window, &QPWAMainWindow::AppHelp, this, &QVirtualCamera::Help);
    connect(window, &QPWAMainWindow::AppLicenses, this, &QVirtualCamera::Licenses);
    connect(window, &QPWAMainWindow::AppQuit, this, &QVirtualCamera::OnClosing);
    connect(this, &QVirtualCamera::SystemWillSleep, window, &QPWAMainWindow::SystemWillSleep);
    connect(this, &QVirtualCamera::SystemDidWake, window, &QPWAMainWindow::SystemDidWake);
    connect(window, &QPWAMainWindow::mixpanelCameraVideoStarted, this, &QVirtualCamera::OnCameraVideoStarted);
    connect(window, &QPWAMainWindow::mixpanelCameraVideoStopped, this, &QVirtualCamera::OnCameraVideoStopped);
    // The three statistics signals are queued, so their slots, which write to the debug window,
    // run from this object's event loop and not inside the sender's call.
    connect(window, &QPWAMainWindow::sessionSyncStats, this, &QVirtualCamera::UpdateSyncStats,
            Qt::QueuedConnection);
    connect(window, &QPWAMainWindow::sessionAudioStats, this, &QVirtualCamera::UpdateAudioStats,
            Qt::QueuedConnection);
    connect(window, &QPWAMainWindow::sessionVideoStats, this, &QVirtualCamera::UpdateVideoStats,
            Qt::QueuedConnection);

    DebugDialog* debug = m_DebugWindow.get();
    connect(debug, &DebugDialog::resetStatistics, window, &QPWAMainWindow::ResetDebugInfo);
    connect(debug, &DebugDialog::setStreamStopDelay, window, &QPWAMainWindow::OnChangeStreamStopDelay);
    connect(debug, &DebugDialog::setForce1080, window, &QPWAMainWindow::OnForce1080Changed);
    connect(debug, &DebugDialog::latencyChanged, window, &QPWAMainWindow::OnLatencyChanged);
    connect(debug, &DebugDialog::enableOstrekSupport, window, &QPWAMainWindow::OnOstrekSupportChanged);
    connect(debug, &DebugDialog::setUpdateInterval, this, &QVirtualCamera::OnChangeUpdateInterval);
}

// m_Silent is still true when the constructor calls this, so the first check runs silently; Start
// lifts that later through SetSilent.
void QVirtualCamera::CreateUpdater()
{
    m_Updater = std::make_unique<QUpdater>(m_Config.updateUrl, QString::fromLatin1(c_InstalledVersion),
                                           m_Silent, nullptr, m_Config.updater);
    connect(m_Updater.get(), &QUpdater::finished, this, &QVirtualCamera::OnUpdateFinished);
}

// Replaces the timer instead of changing it, so the new interval counts from this call. The
// default of 86400000 ms is 24 x 60 x 60 x 1000, one day. On the first call m_UpdateTimer is null,
// and deleting null does nothing.
void QVirtualCamera::StartUpdateTimer(int ms)
{
    auto* timer = new QTimer(this);
    delete m_UpdateTimer;
    m_UpdateTimer = timer;
    connect(timer, &QTimer::timeout, this, &QVirtualCamera::On_CheckUpdateTimerEvent);
    timer->setInterval(ms);
    timer->start();
    m_DebugWindow->SetUpdateInterval(ms);
}

// Common path for the timer, the menu and a postponed check. The flag goes up first for the same
// reason as in the constructor, and only OnUpdateFinished takes it down.
void QVirtualCamera::RunUpdateCheck(bool userInitiated)
{
    m_CheckRunning = true;
    m_Updater->CheckUpdate(userInitiated);
}

// Runs after each check, not just the first. Without a request to quit it calls Start every time
// and relies on m_Started to make the later calls return early.
void QVirtualCamera::OnUpdateFinished(bool quit)
{
    Log(QStringLiteral("[%1] +").arg(QStringLiteral("OnUpdateFinished")));
    m_PendingCheck = false;
    m_CheckRunning = false;
    if (quit)
        QCoreApplication::quit();
    else
        Start();
    Log(QStringLiteral("[%1] -").arg(QStringLiteral("OnUpdateFinished")));
}

// The order matters: the status-bar state is brought up to date before the first-start steps,
// because AfterWelcome decides by it whether to show the window. m_Started is set only at the end,
// so it stays false when a step throws.
void QVirtualCamera::Start()
{
    Log(QStringLiteral("[%1] [QVirtualCamera::%2]: +").arg(Stamp(), QStringLiteral("Start")));
    if (m_Started)
        return;
    Log(QStringLiteral("[%1] [QVirtualCamera::%2]: Start App...").arg(Stamp(), QStringLiteral("Start")));
    m_MainWindow->RequestMediaAccess();
    // The member covers an updater created later, the call below the one that already exists.
    m_Silent = false;
    if (m_Updater)
        m_Updater->SetSilent(false);

    try {
        CreateTrayIcon();
        FollowStatusBar();
        RunFirstStartSteps();
        // OnClosing and SlotUninstallerStarted only emit CloseApp; this connection is what makes
        // that signal end the event loop.
        connect(this, &QVirtualCamera::CloseApp, qApp, &QCoreApplication::quit, Qt::UniqueConnection);
        // Does not wait for the user: on a first start the welcome dialog may still be open while
        // the window begins its work.
        m_MainWindow->Start();
    } catch (const std::exception& e) {
        shell::Log(QStringLiteral("[QVirtualCamera::Start]: %1").arg(QString::fromUtf8(e.what())),
                   logrec_error);
        // The user sees only that the start failed; the reason is in the log line above.
        QZRMessageWindow message(nullptr, c_AppName, QStringLiteral("Cannot start"),
                                 QZRMessageWindowButtons::OK_ONLY, Qt::RichText, Qt::Dialog, QSize(-1, -1));
        message.setWindowTitle(c_AppName);
        message.Exec();
        // A start that failed is not a success.
        QCoreApplication::exit(1);
        return;
    }
    m_Started = true;
}

// Also starts the poll that runs FollowStatusBar every c_StatusBarPollMs, so a status bar that
// comes or goes is noticed after about two seconds at most while the event loop is free.
void QVirtualCamera::CreateTrayIcon()
{
    MacWorkarounds::ApplyFix_systemTrayIconTooBigOnBigSur();
    m_TrayIcon = new QSystemTrayIcon(this);
    QIcon icon(QStringLiteral(":/images/pwa-dark.png"));
    // As a mask the image supplies only its shape, and the system can colour it to suit a light or
    // dark bar.
    icon.setIsMask(true);
    m_TrayIcon->setIcon(icon);
    m_TrayIcon->setToolTip(c_AppName);
    m_TrayIcon->setVisible(true);
    connect(m_TrayIcon, &QSystemTrayIcon::activated, this, &QVirtualCamera::TrayIconActivated);

    // A tray host may come or go while the application runs.
    m_StatusBarTimer = new QTimer(this);
    connect(m_StatusBarTimer, &QTimer::timeout, this, &QVirtualCamera::FollowStatusBar);
    m_StatusBarTimer->start(c_StatusBarPollMs);
}

// The window's own HasStatusBar is the remembered state, so the frequent poll does nothing until
// the answer changes. While the first-start steps are still under way a hidden window is left
// hidden, because AfterWelcome shows it when they end.
void QVirtualCamera::FollowStatusBar()
{
    const bool available = m_Config.statusBarAvailable ? m_Config.statusBarAvailable()
                                                       : QSystemTrayIcon::isSystemTrayAvailable();
    if (available == m_MainWindow->HasStatusBar())
        return;
    Log(QStringLiteral("[QVirtualCamera::FollowStatusBar]: %1")
            .arg(available ? QStringLiteral("the status bar shows the icon")
                           : QStringLiteral("no status bar: the window is an ordinary window")));
    m_MainWindow->SetStatusBarAvailable(available);
    // The icon was the way back to a hidden window; without it the window comes back itself.
    if (!available && m_FirstStepsDone && !m_MainWindow->isVisible())
        ShowMainWindow();
}

// The icon's corner tells the window where to appear; before the icon exists the point (0, 0) is
// passed instead.
void QVirtualCamera::ShowMainWindow()
{
    m_MainWindow->ShowWindow(m_TrayIcon ? m_TrayIcon->geometry().topLeft() : QPoint());
}

// A relaunch during the welcome dialog is only remembered in m_ReopenPending, and AfterWelcome
// then shows the window even where a status-bar icon exists.
bool QVirtualCamera::applicationShouldHandleReopen(NSApplication*, bool)
{
    Log(QStringLiteral("[QVirtualCamera]: launched again, showing the window"));
    if (m_FirstStepsDone)
        ShowMainWindow();
    else
        m_ReopenPending = true;
    return true;
}

// The dialog counts as shown once it is opened, not once it is closed, so quitting with it still
// open does not bring it back at the next start.
QDialog* QVirtualCamera::ShowWelcomeOnce()
{
    if (m_Settings.IsExplanationShowed())
        return nullptr;
    WelcomeDialog* welcome = WelcomeDialog::Sheet(m_Config.helpUrl);
    m_Settings.SetExplanationShowed();
    return welcome;
}

// Both branches end in AfterWelcome, either at once or when the dialog closes, so later steps
// belong there and not after this call.
void QVirtualCamera::RunFirstStartSteps()
{
    if (QDialog* welcome = ShowWelcomeOnce())
        connect(welcome, &QDialog::finished, this, &QVirtualCamera::AfterWelcome);
    else
        AfterWelcome();
}

// The flag is set before anything is shown, so a second call returns at once. The window comes
// before the diagnostics question, because that question attaches itself to the window if it is
// visible.
void QVirtualCamera::AfterWelcome()
{
    if (m_FirstStepsDone)
        return;
    m_FirstStepsDone = true;
    if (!m_MainWindow->HasStatusBar() || m_ReopenPending)
        ShowMainWindow();
    m_ReopenPending = false;
    CheckMixpanelAllowed();
}

// There are three states: allowed, refused and never answered. Only the last one asks; a stored
// refusal leaves m_Analytics null, and the session slots test for that before sending.
void QVirtualCamera::CheckMixpanelAllowed()
{
    if (m_Settings.HasMixpanelAllowed()) {
        const bool allowed = m_Settings.GetMixpanelAllowed();
        Log(QStringLiteral("QVirtualCamera::%1 : send diagnostics is set to %2 ")
                .arg(QStringLiteral("CheckMixpanelAllowed"))
                .arg(allowed ? 1 : 0));
        if (allowed)
            m_Analytics = std::make_shared<QMixpanel>();
        return;
    }
    Log(QStringLiteral("QVirtualCamera::%1 : send diagnostics is not set")
            .arg(QStringLiteral("CheckMixpanelAllowed")));
    MessageDialog* question = MessageDialog::Sheet(
        QStringLiteral("Send diagnostics to Pyxa?"),
        QStringLiteral(
            "Help Pyxa improve its products by sending diagnostics and usage data. Diagnostics data "
            "allows us to catch issues early so we may release fixes in a timely manner."),
        // On the window where it is shown, so that the two do not cover each other.
        MessageDialog::EQuestion, m_MainWindow->isVisible() ? m_MainWindow.get() : nullptr,
        QDialogButtonBox::Yes);
    connect(question, &MessageDialog::finished, this, &QVirtualCamera::UserMixpanelReply);
}

// Only the result 1 is consent. Any other result, such as a dismissed dialog, is stored as a
// refusal.
void QVirtualCamera::UserMixpanelReply(int result, const QString&)
{
    m_Settings.SetMixpanelAllowed(result == 1);
    if (result == 1)
        m_Analytics = std::make_shared<QMixpanel>();
}

// Left, right and double clicks are treated alike, and other activations such as a middle click
// are ignored. With Alt held the click opens the debug window and leaves the main window as it is.
void QVirtualCamera::TrayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::Context && reason != QSystemTrayIcon::DoubleClick &&
        reason != QSystemTrayIcon::Trigger)
        return;
    // Asks the system for the keys held at this moment; the state Qt remembers from its last input
    // event can be stale when the click lands outside the application's windows.
    const Qt::KeyboardModifiers keys =
        m_Config.keyboardModifiers ? m_Config.keyboardModifiers() : QGuiApplication::queryKeyboardModifiers();
    if (keys & Qt::AltModifier) {
        ShowDbgWindow();
        return;
    }
    m_MainWindow->ToggleAt(m_TrayIcon ? m_TrayIcon->geometry().topLeft() : QPoint());
}

void QVirtualCamera::On_CheckUpdateTimerEvent()
{
    const bool mayCheck = m_MainWindow->CanCheckUpdate();
    if (m_CheckRunning) {
        Log(QStringLiteral("Another update in progress"));
        // Made up when the stream that holds the virtual device stops.
        if (mayCheck)
            m_PendingCheck = true;
        return;
    }
    if (mayCheck)
        RunUpdateCheck(false);
}

// The value is in milliseconds and the count starts again: 60000 puts the next tick one minute
// after the change.
void QVirtualCamera::OnChangeUpdateInterval(int interval)
{
    StartUpdateTimer(interval);
    Log(QStringLiteral("[%1]: Setting update interval to %2")
            .arg(QStringLiteral("OnChangeUpdateInterval"))
            .arg(interval));
}

// The source type arrives as a plain number. Analytics receives it as an int, while the log line
// converts it to a DeviceType to print its name.
void QVirtualCamera::OnCameraVideoStarted(QString fw_version, QString serial_number, qint64 source_type,
                                          QString os)
{
    if (m_Analytics)
        m_Analytics->SendSessionStarted(fw_version, serial_number, static_cast<int>(source_type), os);
    Log(QStringLiteral("%1: WebcamSessionStarted fw=%2 serial=%3 source_type=%4 os=%5")
            .arg(QStringLiteral("OnCameraVideoStarted"), fw_version, serial_number,
                 QString::fromStdString(cameraman::DeviceTypeName(static_cast<DeviceType>(source_type))),
                 os));
}

void QVirtualCamera::OnCameraVideoStopped(QString fw_version, QString serial_number, qint64 source_type,
                                          QString os, qint64 duration)
{
    // The duration comes first in this call but last in the slot's own parameters.
    if (m_Analytics)
        m_Analytics->SendSessionStopped(duration, fw_version, serial_number, static_cast<int>(source_type),
                                        os);
    if (m_PendingCheck) {
        RunUpdateCheck(false);
        m_PendingCheck = false;
    }
    Log(QStringLiteral("%1: WebcamSessionStopped fw=%2 serial=%3 duration=%4 source_type=%5 os=%6")
            .arg(QStringLiteral("OnCameraVideoStopped"), fw_version, serial_number, QString::number(duration),
                 QString::fromStdString(cameraman::DeviceTypeName(static_cast<DeviceType>(source_type))),
                 os));
}

void QVirtualCamera::OnClosing()
{
    emit CloseApp();
}

void QVirtualCamera::CheckForUpdate()
{
    RunUpdateCheck(true);
}

// The window is hidden to make room for the dialog. Where a status-bar icon exists it stays hidden
// afterwards, and the user reopens it from the icon.
void QVirtualCamera::Licenses()
{
    m_MainWindow->hide();
    LicensesDialog* licenses = LicensesDialog::Sheet();
    // Without a status-bar icon nothing else would bring the window back.
    connect(licenses, &QDialog::finished, this, [this] {
        if (!m_MainWindow->HasStatusBar())
            ShowMainWindow();
    });
}

void QVirtualCamera::Help()
{
    dialogs::OpenUrl(QUrl(m_Config.helpUrl), m_MainWindow->isVisible() ? m_MainWindow.get() : nullptr);
}

void QVirtualCamera::ShowDbgWindow()
{
    m_DebugWindow->show();
}

// The latest statistics otherwise live only in memory and in the debug window. They are logged
// before the dialog opens, so that the log file the report sends contains them.
void QVirtualCamera::ReportProblem()
{
    Log(m_LastSyncStats);
    Log(m_LastAudioStats);
    Log(m_LastVideoStats);
    m_LogSender.ShowReportDialog();
}

// Like the two slots below, it ignores the id and keeps just the newest text, so with several
// sessions the last one to report wins.
void QVirtualCamera::UpdateSyncStats(const QString&, const QString& dbg)
{
    m_DebugWindow->SetSyncInfo(dbg);
    m_LastSyncStats = dbg;
}

void QVirtualCamera::UpdateAudioStats(const QString&, const QString& dbg)
{
    m_DebugWindow->SetAudioInfo(dbg);
    m_LastAudioStats = dbg;
}

void QVirtualCamera::UpdateVideoStats(const QString&, const QString& dbg)
{
    m_DebugWindow->SetVideoInfo(dbg);
    m_LastVideoStats = dbg;
}

void QVirtualCamera::SlotUninstallerStarted()
{
    Log(QStringLiteral("QVirtualCamera::SlotUninstallerStarted, CloseApp"));
    emit CloseApp();
}

// Called through the notification observer interface; the main window gets the news by the signal
// connected in ConnectMainWindow. DidWake works the same way.
void QVirtualCamera::WillSleep()
{
    Log(QStringLiteral("[QVirtualCamera::%1]").arg(QStringLiteral("systemWillSleep")));
    emit SystemWillSleep();
}

void QVirtualCamera::DidWake()
{
    Log(QStringLiteral("[QVirtualCamera::%1]").arg(QStringLiteral("systemDidWake")));
    emit SystemDidWake();
}
