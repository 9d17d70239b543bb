#include "settings/SettingsSlider.h"

#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace {

// 216 wide: the groove runs from x 8 to 207, 1.99 pixels per position over 0..100.
void Prepare(SettingsSlider& s, int value = 30)
{
    s.resize(216, 20);
    s.setMinimum(0);
    s.setMaximum(100);
    s.setDefaultValue(50);
    s.setValue(value);
}

void Mouse(SettingsSlider& s, QEvent::Type type, int x)
{
    QMouseEvent e(type, QPointF(x, 10), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&s, &e);
}

QColor Pixel(SettingsSlider& s, int x, int y)
{
    return s.grab().toImage().pixelColor(x, y);
}

} // namespace

TEST(SettingsSlider, ProgramValuesNeverEmit)
{
    SettingsSlider s;
    Prepare(s);
    QSignalSpy spy(&s, &SettingsSlider::valueChanged);
    s.setValue(70);
    EXPECT_EQ(s.value(), 70);
    // A press on the value's own position chooses nothing new.
    Mouse(s, QEvent::MouseButtonPress, 147);
    Mouse(s, QEvent::MouseButtonRelease, 147);
    EXPECT_EQ(s.value(), 70);
    EXPECT_EQ(spy.count(), 0);
}

TEST(SettingsSlider, PressChoosesThePositionUnderTheMouseWithinTheRange)
{
    const std::pair<int, int> cases[] = {
        {8, 0},             // the groove's left edge
        {207, 100},         // its right edge: all steps
        {108, 50},  {0, 0}, // left of the groove: negative, clamped to the minimum
        {215, 100},         // right of it: clamped to the maximum
    };
    for (const auto& [x, expected] : cases) {
        SCOPED_TRACE(x);
        SettingsSlider s;
        Prepare(s);
        QSignalSpy spy(&s, &SettingsSlider::valueChanged);
        Mouse(s, QEvent::MouseButtonPress, x);
        EXPECT_TRUE(s.isPressed());
        EXPECT_EQ(s.value(), expected);
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy[0][0].toInt(), expected);
        Mouse(s, QEvent::MouseButtonRelease, x);
        EXPECT_FALSE(s.isPressed());
    }
}

TEST(SettingsSlider, DragPastTheEndEmitsOncePerChange)
{
    SettingsSlider s;
    Prepare(s);
    QSignalSpy spy(&s, &SettingsSlider::valueChanged);
    Mouse(s, QEvent::MouseButtonPress, 108);
    for (int x : {8, 4, 0, -40})
        Mouse(s, QEvent::MouseMove, x);
    EXPECT_EQ(s.value(), 0);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[1][0].toInt(), 0);
}

TEST(SettingsSlider, KeysAndWheelChooseNothing)
{
    SettingsSlider s;
    Prepare(s);
    s.show();
    s.setFocus();
    QSignalSpy spy(&s, &SettingsSlider::valueChanged);
    for (Qt::Key key : {Qt::Key_Right, Qt::Key_Left, Qt::Key_PageUp, Qt::Key_Home, Qt::Key_End})
        QTest::keyClick(&s, key);
    QWheelEvent wheel(QPointF(100, 10), QPointF(100, 10), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&s, &wheel);
    EXPECT_EQ(s.value(), 30);
    EXPECT_EQ(spy.count(), 0);
}

TEST(SettingsSlider, TickSets)
{
    struct Case
    {
        int min, max, def, n;
        std::set<int> ticks;
    };
    const Case cases[] = {
        {0, 100, 50, 1, {50}}, // the default when the range has a step
        {0, 0, 0, 1, {0}},     // the minimum when it has none
        {0, 100, 50, 5, {0, 33, 50, 67, 100}},
        {0, 100, 50, 2, {0, 100}},
        {0, 3, 1, 10, {0, 1, 2, 3}},
        {5, 2, 3, 1, {}}, // no position at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max) + " n=" + std::to_string(c.n));
        SettingsSlider s;
        s.setMinimum(c.min);
        s.setMaximum(c.max);
        s.setDefaultValue(c.def);
        s.setTickCount(c.n);
        EXPECT_EQ(s.ticks(), c.ticks);
    }
}

TEST(SettingsSlider, PaintsBarFromDefaultToValueAndTheHandle)
{
    SettingsSlider s;
    Prepare(s, 50);
    const QColor track("#3A3A3C"), tick("#636366"), blue("#007AFF"), white("#FFFFFF");
    // At the default the bar is empty.
    EXPECT_EQ(Pixel(s, 125, 9), track);

    s.setValue(75); // handle ring at x 151..162, y 4..15
    EXPECT_EQ(Pixel(s, 125, 9), blue);
    EXPECT_EQ(Pixel(s, 106, 10), tick); // the default's tick at x 106..107
    EXPECT_EQ(Pixel(s, 151, 9), white);
    EXPECT_EQ(Pixel(s, 100, 9), track);
    EXPECT_EQ(Pixel(s, 180, 9), track);
    // Track and bar stop short of the handle: the background shows.
    EXPECT_EQ(Pixel(s, 147, 9), Pixel(s, 147, 2));
    EXPECT_EQ(Pixel(s, 166, 9), Pixel(s, 147, 2));

    s.setValue(25); // the bar runs leftwards from the default
    EXPECT_EQ(Pixel(s, 80, 9), blue);
    EXPECT_EQ(Pixel(s, 125, 9), track);

    s.setValue(75);
    s.setEnabled(false);
    EXPECT_EQ(Pixel(s, 125, 9), QColor("#518ac9"));
    EXPECT_NE(Pixel(s, 151, 9), white); // no handle
}

TEST(SettingsSlider, DegenerateGeometryPaintsAndMaps)
{
    // No steps, a zero step, a widget narrower than its margins, a value far outside the range.
    SettingsSlider s;
    s.setMinimum(0);
    s.setMaximum(0);
    s.setStep(0);
    s.setValue(std::numeric_limits<int>::max());
    for (int width : {216, 10}) {
        s.resize(width, 20);
        EXPECT_FALSE(s.grab().isNull());
        Mouse(s, QEvent::MouseButtonPress, 5);
        Mouse(s, QEvent::MouseButtonRelease, 5);
        EXPECT_EQ(s.value(), 0);
        s.setValue(std::numeric_limits<int>::min());
    }
}
