/*
 * Runs the process in one of two modes and turns the outcome into an exit code. Normal mode sets
 * up the application, builds the controller and runs the event loop; an exception from either ends
 * in RunFatalErrorPath(), except when another running instance was brought forward. Installer mode
 * prepares the stored settings and then calls the install function it was given. Termination
 * signals reach the event loop through a socket pair, so that quitting happens as ordinary
 * main-thread code. The QApplication must exist before these functions are called.
 */
#include "AppMain.h"

#include "base/MacWorkarounds.h"
#include "crash_reporter/capture/CrashCapture.h"
#include "dialogs/MessageDialog.h"
#include "resources/AppResources.h"
#include "services/QLogSender.h"
#include "shell/PWASettings.h"
#include "shell/QPasswordStorage.h"
#include "shell/ShellLog.h"
#include "shell/webcam_log_CLogger.h"

#include <AppKit/AppKit.h>

#include <QApplication>
#include <QFont>
#include <QScreen>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int c_FailedStart = 1;

// Empty when the main bundle has no identifier, as for a bare executable.
QString BundleIdentifier()
{
    const NSRef<NSString> id = NSBundle::mainBundle()->bundleIdentifier();
    return id ? QString::fromStdString(id->utf8()) : QString();
}

// The handler writes to [1] and the notifier reads from [0]. The -1 marks a pair not yet made.
int g_SignalPipe[2] = {-1, -1};

// Restricted to write(), which is allowed in a signal handler. errno is restored because the
// interrupted code may be about to check it. A failed write on a full buffer loses nothing, since
// the bytes already waiting will wake the notifier.
void OnTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_SignalPipe[1], &byte, 1);
    errno = saved;
}

// Qt's offscreen platform never frees the screens it makes: kept reachable, they are not counted
// as this program's leaks by a leak checker.
void KeepOffscreenScreensReachable()
{
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        return;
    [[maybe_unused]] static QScreen* volatile s_Screens[8];
    int i = 0;
    for (QScreen* screen : QGuiApplication::screens())
        if (i < 8)
            s_Screens[i++] = screen;
}

} // namespace

// A second call returns early, and if no socket pair can be made the signals keep their previous
// handling. The handlers are installed last, when the pair and its notifier are ready.
void QuitOnTerminationSignals()
{
    if (g_SignalPipe[0] >= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_SignalPipe) != 0)
        return;
    // Keeps the handler from blocking when the buffer is full.
    fcntl(g_SignalPipe[1], F_SETFL, O_NONBLOCK);
    // The handler only writes a byte; the quit happens on the main thread.
    auto* notifier = new QSocketNotifier(g_SignalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        // Takes several waiting bytes at once, so a burst of signals normally leads to one quit.
        char bytes[16];
        [[maybe_unused]] const ssize_t n = read(g_SignalPipe[0], bytes, sizeof bytes);
        shell::Log(QStringLiteral("[main]: termination signal, quitting"));
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
}

// Q_INIT_RESOURCE can't be used inside a namespace, so this stands outside the anonymous one
// above.
static void InitMainResources()
{
    Q_INIT_RESOURCE(app_main);
}

void InitApplicationResources()
{
    InitAppResources();
    InitMainResources();
}

bool HasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

int RunInstallerMode(const CommandLineMap& options,
                     const std::function<int(bool uninstall)>& installExtension)
{
    KeepOffscreenScreensReachable();
    // Declared before logManager and so destroyed after it, as the manager holds a pointer to it.
    webcam_log::CLogger sink;
    utils::CWLogManager logManager(&sink);
    // Any value other than "uninstall" means install.
    const bool uninstall = GetOptionValue(options, QStringLiteral("extension")) == QLatin1String("uninstall");
    {
        PWASettings settings;
        settings.SetAutoLaunch(IsFlagSet(options, QStringLiteral("run_after_install")));
        if (uninstall) {
            // Overrides run_after_install, and comes before the erase so that auto launch is
            // switched off first.
            settings.SetAutoLaunch(false);
            settings.Erase();
            // Nothing of the application may stay behind, the cameras' passwords included.
            QPasswordStorage(BundleIdentifier()).RemoveAll();
        }
    }
    return installExtension(uninstall);
}

int RunNormalMode(SControllerConfig config)
{
    InitApplicationResources();
    KeepOffscreenScreensReachable();
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QFont font = QApplication::font();
    font.setPixelSize(13);
    QApplication::setFont(font);
    // Qt derives default settings and data locations from these two names, so they are set before
    // the controller is built.
    QCoreApplication::setOrganizationName(QStringLiteral("pyxa"));
    QCoreApplication::setApplicationName(QStringLiteral("zarorodododuru"));
    // Closing the windows leaves the application running; it takes an explicit quit to end the
    // loop.
    QApplication::setQuitOnLastWindowClosed(false);

    // Declared outside the try block so that the code after the handlers can tell a failed
    // construction (null) from a failure in the loop.
    std::unique_ptr<QVirtualCamera> controller;
    QString failure;
    try {
        controller = std::make_unique<QVirtualCamera>(std::move(config));
        const int result = QApplication::exec();
        controller.reset();
        return result;
    } catch (const AnotherInstanceError& e) {
        // A second launch that brought the running instance forward did what it was for.
        if (e.Reopened()) {
            std::printf("Pyxa Webcam App: already running; its window was brought forward\n");
            return 0;
        }
        // An instance that could not be brought forward is treated as a failed start.
        failure = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // Still in the log file when the loop threw; the constructor logged its own failure.
    if (controller)
        shell::Log(QStringLiteral("[main]: fatal error: %1").arg(failure), logrec_error);
    // Destroyed before the error dialog opens, so the controller doesn't live on beneath it.
    controller.reset();
    return RunFatalErrorPath(failure, HasDisplay());
}

// Returns 1 in each case, whether or not a report is sent. The message goes to stderr first, which
// is all that happens without a display.
int RunFatalErrorPath(const QString& message, bool interactive)
{
    std::fprintf(stderr, "Pyxa Webcam App: %s\n", message.toLocal8Bit().constData());
    if (!interactive)
        return c_FailedStart;
    if (MessageDialog::Exec(QStringLiteral("Error"), message, MessageDialog::EReport) != 0) {
        QLogSender sender(PyxaDataFolder(), QStringLiteral("webcam.log"));
        sender.ExecReportDialog();
    }
    return c_FailedStart;
}
