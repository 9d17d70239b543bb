// The application controller on the camera list's fakes: its log file, the first-run dialogs,
// the status-bar icon, the update timer, quitting, and the fatal-error path.

#include "SourceFakes.h"
#include "main/AppMain.h"
#include "main/QVirtualCamera.h"
#include "shell/PWASettings.h"
#include "shell/windows/QPWAMainWindow.h"
#include "support/widgets/WidgetTest.h"

#include "dialogs/LicensesDialog.h"
#include "dialogs/MessageDialog.h"
#include "dialogs/WelcomeDialog.h"

#include <IOKit/usb/FakeUsbBus.h>
#include <keychain/InMemoryKeychain.h>

#include <AppKit/AppKit.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QTimer>

#include <optional>
#include <thread>

using namespace widgettest;

namespace {

// Fixture that clears what outlives a controller, namely settings, log file and USB bus, and
// leaves the building of the controller to the test. A test first stores settings or sets
// statusBar, then calls Launch, because Config looks at statusBar at that moment.
struct Controller : ::testing::Test
{
    static void SetUpTestSuite() { InitApplicationResources(); }

    // Settings and log are stored outside the controller, so they are wiped before each test.
    // Otherwise an earlier answer would suppress the first-run dialogs, and old records would
    // satisfy the searches in LogText.
    void SetUp() override
    {
        iokit::SetUsbBus(std::make_shared<iokit::fake::FakeUsbBus>());
        PWASettings().Erase();
        QFile::remove(LogPath());
    }
    // The controller goes first, while the fake bus is still set. Dialogs that a test left open go
    // next, and the bus is taken away last.
    void TearDown() override
    {
        controller.reset();
        // A dialog with a parent window is also in this list, so deleting one widget at once could
        // leave a dangling pointer further on. deleteLater postpones the deletion until the loop
        // is done, and the flush below carries it out without an event loop.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<BaseDialog*>(widget))
                widget->deleteLater();
        FlushDeferredDeletes();
        iokit::SetUsbBus(nullptr);
    }

    // The callbacks capture the fixture and read modifiers and statusBar when they are called, so
    // a test can change both after Launch. The status-bar callback is installed just when
    // statusBar holds a value here; setting it for the first time after Launch has no effect. Once
    // installed, the optional must keep a value, because the callback dereferences it.
    SControllerConfig Config()
    {
        SControllerConfig config;
        config.makeBackends = [] {
            SSourceBackends backends;
            backends.sessions = std::make_unique<shelltest::FakeSessions>();
            backends.installer = std::make_unique<shelltest::FakeInstaller>();
            return backends;
        };
        config.updateUrl.clear(); // the check fails quietly, as without a network
        config.helpUrl = QStringLiteral("https://help.example/webcam");
        config.keyboardModifiers = [this] { return modifiers; };
        // Unset: as the desktop says (offscreen: no status bar).
        if (statusBar)
            config.statusBarAvailable = [this] { return *statusBar; };
        return config;
    }

    // The welcome dialog was shown and the diagnostics question answered No on an earlier run.
    static void FirstRunAnswered()
    {
        PWASettings settings;
        settings.SetExplanationShowed();
        settings.SetMixpanelAllowed(false);
    }

    // Builds the controller and waits for the first update check to start the application.
    void Launch()
    {
        // The new controller is built before the assignment destroys an old one, so a test that
        // launches twice resets the pointer first to keep the two from overlapping.
        controller = std::make_unique<QVirtualCamera>(Config());
        // A failed ASSERT returns from Launch, not from the test that called it.
        ASSERT_TRUE(WaitFor([&] { return controller->IsStarted(); }));
    }

