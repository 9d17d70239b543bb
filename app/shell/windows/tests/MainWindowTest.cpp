// The title toolbar, and the main window's pages, tabs, modes and placement with the camera list
// on fake sessions and the settings pages on fake cameras.

#include "FakeCameras.h"
#include "FakeMedia.h"
#include "SourceFakes.h"
#include "shell/widgets/DropDownMenu.h"
#include "shell/windows/QPWAMainWindow.h"
#include "shell/windows/QWndToolbar.h"
#include "support/widgets/WidgetTest.h"

#include "dialogs/MessageDialog.h"
#include "settings/CameraSettingsWidget.h"

#include <AppKit/NSWindow.h>
#include <keychain/InMemoryKeychain.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

using namespace widgettest;
using namespace shelltest;

namespace {

// The container owns the toolbar and, as the toolbar's parent, the drop-down menu too, so
// destroying it cleans up both.
struct Toolbar : ::testing::Test
{
    QWidget container;
    QWndToolbar* toolbar = new QWndToolbar(&container);
    QAbstractButton* Home() { return Find<QAbstractButton>(toolbar, "main_page"); }
};

// Sends a release with no press before it. QTest::mouseClick would not do here, because its press
// already clears the flag set by IgnoreNextRelease.
void ReleaseOn(QWidget* widget)
{
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &release);
}

} // namespace

// Follows the selection through adding, clicking and removing tabs. At each step either Home or
// one tab is checked, and the signals tell the window which page to show.
TEST_F(Toolbar, TabsSelectAndLeaveWithHomeKeepingOneChecked)
{
    QSignalSpy home(toolbar, &QWndToolbar::mainPageClicked);
    QSignalSpy source(toolbar, &QWndToolbar::sourceClicked);
    EXPECT_TRUE(Home()->isChecked());
    ASSERT_TRUE(toolbar->AddTab("a", "Studio", true));
    toolbar->AddTab("b", "Desk", false);
    QTabButton* a = toolbar->Tab("a");
    EXPECT_FALSE(a->isChecked());
    // The label carries three trailing spaces after the camera's name.
    EXPECT_EQ(Find<QLabel>(a, "name")->text(), QStringLiteral("Studio   "));

    QTest::mouseClick(a, Qt::LeftButton);
    EXPECT_TRUE(a->isChecked());
    EXPECT_FALSE(Home()->isChecked());
    ASSERT_EQ(source.count(), 1);
    EXPECT_EQ(source.at(0).at(0).toString(), QStringLiteral("a"));

    // Desk was never selected, and "nobody" was never added. Neither removal may move the
    // selection or emit mainPageClicked, which the count of 0 below confirms.
    toolbar->RemoveTab("b"); // not selected: nothing else changes
    toolbar->RemoveTab("nobody");
    EXPECT_TRUE(a->isChecked());
    EXPECT_EQ(home.count(), 0);
    // Removing the selected tab passes the selection to Home and emits mainPageClicked exactly
    // once, so the window can leave the page that is going away.
    toolbar->RemoveTab("a");
    EXPECT_TRUE(Home()->isChecked());
    EXPECT_EQ(home.count(), 1);
    EXPECT_EQ(toolbar->Tab("a"), nullptr);
    // The tab leaves the lookup at once, but its widget may live on until deferred deletes run, so
    // they are flushed before the children are counted.
    FlushDeferredDeletes();
    EXPECT_TRUE(toolbar->findChildren<QTabButton*>().isEmpty());
}

// The flag swallows one release only: the bare release emits nothing, and the full click after it
// selects the tab as usual.
TEST_F(Toolbar, AReleaseEndingADragIsNoClick)
{
    QSignalSpy source(toolbar, &QWndToolbar::sourceClicked);
    toolbar->AddTab("a", "Studio", true);
    QTabButton* a = toolbar->Tab("a");
    toolbar->IgnoreNextRelease();
    ReleaseOn(a);
    EXPECT_EQ(source.count(), 0);
    QTest::mouseClick(a, Qt::LeftButton);
    EXPECT_EQ(source.count(), 1);

    // A press while the flag is set clears it and goes through.
    toolbar->IgnoreNextRelease();
    QTest::mouseClick(Home(), Qt::LeftButton);
    EXPECT_TRUE(Home()->isChecked());
}

