#include "settings/PanTiltSetting.h"
#include "FakeCamera.h"
#include "settings/SettingsSlider.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace settingstest;

namespace {

// Pan and tilt from -100 to 100 (tilt -50 to 50), now at pan 20, tilt -10.
std::shared_ptr<FakeControl> PanTiltControlOf(FakeControl::Kind kind = FakeControl::Kind::Network)
{
    auto c = std::make_shared<FakeControl>(cid::PanTilt, CValue::PanTilt, kind);
    c->SetAll(PanTiltControl{20, -10}, PanTiltControl{-100, -50}, PanTiltControl{100, 50},
              PanTiltControl{1, 1}, PanTiltControl{0, 0});
    return c;
}

// The x at which a press chooses `position` of a slider over 0..100 (groove inset 8 each side).
int XOf(const SettingsSlider& slider, int position)
{
    const double left = 8, right = slider.width() - 1 - 8;
    return qRound(left + position * (right - left) / 100.0);
}

void Drag(SettingsSlider* slider, int position)
{
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(XOf(*slider, position), 10));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(XOf(*slider, position), 10));
}

} // namespace

TEST(PanTiltSetting, EachMoveSendsBothAxesInOneWrite)
{
    auto control = PanTiltControlOf();
    PanTiltSetting widget(control, nullptr, nullptr, false);
    widget.resize(276, 162);
    widget.show();
    EXPECT_EQ(widget.PanSlider()->value(), 60);
    EXPECT_EQ(widget.TiltSlider()->value(), 40);
    EXPECT_TRUE(control->Writes().empty());

    Drag(widget.PanSlider(), 75);
    ASSERT_EQ(control->Writes().size(), 1u);
    EXPECT_EQ(control->Writes()[0].size, 8);
    EXPECT_EQ(control->Written<PanTiltControl>(), (PanTiltControl{50, -10}));

    Drag(widget.TiltSlider(), 100);
    ASSERT_EQ(control->Writes().size(), 2u);
    EXPECT_EQ(control->Written<PanTiltControl>(), (PanTiltControl{50, 50}));
}

TEST(PanTiltSetting, InvertedTiltRunsFromTheMaximum)
{
    const std::tuple<bool, int, int> cases[] = {{false, 0, -50}, {false, 100, 50}, {false, 25, -25},
                                                {true, 0, 50},   {true, 100, -50}, {true, 25, 25}};
    for (const auto& [invert, position, tilt] : cases) {
        SCOPED_TRACE(std::to_string(invert) + " " + std::to_string(position));
        auto control = PanTiltControlOf();
        PanTiltSetting widget(control, nullptr, nullptr, invert);
        widget.resize(276, 162);
        widget.show();
        EXPECT_EQ(widget.TiltSlider()->minimum(), 0);
        EXPECT_EQ(widget.TiltSlider()->maximum(), 100);
        Drag(widget.TiltSlider(), position);
        ASSERT_EQ(control->Writes().size(), 1u);
        EXPECT_EQ(control->Written<PanTiltControl>().m_Tilt, tilt);
    }
}

TEST(PanTiltSetting, UpdatesLeaveAHeldSliderAndWriteNothing)
{
    auto control = PanTiltControlOf();
    PanTiltSetting widget(control, nullptr, nullptr, false);
    widget.resize(276, 162);
    widget.show();

    // The user holds tilt at 20 while the camera reports a new value.
    SettingsSlider* tilt = widget.TiltSlider();
    QTest::mousePress(tilt, Qt::LeftButton, {}, QPoint(XOf(*tilt, 20), 10));
    control->ClearCalls();
    control->SetCurrentValue(PanTiltControl{-100, 30});
    control->Notify();
    EXPECT_EQ(widget.PanSlider()->value(), 0);
    EXPECT_EQ(tilt->value(), 20);
    EXPECT_TRUE(control->Writes().empty());
    QTest::mouseRelease(tilt, Qt::LeftButton, {}, QPoint(XOf(*tilt, 20), 10));

    // The stored value is the camera's: a pan move sends the camera's tilt.
    Drag(widget.PanSlider(), 50);
    ASSERT_EQ(control->Writes().size(), 1u);
    EXPECT_EQ(control->Written<PanTiltControl>(), (PanTiltControl{0, 30}));

    for (const char* name : {"pan_value", "pan_min", "pan_max", "tilt_value", "tilt_min", "tilt_max"})
        EXPECT_FALSE(widget.findChild<QLabel*>(name)->isVisible()) << name;
}

TEST(PanTiltSetting, RefusedReadsAndFlatRangesStayDefined)
{
    // Every read refused: zeros, a range of no width on both axes.
    auto control = PanTiltControlOf();
    for (int op = IControl::GetCurrent; op <= IControl::GetDefault; ++op)
        control->Refuse(op);
    PanTiltSetting widget(control, nullptr, nullptr, true);
    widget.resize(276, 162);
    widget.show();
    EXPECT_EQ(widget.Value(), (PanTiltControl{0, 0}));
    EXPECT_EQ(widget.PanSlider()->maximum(), 0);
    Drag(widget.PanSlider(), 60);
    EXPECT_TRUE(control->Writes().empty()); // nothing to choose on a flat axis

    // A refused update keeps what was known instead of sending zeros later.
    auto live = PanTiltControlOf();
    PanTiltSetting shown(live, nullptr, nullptr, false);
    shown.resize(276, 162);
    shown.show();
    live->Refuse(IControl::GetCurrent);
    live->Notify();
    EXPECT_EQ(shown.Value(), (PanTiltControl{20, -10}));
    EXPECT_EQ(shown.PanSlider()->value(), 60);
}

// A network camera's digital crop has no room to move while it shows the whole frame: the camera
// marks pan and tilt unavailable, and the widget is disabled until a zoom gives them room. A
// control that keeps no option marks (a USB camera's pan and tilt) always moves.
TEST(PanTiltSetting, DisabledWhileTheCameraMarksPanAndTiltUnavailable)
{
    auto control = PanTiltControlOf();
    control->SetMasks(0xFFFFFFFFu, 0);
    PanTiltSetting widget(control, nullptr, nullptr, false);
    widget.resize(276, 162);
    widget.show();
    EXPECT_FALSE(widget.isEnabled());
    Drag(widget.PanSlider(), 75);
    EXPECT_FALSE(widget.ApplyValue());
    EXPECT_TRUE(control->Writes().empty());

    // Zoomed in: the camera reports pan and tilt available again.
    control->SetMasks(0, 0);
    control->Notify();
    EXPECT_TRUE(widget.isEnabled());
    Drag(widget.PanSlider(), 75);
    EXPECT_EQ(control->Writes().size(), 1u);

    control->SetMasks(0xFFFFFFFFu, 0);
    control->Notify();
    EXPECT_FALSE(widget.isEnabled());

    auto usb = PanTiltControlOf(FakeControl::Kind::Usb);
    PanTiltSetting usbWidget(usb, nullptr, nullptr, false);
    EXPECT_TRUE(usbWidget.isEnabled());
}