    // Built from the environment on each call, independently of the controller, so it can be
    // checked against DataFolder and used before a controller exists.
    static QString LogPath()
    {
        return QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) +
               QStringLiteral("/com.vendraco.PyxaWebcamApp/webcam.log");
    }
    // Reads the whole file anew on each call. A file that is missing or cannot be opened gives an
    // empty string, so a search in it fails as an ordinary expectation.
    static QString LogText()
    {
        QFile file(LogPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Top-level widgets of type T, or derived from it, that are visible now; a closed dialog still
    // waiting for deletion is not counted. The order is Qt's own, so the tests check the size
    // before they take element 0.
    template <class T> static QList<T*> Shown()
    {
        QList<T*> shown;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* w = qobject_cast<T*>(widget); w && w->isVisible())
                shown << w;
        return shown;
    }
    // Tells the diagnostics question from other message dialogs by the text of its title label.
    // Returns null when no such dialog is visible.
    static MessageDialog* ConsentQuestion()
    {
        for (MessageDialog* dialog : Shown<MessageDialog>())
            if (dialog->findChild<QLabel*>(QStringLiteral("title")) &&
                dialog->findChild<QLabel*>(QStringLiteral("title"))->text() ==
                    QStringLiteral("Send diagnostics to Pyxa?"))
                return dialog;
        return nullptr;
    }

    // Declared before the controller, so it is destroyed after it.
    keychain::CInMemoryKeychain keychain;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    // Three states: no value leaves the answer to the desktop, true and false override it.
    std::optional<bool> statusBar;
    std::unique_ptr<QVirtualCamera> controller;
};

// The application losing the focus to another program.
void Deactivate()
{
    // sendEvent delivers at once and does not take ownership, so the event can live on the stack.
    // Deletions that the handlers postponed are done before the function returns.
    QEvent deactivate(QEvent::ApplicationDeactivate);
    QApplication::sendEvent(qApp, &deactivate);
    FlushDeferredDeletes();
}

} // namespace

TEST_F(Controller, FirstRunShowsWelcomeAndConsentOnceAndLogsToItsFile)
{
    Launch();
    // DataFolder ends with a slash, which QFileInfo::path leaves out.
    EXPECT_EQ(controller->DataFolder(), QFileInfo(LogPath()).path() + QLatin1Char('/'));
    ASSERT_EQ(Shown<WelcomeDialog>().size(), 1);
    // The question follows the welcome dialog.
    EXPECT_EQ(ConsentQuestion(), nullptr);
    // Nothing waits between accepting and looking for the question, so the controller must open it
    // within this call.
    Shown<WelcomeDialog>()[0]->accept();
    MessageDialog* question = ConsentQuestion();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(ButtonTexts(question), (QStringList{"No", "Yes"}));
    // The result code follows the order of the buttons: 0 is No, 1 is Yes.
    question->done(0); // No
    // A No is stored as an answer, which differs from having no answer: Has is true while Get is
    // false. That difference keeps the question from being asked again.
    EXPECT_TRUE(PWASettings().HasMixpanelAllowed());
    EXPECT_FALSE(PWASettings().GetMixpanelAllowed());
    EXPECT_EQ(controller->Analytics(), nullptr);
    ASSERT_NE(controller->TrayIcon(), nullptr);
    EXPECT_EQ(controller->TrayIcon()->toolTip(), QStringLiteral("Pyxa Webcam App"));
    EXPECT_FALSE(controller->TrayIcon()->icon().isNull());

    // The closing records are written by the destructor, so the controller must be gone before the
    // end of the log is checked.
    controller.reset();
    const QString log = LogText();
    EXPECT_TRUE(
        log.contains(QStringLiteral("QVirtualCamera application dir=") + QFileInfo(LogPath()).path()));
    EXPECT_TRUE(log.contains(QStringLiteral("send diagnostics is not set")));
    // Records end in CR LF. Skipping empty parts drops the piece after the final line end, so
    // last() is the last record and the one before it is the row of 54 asterisks.
    const QStringList lines = log.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("[QVirtualCamera::~QVirtualCamera]: -")))
        << lines.last().toStdString();
    EXPECT_TRUE(lines[lines.size() - 2].endsWith(QString(54, QLatin1Char('*'))));

    // The next start asks nothing, and a stored Yes makes the analytics client at once.
    for (QWidget* widget : Shown<BaseDialog>())
        widget->close();
    // Just the diagnostics answer is changed here. That the welcome dialog stays away below rests
    // on what the first run stored itself.
    PWASettings().SetMixpanelAllowed(true);
    Launch();
    EXPECT_TRUE(Shown<WelcomeDialog>().isEmpty());
    EXPECT_EQ(ConsentQuestion(), nullptr);
    EXPECT_NE(controller->Analytics(), nullptr);
    EXPECT_TRUE(LogText().contains(QStringLiteral("send diagnostics is set to 1 ")));
}

