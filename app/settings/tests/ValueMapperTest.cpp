#include "settings/ValueMapper.h"
#include "control/CameraTables.h"
#include "settings/SliderTexts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

std::vector<shutter> ExposureTimes()
{
    std::vector<shutter> v;
    for (auto t : cameraman::ExposureTimeList)
        v.push_back(shutter{int(t)});
    return v;
}

std::vector<unsigned short> IsoIndexes()
{
    return {cameraman::IsoIndexList.begin(), cameraman::IsoIndexList.end()};
}

std::vector<int> IsoValues()
{
    return {cameraman::IsoValueList.begin(), cameraman::IsoValueList.end()};
}

template <class T, class U> QString Text(const ValueMapperBase<T, U>& m, T v)
{
    return DisplayText(m.ValueToDisplay(v));
}

} // namespace

// One position per camera step, the display scaled; every result passes through single
// precision and rounds half away from zero.
TEST(ValueMapperScale, MapsValuesPositionsAndDisplays)
{
    // Contrast of a USB camera: 0 to 100 as UInt16, shown scaled by 0.1.
    const ValueMapperScale<unsigned short, double> usb(0, 100, 1, 0.1f);
    EXPECT_EQ(Text(usb, (unsigned short)0), "0.0");
    EXPECT_EQ(Text(usb, (unsigned short)100), "10.0");
    EXPECT_EQ(usb.ValueToPosition(100), 100);
    EXPECT_EQ(usb.PositionToValue(37), 37);

    // The same control of a network camera: a Double from 0.0 to 10.0 in steps of 0.1.
    const ValueMapperScale<double, double> net(0.0, 10.0, 0.1, 1.0f);
    EXPECT_EQ(Text(net, 0.0), "0.0");
    EXPECT_EQ(Text(net, 10.0), "10.0");
    EXPECT_EQ(net.ValueToPosition(10.0), 100);
    EXPECT_EQ(net.PositionToValue(3), double(0.3f)); // through single precision, not 0.3

    const ValueMapperScale<short, double> brightness(-100, 100, 1, 0.1f);
    EXPECT_EQ(Text(brightness, short(-55)), "-5.5");
    // -0.25 / 0.1 is -2.4999999627 in double, -2.5 in single precision: away from zero, -3.
    EXPECT_EQ(brightness.DisplayToValue(-0.25), -3);
    EXPECT_EQ(brightness.ValueToPosition(-100), 0);
    EXPECT_EQ(brightness.ValueToPosition(100), 200);

    EXPECT_EQ(Text(ValueMapperScale<short, aperture>(0, 2200, 1, 0.01f), short(280)), "1/2.8");
    EXPECT_EQ(Text(ValueMapperScale<unsigned short, zoom>(0, 1000, 1, 0.1f), (unsigned short)240), "24.0 mm");
}

TEST(ValueMapperFixed, StretchesTheCameraRangeOverTheDisplayRange)
{
    // 0..255 on 0..100: 128 is 50.2 before rounding; position 50 is 127.5, rounded away from zero.
    const ValueMapperFixed<unsigned short, unsigned short> focus(0, 255, 1, 0, 100, 1);
    EXPECT_EQ(focus.ValueToDisplay(128), 50);
    EXPECT_EQ(focus.ValueToPosition(128), 50);
    EXPECT_EQ(focus.PositionToValue(50), 128);
    EXPECT_EQ(focus.PositionToValue(100), 255);
    EXPECT_EQ(focus.ValueToPosition(255), 100);

    // White-balance temperature: 2500 to 7500 K in steps of 100 over a narrower camera range.
    const ValueMapperFixed<unsigned short, unsigned short> temperature(2800, 6500, 1, 2500, 7500, 100);
    EXPECT_EQ(temperature.ValueToDisplay(2800), 2500);
    EXPECT_EQ(temperature.ValueToPosition(6500), 50);
    EXPECT_EQ(temperature.PositionToDisplay(25), 5000);
    EXPECT_EQ(temperature.PositionToValue(25), 4650);

    // Pan over -180..180, and the same axis inverted.
    const ValueMapperFixed<int, int> pan(-180, 180, 1, 0, 100, 1);
    EXPECT_EQ(pan.ValueToPosition(0), 50);
    EXPECT_EQ(pan.PositionToValue(75), 90);
    const ValueMapperFixed<int, int> inverted(180, -180, 1, 0, 100, 1);
    EXPECT_EQ(inverted.PositionToValue(75), -90);
    EXPECT_EQ(inverted.ValueToPosition(180), 0);
}

