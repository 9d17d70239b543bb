/*
 * Builds slider rows over a fake camera control and checks both directions of the link between
 * them. User input or ApplyValue must reach the control as a write, while a camera change, made by
 * altering the fake and calling Notify, must update labels, range and position without writing
 * back. Most rows take their configuration from the slider tables, so the expected labels depend
 * on those as well. The tests find child widgets by object name, and they show the page before
 * they check visibility or send mouse input.
 */
#include "settings/SliderWidget.h"
#include "FakeCamera.h"
#include "control/CameraTables.h"

#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>

using namespace settingstest;

namespace {

// The cast succeeds only if the widget is a SliderWidget with these two parameters, which reveals
// the control type T and display type U that were chosen.
template <class T, class U> bool Is(SliderSetting* w)
{
    return dynamic_cast<SliderWidget<T, U>*>(w) != nullptr;
}

// The page owns the layout as its parent. It must stay declared first, because the layout's
// initializer uses its address.
struct Row
{
    QWidget page;
    QVBoxLayout* layout = new QVBoxLayout(&page);
};

SettingsSlider* SliderOf(QWidget* w)
{
    return w->findChild<SettingsSlider*>("slider");
}

QString Label(QWidget* w, const char* name)
{
    return w->findChild<QLabel*>(name)->text();
}

// A USB contrast control: 0..100, now 40, default 50; shown scaled by 0.1.
std::shared_ptr<FakeControl> Contrast()
{
    return FakeControl::Make<unsigned short>(cid::Contrast, CValue::UInt16, 40, 0, 100, 1, 50);
}

// Gives the x coordinate to click for a position, with the track inset by 8 pixels at both ends.
// For a width of 217 and a range of 0 to 100 the track runs from 8 to 208, so position 70 lies at
// 148. The range needs two different ends, as its width is the divisor.
int XOf(SettingsSlider* s, int position)
{
    const double left = 8, right = s->width() - 1 - 8;
    return qRound(left + (position - s->minimum()) * (right - left) / (s->maximum() - s->minimum()));
}

} // namespace

TEST(SliderWidget, InstanceFollowsControlTypeAndDisplayType)
{
    struct Case
    {
        int type;
        int display;
        std::function<bool(SliderSetting*)> is; // null: no slider
    };
    // The display type matters only for the integer controls. UInt16 and Int32 fall back to a
    // double display for a type they have no instance for, such as Int16 under UInt16, whereas
    // Int16 with Zoom gives no slider. Double, Aperture, Zoom and Shutter controls keep their own
    // instance even when the configuration names another display type.
    const Case cases[] = {
        {CValue::UInt16, CValue::Zoom, Is<unsigned short, zoom>},
        {CValue::UInt16, CValue::Int32, Is<unsigned short, int>},
        {CValue::UInt16, CValue::UInt16, Is<unsigned short, unsigned short>},
        {CValue::UInt16, CValue::Int16, Is<unsigned short, double>},
        {CValue::Int16, CValue::Aperture, Is<short, aperture>},
        {CValue::Int16, CValue::Double, Is<short, double>},
        {CValue::Int16, CValue::Int16, Is<short, short>},
        {CValue::Int16, CValue::Zoom, nullptr},
        {CValue::Int32, CValue::Int32, Is<int, int>},
        {CValue::Int32, CValue::UInt16, Is<int, double>},
        {CValue::Double, CValue::Int16, Is<double, double>},
        {CValue::Aperture, CValue::Double, Is<aperture, aperture>},
        {CValue::Zoom, CValue::Double, Is<zoom, zoom>},
        {CValue::Shutter, CValue::Double, Is<shutter, shutter>},
        {CValue::UInt8, CValue::UInt8, nullptr},
        {CValue::PanTilt, CValue::Int32, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CValue::TypeName(c.type) + " " + CValue::TypeName(c.display));
        // A fresh page for each case, so that index 0 and a count of 0 speak for this widget
        // alone.
        Row row;
        SliderConfig config;
        config.title = "Test";
        config.display_type = c.display;
        config.scale = 1.0;
        auto control = std::make_shared<FakeControl>(cid::Brightness, c.type);
        SliderSetting* w = AddNewSliderWidget(&row.page, config, control, nullptr);
        if (!c.is) {
            EXPECT_EQ(w, nullptr);
            EXPECT_EQ(row.layout->count(), 0);
            continue;
        }
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(c.is(w));
        EXPECT_EQ(row.layout->indexOf(w), 0);
        EXPECT_EQ(w->GetControlId(), cid::Brightness);
        EXPECT_TRUE(control->Writes().empty());
    }
}