TEST_F(Controller, ConsentYesStartsAnalytics)
{
    // With the welcome dialog marked as shown but no diagnostics answer stored, the question comes
    // straight after the launch.
    PWASettings().SetExplanationShowed();
    Launch();
    MessageDialog* question = ConsentQuestion();
    ASSERT_NE(question, nullptr);
    question->done(1);
    EXPECT_TRUE(PWASettings().GetMixpanelAllowed());
    EXPECT_NE(controller->Analytics(), nullptr);
}

TEST_F(Controller, StatusBarIconTogglesTheWindowOrOpensTheDebugWindow)
{
    FirstRunAnswered();
    statusBar = true;
    Launch();
    QPWAMainWindow* window = controller->MainWindow();
    QSystemTrayIcon* icon = controller->TrayIcon();
    ASSERT_NE(icon, nullptr);
    // With the icon in the status bar the window waits for it; each click turns it over.
    EXPECT_FALSE(window->isVisible());

    // Trigger and DoubleClick each toggle the window, here to shown and back to hidden;
    // MiddleClick and Unknown leave it alone.
    emit icon->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    emit icon->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(window->isVisible());
    emit icon->activated(QSystemTrayIcon::MiddleClick);
    emit icon->activated(QSystemTrayIcon::Unknown);
    EXPECT_FALSE(window->isVisible());

    // The modifier is read at the click, so changing it after Launch works. With Alt held, the
    // Context click opens the debug window and leaves the main window hidden.
    modifiers = Qt::AltModifier;
    emit icon->activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(controller->DebugWindow()->isVisible());
    EXPECT_FALSE(window->isVisible());

    // Debug records of any thread reach its list.
    std::thread([] { strnlog(logrec_debug, "decoder restarted", 17); }).join();
    // The thread has been joined, so the record is already written, but it may reach the list
    // later through the event loop, hence the wait. The 17 passed above is the length of the text.
    auto* list = Find<QListWidget>(controller->DebugWindow(), "msg_list");
    ASSERT_TRUE(WaitFor([&] { return list->count() > 0; }));
    EXPECT_TRUE(list->item(list->count() - 1)->text().endsWith(QStringLiteral("] decoder restarted")));
}

TEST_F(Controller, WithoutAStatusBarTheWindowIsOneOfTheDesktopsAndAlwaysComesBack)
{
    FirstRunAnswered();
    Launch(); // offscreen: no status bar
    QPWAMainWindow* window = controller->MainWindow();
    ASSERT_TRUE(window->isVisible());
    EXPECT_FALSE(window->IsAttached());
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    // Another program takes the focus (the crash reporter at start, any other): it stays.
    Deactivate();
    EXPECT_TRUE(window->isVisible());
    // A click on an icon that no one sees changes nothing either.
    emit controller->TrayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());

    // Licenses hides it; it comes back when they close.
    emit window->AppLicenses();
    // The window must be hidden while the licenses are open and return when the dialog is
    // accepted, still detached, so that the loss of focus below does not hide it.
    EXPECT_FALSE(window->isVisible());
    ASSERT_EQ(Shown<LicensesDialog>().size(), 1);
    Shown<LicensesDialog>()[0]->accept();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->IsAttached());
    Deactivate();
    EXPECT_TRUE(window->isVisible());

    // Closed, it comes back with the next launch of the application.
    window->close();
    ASSERT_FALSE(window->isVisible());
    NSApplicationDelegate* delegate = NSApplication::sharedApplication()->delegate();
    // The controller registers itself as the application's delegate, which is how a second launch
    // reaches it. The false passed below says that no window is visible.
    ASSERT_EQ(delegate, controller.get());
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(NSApplication::sharedApplication(), false));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->IsAttached());
    Deactivate();
    EXPECT_TRUE(window->isVisible());

    controller.reset();
    // The destructor must unregister the delegate, or the shared application would keep a pointer
    // to a destroyed object.
    EXPECT_EQ(NSApplication::sharedApplication()->delegate(), nullptr);
}

