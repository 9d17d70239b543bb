/*
 * Checks the battery widget, the camera header and the drop-down menu through what they display
 * and emit. Child labels are found by object name, and their pixmaps are compared as images with
 * the expected resource rendered at the same size. Tests that depend on visibility or mouse clicks
 * first show the widget and wait until its window is exposed.
 */
#include "shell/widgets/DropDownMenu.h"
#include "shell/widgets/QBatteryWidget.h"
#include "support/widgets/WidgetTest.h"

#include <QGuiApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

using widgettest::Find;

namespace {

// The icon a label shows, as an image, and the same icon rendered at the label's size.
QImage Shown(const QLabel* label)
{
    // Takes the pixmap by value, so the image stays as it was even if the label changes
    // afterwards.
    return label->pixmap(Qt::ReturnByValue).toImage();
}
QImage Rendered(const QString& resource, QSize size)
{
    // The size must be the one the label draws at, since images of different sizes never compare
    // equal.
    return QIcon(resource).pixmap(size).toImage();
}

} // namespace

// Runs one widget through all the cases in turn, so each also shows that nothing of the previous
// charge remains.
TEST(QBatteryWidget, ChoosesTheIconByLevelAndChargingAndShowsThePercentage)
{
    struct Case
    {
        int level;
        bool charging;
        const char* icon;
        const char* text;
    };
    // Pairs of neighbours pin each threshold from both sides: 6 and 7, 24 and 25, 79 and 80. The
    // others cover a level above 100, charging at a middle level, a negative level with and
    // without charging, and zero.
    const Case cases[] = {
        {6, false, "battery_critical", "6%"}, {7, false, "battery_low", "7%"},
        {24, false, "battery_low", "24%"},    {25, false, "battery_mid", "25%"},
        {79, false, "battery_mid", "79%"},    {80, false, "battery_high", "80%"},
        {150, false, "battery_high", "150%"}, {40, true, "battery_charging", "40%"},
        {-1, false, "battery_charging", ""},  {-1, true, "battery_charging", ""},
        {0, false, "battery_critical", "0%"},
    };
    QBatteryWidget battery;
    // The constructor's own charge of 100 is checked before the loop overwrites it.
    EXPECT_EQ(battery.Icon(), ":/imgs/res/battery_high.svg");
    EXPECT_EQ(Find<QLabel>(&battery, "battery_status")->text(), "100%");
    for (const Case& c : cases) {
        // Adds the level to a failure message, as the checks in the loop are the same for each
        // case.
        SCOPED_TRACE(c.level);
        battery.SetBattery(c.level, c.charging);
        const QString icon = QStringLiteral(":/imgs/res/%1.svg").arg(c.icon);
        EXPECT_EQ(battery.Icon(), icon);
        EXPECT_EQ(Find<QLabel>(&battery, "battery_status")->text(), c.text);
        auto* label = Find<QLabel>(&battery, "battery_icon");
        EXPECT_EQ(Shown(label), Rendered(icon, QSize(16, 16)));
    }
}

TEST(MultilineDropDownItem, ShowsTheStateIconOfTheStatesThatHaveOneAndTheSecondLineWhenSet)
{
    MultilineDropDownItem item;
    auto* icon = Find<QLabel>(&item, "icon");
    auto* info = Find<QLabel>(&item, "connection_info");
    // isVisible() is also false for a child whose window is not shown, so without this the check
    // of the hidden second line would prove nothing.
    item.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&item));
    EXPECT_FALSE(info->isVisible());

    // All three flags set give 1 | 2 | 4 = 7, the key that State() reports.
    item.SetState(true, true, true);
    EXPECT_EQ(item.State(), 7);
    EXPECT_EQ(Shown(icon), Rendered(":/imgs/res/dd_wl_c1_a1.svg", QSize(26, 26)));
    // No icon for a wired camera that is not active: the previous icon stays.
    item.SetState(false, true, false);
    EXPECT_EQ(item.State(), 7);
    EXPECT_EQ(Shown(icon), Rendered(":/imgs/res/dd_wl_c1_a1.svg", QSize(26, 26)));
    // Wired, connected and active give 2 | 4 = 6, which has an icon, so the state moves on after
    // the refused one.
    item.SetState(false, true, true);
    EXPECT_EQ(item.State(), 6);
    EXPECT_EQ(Shown(icon), Rendered(":/imgs/res/dd_w_c1_a1.svg", QSize(26, 26)));

    item.SetName("Studio");
    EXPECT_EQ(Find<QLabel>(&item, "name")->text(), "Studio");
    item.SetConnectionInfo("5 GHz");
    EXPECT_TRUE(info->isVisible());
    EXPECT_EQ(info->text(), "5 GHz");
    // Clearing the text has to hide a line that was visible a moment ago, not just leave a new one
    // hidden.
    item.SetConnectionInfo("");
    EXPECT_FALSE(info->isVisible());
}

