/*
 * Checks typed settings and the functions that update them in a SettingsMap, which maps names to
 * shared settings. Updater tests work on a local map; where it lacks an entry, the first call
 * makes one. Later calls are judged by their result: true after a change, false when the outcome
 * equals what is stored or the entry has another value type. As then reads the stored fields back,
 * and it throws instead of returning a wrong type.
 */
#include "control/SettingUpdaters.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

using namespace cameraman;

namespace {

// Every read accepts only the exact size of its value and leaves the buffer alone otherwise.
template <class T> void CheckReadSizes(std::size_t expected, std::int32_t tag)
{
    // Adds the type to each failure message, since the same checks run for every instantiation.
    SCOPED_TRACE(typeid(T).name());
    Setting<T> setting;
    EXPECT_EQ(setting.type, tag);
    using Read = bool (ISetting::*)(void*, std::size_t) const;
    for (Read read : {&ISetting::GetMin, &ISetting::GetMax, &ISetting::GetCurrent, &ISetting::GetStep,
                      &ISetting::GetDefault}) {
        // The largest size tested is 10, so 32 bytes leave room for a guard byte behind the value.
        std::array<unsigned char, 32> buffer;
        buffer.fill(0xAB);
        const ISetting& s = setting;
        // For one-byte types this asks for size 0, which must be refused too.
        EXPECT_FALSE((s.*read)(buffer.data(), expected - 1));
        EXPECT_FALSE((s.*read)(buffer.data(), expected + 1));
        EXPECT_FALSE((s.*read)(nullptr, expected));
        EXPECT_EQ(buffer[0], 0xAB);
        EXPECT_TRUE((s.*read)(buffer.data(), expected));
        // The byte just behind the value keeps its fill, so a read writes no more than the size it
        // was given.
        EXPECT_EQ(buffer[expected], 0xAB);
    }
    // Starts nonzero so that the final 0 proves GetHiddenMask wrote it. Masks are read as four
    // bytes whatever T is.
    std::int32_t mask = 5;
    EXPECT_FALSE(setting.GetDisabledMask(&mask, 8));
    EXPECT_TRUE(setting.GetHiddenMask(&mask, 4));
    EXPECT_EQ(mask, 0);
}

// Returns the entry as its exact type. A missing name throws from at(), a wrong type throws
// logic_error. The reference lives only as long as some map or pointer still holds that setting.
template <class T> const Setting<T>& As(const SettingsMap& settings, const std::string& name)
{
    const auto* s = dynamic_cast<const Setting<T>*>(settings.at(name).get());
    if (!s)
        throw std::logic_error("wrong type for " + name);
    return *s;
}

} // namespace

TEST(Setting, ReadsDemandTheValueSize)
{
    using Tag = ICameraDevice::CValue;
    CheckReadSizes<double>(8, Tag::Double);
    CheckReadSizes<unsigned char>(1, Tag::UInt8);
    CheckReadSizes<unsigned short>(2, Tag::UInt16);
    CheckReadSizes<aperture>(4, Tag::Aperture);
    CheckReadSizes<zoom>(4, Tag::Zoom);
    CheckReadSizes<PanTiltControl>(8, Tag::PanTilt);
    CheckReadSizes<shutter>(4, Tag::Shutter);
    CheckReadSizes<PointControl>(10, Tag::Point);
    CheckReadSizes<FirmwareVersionControl>(3, Tag::FirmwareVersion);
    CheckReadSizes<bool>(1, Tag::Bool);
    CheckReadSizes<int>(4, Tag::Int32);

    // The third constructor argument is the current value, here 0.25.
    Setting<double> d(-1.0, 1.0, 0.25, 0.1, 0.0);
    double value = 0;
    ASSERT_TRUE(d.GetCurrent(&value, sizeof value));
    EXPECT_EQ(value, 0.25);
}

TEST(Setting, SettingValueAlternativesFollowTheTagOrder)
{
    EXPECT_EQ(SettingValue(0.5).index(), 0u);
    // The casts pick the alternative: a bare 1 is an int and would not reach the unsigned types. A
    // new alternative put in the middle shifts the index of those after it and breaks these
    // checks.
    EXPECT_EQ(SettingValue(std::int32_t(1)).index(), 1u);
    EXPECT_EQ(SettingValue((unsigned char)1).index(), 2u);
    EXPECT_EQ(SettingValue((unsigned short)1).index(), 3u);
    EXPECT_EQ(SettingValue(aperture{}).index(), 4u);
    EXPECT_EQ(SettingValue(PanTiltControl{}).index(), 5u);
    EXPECT_EQ(SettingValue(zoom{}).index(), 6u);
    EXPECT_EQ(SettingValue(shutter{}).index(), 7u);
    EXPECT_EQ(SettingValue(PointControl{}).index(), 8u);
}