TEST_F(Controller, AStatusBarThatComesAndGoesIsFollowed)
{
    FirstRunAnswered();
    statusBar = true;
    Launch();
    QPWAMainWindow* window = controller->MainWindow();
    EXPECT_FALSE(window->isVisible());
    // Launched again, the window shows at the icon as a click would show it.
    controller->applicationShouldHandleReopen(NSApplication::sharedApplication(), false);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->IsAttached());
    Deactivate();
    // An attached window hides when the application loses the focus. The hiding may come after the
    // event has been handled, so the test waits for it.
    EXPECT_TRUE(WaitFor([&] { return !window->isVisible(); }));

    // The tray host goes: the hidden window comes back, an ordinary window now.
    statusBar = false;
    // The changed value takes effect in this call, which asks the callback again. statusBar is set
    // to false and not cleared, because the callback dereferences it.
    controller->FollowStatusBar();
    ASSERT_TRUE(window->isVisible());
    EXPECT_FALSE(window->IsAttached());
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    Deactivate();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(LogText().contains(QStringLiteral("no status bar: the window is an ordinary window")));

    // It comes back: the icon leads to the window again.
    statusBar = true;
    controller->FollowStatusBar();
    // The switch back restores the stay-on-top flag without losing the visible window;
    // QWidget::setWindowFlags hides a shown window, so visibility is checked separately.
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(window->isVisible());
    window->close();
    emit controller->TrayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->IsAttached());
}

TEST_F(Controller, FirstStartWithoutAStatusBarShowsWelcomeThenWindowThenQuestion)
{
    Launch(); // offscreen: no status bar
    QPWAMainWindow* window = controller->MainWindow();
    ASSERT_EQ(Shown<WelcomeDialog>().size(), 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(ConsentQuestion(), nullptr);
    // A launch meanwhile waits for its turn.
    controller->applicationShouldHandleReopen(NSApplication::sharedApplication(), true);
    // While the welcome dialog is open, a reopen request must not bring the window up ahead of it.
    // Accepting the dialog then shows the window and the question in one step.
    EXPECT_FALSE(window->isVisible());

    Shown<WelcomeDialog>()[0]->accept();
    EXPECT_TRUE(window->isVisible());
    MessageDialog* question = ConsentQuestion();
    ASSERT_NE(question, nullptr);
    // On the window, not over it somewhere else.
    EXPECT_EQ(question->parentWidget(), window);
}

TEST_F(Controller, HelpWithoutABrowserShowsTheAddressToCopy)
{
    FirstRunAnswered();
    Launch();
    // The check belongs to the shared workspace and outlives this test. It is restored right after
    // the signal, before an ASSERT can leave the test early.
    NSWorkspace::sharedWorkspace()->setBrowserCheckForTesting([](const QUrl&) { return false; });
    emit controller->MainWindow()->AppHelp();
    NSWorkspace::sharedWorkspace()->setBrowserCheckForTesting(nullptr);
    QList<MessageDialog*> shown = Shown<MessageDialog>();
    ASSERT_EQ(shown.size(), 1);
    auto* address = Find<QLineEdit>(shown[0], "address");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->text(), QStringLiteral("https://help.example/webcam"));
    EXPECT_TRUE(address->isReadOnly());
    QPushButton* copy = FindButton(shown[0], QStringLiteral("Copy"));
    ASSERT_NE(copy, nullptr);
    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://help.example/webcam"));
}

