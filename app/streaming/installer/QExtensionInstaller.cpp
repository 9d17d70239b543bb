/*
 * Keeps one state for the virtual camera's availability and makes the system's asynchronous
 * answers look like blocking calls. The helper's answers arrive as observer calls that update the
 * state and end a local event loop, in which WaitForCheck, EnsureReady and InstallExtension wait.
 * A single timer bounds that wait and is stopped while the user is dealing with a prompt.
 * EnsureReady itself does not wait for the user: it opens a prompt, returns false, and the private
 * slots act on the click later.
 */
#include "streaming/installer/QExtensionInstaller.h"

#include "base/FmtTxt.h"
#include "dialogs/MessageDialog.h"

#include <AppKit/AppKit.h>
#include <dispatch/dispatch_binding.h>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <QWidget>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace {

void Log(const base::CFmtTxt<>& text, logrec level = logrec_info)
{
    base::LogRecord(text, level);
}

// Starts with a space because it is appended directly to the text from ErrorText.
const char* const c_Limited = " App will be limited to UVC only.";
const char* const c_ExtensionTitle = "Pyxa Camera Extension";
const char* const c_AllowText = "Please allow an extension in System Preferences.";

// Without a QGuiApplication no dialog can be shown, so that counts as having no screen too.
bool NoScreen()
{
    const auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!gui)
        return true;
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

} // namespace

// The check starts in the body, when every member exists, because it can answer at once through
// ExtensionCheckResult, which touches the state and the loop. Where the plug-in is used, the state
// is settled here and no later answer is needed.
QExtensionInstaller::QExtensionInstaller(QObject* parent)
    : QObject(parent), m_Helper(std::make_unique<CameraExtensionHelper>(this)), m_Headless(NoScreen())
{
    m_Timeout.setSingleShot(true);
    // Without an answer a check counts as missing, while any other state is kept. The failure flag
    // makes InstallExtension report 1 even if the state was already c_active before the request.
    connect(&m_Timeout, &QTimer::timeout, this, [this] {
        Log(base::CFmtTxt<>("[QExtensionInstaller::Wait] no answer from the system in %0% ms")
                .Arg(m_WaitTimeoutMs),
            logrec_error);
        if (m_State == c_checking)
            m_State = c_missing;
        m_RequestFailed = true;
        EndWait(-1);
    });
    // Only logged: construction goes on, and a wait whose answer cannot arrive is ended by the
    // timer.
    if (!pyxa_dispatch::IsMainQueueOnQt())
        Log(base::CFmtTxt<>("[QExtensionInstaller] the system's answers cannot reach this thread"),
            logrec_error);
    if (CameraExtensionHelper::UsesCameraExtension()) {
        m_Helper->CheckExtension(); // answered later, through ExtensionCheckResult
        return;
    }
    const QByteArray plugin = PluginPath().toLocal8Bit();
    // A plug-in we may not read is still installed.
    m_State = access(plugin.constData(), R_OK) == 0 || errno == EACCES ? c_active : c_missing;
}

// Takes down an approval prompt that is still open, so it does not stay on screen after the object
// that handles its click is gone.
QExtensionInstaller::~QExtensionInstaller()
{
    DropApprovalPrompt();
}

// The cases follow the system-extension error codes of macOS, so 8, for example, is an invalid
// code signature. Codes outside 1 to 13 get the default text.
QString QExtensionInstaller::ErrorText(int64_t code)
{
    switch (code) {
    case 1:
        return QStringLiteral("Unknown error occurred during camera extension installation.");
    case 2:
        return QStringLiteral("Missing required entitlement for camera extension.");
    case 3:
        return QStringLiteral("Camera extension can only be installed from the /Applications directory.");
    case 4:
        return QStringLiteral("Camera extension not found.");
    case 5:
        return QStringLiteral("Camera extension missing identifier.");
    case 6:
        return QStringLiteral("Duplicate camera extension identifier detected.");
    case 7:
        return QStringLiteral("Unknown camera extension category.");
    case 8:
        return QStringLiteral("Invalid code signature for camera extension.");
    case 9:
        return QStringLiteral("Camera extension validation failed.");
    case 10:
        return QStringLiteral("Installation forbidden by system policy.");
    case 11:
        return QStringLiteral("Camera extension installation request canceled.");
    case 12:
        return QStringLiteral("Camera extension installation request superseded by another request.");
    case 13:
        return QStringLiteral("Authorization required for camera extension installation.");
    default:
        return QStringLiteral("Unrecognized error code.");
    }
}