TEST_F(Toolbar, MenuOpensBelowTheRightEdgeAndItsCommandsComeOut)
{
    // The menu's right edge is 459 - 9 = 450, so its left is 450 - 245 + 1 = 206, QRect's right
    // edge being inclusive. Its top is 39 + 8 = 47.
    EXPECT_EQ(QWndToolbar::MenuGeometry(QPoint(459, 39), QSize(245, 300)), QRect(206, 47, 245, 300));
    // The container has to be shown, since a child menu cannot become visible inside a hidden
    // parent.
    container.resize(460, 40);
    container.show();
    auto* button = Find<QAbstractButton>(toolbar, "menu");
    QTest::mouseClick(button, Qt::LeftButton);
    DropDownMenu* menu = toolbar->Menu();
    ASSERT_TRUE(menu->isVisible());
    EXPECT_TRUE(button->isChecked());

    QSignalSpy autorun(toolbar, &QWndToolbar::AppAutorun);
    QSignalSpy licenses(toolbar, &QWndToolbar::AppLicenses);
    QSignalSpy quit(toolbar, &QWndToolbar::AppQuit);
    // The item starts unchecked, so the first click turns it on and the signal carries true.
    QTest::mouseClick(menu->Action("autorun"), Qt::LeftButton);
    ASSERT_EQ(autorun.count(), 1);
    EXPECT_TRUE(autorun.at(0).at(0).toBool());
    EXPECT_TRUE(menu->isVisible()); // "Launch on Startup" keeps the menu open
    toolbar->SetAutorunChecked(false);
    EXPECT_FALSE(menu->Action("autorun")->IsChecked());
    QTest::mouseClick(menu->Action("licenses"), Qt::LeftButton);
    EXPECT_EQ(licenses.count(), 1);
    EXPECT_FALSE(menu->isVisible());
    // The button may lose its checked state only after the menu has closed, so this waits for it
    // instead of checking at once.
    EXPECT_TRUE(WaitFor([&] { return !button->isChecked(); }));

    // Choosing "licenses" closed the menu, so it is opened a second time, which also shows that
    // the button works again after a close.
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(menu->isVisible());
    QTest::mouseClick(menu->Action("quit"), Qt::LeftButton);
    EXPECT_EQ(quit.count(), 1);
}

namespace {

// A main window on fake sessions, cameras and microphones. Members are built in the order of their
// declaration and destroyed in reverse, so the keychain and the catalogue scopes exist before the
// window and outlast it.
struct MainWindow : ::testing::Test
{
    MainWindow()
        : cameras(std::make_shared<settingstest::FakeCameraBackend>()),
          microphones(std::make_shared<settingstest::FakeAudioBackend>()), cameraScope({cameras}),
          audioScope({microphones})
    {
        // Settings are erased before the window is built, so that values stored by an earlier test
        // cannot shape its start.
        PWASettings().Erase();
        auto s = std::make_unique<FakeSessions>();
        // The raw pointer is taken before the move hands the sessions to the window. It serves to
        // emit signals from tests and must not be used once the window is gone.
        sessions = s.get();
        window = std::make_unique<QPWAMainWindow>(
            SSourceBackends{std::move(s), std::make_unique<FakeInstaller>()});
    }
    // The window goes first, while the fakes it talks to are still alive. Objects it leaves to
    // deferred deletion are then flushed, before the members are destroyed.
    ~MainWindow() override
    {
        window.reset();
        FlushDeferredDeletes();
    }

