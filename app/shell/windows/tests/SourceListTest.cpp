// Camera rows and lists: add or update, removal, battery icons, button states and colours,
// status elision.

#include "shell/widgets/QBatteryWidget.h"
#include "shell/windows/QSourceItem.h"
#include "shell/windows/ShellWindowResources.h"
#include "support/widgets/WidgetTest.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

using namespace widgettest;

// The table sits on both sides of each step: up to 6 is critical, 7 to 24 low, 25 to 79 mid, and
// 80 is high. Charging wins over the level, as 50 shows, and -1 gives the charging icon and an
// empty text whether or not the flag is set.
TEST(SourceItem, BatteryIconsAndTexts)
{
    struct Case
    {
        int level;
        bool charging;
        const char* icon;
        const char* text;
    };
    const Case cases[] = {
        {-1, false, "battery_charging", ""},  {-1, true, "battery_charging", ""},
        {0, false, "battery_critical", "0%"}, {6, false, "battery_critical", "6%"},
        {7, false, "battery_low", "7%"},      {24, false, "battery_low", "24%"},
        {25, false, "battery_mid", "25%"},    {79, false, "battery_mid", "79%"},
        {80, false, "battery_high", "80%"},   {50, true, "battery_charging", "50%"},
    };
    // Starts at 100, a level absent from the table, so the first case already has to change the
    // text.
    QSourceItem item("cam", "Cam", ":/imgs/res/duo_icon.png", Qt::AlignBottom, 100, false, "Ready",
                     QSourceItem::Connect);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        item.SetBattery(c.level, c.charging);
        EXPECT_EQ(QBatteryWidget::IconFor(c.level, c.charging),
                  QStringLiteral(":/imgs/res/%1.svg").arg(QLatin1String(c.icon)));
        EXPECT_EQ(Find<QLabel>(&item, "battery")->text(), QString::fromLatin1(c.text));
    }
}

// Runs one row through the button kinds. Starting from CameraIsBusy, the one disabled kind, makes
// the first case prove that the button is enabled again.
TEST(SourceItem, ButtonCaptionStateAndColour)
{
    struct Case
    {
        QSourceItem::EButton button;
        const char* caption;
        bool enabled;
        QColor colour;
    };
    const Case cases[] = {
        {QSourceItem::Connect, "Connect", true, QColor("#00AF31")},
        {QSourceItem::Disconnect, "Disconnect", true, QColor("#48484A")},
        {QSourceItem::SwitchToWireless, "Switch to Wireless", true, QColor("#007AFF")},
        {QSourceItem::Configure, "Configure \u24D8", true, QColor("#48484A")},
        {QSourceItem::CameraIsBusy, "Camera is Busy", false, QColor("#48484A")},
        {QSourceItem::Cancel, "Cancel", true, QColor("#48484A")},
    };
    QSourceItem item("cam", "Cam", ":/imgs/res/duo_icon.png", Qt::AlignBottom, 100, false, "Ready",
                     QSourceItem::CameraIsBusy);
    item.resize(460, 88);
    item.show();
    auto* button = Find<QPushButton>(&item, "pushButton");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        item.SetButton(c.button);
        // Lets pending style and paint work finish before the button is read and its pixel taken.
        QCoreApplication::processEvents();
        // Read as UTF-8 because the circled letter in the Configure caption takes three bytes,
        // which Latin-1 would turn into three characters.
        EXPECT_EQ(button->text(), QString::fromUtf8(c.caption));
        EXPECT_EQ(button->isEnabled(), c.enabled);
        // The property has to carry the number of the enum value.
        EXPECT_EQ(button->property("type").toInt(), static_cast<int>(c.button));
        // A corner of the button, inside its rounded edge and away from the caption.
        const QPoint probe = button->mapTo(&item, QPoint(5, button->height() / 2));
        EXPECT_TRUE(ColorNear(PixelAt(&item, probe), c.colour)) << PixelAt(&item, probe).name().toStdString();
    }
}

TEST(SourceItem, ReportsItsIdAndCurrentButton)
{
    QSourceItem item("cam-1", "Cam", ":/imgs/res/duo_icon.png", Qt::AlignBottom, 100, false, "Ready",
                     QSourceItem::Connect);
    QSignalSpy spy(&item, &QSourceItem::sourceButtonClicked);
    // Changed after construction, so the signal must report the button shown at the click and not
    // the one the row was made with.
    item.SetButton(QSourceItem::Cancel);
    Find<QPushButton>(&item, "pushButton")->click();
    // Stops here if nothing was reported, since at(0) needs an entry.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("cam-1"));
    EXPECT_EQ(spy.at(0).at(1).value<QSourceItem::EButton>(), QSourceItem::Cancel);
}