QString QExtensionInstaller::PluginPath()
{
    // The variable replaces the folder only, and an empty value counts as unset: /tmp/dal gives
    // /tmp/dal/PyxaVirtualCam.plugin.
    const char* folder = std::getenv("PYXA_DAL_PLUGIN_DIR");
    return QString::fromLocal8Bit(folder && *folder ? folder : "/Library/CoreMediaIO/Plug-Ins/DAL") +
           QStringLiteral("/PyxaVirtualCam.plugin");
}

// There is one loop and one timer, so a nested wait is turned away with -1, leaving the outer one
// untouched. Callers should judge by the state and flags, since a failure can also end the loop
// with 0.
int QExtensionInstaller::Wait()
{
    if (m_Loop.isRunning()) {
        // Asked from inside a wait (a click handled meanwhile): that wait goes on.
        Log(base::CFmtTxt<>("[QExtensionInstaller::Wait] already waiting"), logrec_warning);
        return -1;
    }
    // An open approval prompt means the user is being waited for, so no time limit is set.
    if (!m_ApprovalPrompt)
        m_Timeout.start(m_WaitTimeoutMs);
    const int result = m_Loop.exec();
    m_Timeout.stop();
    return result;
}

// Handlers also run when nobody waits, as with the check started by the constructor; the answer
// then just stays in the state.
void QExtensionInstaller::EndWait(int code)
{
    if (m_Loop.isRunning())
        m_Loop.exit(code);
}

// Only c_needsApproval triggers a fresh check, since the user may have approved in the settings
// meanwhile; other settled states are reused.
void QExtensionInstaller::AwaitCheck()
{
    if (m_State == c_needsApproval) {
        // The answer ends the wait; one given at once needs none.
        m_State = c_checking;
        // The state was set to c_checking first because this call may answer at once; setting it
        // afterwards would overwrite that answer and wait for one that never comes.
        m_Helper->CheckExtension();
    } else if (m_State == c_checking) {
        Log(base::CFmtTxt<>("Waiting for check extension process"));
    }
    if (m_State == c_checking)
        Wait();
}

int QExtensionInstaller::WaitForCheck()
{
    AwaitCheck();
    return m_State;
}

// A state still at c_checking, as when this is called from inside another wait, falls to the
// default case: false, with no prompt.
bool QExtensionInstaller::EnsureReady()
{
    AwaitCheck();
    switch (m_State) {
    case c_active:
        return true;
    case c_outdated:
        connect(
            Prompt(c_ExtensionTitle,
                   "Pyxa Webcam camera extension is outdated\nDo you want to update it now? (Reboot needed)",
                   MessageDialog::EOkCancel),
            &MessageDialog::finished, this, &QExtensionInstaller::ExtensionInstall);
        return false;
    case c_needsReboot:
        Prompt(c_ExtensionTitle, "Reboot needed for wireless cameras usage.", MessageDialog::EInfo);
        return false;
    case c_needsApproval:
        connect(Prompt(c_ExtensionTitle, c_AllowText, MessageDialog::EOkCancel), &MessageDialog::finished,
                this, &QExtensionInstaller::ExtensionUserApprove);
        return false;
    // The extension can be requested from here, but the plug-in cannot, so its prompt is a plain
    // alert with no action connected.
    case c_missing:
        if (CameraExtensionHelper::UsesCameraExtension())
            connect(Prompt(c_ExtensionTitle,
                           "Pyxa Webcam camera extension not found.\nDo you want to install it?",
                           MessageDialog::EOkCancel),
                    &MessageDialog::finished, this, &QExtensionInstaller::ExtensionInstall);
        else
            Prompt("Pyxa Camera Plugin", "Pyxa Webcam Plugin not found.\nPlease reinstall the app.",
                   MessageDialog::EAlert);
        return false;
    default:
        return false;
    }
}