    std::shared_ptr<settingstest::FakeDevice> Camera()
    {
        return settingstest::MakeCamera(true, FirmwareVersionControl{5, 1, 12},
                                        settingstest::NetworkControls());
    }
    QStackedWidget* Stack() { return Find<QStackedWidget>(window.get(), "stackedWidget"); }
    // winId() creates the native window if there is none yet, so this works for a window that has
    // not been shown.
    NSWindow* Native() { return NSViewFromWinId(window->winId())->window(); }

    keychain::CInMemoryKeychain keychain;
    std::shared_ptr<settingstest::FakeCameraBackend> cameras;
    std::shared_ptr<settingstest::FakeAudioBackend> microphones;
    settingstest::CameraCatalogueScope cameraScope;
    settingstest::AudioCatalogueScope audioScope;
    FakeSessions* sessions = nullptr;
    std::unique_ptr<QPWAMainWindow> window;
};

} // namespace

// The state before any click: hidden, attached, and with the camera list as the current page. The
// native values checked here are those of the attached mode; the drag test checks the style mask
// after detaching.
TEST_F(MainWindow, StartsHiddenAttachedOnTheCameraList)
{
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->IsAttached());
    EXPECT_EQ(Stack()->currentWidget(), &window->SourceManager());
    EXPECT_TRUE(Find<QWidget>(window.get(), "spacer")->isHidden());
    EXPECT_EQ(Find<QWidget>(window.get(), "toolbar_container")->maximumHeight(), 37);
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(Native()->styleMask(), 0x8001u);
    EXPECT_EQ(Native()->collectionBehavior(), 66u);
    EXPECT_TRUE(window->CanCheckUpdate());
}

TEST_F(MainWindow, OnePageAndTabPerCameraUntilRemoved)
{
    window->SourceAdded("cam", "Studio", Camera(), true, 2);
    window->SourceAdded("cam", "Studio", Camera(), true, 2); // refused
    ASSERT_NE(window->Page("cam"), nullptr);
    EXPECT_EQ(window->Toolbar()->findChildren<QTabButton*>().size(), 1);
    // The camera list and the one page: the refused second add left no extra widget in the stack.
    EXPECT_EQ(Stack()->count(), 2);
    EXPECT_EQ(Stack()->currentWidget(), &window->SourceManager()); // pages come up only by their tab

    window->SourceStatusChanged("cam", "1080p \u2022 4.8 Mbps");
    window->SourceBatteryChanged("cam", 40, true);
    // News about an id without a page has to be ignored, not create a page or crash.
    window->SourceStatusChanged("nobody", "x");

    QTest::mouseClick(window->Toolbar()->Tab("cam"), Qt::LeftButton);
    EXPECT_EQ(Stack()->currentWidget(), window->Page("cam"));
    // The page being removed is the one on display, so the stack must return to the camera list,
    // and page, tab and stack entry must all go together.
    window->SourceRemoved("cam");
    EXPECT_EQ(Stack()->currentWidget(), &window->SourceManager());
    EXPECT_EQ(window->Page("cam"), nullptr);
    EXPECT_EQ(window->Toolbar()->Tab("cam"), nullptr);
    EXPECT_EQ(Stack()->count(), 1);

    // Destroyed with pages present.
    window->SourceAdded("a", "A", Camera(), true, 2);
    window->SourceAdded("b", "B", Camera(), false, 1);
}

// Runs the whole path: the list learns of the device, the session reports a connection for the
// same id, and the window then adds the page and the tab. A disconnect takes the page away again.
TEST_F(MainWindow, ConnectedCameraGetsItsPageThroughTheCameraList)
{
    auto service = MakeService("cam");
    // The device is announced first, so that the list already knows the id when the session
    // connects.
    window->SourceManager().wirelessDeviceAdded("cam", cameraman::ePyxa, service);
    emit sessions->sessionConnected("cam", std::make_shared<wireless::Device>("cam", nullptr, nullptr));
    // The page may come up after the emit returns, so this waits. On the disconnect below, it must
    // be gone by the time the emit returns.
    EXPECT_TRUE(WaitFor([&] { return window->Page("cam") != nullptr; }));
    EXPECT_NE(window->Toolbar()->Tab("cam"), nullptr);
    emit sessions->sessionDisconnected("cam", QString());
    EXPECT_EQ(window->Page("cam"), nullptr);
}