TEST(SettingUpdaters, FocusIsAPercentageOfTheLensRange)
{
    SettingsMap settings;
    SFocusRange range;
    // The position is scaled to percent: (200 - 100) * 100 / (300 - 100) = 50. The raw limits go
    // to range, while the setting itself runs up to 100.
    EXPECT_TRUE(UpdateFocusSetting(settings, range, 100, 300, 200));
    EXPECT_EQ(As<unsigned short>(settings, "focus").m_Current, 50);
    EXPECT_EQ(As<unsigned short>(settings, "focus").m_Max, 100);
    EXPECT_EQ(range.min, 100);
    EXPECT_EQ(range.max, 300);
    EXPECT_FALSE(UpdateFocusSetting(settings, range, 100, 300, 200));
    // 199 * 100 / 200 is 99.5 and is stored as 99, so the percentage is cut off, not rounded.
    EXPECT_TRUE(UpdateFocusSetting(settings, range, 100, 300, 299));
    EXPECT_EQ(As<unsigned short>(settings, "focus").m_Current, 99);

    // Equal limits leave no span to divide by; current and maximum both become 0, and a repeat
    // counts as unchanged.
    EXPECT_TRUE(UpdateFocusSetting(settings, range, 500, 500, 500));
    EXPECT_EQ(As<unsigned short>(settings, "focus").m_Current, 0);
    EXPECT_EQ(As<unsigned short>(settings, "focus").m_Max, 0);
    EXPECT_FALSE(UpdateFocusSetting(settings, range, 500, 500, 500));
}

TEST(SettingUpdaters, ApertureAndOpticalZoom)
{
    SettingsMap settings;
    EXPECT_TRUE(UpdateApertureSetting(settings, 1.8f, 16.0f, 2.8f));
    EXPECT_FALSE(UpdateApertureSetting(settings, 1.8f, 16.0f, 2.8f));
    EXPECT_EQ(As<aperture>(settings, "aperture").m_Current.value, 2.8f);
    // The call passes no default, yet the new entry has one of 4.0.
    EXPECT_EQ(As<aperture>(settings, "aperture").m_Default.value, 4.0f);

    // A fixed focal length reports the current value as its whole range.
    EXPECT_TRUE(UpdateOpticalZoomSetting(settings, 12.0f, 12.0f, 14.0f));
    // This reference belongs to the entry now in the map. A successful update may replace that
    // entry, so z must not be read after the last call below.
    const auto& z = As<zoom>(settings, "optical_zoom");
    EXPECT_EQ(z.m_Min.value, 14.0f);
    EXPECT_EQ(z.m_Max.value, 14.0f);
    EXPECT_EQ(z.m_Current.value, 14.0f);
    // The limits differ from the first call, but 9 to 9 also collapses to the current 14, so
    // nothing changes.
    EXPECT_FALSE(UpdateOpticalZoomSetting(settings, 9.0f, 9.0f, 14.0f));
    EXPECT_TRUE(UpdateOpticalZoomSetting(settings, 12.0f, 40.0f, 14.0f));
}

TEST(SettingUpdaters, OisMaskFollowsSwitchableOnlyOnAChange)
{
    SettingsMap settings;
    EXPECT_TRUE(UpdateOisSetting(settings, 0, 1, 1, false));
    EXPECT_EQ(As<unsigned char>(settings, "ois").m_DisabledMask, 7);
    // Only the last flag differs here. It alone does not count as a change, so the mask stays 7
    // until the value goes from 1 to 0 below.
    EXPECT_FALSE(UpdateOisSetting(settings, 0, 1, 1, true));
    EXPECT_EQ(As<unsigned char>(settings, "ois").m_DisabledMask, 7);
    EXPECT_TRUE(UpdateOisSetting(settings, 0, 1, 0, true));
    EXPECT_EQ(As<unsigned char>(settings, "ois").m_DisabledMask, 0);

    RemoveOisSetting(settings);
    EXPECT_EQ(settings.count("ois"), 0u);
    // Removing an entry that is already gone is allowed.
    RemoveOisSetting(settings);
}

TEST(SettingUpdaters, ExposureAndIsoDefaults)
{
    SettingsMap settings;
    EXPECT_TRUE(UpdateExposureTimeSetting(settings, 1, 400, 200));
    // The default follows the upper limit, 400 here.
    EXPECT_EQ(As<shutter>(settings, "exposure_time").m_Default.value, 400);
    EXPECT_FALSE(UpdateExposureTimeSetting(settings, 1, 400, 200));
    // Equal limits give way to the current value, as for the zoom: 50 to 50 with 100 stores 100 as
    // minimum and default.
    EXPECT_TRUE(UpdateExposureTimeSetting(settings, 50, 50, 100));
    EXPECT_EQ(As<shutter>(settings, "exposure_time").m_Min.value, 100);
    EXPECT_EQ(As<shutter>(settings, "exposure_time").m_Default.value, 100);

    EXPECT_TRUE(UpdateIsoSetting(settings, 0, 11, 5));
    // The default follows the lower limit: 0 for the range 0 to 11, then 3 for 3 to 9.
    EXPECT_EQ(As<unsigned short>(settings, "iso_limit").m_Default, 0);
    EXPECT_TRUE(UpdateIsoSetting(settings, 3, 9, 5));
    EXPECT_EQ(As<unsigned short>(settings, "iso_limit").m_Default, 3);
    EXPECT_FALSE(UpdateIsoSetting(settings, 3, 9, 5));
}

