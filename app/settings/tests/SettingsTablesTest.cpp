/*
 * Checks the settings tables against expected rows written out by hand, so a changed title, order,
 * range or button value fails with the row it belongs to. Controls and Numbers turn table entries
 * into plain vectors that a single comparison can cover. For the slider and button tables the
 * number of entries is compared as well as each expected key, which catches an entry added without
 * a row here. Control ids link the tests: the values that the dependencies name are those the
 * option buttons write.
 */
#include "settings/SettingsTables.h"
#include "control/CameraTables.h"
#include "settings/SettingsResources.h"

#include <QFile>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using CValue = ICameraDevice::CValue;

namespace {

std::vector<std::pair<int, int>> Controls(const SettingsPage& page)
{
    std::vector<std::pair<int, int>> v;
    for (const PageControl& c : page.controls)
        v.emplace_back(c.control_id, c.presentation);
    return v;
}

// The loop tests the pointer before asking for the size, so a null list gives an empty vector.
std::vector<std::int64_t> Numbers(const ValueList* list)
{
    std::vector<std::int64_t> v;
    for (std::size_t i = 0; list && i < list->size(); ++i)
        v.push_back((*list)[i]);
    return v;
}

} // namespace

TEST(SettingsTables, PagesInOrderWithTheirIconsAndControls)
{
    struct Row
    {
        const char* title;
        const char* icon;
        std::vector<std::pair<int, int>> controls;
    };
    // Order counts, for the pages and for the controls inside each. The two Sharpness pages differ
    // only in their control, 11 or 12, so a title does not identify a page.
    const Row expected[] = {
        {"Lens Control",
         "setting_aperture.svg",
         {{6, ButtonGroup}, {5, Slider}, {8, Slider}, {13, Slider}, {23, Overlay}}},
        {"OIS", "setting_aperture.svg", {{15, ButtonGroup}}},
        {"Exposure", "setting_aperture.svg", {{17, ButtonGroup}, {18, Slider}, {19, Slider}, {21, Slider}}},
        {"White Balance", "setting_wb.svg", {{1, ButtonGroup}, {0, Slider}}},
        {"Brightness", "setting_brightness.svg", {{4, Slider}}},
        {"Contrast", "setting_contrast.svg", {{2, Slider}}},
        {"Saturation", "setting_saturation.svg", {{3, Slider}}},
        {"Sharpness", "setting_sharpness.svg", {{11, ButtonGroup}}},
        {"Sharpness", "setting_sharpness.svg", {{12, ButtonGroup}}},
        {"HDR", "setting_advanced.svg", {{7, ButtonGroup}}},
        {"PTZ", "setting_crop.svg", {{9, PanTilt}, {10, Slider}}},
        {"Anti-flicker", "setting_antiflicker.svg", {{16, ButtonGroup}}},
    };
    // Stops the test on a mismatch, because the loop below uses one index for both tables and
    // could read past the end of expected.
    ASSERT_EQ(g_SettingsPages.size(), int(std::size(expected)));
    // The icon paths start with ":/", Qt's prefix for compiled-in resources, which must be
    // registered before QFile::exists can find them.
    InitSettingsResources();
    for (int i = 0; i < g_SettingsPages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_SettingsPages[i].title, expected[i].title);
        EXPECT_EQ(g_SettingsPages[i].icon, QString(":/imgs/res/") + expected[i].icon);
        EXPECT_TRUE(QFile::exists(g_SettingsPages[i].icon));
        EXPECT_EQ(Controls(g_SettingsPages[i]), expected[i].controls);
    }
}