TEST_F(MainWindow, IconClickShowsAndHidesAndDialogsBlockIt)
{
    const QPoint icon(300, 0);
    window->ToggleAt(icon);
    ASSERT_TRUE(window->isVisible());
    EXPECT_TRUE(window->IsAttached());
    // Placed at the icon's corner, inside the screen as far as it fits.
    EXPECT_EQ(window->geometry().x(), 300);

    MessageDialog* dialog = MessageDialog::Sheet("Error", "text", MessageDialog::EAlert, nullptr);
    // The window is attached and on the icon's screen, so the click would hide it. The open dialog
    // turns that into a shake and the window stays.
    window->ToggleAt(icon);
    EXPECT_TRUE(window->isVisible());
    dialog->done(0);
    // The finished dialog is flushed out before the next click, which then hides the window as
    // usual.
    FlushDeferredDeletes();
    window->ToggleAt(icon);
    EXPECT_FALSE(window->isVisible());

    // A styled dialog that exists but is hidden does not keep the window from opening.
    MessageDialog hidden("Error", "text", MessageDialog::EAlert, nullptr);
    EXPECT_FALSE(window->ShakeDialogs());
    window->ToggleAt(icon);
    EXPECT_TRUE(window->isVisible());
}

// Drags the window through the detach threshold, then checks that closing it restores the attached
// mode and the default size.
TEST_F(MainWindow, DraggingFarEnoughDetachesAndClosingAttachesAgain)
{
    window->ToggleAt(QPoint(100, 0));
    QCoreApplication::processEvents();
    const QPoint start = window->pos();
    window->move(start + QPoint(1, 0)); // the first move sets the anchor
    QCoreApplication::processEvents();
    // The anchor is read back from the window, not computed, so the distances below hold wherever
    // the system really put it.
    const QPoint anchor = window->Anchor();
    // 12 + 13 = 25, one short of the 26 that detaches. The next move, 13 + 13 = 26, reaches it.
    window->move(anchor + QPoint(12, 13));
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->IsAttached());
    window->move(anchor + QPoint(13, 13));
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->IsAttached());
    EXPECT_FALSE(Find<QWidget>(window.get(), "spacer")->isHidden());
    // Detaching adds the bits 0x0A to the attached mask 0x8001.
    EXPECT_EQ(Native()->styleMask(), 0x800Bu);

    // Detached, a click on the icon only brings it to the front; deactivation leaves it.
    window->ToggleAt(QPoint(100, 0));
    QEvent early(QEvent::ApplicationDeactivate);
    QApplication::sendEvent(qApp, &early);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isVisible());

    // An odd size is set first, so that the 460 x 629 found after closing can only come from the
    // reset.
    window->resize(700, 700);
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->IsAttached());
    EXPECT_EQ(window->size(), QSize(460, 629));

    // Attached, deactivation hides it through the queue.
    window->ToggleAt(QPoint(100, 0));
    QEvent deactivate(QEvent::ApplicationDeactivate);
    QApplication::sendEvent(qApp, &deactivate);
    // Still visible right after the event, because hiding is queued; the wait below lets the queue
    // run.
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(WaitFor([&] { return !window->isVisible(); }));
}