TEST_F(Controller, QuitFromTheMenuEndsTheEventLoop)
{
    FirstRunAnswered();
    Launch();
    // The signal has to come from inside the running loop, since a quit before exec() would have
    // no loop to end. The zero timer fires once exec() has started; a broken quit would leave the
    // test hanging here.
    QTimer::singleShot(0, controller->MainWindow(), [this] { emit controller->MainWindow()->AppQuit(); });
    EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(Controller, UpdateTimerDefersWhileACheckRunsAndTakesNewIntervals)
{
    FirstRunAnswered();
    Launch();
    ASSERT_NE(controller->UpdateTimer(), nullptr);
    EXPECT_EQ(controller->UpdateTimer()->interval(), QVirtualCamera::c_UpdateIntervalMs);
    EXPECT_TRUE(controller->UpdateTimer()->isActive());

    controller->OnChangeUpdateInterval(60000);
    EXPECT_EQ(controller->UpdateTimer()->interval(), 60000);
    EXPECT_TRUE(
        LogText().contains(QStringLiteral("[OnChangeUpdateInterval]: Setting update interval to 60000")));

    // A tick during a running check is made up once, when a stream stops.
    const auto checks = [] { return LogText().count(QStringLiteral("[QUpdater::CheckUpdate]: +")); };
    // Launch has already run a check, so the counts are relative. With 1 before, they go to 2
    // after RunUpdateCheck, stay 2 after the refused tick, reach 3 at the first stream stop and
    // stay 3 at the second, as the missed tick has been made up by then.
    const int before = checks();
    controller->RunUpdateCheck(false);
    controller->On_CheckUpdateTimerEvent();
    EXPECT_TRUE(LogText().contains(QStringLiteral("Another update in progress")));
    EXPECT_EQ(checks(), before + 1);
    controller->OnCameraVideoStopped(QStringLiteral("1.0"), QStringLiteral("S1"), 0, QStringLiteral("linux"),
                                     7);
    EXPECT_EQ(checks(), before + 2);
    controller->OnCameraVideoStopped(QStringLiteral("1.0"), QStringLiteral("S1"), 0, QStringLiteral("linux"),
                                     7);
    EXPECT_EQ(checks(), before + 2);
    EXPECT_TRUE(LogText().contains(QStringLiteral("WebcamSessionStopped fw=1.0 serial=S1 duration=7")));
}

TEST_F(Controller, AFailedStartIsInTheLogFileBeforeTheSinkGoes)
{
    SControllerConfig config = Config();
    config.makeBackends = []() -> SSourceBackends { throw std::runtime_error("no sessions manager"); };
    // An object whose constructor throws gets no destructor call, so the error record must be in
    // the file before the exception leaves the constructor. The CR LF in the expected text shows
    // that the record is complete.
    EXPECT_THROW(QVirtualCamera{std::move(config)}, std::runtime_error);
    EXPECT_TRUE(LogText().contains(
        QStringLiteral("[ERROR] [QVirtualCamera]: cannot start: no sessions manager\r\n")));
}

TEST(FatalError, OffersAReportAndNeverExitsWithSuccess)
{
    QString title, message;
    QStringList buttons;
    // Set up before the call, because RunFatalErrorPath does not return until its dialog is
    // answered. The texts are copied out inside the callback, while the dialog still exists.
    auto answer = AnswerNextDialog([&](QDialog* dialog) {
        title = Find<QLabel>(dialog, "title")->text();
        message = Find<QLabel>(dialog, "message")->text();
        buttons = ButtonTexts(dialog);
        dialog->done(0); // Ignore
    });
    EXPECT_EQ(RunFatalErrorPath(QStringLiteral("Another instance is already running"), true), 1);
    // Without this check, a dialog that did not appear would show up below just as empty strings.
    ASSERT_TRUE(answer->answered);
    EXPECT_EQ(title, QStringLiteral("Error"));
    EXPECT_EQ(message, QStringLiteral("Another instance is already running"));
    EXPECT_TRUE(buttons.contains(QStringLiteral("Report")) && buttons.contains(QStringLiteral("Ignore")));
    // Without a display nothing is shown, and the failure stays one.
    EXPECT_EQ(RunFatalErrorPath(QStringLiteral("SSL error"), false), 1);
}
