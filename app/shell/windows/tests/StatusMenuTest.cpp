// The status-bar menu's activation, alignment and battery icons, and the test window around the
// camera list with USB cameras on a fake bus.

#include "SourceFakes.h"
#include "shell/windows/QPyxaMenu.h"
#include "shell/windows/QWipWindow.h"
#include "support/widgets/WidgetTest.h"

#include <IOKit/usb/FakeUsbBus.h>

#include "discovery/usb/QUsbDeviceNotifier.h"
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QWidgetAction>

using namespace widgettest;

namespace {

// Sends only the release half of a click, straight to the item's view, so the tests below depend
// on an entry firing without a press before it.
void Release(NSItem* item)
{
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(20, 5), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(item->View(), &release);
}

// A camera with only a camera terminal.
std::vector<uint8_t> Descriptor()
{
    iokit::fake::uvc::DescriptorBuilder b;
    b.Configuration(1).Interface(0).Header().CameraTerminal(1, 1u << 1);
    return b.OutputTerminal(4).Interface(1, 14, 2).Finish();
}

} // namespace

TEST(StatusMenu, ReleasedItemsReportThroughTheSignalOfTheirName)
{
    QPyxaMenu menu;
    QSignalSpy autorun(&menu, &QPyxaMenu::autorunActionTriggered);
    QSignalSpy help(&menu, &QPyxaMenu::helpActionTriggered);
    QSignalSpy camera(&menu, &QPyxaMenu::pyxaActionToggled);

    Release(menu.Item("autorun"));
    // The signal may come later than the event's return, so the count is awaited rather than read
    // at once.
    ASSERT_TRUE(WaitFor([&] { return autorun.count() == 1; }));
    // The signal carries the state after the toggle, so it has to agree with what IsChecked tells
    // on the next line.
    EXPECT_TRUE(autorun.at(0).at(0).toBool());
    EXPECT_TRUE(menu.Item("autorun")->IsChecked());
    Release(menu.Item("help"));
    ASSERT_TRUE(WaitFor([&] { return help.count() == 1; }));

    menu.AddOrUpdateCamera("cam", "Pyxa", "Ready", 50, true, false, true);
    Release(menu.Item("cam"));
    ASSERT_TRUE(WaitFor([&] { return camera.count() == 1; }));
    EXPECT_EQ(camera.at(0).at(0).toString(), QStringLiteral("cam"));
    EXPECT_TRUE(camera.at(0).at(1).toBool());

    // A disabled entry ignores the release.
    menu.SetMainItemsEnabled(false);
    Release(menu.Item("autorun"));
    menu.SetUpdateEnabled(false);
    EXPECT_TRUE(menu.Item("update")->IsDisabled());
    FlushDeferredDeletes();
    // That nothing happens can't be awaited as a condition: a late signal gets 100 ms to arrive,
    // and the count must still be the 1 from the first release.
    QTest::qWait(100);
    EXPECT_EQ(autorun.count(), 1);
}

TEST(StatusMenu, TitlesLineUpWhileAnEntryIsChecked)
{
    QPyxaMenu menu;
    menu.AddOrUpdateCamera("cam", "Pyxa", "Ready", 50, false, false, true);
    // Reads the margin afresh at each call, because the menu changes it as check marks come and
    // go.
    const auto left = [&](const char* id) {
        return menu.Item(id)->View()->layout()->contentsMargins().left();
    };
    EXPECT_EQ(left("help"), left("autorun"));
    const int plain = left("help");
    menu.SetAutorunChecked(true);
    // The help entry isn't checked itself; its margin grows because another entry is, which keeps
    // the titles in one column.
    EXPECT_GT(left("help"), plain);
    EXPECT_EQ(left("cam"), left("help"));
    menu.SetAutorunChecked(false);
    EXPECT_EQ(left("cam"), plain);

    menu.AddOrUpdateCamera("other", "Pyxa 2", "Ready", 50, false, false, true);
    menu.DisableCamerasExcept("cam");
    EXPECT_FALSE(menu.Item("cam")->IsDisabled());
    EXPECT_TRUE(menu.Item("other")->IsDisabled());
    // Disabling an entry doesn't take it off the list, so both ids are still there until
    // RemoveCamera.
    EXPECT_EQ(menu.CameraIds(), (QStringList{"cam", "other"}));
    menu.RemoveCamera("other");
    EXPECT_EQ(menu.Item("other"), nullptr);
}

TEST(StatusMenu, DebugEntryOnlyWithOptionAndBatteryIconsByLevel)
{
    QPyxaMenu menu;
    // The function pointer is static and shared by all menus, so it is saved here and put back
    // once the debug entry has been checked. The checks in between are EXPECTs, which don't leave
    // the test before that.
    bool (*saved)() = QPyxaMenu::s_OptionHeld;
    QPyxaMenu::s_OptionHeld = [] { return false; };
    menu.OnMenuABoutToShow();
    EXPECT_FALSE(menu.Item("debug")->MenuItem()->isVisible());
    QPyxaMenu::s_OptionHeld = [] { return true; };
    // Visibility is settled when the menu is about to show, so the handler has to run again after
    // the swap.
    menu.OnMenuABoutToShow();
    EXPECT_TRUE(menu.Item("debug")->MenuItem()->isVisible());
    QPyxaMenu::s_OptionHeld = saved;

    // The levels sit on both sides of each threshold: 44 is still Low, 45 and 74 are Mid, and 75
    // is already Full.
    for (auto [level, icon] : {std::pair{44, "Low"}, {45, "Mid"}, {74, "Mid"}, {75, "Full"}}) {
        EXPECT_EQ(NSPyxaItem::BatteryIcon(level),
                  QStringLiteral(":/images/statusBattery%1White.png").arg(icon));
        // A correct path may still name an image missing from the resources, which would load as a
        // null pixmap.
        EXPECT_FALSE(QPixmap(NSPyxaItem::BatteryIcon(level)).isNull());
    }
}

TEST(TestWindow, ListsTheUsbCamerasOfTheBus)
{
    auto bus = std::make_shared<iokit::fake::FakeUsbBus>();
    iokit::SetUsbBus(bus);
    auto camera = std::make_shared<iokit::fake::FakeUsbDevice>(
        "Web Cam 2", QUsbDeviceNotifier::c_FirstVendorId, 53530, Descriptor());
    // The camera is plugged in before the window exists, so the list must pick up a device already
    // present; the unplug below covers a change while the window is open.
    bus->Plug(camera);
    {
        // The inner block ends the window's life before the fake bus is taken away.
        QWipWindow window(SSourceBackends{std::make_unique<shelltest::FakeSessions>(),
                                          std::make_unique<shelltest::FakeInstaller>()});
        EXPECT_EQ(window.windowTitle(), QStringLiteral("MainWindow"));
        EXPECT_EQ(window.size(), QSize(800, 600));
        Find<QStatusBar>(&window, "statusbar");
        auto* wired = Find<QSourceList>(&window, "wired_list");
        ASSERT_TRUE(WaitFor([&] { return wired->HasSource("peb-Cam-2"); }));
        bus->Unplug(camera);
        EXPECT_TRUE(WaitFor([&] { return !wired->HasSource("peb-Cam-2"); }));
    }
    iokit::SetUsbBus(nullptr);
    FlushDeferredDeletes();
}