TEST(ValueMapperList, PositionsIndexTheEntriesInTheCameraRange)
{
    // The exposure-time slider: inverted over the list that runs from 400 down to 1.
    const ValueMapperList<shutter, shutter> exposure(ExposureTimes(), {}, shutter{400}, shutter{1},
                                                     shutter{1});
    EXPECT_EQ(exposure.PositionCount(), 25);
    EXPECT_EQ(exposure.ValueToPosition(shutter{400}), 0);
    EXPECT_EQ(exposure.ValueToPosition(shutter{1}), 24);
    EXPECT_EQ(Text(exposure, shutter{400}), "1/25");
    EXPECT_EQ(Text(exposure, shutter{1}), "1/8000");
    // 2 stands for 1/5000 and 1/6400: the earlier entry, shown as 1/5000.
    EXPECT_EQ(exposure.ValueToPosition(shutter{2}), 22);
    EXPECT_EQ(DisplayText(exposure.PositionToDisplay(23)), "1/5000");
    // Between two entries the nearer one; exactly halfway (50 and 42 for 46) the earlier one.
    EXPECT_EQ(exposure.ValueToPosition(shutter{45}), 10);
    EXPECT_EQ(exposure.ValueToPosition(shutter{46}), 9);

    // ISO: camera indexes shown as ISO values.
    ValueMapperList<unsigned short, int> iso(IsoIndexes(), IsoValues(), 0, 11, 1);
    EXPECT_EQ(iso.ValueToDisplay(3), 800);
    EXPECT_EQ(iso.DisplayToValue(1000), 3);
    EXPECT_EQ(iso.PositionToDisplay(0), 100);
    iso.SetRange(2, 5);
    EXPECT_EQ(iso.PositionCount(), 4);
    EXPECT_EQ(iso.PositionToValue(0), 2);
    EXPECT_EQ(iso.PositionToDisplay(0), 400);
    EXPECT_EQ(iso.ValueToPosition(5), 3);
    // A position beyond the list gives its nearest end.
    EXPECT_EQ(iso.PositionToValue(-1), 2);
    EXPECT_EQ(iso.PositionToValue(99), 5);

    // No entry in the camera's range: no position to choose, and no read outside the list.
    iso.SetRange(20, 30);
    EXPECT_FALSE(iso.HasPositions());
    EXPECT_EQ(iso.ValueToPosition(25), 0);
    EXPECT_EQ(iso.PositionToValue(0), 20);
    EXPECT_EQ(iso.PositionToDisplay(0), 0);
}

// Ranges and steps come from the camera: zero widths, zero steps, NaN and the ends of the int
// range must give defined positions (the sanitizers check that no conversion overflows).
TEST(ValueMapperGuards, DegenerateRangesAndStepsGiveDefinedResults)
{
    const ValueMapperFixed<short, short> flat(0, 0, 1, 0, 100, 1);
    EXPECT_EQ(flat.ValueToDisplay(5), 0);
    EXPECT_EQ(flat.ValueToPosition(5), 0);
    EXPECT_EQ(flat.PositionToValue(40), 0);

    const ValueMapperFixed<float, float> overlay(10.0f, 10.0f, 1.0f, 0.0f, 1.0f, 0.01f);
    EXPECT_EQ(overlay.ValueToDisplay(12.0f), 0.0f);
    EXPECT_EQ(overlay.PositionToValue(50), 10.0f);

    const ValueMapperFixed<short, short> noDisplayStep(0, 100, 1, 0, 100, 0);
    EXPECT_EQ(noDisplayStep.ValueToPosition(40), 40);

    const ValueMapperScale<unsigned short, double> noStep(0, 100, 0, 0.1f);
    EXPECT_EQ(noStep.ValueToPosition(50), 50);
    EXPECT_EQ(noStep.PositionToValue(50), 50);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ValueMapperScale<double, double> net(0.0, 1.0, nan, 1.0f);
    EXPECT_EQ(net.ValueToPosition(nan), 0);
    EXPECT_EQ(DisplayText(net.ValueToDisplay(nan)), "0.0");
    EXPECT_EQ(net.ValueToPosition(1e300), std::numeric_limits<int>::max());
    EXPECT_EQ(net.ValueToPosition(-1e300), std::numeric_limits<int>::min());

    const int lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    const ValueMapperFixed<int, int> wide(lo, hi, 1, 0, 100, 1);
    EXPECT_EQ(wide.ValueToDisplay(0), 50);
    EXPECT_EQ(wide.PositionToValue(100), hi);
    const ValueMapperScale<int, int> wideScale(lo, hi, 1, 1.0f);
    EXPECT_EQ(wideScale.ValueToPosition(hi), hi);
    EXPECT_EQ(wideScale.PositionToValue(0), lo);
}

TEST(SliderTexts, FollowTheDisplayType)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<QString, QString> cases[] = {
        {DisplayText(std::nan("")), "0.0"},
        {DisplayText(-inf), "0.0"},
        {DisplayText(short(-5)), "-5"}, // signed types print their sign
        {DisplayText(-5), "-5"},
        {DisplayText((unsigned short)65535), "65535"},
        {DisplayText(aperture{std::nanf("")}), "1/0.0"},
        {DisplayText(zoom{24.0f}), "24.0 mm"},
        {DisplayText(shutter{333}), "1/30"},
        {DisplayText(shutter{400}), "1/25"},
        {DisplayText(shutter{2}), "1/5000"},
        {DisplayText(shutter{1}), "1/8000"},
        {DisplayText(shutter{100000}), "1/25"},
        // No exposure time (a refused read): the limit of ever shorter times, not a division by 0.
        {DisplayText(shutter{0}), "1/8000"},
        {DisplayText(shutter{-7}), "1/8000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.first, c.second);
}