TEST(SliderWidget, BuiltFromTheTablesWithoutWriting)
{
    Row row;
    auto contrast = Contrast();
    SliderSetting* w =
        AddNewSliderWidget(&row.page, *FindSliderConfig(cid::Contrast, CValue::UInt16), contrast, nullptr);
    EXPECT_EQ(Label(w, "name"), "Contrast");
    EXPECT_EQ(Label(w, "min"), "0.0");
    EXPECT_EQ(Label(w, "max"), "10.0");
    EXPECT_EQ(Label(w, "value"), "4.0");
    EXPECT_EQ(SliderOf(w)->maximum(), 100);
    EXPECT_EQ(SliderOf(w)->value(), 40);
    EXPECT_EQ(SliderOf(w)->defaultValue(), 50);
    EXPECT_TRUE(contrast->Writes().empty());

    // The Int16 digital zoom shows no numbers; the Int16 focus does.
    auto zoomControl = FakeControl::Make<short>(cid::Zoom, CValue::Int16, 10, 0, 100, 1, 0);
    SliderSetting* zoomRow =
        AddNewSliderWidget(&row.page, *FindSliderConfig(cid::Zoom, CValue::Int16), zoomControl, nullptr);
    auto focusControl = FakeControl::Make<short>(cid::FocusAbs, CValue::Int16, 10, 0, 100, 1, 0);
    SliderSetting* focusRow =
        AddNewSliderWidget(&row.page, *FindSliderConfig(cid::FocusAbs, CValue::Int16), focusControl, nullptr);
    // isVisible is false for any child of a hidden window, so without this the checks on the focus
    // labels would fail.
    row.page.show();
    for (const char* label : {"value", "min", "max"}) {
        EXPECT_FALSE(zoomRow->findChild<QLabel*>(label)->isVisible()) << label;
        EXPECT_TRUE(focusRow->findChild<QLabel*>(label)->isVisible()) << label;
    }
    EXPECT_TRUE(zoomRow->findChild<QLabel*>("name")->isVisible());
}

TEST(SliderWidget, DefaultIsClampedAndAFlatRangeHidesTheSlider)
{
    // The arguments after the type are value, minimum, maximum, step and default: both ends are
    // 30, and the default 900 lies far outside.
    auto control = FakeControl::Make<unsigned short>(cid::FocusAbs, CValue::UInt16, 30, 30, 30, 1, 900);
    Row row;
    SliderSetting* w =
        AddNewSliderWidget(&row.page, *FindSliderConfig(cid::FocusAbs, CValue::UInt16), control, nullptr);
    row.page.show();
    EXPECT_EQ(w->height(), 49);
    EXPECT_FALSE(w->findChild<QWidget*>("slider_widget")->isVisible());

    // A range with two ends brings the slider back; the default 900 sits at the top.
    control->SetRange<unsigned short>(0, 200);
    control->Notify();
    EXPECT_EQ(w->height(), 77);
    EXPECT_TRUE(w->findChild<QWidget*>("slider_widget")->isVisible());
    EXPECT_EQ(SliderOf(w)->defaultValue(), 100);
    EXPECT_EQ(SliderOf(w)->value(), 15);
    EXPECT_EQ(Label(w, "value"), "15");
    EXPECT_TRUE(control->Writes().empty());
}

TEST(SliderWidget, UserMovesWriteOnceCameraUpdatesNever)
{
    auto control = Contrast();
    Row row;
    SliderSetting* w =
        AddNewSliderWidget(&row.page, *FindSliderConfig(cid::Contrast, CValue::UInt16), control, nullptr);
    row.page.resize(320, 120);
    row.page.show();
    SettingsSlider* slider = SliderOf(w);

    QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(XOf(slider, 70), 10));
    ASSERT_EQ(control->Writes().size(), 1u);
    EXPECT_EQ(control->Writes()[0].size, 2);
    EXPECT_EQ(control->Written<unsigned short>(), 70);
    EXPECT_EQ(Label(w, "value"), "7.0");

    // Forgets the write made by the click, so the final check covers only the camera update, the
    // keys and the wheel.
    control->ClearCalls();
    control->SetCurrentValue<unsigned short>(20);
    control->Notify();
    EXPECT_EQ(slider->value(), 20);
    EXPECT_EQ(Label(w, "value"), "2.0");

    // Keys and the wheel change nothing the camera sees.
    slider->setFocus();
    for (Qt::Key key : {Qt::Key_Right, Qt::Key_PageUp, Qt::Key_End})
        QTest::keyClick(slider, key);
    QWheelEvent wheel(QPointF(50, 10), QPointF(50, 10), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(slider, &wheel);
    EXPECT_EQ(slider->value(), 20);
    EXPECT_TRUE(control->Writes().empty());
}

TEST(SliderWidget, HeldSliderIgnoresValuesButTakesRangeChanges)
{
    auto control = Contrast();
    Row row;
    SliderSetting* w =
        AddNewSliderWidget(&row.page, *FindSliderConfig(cid::Contrast, CValue::UInt16), control, nullptr);
    row.page.resize(320, 120);
    row.page.show();
    SettingsSlider* slider = SliderOf(w);
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(XOf(slider, 60), 10));
    ASSERT_TRUE(slider->isPressed());
    // Drops whatever the press itself wrote; from here on only camera updates happen until the
    // release.
    control->ClearCalls();

    control->SetCurrentValue<unsigned short>(10);
    control->Notify();
    EXPECT_EQ(slider->value(), 60);
    EXPECT_EQ(Label(w, "value"), "6.0");

    // Unlike a new value, a new range is taken over during the drag: 50 scaled by 0.1 turns the
    // maximum label into 5.0.
    control->SetRange<unsigned short>(0, 50);
    control->Notify();
    EXPECT_EQ(Label(w, "max"), "5.0");
    EXPECT_EQ(slider->maximum(), 50);
    EXPECT_TRUE(control->Writes().empty());
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(XOf(slider, 10), 10));
}