// With no icon to attach to, the window stays detached throughout: deactivation does not hide it,
// and the point given to ShowWindow does not move it.
TEST_F(MainWindow, WithoutAStatusBarItIsAnOrdinaryWindowShownWhereItWasLeft)
{
    window->SetStatusBarAvailable(false);
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(window->IsAttached());
    window->ShowWindow(QPoint());
    ASSERT_TRUE(window->isVisible());
    EXPECT_FALSE(window->IsAttached());
    EXPECT_EQ(Native()->collectionBehavior(), 32u); // in the window cycle, as any window
    QEvent deactivate(QEvent::ApplicationDeactivate);
    QApplication::sendEvent(qApp, &deactivate);
    FlushDeferredDeletes();
    EXPECT_TRUE(window->isVisible());

    window->move(window->pos() + QPoint(-40, 30));
    QCoreApplication::processEvents();
    // The position is read back after the move, so the comparison after reopening holds even if
    // the system adjusted it.
    const QPoint left = window->pos();
    window->close();
    EXPECT_FALSE(window->isVisible());
    // The window is hidden here, yet the point (300, 0) is ignored and it returns to where it was
    // closed.
    window->ShowWindow(QPoint(300, 0));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->pos(), left);
    EXPECT_FALSE(window->IsAttached());
    QApplication::sendEvent(qApp, &deactivate);
    FlushDeferredDeletes();
    EXPECT_TRUE(window->isVisible());

    // Shown, a further launch only raises it.
    window->ShowWindow(QPoint(300, 0));
    EXPECT_EQ(window->pos(), left);
}

TEST_F(MainWindow, AShortCameraListDrawsNoScrollHandle)
{
    window->ToggleAt(QPoint(0, 0));
    auto* bar = Find<QScrollArea>(window.get(), "scrollArea")->verticalScrollBar();
    // Grabs the window afresh on each call and tests one pixel of the bar, 2 left of its middle,
    // for a grey within 24 of 0x80. The point is mapped to the window because the grab covers all
    // of it.
    const auto handleAt = [&](int y) {
        return ColorNear(
            PixelAt(Grab(window.get()), bar->mapTo(window.get(), QPoint(bar->width() / 2 - 2, y))),
            QColor(0x80, 0x80, 0x80), 24);
    };
    // More than fits: the handle is there to scroll.
    for (int i = 0; i < 12; ++i)
        window->SourceManager().wirelessDeviceAdded(QStringLiteral("cam-%1").arg(i), cameraman::ePyxa,
                                                    MakeService(QStringLiteral("cam-%1").arg(i)));
    FlushDeferredDeletes();
    ASSERT_TRUE(bar->isVisible());
    ASSERT_GT(bar->maximum(), bar->minimum());
    // The list has not been scrolled, so the handle sits at the top and covers y 12.
    EXPECT_TRUE(handleAt(12));
    // Down to one: nothing to scroll, and no handle filling the bar's height.
    for (int i = 1; i < 12; ++i)
        window->SourceManager().wirelessDeviceRemoved(QStringLiteral("cam-%1").arg(i), cameraman::ePyxa);
    // The scroll range follows the layout, which may be updated later, so it has to settle before
    // pixels are tested.
    ASSERT_TRUE(WaitFor([&] { return bar->maximum() == bar->minimum(); }))
        << bar->minimum() << ".." << bar->maximum();
    // A handle filling the bar would cover all three heights, so finding it at any one of them
    // fails the test.
    for (int y : {bar->height() / 4, bar->height() / 2, 3 * bar->height() / 4})
        EXPECT_FALSE(handleAt(y)) << "handle drawn at y=" << y;
}

// Reads the values through a separate PWASettings object, so they must have been stored and not
// just kept in the window.
TEST_F(MainWindow, DebugWindowSettingsAreStored)
{
    window->OnLatencyChanged(350);
    window->OnForce1080Changed(true);
    window->OnOstrekSupportChanged(true);
    PWASettings settings;
    EXPECT_EQ(settings.GetLatency(), 350);
    EXPECT_TRUE(settings.GetForcedFullHD());
    EXPECT_TRUE(settings.GetOstrekSupport());
    // Switching off has to be stored as well, and the settings object made earlier must see the
    // change.
    window->OnOstrekSupportChanged(false);
    EXPECT_FALSE(settings.GetOstrekSupport());
}