TEST(SettingsTables, SliderConfigurationsByControlAndValueType)
{
    struct Row
    {
        int id;
        int type;
        const char* title;
        int display;
        bool invert;
        double min, max, step, scale;
        std::vector<std::int64_t> values, displayValues;
    };
    const std::vector<std::int64_t> exposure(cameraman::ExposureTimeList.begin(),
                                             cameraman::ExposureTimeList.end());
    const std::vector<std::int64_t> isoIndexes(cameraman::IsoIndexList.begin(),
                                               cameraman::IsoIndexList.end());
    const std::vector<std::int64_t> isoValues(cameraman::IsoValueList.begin(), cameraman::IsoValueList.end());
    // Each row sets its display in one of three ways: a display range with a step (Temperature,
    // 2500 to 7500 by 100), a scale on the camera's values (Contrast as UInt16, where 0.1 shows 40
    // as 4.0), or a list of values. The fields of the other two ways stay zero or empty.
    const Row expected[] = {
        {0, CValue::UInt16, "Temperature", CValue::UInt16, false, 2500, 7500, 100, 0, {}, {}},
        {2, CValue::UInt16, "Contrast", CValue::Double, false, 0, 0, 0, 0.1, {}, {}},
        {2, CValue::Double, "Contrast", CValue::Double, false, 0, 0, 0, 1.0, {}, {}},
        {3, CValue::UInt16, "Saturation", CValue::Double, false, 0, 0, 0, 0.1, {}, {}},
        {3, CValue::Double, "Saturation", CValue::Double, false, 0, 0, 0, 1.0, {}, {}},
        {4, CValue::Int16, "Brightness", CValue::Double, false, 0, 0, 0, 0.1, {}, {}},
        {4, CValue::Double, "Brightness", CValue::Double, false, 0, 0, 0, 1.0, {}, {}},
        {5, CValue::UInt16, "Focus", CValue::UInt16, false, 0, 100, 1, 0, {}, {}},
        {5, CValue::Int16, "Focus", CValue::Int16, false, 0, 100, 1, 0, {}, {}},
        {8, CValue::Int16, "Aperture", CValue::Aperture, false, 0, 0, 0, 0.01, {}, {}},
        {8, CValue::Aperture, "Aperture", CValue::Aperture, false, 0, 0, 0, 1.0, {}, {}},
        {10, CValue::UInt16, "Zoom", CValue::Int16, false, 0, 100, 1, 0, {}, {}},
        {10, CValue::Int16, "Zoom", CValue::Int16, false, 0, 100, 1, 0, {}, {}},
        {13, CValue::UInt16, "Optical Zoom", CValue::Zoom, false, 0, 0, 0, 0.1, {}, {}},
        {13, CValue::Zoom, "Optical Zoom", CValue::Zoom, false, 0, 0, 0, 1.0, {}, {}},
        {18, CValue::Shutter, "Shutter", CValue::Shutter, true, 0, 0, 0, 0, exposure, {}},
        {19, CValue::UInt16, "ISO", CValue::Int32, false, 0, 0, 0, 0, isoIndexes, isoValues},
        {21, CValue::Int16, "Exposure", CValue::Double, false, 0, 0, 0, 0.1, {}, {}},
        {21, CValue::Double, "Exposure", CValue::Double, false, 0, 0, 0, 1.0, {}, {}},
    };
    // The table is nested, control id first and value type second, so its own size counts controls
    // only: the 19 rows above belong to 11 controls.
    std::size_t count = 0;
    for (const auto& control : g_SliderConfigs)
        count += control.second.size();
    EXPECT_EQ(g_SliderConfigs.size(), 11u);
    EXPECT_EQ(count, std::size(expected));
    for (const Row& row : expected) {
        SCOPED_TRACE(std::to_string(row.id) + " " + CValue::TypeName(row.type));
        const SliderConfig* c = FindSliderConfig(row.id, row.type);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->title, row.title);
        EXPECT_EQ(c->display_type, row.display);
        EXPECT_EQ(c->invert, row.invert);
        EXPECT_EQ(c->min, row.min);
        EXPECT_EQ(c->max, row.max);
        EXPECT_EQ(c->step, row.step);
        EXPECT_EQ(c->scale, row.scale);
        // Numbers returns the same empty vector for a null and an empty list, so the pointer needs
        // its own check.
        EXPECT_EQ(c->values != nullptr, !row.values.empty());
        EXPECT_EQ(Numbers(c->values), row.values);
        EXPECT_EQ(c->display_values != nullptr, !row.displayValues.empty());
        EXPECT_EQ(Numbers(c->display_values), row.displayValues);
    }
    // Two kinds of miss: control 2 has entries but none for Int16, while control 9 has no entry at
    // all.
    EXPECT_EQ(FindSliderConfig(2, CValue::Int16), nullptr);
    EXPECT_EQ(FindSliderConfig(9, CValue::PanTilt), nullptr);
}