int QExtensionInstaller::InstallExtension(bool uninstall)
{
    // Lets a running check finish first: its answer would otherwise be routed by the new request's
    // kind, and an install needs the version that the check stored.
    AwaitCheck();
    Log(base::CFmtTxt<>("[QExtensionInstaller::InstallExtension] +"));
    m_RequestFailed = false;
    m_Uninstalled = false;
    int loop = 0;
    int outcome = 0;
    if (CameraExtensionHelper::UsesCameraExtension()) {
        if (uninstall)
            m_Helper->UninstallExtension();
        else
            m_Helper->InstallExtension();
        // The loop's result is only logged. A refused install ends the loop with 0 as well, so the
        // outcome comes from the flags and the state: error 8 sets c_missing and m_RequestFailed,
        // which gives 1. An install still waiting for approval also gives 1.
        loop = Wait();
        if (uninstall)
            outcome = m_Uninstalled ? 0 : 1;
        else
            outcome = !m_RequestFailed && (m_State == c_active || m_State == c_needsReboot) ? 0 : 1;
    } else {
        Log(base::CFmtTxt<>("[QExtensionInstaller::InstallExtension] return 0 -"));
        // Only the application's own installation puts the camera plug-in in place.
        outcome = uninstall || m_State == c_active ? 0 : 1;
    }
    Log(base::CFmtTxt<>("[QExtensionInstaller::exec] return %0% from m_loop.exec() - ").Arg(loop));
    if (outcome != 0)
        Log(base::CFmtTxt<>("[QExtensionInstaller::InstallExtension] %0% failed, state %1%")
                .Arg(uninstall ? "uninstallation" : "installation")
                .Arg(m_State),
            logrec_error);
    return outcome;
}

// The dialog is returned without waiting for it, so callers connect to its finished signal. A
// parent that is not a widget gives a null parent widget. cancelDefault matters only for the
// ECancel kind.
MessageDialog* QExtensionInstaller::Prompt(const QString& title, const QString& text, int kind,
                                           bool cancelDefault)
{
    QDialogButtonBox::StandardButton button = QDialogButtonBox::NoButton;
    if (kind == MessageDialog::ECancel && cancelDefault)
        button = QDialogButtonBox::Cancel;
    else if (kind == MessageDialog::EAlert)
        button = QDialogButtonBox::Ok;
    return MessageDialog::Sheet(title, text, MessageDialog::EType(kind), qobject_cast<QWidget*>(parent()),
                                button);
}

// Removes the prompt without its click handler running: the connection is cut before hiding, so
// PromptFinished cannot end the wait. deleteLater leaves the deletion to the event loop, as this
// may run inside one of the dialog's own events.
void QExtensionInstaller::DropApprovalPrompt()
{
    if (!m_ApprovalPrompt)
        return;
    MessageDialog* prompt = m_ApprovalPrompt;
    m_ApprovalPrompt = nullptr;
    prompt->disconnect(this);
    prompt->hide();
    prompt->deleteLater();
}

void QExtensionInstaller::OpenSystemSettings()
{
    // The settings page for extensions has a different address from macOS 15 on.
    const bool sequoia =
        NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion(NSOperatingSystemVersion{15, 0, 0});
    QDesktopServices::openUrl(
        QUrl(sequoia ? QStringLiteral(
                           "x-apple.systempreferences:com.apple.LoginItems-Settings.extension?ExtensionItems")
                     : QStringLiteral("x-apple.systempreferences:com.apple.preference.security?General")));
}