TEST(SliderWidget, OutOfRangePositionIsLoggedAndStillWritten)
{
    LogCapture log;
    auto control = Contrast();
    control->SetCurrentValue<unsigned short>(150);
    Row row;
    SliderSetting* w =
        AddNewSliderWidget(&row.page, *FindSliderConfig(cid::Contrast, CValue::UInt16), control, nullptr);
    EXPECT_EQ(SliderOf(w)->value(), 150); // a program value is not clamped
    // Painting must also cope with a position beyond the maximum.
    EXPECT_FALSE(w->grab().isNull());

    // ApplyValue sends the current position again. The value 150 lies above the maximum of 100, so
    // it is logged, yet it reaches the camera unchanged.
    EXPECT_TRUE(w->ApplyValue());
    ASSERT_EQ(control->Writes().size(), 1u);
    EXPECT_EQ(control->Written<unsigned short>(), 150);
    const auto lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Slider Contrast] is out of bounds 0 !>= 150 !<= 100"),
              lines.end());

    // A disabled row greys its title and value and re-applies nothing.
    w->setEnabled(false);
    EXPECT_EQ(w->findChild<QLabel*>("name")->styleSheet(), "color:#AEAEB2;");
    EXPECT_EQ(w->findChild<QLabel*>("value")->styleSheet(), "color:#AEAEB2;");
    EXPECT_FALSE(w->ApplyValue());
    EXPECT_EQ(control->Writes().size(), 1u);
}

TEST(SliderWidget, InvertedShutterListKeepsItsDirectionAcrossUpdates)
{
    // The camera reports 1 to 400, but the slider runs the other way: position 0 is the longest
    // time, 400, shown as 1/25, and position 24 is 1, shown as 1/8000. The value 2 matches two
    // list entries and takes the earlier one, position 22.
    auto control = FakeControl::Make<shutter>(cid::ExposureTimeAbs, CValue::Shutter, shutter{2}, shutter{1},
                                              shutter{400}, shutter{1}, shutter{100});
    Row row;
    SliderSetting* w = AddNewSliderWidget(&row.page, *FindSliderConfig(cid::ExposureTimeAbs, CValue::Shutter),
                                          control, nullptr);
    auto* exposure = dynamic_cast<SliderWidget<shutter, shutter>*>(w);
    ASSERT_NE(exposure, nullptr);
    EXPECT_EQ(Label(w, "min"), "1/25");
    EXPECT_EQ(Label(w, "max"), "1/8000");
    EXPECT_EQ(Label(w, "value"), "1/5000");
    EXPECT_EQ(SliderOf(w)->value(), 22);
    EXPECT_EQ(SliderOf(w)->defaultValue(), 6);

    // Nothing has changed in the camera, but the update reads its range of 1 to 400 again. The
    // ends must be swapped here too, or the mapper's minimum would become 1 and the direction
    // would flip.
    control->Notify();
    EXPECT_EQ(exposure->GetMapper().Min().value, 400);
    EXPECT_EQ(SliderOf(w)->maximum(), 24);
    EXPECT_EQ(SliderOf(w)->value(), 22);

    // Position 24 writes the shortest time.
    exposure->onValueChanged(24);
    EXPECT_EQ(control->Written<shutter>().value, 1);
}

TEST(SliderWidget, ListWithoutEntriesInRangeHidesTheSlider)
{
    // The range of 20 to 60 holds none of the ISO indexes in the list, so the row collapses just
    // as it does for a flat range.
    auto control = FakeControl::Make<unsigned short>(cid::ISO, CValue::UInt16, 40, 20, 60, 1, 20);
    Row row;
    SliderSetting* w =
        AddNewSliderWidget(&row.page, *FindSliderConfig(cid::ISO, CValue::UInt16), control, nullptr);
    row.page.show();
    EXPECT_EQ(w->height(), 49);
    EXPECT_FALSE(w->findChild<QWidget*>("slider_widget")->isVisible());
    // With no position to choose from, applying writes the lower end of the range, 20, and not the
    // current 40.
    EXPECT_TRUE(w->ApplyValue());
    EXPECT_EQ(control->Written<unsigned short>(), 20);

    // ISO of a camera that reports indexes 2 to 5: four positions, 800 at index 3.
    control->SetRange<unsigned short>(2, 5);
    control->SetCurrentValue<unsigned short>(3);
    control->Notify();
    EXPECT_EQ(w->height(), 77);
    EXPECT_EQ(SliderOf(w)->maximum(), 3);
    EXPECT_EQ(Label(w, "value"), "800");
    EXPECT_EQ(Label(w, "min"), "400");
}
