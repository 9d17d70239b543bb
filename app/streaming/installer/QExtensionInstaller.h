#pragma once

// Whether the virtual cameras can be published: the camera extension activated by the system
// (or, where the camera plug-in is used instead, that plug-in installed). Finds out at start,
// lets the camera list wait for the answer and ask before each connection (showing the matching
// prompt when it may not go on), and installs or uninstalls the extension for the installer mode.
// Main thread; every wait is a local event loop that the system's answers end.

#include "streaming/installer/CameraExtensionHelper.h"

#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

class MessageDialog;

class QExtensionInstaller : public QObject, public CameraExtensionHelper::IObserver
{
    Q_OBJECT
public:
    enum EState : int
    {
        c_checking = 0,
        c_active = 1,
        c_outdated = 2,
        c_needsReboot = 3,
        c_needsApproval = 4, // installed but disabled, or waiting for the user's approval
        c_missing = 5,       // not installed, being uninstalled, or failed
    };

    explicit QExtensionInstaller(QObject* parent = nullptr);
    ~QExtensionInstaller() override;

    // Waits for the check (checks again while the extension waits for approval); the state.
    int WaitForCheck();
    // True when the extension is active; otherwise opens the matching prompt and returns false.
    bool EnsureReady();
    // Installer mode: installs (or uninstalls) and waits for the outcome. 0 when the extension is
    // installed (or uninstalled), 1 when it is not.
    int InstallExtension(bool uninstall);
    int State() const { return m_State; }

    // Without a screen nobody answers a prompt: failures and approval requests are logged and
    // end the wait instead. On by default for the offscreen and minimal platforms.
    void SetHeadless(bool headless) { m_Headless = headless; }
    // How long a wait lasts without an answer from the system (the approval prompt, while open,
    // is the user's time and is not counted).
    void SetWaitTimeout(int milliseconds) { m_WaitTimeoutMs = milliseconds; }

    // The text of a system-extension error code.
    static QString ErrorText(int64_t code);
    // Where the camera plug-in is looked for (the camera plug-in folder).
    static QString PluginPath();

    // CameraExtensionHelper::IObserver, the system's answers on the main thread.
    void NeedUserApproval() override;
    void InstalledExtension(bool need_reboot) override;
    void UninstalledExtension() override;
    void FailedWithError(int64_t code) override;
    void ExtensionCheckResult(int state) override;

private slots:
    void PromptFinished(int code);
    void ExtensionUserApprove(int code);
    void ExtensionInstall(int code);

private:
    // Checks again when the extension waits for approval; waits while the check runs.
    void AwaitCheck();
    // Runs the loop until a handler ends it or the time-out passes; the loop's result.
    int Wait();
    void EndWait(int code = 0);
    MessageDialog* Prompt(const QString& title, const QString& text, int kind, bool cancelDefault = false);
    void DropApprovalPrompt();
    void OpenSystemSettings();

    std::unique_ptr<CameraExtensionHelper> m_Helper;
    QEventLoop m_Loop;
    QTimer m_Timeout;
    QPointer<MessageDialog> m_ApprovalPrompt;
    int m_State = c_checking;
    bool m_Headless = false;
    int m_WaitTimeoutMs = 60000;
    // The outcome of the installer mode's request.
    bool m_RequestFailed = false;
    bool m_Uninstalled = false;
};