// An entry of another value type is never written through the updater's type.
TEST(SettingUpdaters, WrongTypedEntryIsLeftAlone)
{
    SettingsMap settings;
    // One double setting stands under all six names; no updater here uses double as its value
    // type.
    auto foreign = std::make_shared<const Setting<double>>(0.0, 1.0, 0.5, 0.1, 0.0);
    for (const char* name : {"focus", "aperture", "optical_zoom", "ois", "exposure_time", "iso_limit"})
        settings[name] = foreign;
    SFocusRange range;
    EXPECT_FALSE(UpdateFocusSetting(settings, range, 0, 10, 5));
    EXPECT_FALSE(UpdateApertureSetting(settings, 1, 2, 1));
    EXPECT_FALSE(UpdateOpticalZoomSetting(settings, 1, 2, 1));
    EXPECT_FALSE(UpdateOisSetting(settings, 0, 1, 1, true));
    EXPECT_FALSE(UpdateExposureTimeSetting(settings, 1, 2, 1));
    EXPECT_FALSE(UpdateIsoSetting(settings, 1, 2, 1));
    // Comparing pointers shows that no entry was replaced; the check of m_Current after the loop
    // shows that the shared object was not written in place.
    for (const auto& [name, setting] : settings)
        EXPECT_EQ(setting, foreign) << name;
    EXPECT_EQ(foreign->m_Current, 0.5);
}

// A snapshot taken before an update keeps the values it saw; the defaults never change.
TEST(SettingUpdaters, UpdatesReplaceEntriesInsteadOfChangingThem)
{
    SettingsMap settings;
    ASSERT_TRUE(UpdateIsoSetting(settings, 0, 11, 5));
    // Copying the map copies pointers, not settings, so a write in place would show through the
    // snapshot as well.
    const SettingsMap snapshot = settings;
    ASSERT_TRUE(UpdateIsoSetting(settings, 0, 11, 7));
    EXPECT_NE(settings.at("iso_limit"), snapshot.at("iso_limit"));
    EXPECT_EQ(As<unsigned short>(snapshot, "iso_limit").m_Current, 5);
    EXPECT_EQ(As<unsigned short>(settings, "iso_limit").m_Current, 7);
    // The shared defaults still hold 11 after two updates that started from an empty map.
    EXPECT_EQ(As<unsigned short>(g_defaultSettings, "iso_limit").m_Current, 11);
    EXPECT_EQ(As<unsigned short>(g_defaultSettings, "iso_limit").m_Default, 0);
}

TEST(SettingUpdaters, EditableCopy)
{
    SettingsMap settings;
    // The map is empty, so the copy is made from the default entry of that name.
    auto fromDefault = EditableCopy<unsigned short>(settings, "white_balance_temp");
    ASSERT_NE(fromDefault, nullptr);
    EXPECT_EQ(fromDefault->m_Max, 7500);
    // A wrong type and an unknown name both give null, so callers must check the result.
    EXPECT_EQ(EditableCopy<double>(settings, "white_balance_temp"), nullptr);
    EXPECT_EQ(EditableCopy<double>(settings, "no_such_setting"), nullptr);
    fromDefault->m_Current = 4000;
    // Edits reach the map only by storing the copy. The next EditableCopy then starts from this
    // entry, not the default, and is a separate object again.
    settings["white_balance_temp"] = fromDefault;
    auto again = EditableCopy<unsigned short>(settings, "white_balance_temp");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again.get(), fromDefault.get());
    EXPECT_EQ(again->m_Current, 4000);
}

TEST(Setting, PrintWritesTheCurrentValueAndTypeName)
{
    // Print writes to standard output, so the capture has to start before the call and be
    // collected right after it.
    const auto printed = [](const ISetting& s) {
        testing::internal::CaptureStdout();
        s.Print();
        return testing::internal::GetCapturedStdout();
    };
    // type_info::name() differs between compilers, so the expected text is built from it and not
    // spelled out.
    const auto typeName = [](const std::type_info& t) { return "(" + std::string(t.name()) + ")"; };
    // A byte must print as the number 7, not as the character with that code.
    EXPECT_EQ(printed(Setting<unsigned char>(0, 9, 7, 1, 0)), "7" + typeName(typeid(unsigned char)));
    EXPECT_EQ(printed(Setting<bool>(false, true, true, true, false)), "1" + typeName(typeid(bool)));
    EXPECT_EQ(printed(Setting<double>(0, 1, 0.25, 0.1, 0)), "0.25" + typeName(typeid(double)));
    EXPECT_EQ(printed(Setting<shutter>({1}, {400}, {-3}, {1}, {1})), "-3" + typeName(typeid(shutter)));
    EXPECT_EQ(printed(Setting<zoom>({}, {}, {12.5f}, {}, {})), "12.5" + typeName(typeid(zoom)));
}