// The label holds the shortened text while Status() keeps the whole one, which is what lets the
// row restore it on a resize alone, without the status being set again.
TEST(SourceItem, LongStatusIsElidedAndShownWholeWhenTheRowGrows)
{
    const QString text =
        QStringLiteral("A status text far too long to fit beside the button of a narrow row");
    QSourceItem item("cam", "Cam", ":/imgs/res/duo_icon.png", Qt::AlignBottom, 100, false, text,
                     QSourceItem::Connect);
    auto* status = Find<QLabel>(&item, "status");
    item.resize(412, 88);
    item.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(status->text().endsWith(QChar(0x2026))) << status->text().toStdString();
    item.resize(1400, 88);
    QCoreApplication::processEvents();
    EXPECT_EQ(status->text(), text);
    EXPECT_EQ(item.Status(), text);
}

TEST(SourceList, AddTwiceUpdatesRemoveHidesAndEveryChangeIsReported)
{
    QSourceList list;
    QSignalSpy updated(&list, &QSourceList::listUpdated);
    QSignalSpy clicked(&list, &QSourceList::sourceButtonClicked);
    // isHidden() tells whether the widget itself is hidden, so it gives an answer even though no
    // window is ever shown here.
    EXPECT_TRUE(list.isHidden());

    list.AddSource("a", "First", ":/imgs/res/duo_icon.png", Qt::AlignBottom, 50, false, "Ready",
                   QSourceItem::Connect);
    list.AddSource("b", "Second", ":/imgs/res/lite_icon.png", Qt::AlignBottom, 50, false, "Ready",
                   QSourceItem::Connect);
    QSourceItem* first = list.Source("a");
    // A known id updates the row in place: the count stays 2 and the pointer taken before is still
    // the row, now with the new name, battery and button. The update is reported like an addition,
    // hence 3.
    list.AddSource("a", "Renamed", ":/imgs/res/max_icon.png", Qt::AlignCenter, 10, false, "Busy",
                   QSourceItem::CameraIsBusy);
    EXPECT_EQ(updated.count(), 3);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Source("a"), first);
    EXPECT_EQ(Find<QLabel>(first, "name")->text(), QStringLiteral("Renamed"));
    EXPECT_EQ(Find<QLabel>(first, "battery")->text(), QStringLiteral("10%"));
    EXPECT_EQ(first->Button(), QSourceItem::CameraIsBusy);
    EXPECT_FALSE(list.isHidden());

    // The list passes on the clicks of its rows together with the row's id.
    Find<QPushButton>(list.Source("b"), "pushButton")->click();
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toString(), QStringLiteral("b"));

    list.SetSourceStatus("nobody", "x"); // ignored
    list.RemoveSource("nobody");
    // The two calls for an unknown id raise the count by one, from 3 to 4, and leave the rows
    // alone. The two real removals then bring it to 6.
    EXPECT_EQ(updated.count(), 4);
    list.RemoveSource("a");
    // One row is left, so the list stays; it hides with the last one.
    EXPECT_FALSE(list.isHidden());
    list.RemoveSource("b");
    EXPECT_TRUE(list.isHidden());
    EXPECT_FALSE(list.HasSource("b"));
    EXPECT_EQ(updated.count(), 6);
    // A removed row is out of the lookup at once, but its widget may wait for a deferred delete,
    // so those are run before the children are counted.
    FlushDeferredDeletes();
    EXPECT_TRUE(list.findChildren<QSourceItem*>().isEmpty());
}

TEST(SourceList, EmptyTitleAndIconAreHidden)
{
    QSourceList list;
    list.SetTitle(QString());
    list.SetTitleIcon(QString());
    // isVisible() would be false for both labels anyway, as their list was never shown; isHidden()
    // tells the labels apart from their parent.
    EXPECT_TRUE(Find<QLabel>(&list, "name")->isHidden());
    EXPECT_TRUE(Find<QLabel>(&list, "icon")->isHidden());
    list.SetTitle("Wired");
    list.SetTitleIcon(":/imgs/res/dd_w_c1_a0.svg");
    EXPECT_FALSE(Find<QLabel>(&list, "name")->isHidden());
    EXPECT_EQ(Find<QLabel>(&list, "name")->text(), QStringLiteral("Wired"));
}

TEST(SourceItem, PicturesOfTheListLoad)
{
    // Called before the first path is tried, so the pictures do not depend on another test having
    // run.
    InitShellWindowResources();
    for (const char* path :
         {":/imgs/res/duo_icon.png", ":/imgs/res/lite_icon.png", ":/imgs/res/max_icon.png",
          ":/imgs/res/mini_icon.png", ":/imgs/res/tallyset_icon.png", ":/imgs/res/source_item_border.png",
          ":/imgs/res/empty_bg.png", ":/imgs/res/empty_state_1.png", ":/imgs/res/dd_w_c1_a0.svg"}) {
        SCOPED_TRACE(path);
        // A picture that is missing or cannot be decoded gives a null pixmap instead of an error,
        // so this catches both.
        EXPECT_FALSE(QPixmap(QString::fromLatin1(path)).isNull());
    }
}