// Does not end the wait when a prompt is shown: the loop runs on until the system answers or the
// user closes the prompt. Without a screen it ends at once with the state at c_needsApproval.
void QExtensionInstaller::NeedUserApproval()
{
    m_State = c_needsApproval;
    if (m_ApprovalPrompt) {
        Log(base::CFmtTxt<>(
            "[QExtensionInstaller::NeedUserApproval] Extension Asks again  to open settings"));
        m_ApprovalPrompt->close();
        return;
    }
    if (m_Headless) {
        Log(base::CFmtTxt<>(
                "[QExtensionInstaller::NeedUserApproval] the extension waits for the user's approval "
                "in the system settings"),
            logrec_warning);
        EndWait();
        return;
    }
    m_Timeout.stop(); // the user's time from here on
    m_ApprovalPrompt = Prompt("Extension installation", c_AllowText, MessageDialog::ECancel, true);
    connect(m_ApprovalPrompt, &MessageDialog::finished, this, &QExtensionInstaller::PromptFinished);
    OpenSystemSettings();
}

void QExtensionInstaller::PromptFinished(int code)
{
    // Code 0 gives up the wait. After any other code the loop keeps running, with the timer
    // already stopped, until an answer from the system ends it.
    if (code == 0)
        EndWait();
    m_ApprovalPrompt = nullptr;
}

void QExtensionInstaller::InstalledExtension(bool need_reboot)
{
    Log(base::CFmtTxt<>("[QExtensionInstaller::InstalledExtension]  +"));
    DropApprovalPrompt();
    m_State = need_reboot ? c_needsReboot : c_active;
    EndWait();
}

// Sets the flag that InstallExtension turns into its result; a failure or time-out leaves it
// false, which gives 1.
void QExtensionInstaller::UninstalledExtension()
{
    Log(base::CFmtTxt<>("[QExtensionInstaller::UninstalledExtension] +"));
    m_Uninstalled = true;
    EndWait();
}

void QExtensionInstaller::FailedWithError(int64_t code)
{
    const QString text = ErrorText(code);
    Log(base::CFmtTxt<>("[QExtensionInstaller::FailedWithError] %0%(%1%)").Arg(code).Arg(text.toStdString()));
    DropApprovalPrompt();
    m_State = c_missing;
    m_RequestFailed = true;
    if (m_Headless) {
        Log(base::CFmtTxt<>("%0%%1%").Arg(text.toStdString()).Arg(c_Limited), logrec_error);
        EndWait();
        return;
    }
    // The wait goes on until the alert is dismissed, so the time spent reading it must not run
    // into the time-out.
    m_Timeout.stop();
    connect(Prompt("Extension installation Failed", text + QLatin1String(c_Limited), MessageDialog::EAlert),
            &MessageDialog::finished, this, [this] { EndWait(); });
}

void QExtensionInstaller::ExtensionCheckResult(int state)
{
    Log(base::CFmtTxt<>("[QExtensionInstaller::ExtensionCheckResult] %0% ").Arg(state));
    // Stored unchanged, so the helper's numbers have to be EState values.
    m_State = state;
    EndWait();
}

// Runs when an install or update prompt closes; only code 1 goes on. It starts no wait, so the
// result shows up in the state, or in a further prompt.
void QExtensionInstaller::ExtensionInstall(int code)
{
    if (code != 1)
        return;
    Log(base::CFmtTxt<>("[QExtensionInstaller::InstallExtension] +"));
    if (!CameraExtensionHelper::UsesCameraExtension()) {
        Log(base::CFmtTxt<>("[QExtensionInstaller::InstallExtension] return 0 -"));
        return;
    }
    m_Helper->InstallExtension(); // answered through the handlers
}

void QExtensionInstaller::ExtensionUserApprove(int code)
{
    if (code == 1)
        OpenSystemSettings();
}