TEST(SettingsTables, OptionButtonsWriteTheirValues)
{
    struct Option
    {
        const char* text;
        int type;
        double value;
    };
    // Options stand in button order, which need not be the order of their values: control 6 shows
    // Auto, Manual, Lens and writes 1, 0, 2.
    const std::map<int, std::vector<Option>> expected = {
        {1, {{"Manual", CValue::UInt8, 0}, {"Auto", CValue::UInt8, 1}}},
        {6, {{"Auto", CValue::UInt8, 1}, {"Manual", CValue::UInt8, 0}, {"Lens", CValue::UInt8, 2}}},
        {7, {{"Off", CValue::UInt8, 0}, {"On", CValue::UInt8, 1}}},
        {11, {{"Low", CValue::UInt16, 0}, {"Medium", CValue::UInt16, 10}, {"High", CValue::UInt16, 20}}},
        {12, {{"Low", CValue::Double, -1.0}, {"Medium", CValue::Double, 0.0}, {"High", CValue::Double, 1.0}}},
        {15, {{"Off", CValue::UInt8, 0}, {"On", CValue::UInt8, 1}}},
        {16,
         {{"Disabled", CValue::UInt16, 0},
          {"50Hz", CValue::UInt16, 1},
          {"60Hz", CValue::UInt16, 2},
          {"Auto", CValue::UInt16, 3}}},
        {17, {{"Auto", CValue::UInt8, 8}, {"Shutter", CValue::UInt8, 4}, {"Manual", CValue::UInt8, 1}}},
    };
    ASSERT_EQ(g_ButtonGroupConfigs.size(), expected.size());
    for (const auto& [id, options] : expected) {
        SCOPED_TRACE(id);
        const ButtonGroupConfig* config = FindButtonGroupConfig(id);
        ASSERT_NE(config, nullptr);
        EXPECT_TRUE(config->name.isEmpty());
        ASSERT_EQ(config->options.size(), options.size());
        for (std::size_t i = 0; i < options.size(); ++i) {
            EXPECT_EQ(config->options[i].text, options[i].text);
            EXPECT_EQ(config->options[i].value.Type(), options[i].type);
            // The expected value is a double whatever the option's type, so equality is a distance
            // of zero across types. That alone would accept a wrong type, hence the type check
            // before it.
            EXPECT_EQ(CValue::Distance(config->options[i].value, CValue::MakeDouble(options[i].value)), 0.0);
        }
    }
    EXPECT_EQ(FindButtonGroupConfig(cid::Mute), nullptr);
}

TEST(SettingsTables, DependenciesAndTexts)
{
    // The outer key is the controlling control, the inner key the one that depends on it, and the
    // set holds the controlling values listed for it. Control 17 writes 8 for Auto, 4 for Shutter
    // and 1 for Manual, so 18 is tied to Shutter and Manual, 19 to Manual alone, and 21 to Shutter
    // and Auto.
    const ControlDependencies expected = {
        {1, {{0, {0}}}},
        {6, {{5, {0}}}},
        {17, {{18, {1, 4}}, {19, {1}}, {21, {4, 8}}}},
    };
    EXPECT_EQ(g_ControlDependencies, expected);
    // The set holds titles, not ids: it covers both value types of control 10, but not control 13,
    // whose title is Optical Zoom.
    EXPECT_EQ(g_SlidersWithoutValueLabels, QSet<QString>{"Zoom"});
    EXPECT_EQ(g_NoCameraText, "No Camera");
    EXPECT_EQ(g_WirelessSuffix, " (Wireless)");
}