TEST(DropDownMenu, ItsWindowCarriesTheProgramsName)
{
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Pyxa Webcam App"));
    DropDownMenu menu;
    // Resetting the name before the check shows that the title was taken when the menu was built,
    // and keeps the global name from reaching other tests.
    QGuiApplication::setApplicationDisplayName(QString());
    EXPECT_EQ(menu.windowTitle(), QStringLiteral("Pyxa Webcam App"));
}

TEST(DropDownMenu, ACheckableRowFlipsItsIconAndKeepsTheMenuOpen)
{
    DropDownMenu menu;
    // This row gets no checked icon, so it serves as the plain row at the end of the test. The
    // autorun row becomes checkable and does not hide the menu.
    auto update = menu.AddAction("update", "Check for Updates", ":/imgs/res/dd_tick.svg", true, true);
    menu.AddSeparator();
    auto autorun = menu.AddAction("autorun", "Launch on Startup", ":/imgs/res/dd_wl_c0_a0.svg", true, false);
    autorun->SetCheckedIcon(":/imgs/res/dd_wl_c1_a1.svg");
    auto* tick = Find<QLabel>(autorun.get(), "tick");
    menu.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));

    QSignalSpy selected(autorun.get(), &DropDownActionWidget::OnItemSelected);
    // The row starts unchecked, so one click has to report true and switch the tick to the checked
    // icon.
    QTest::mouseClick(autorun.get(), Qt::LeftButton);
    // Stops the test here if the signal did not arrive, because the next lines index the first
    // emission.
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0][0].toString(), "autorun");
    EXPECT_TRUE(selected[0][1].toBool());
    EXPECT_TRUE(menu.isVisible());
    EXPECT_EQ(Shown(tick), Rendered(":/imgs/res/dd_wl_c1_a1.svg", QSize(16, 16)));

    // The system refused: the toolbar flips it back.
    menu.SetChecked("autorun", false);
    EXPECT_FALSE(autorun->IsChecked());
    EXPECT_EQ(Shown(tick), Rendered(":/imgs/res/dd_wl_c0_a0.svg", QSize(16, 16)));
    // An unknown id must pass without effect.
    menu.SetChecked("nothing", true);

    // A row that is not checkable keeps its icon and still alternates the value it reports.
    update->SetChecked(true);
    // SetChecked returns early for a row without a checked icon, so the flag stays false.
    EXPECT_FALSE(update->IsChecked());
    EXPECT_EQ(Shown(Find<QLabel>(update.get(), "tick")), Rendered(":/imgs/res/dd_tick.svg", QSize(16, 16)));
}

// Both signals write to one list, which records their order: released makes the row report, then
// clicked hides the menu.
TEST(DropDownMenu, AHidingRowReportsBeforeTheMenuHides)
{
    DropDownMenu menu;
    auto quit = menu.AddAction("quit", "Quit Application", ":/imgs/res/dd_tick.svg", false, true);
    std::vector<QString> order;
    QObject::connect(quit.get(), &DropDownActionWidget::OnItemSelected,
                     [&](const QString& id, bool) { order.push_back(id); });
    QObject::connect(&menu, &DropDownMenu::onAboutToHide, [&] { order.push_back("hidden"); });
    menu.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    QTest::mouseClick(quit.get(), Qt::LeftButton);
    EXPECT_EQ(order, (std::vector<QString>{"quit", "hidden"}));
    EXPECT_FALSE(menu.isVisible());
}

// A second row of the same id is not made; rows held after the menu went are freed once.
TEST(DropDownMenu, RowsAreKeptByIdAndOutliveTheMenuWhileHeld)
{
    // Declared outside the inner block so that it outlives the menu, whose destructor runs at the
    // closing brace.
    std::shared_ptr<DropDownActionWidget> held;
    {
        DropDownMenu menu;
        auto first = menu.AddAction("help", "Help", ":/imgs/res/dd_tick.svg", false, true);
        auto again = menu.AddAction("help", "Other", ":/imgs/res/dd_tick.svg", false, true);
        // Equal shared pointers mean the same row object, so the second call made no new entry.
        EXPECT_EQ(first, again);
        EXPECT_EQ(menu.Action("help"), first.get());
        held = first;
    }
    EXPECT_EQ(held->Id(), "help");
    // The menu's destructor detached the row. Had it stayed a child, it would have been deleted
    // with the menu, and reading its id would touch freed memory.
    EXPECT_EQ(held->parentWidget(), nullptr);
}
