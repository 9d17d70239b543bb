/*
 * Compares the camera lookup tables, value converters and default settings with literal expected
 * results, so an edit to a table fails here unless the expected value is changed too. The cases
 * sit at the edges: first and last entries, the values just outside them, and integer extremes.
 * Converters are fetched by setting name from two maps, one for each direction, and the two
 * directions are not exact inverses, so each has its own list of cases. The default settings are
 * reached through a base pointer and cast to their concrete type before their limits are read.
 */
#include "control/CameraTables.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace cameraman;

TEST(CameraTables, DeviceTypeFromSerialNumber)
{
    // Matching is case sensitive: "PX200ABCD" gives 3 but "px20" gives 6, and "ostrek-42" gives 5
    // but "Ostrek123" gives 6. The "PX" itself is not required, since "zz001" still gives 0. Ids
    // that are empty, too short or unlisted all give 6, the type whose name is "Unknown".
    const struct
    {
        const char* serial;
        DeviceType type;
    } cases[] = {
        {"PX001ABCD", 0}, {"PX002ABCD", 1}, {"PX004ABCD", 2}, {"PX200ABCD", 3}, {"zz001", 0},
        {"tallyset", 4},  {"ostrek", 5},    {"ostrek-42", 5}, {"Ostrek123", 6}, {"broadcaster", 6},
        {"PX00", 6},      {"", 6},          {"PX999ABCD", 6}, {"px20", 6},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(DeviceTypeFromId(tc.serial), tc.type) << tc.serial;
}

TEST(CameraTables, NamesAndFamilies)
{
    EXPECT_EQ(DeviceTypeName(0), "Pyxa");
    EXPECT_EQ(DeviceTypeName(3), "Pyxa Max");
    EXPECT_EQ(DeviceTypeName(5), "Ostrek");
    EXPECT_EQ(DeviceTypeName(6), "Unknown");
    // Device types are signed, so a negative value has to be caught as well as one past the end; a
    // check of the upper bound alone would read before the table.
    EXPECT_EQ(DeviceTypeName(-1), "Unknown");
    EXPECT_EQ(DeviceTypeToServiceType(DeviceTypeFromId("ostrek-1")), eOstrek);
    EXPECT_EQ(DeviceTypeToServiceType(4), eTallyset);
    // An unknown device type is treated as ePyxa, so the service type alone does not tell whether
    // the device was recognised.
    EXPECT_EQ(DeviceTypeToServiceType(6), ePyxa);
    EXPECT_EQ(ServiceTypeName(ePyxa), "Pyxa");
    EXPECT_EQ(ServiceTypeName(eOstrek), "Pyxa Mini");
    // A service type without a name gives an empty string, unlike device and encoder types, which
    // give a word for unknown.
    EXPECT_EQ(ServiceTypeName(EServiceType(3)), "");
    EXPECT_EQ(EncoderTypeName(2), "h.265");
    EXPECT_EQ(EncoderTypeName(4), "unknown");
    EXPECT_EQ(EncoderTypeName(-1), "unknown");
}

// Two kinds of missing text are kept apart. Codes 0 and 41 lie inside the table and give an empty
// string, while 103, the first code past the end, gives "Illegal error code". The argument ~0u is
// what -1 becomes when converted to unsigned, so it lands in the illegal range too.
TEST(CameraTables, ErrorTexts)
{
    EXPECT_EQ(ErrorText(0), "");
    EXPECT_EQ(ErrorText(1),
              "Someone else already using this camera. Please, disconnect another client and try again.");
    EXPECT_EQ(ErrorText(41), "");
    EXPECT_EQ(ErrorText(76), "microSD card error");
    EXPECT_EQ(ErrorText(89), "Please, try another encoder type");
    EXPECT_EQ(ErrorText(101), "CameraError_UserWaitDelay");
    EXPECT_EQ(ErrorText(102), "CameraError_UserDeclineRequest");
    EXPECT_EQ(ErrorText(103), "Illegal error code");
    EXPECT_EQ(ErrorText(~0u), "Illegal error code");
}

// Both directions of every converter at the edges of its table.
TEST(CameraTables, Converters)
{
    // Temperature is 2000 plus 100 per camera step, so 36 gives 5600; outside 5 to 55 it falls
    // back to 2500. The same camera number drives white_balance_auto, which reads 0 for 5 to 55
    // and 1 for the tested values outside. The iso_limit conversion subtracts one and must wrap,
    // INT32_MIN becoming INT32_MAX, which plain signed arithmetic may not do.
    const struct
    {
        const char* name;
        std::int32_t camera;
        std::int32_t app;
    } fromCamera[] = {
        {"white_balance_temp", 5, 2500},
        {"white_balance_temp", 55, 7500},
        {"white_balance_temp", 4, 2500},
        {"white_balance_temp", 56, 2500},
        {"white_balance_temp", 36, 5600},
        {"white_balance_auto", 0, 1},
        {"white_balance_auto", 5, 0},
        {"white_balance_auto", 55, 0},
        {"white_balance_auto", 56, 1},
        {"exposure_mode", 0, 8},
        {"exposure_mode", 1, 4},
        {"exposure_mode", 2, 1},
        {"exposure_mode", 3, -1},
        {"exposure_time", 1, 400},
        {"exposure_time", 2, 333},
        {"exposure_time", 26, 1},
        {"exposure_time", 0, 400},
        {"exposure_time", -5, 400},
        {"iso_limit", 1, 0},
        {"iso_limit", INT32_MIN, INT32_MAX},
        {"anti-flicker", 1, 2},
        {"anti-flicker", 2, 1},
        {"anti-flicker", 0, 0},
        {"mft_focus_mode", 1, 0},
        {"mft_focus_mode", 3, 1},
        {"mft_focus_mode", 0, 2},
    };
    for (const auto& tc : fromCamera)
        EXPECT_EQ(g_fromCameraConverters.at(tc.name)(tc.camera), tc.app) << tc.name << " " << tc.camera;
    // The two ends of the exposure table behave differently: zero and negative indexes give the
    // first entry, 400, but 27, one past the last, throws.
    EXPECT_THROW(g_fromCameraConverters.at("exposure_time")(27), std::out_of_range);

    // Temperatures round down to a step, so 2599 becomes 5, and values outside 2500 to 7500 become
    // 0, the number that reads back as automatic. Exposure modes 2 and 8 both become 0, which
    // reads back as 8, so 2 does not survive a round trip. An exposure time missing from the
    // table, such as 0 or INT32_MAX, becomes 1.
    const struct
    {
        const char* name;
        std::int32_t app;
        std::int32_t camera;
    } toCamera[] = {
        {"white_balance_temp", 2500, 5},
        {"white_balance_temp", 7500, 55},
        {"white_balance_temp", 2599, 5},
        {"white_balance_temp", 2499, 0},
        {"white_balance_temp", 7501, 0},
        {"white_balance_auto", 1, 0},
        {"white_balance_auto", 0, 0},
        {"white_balance_auto", 7, 7},
        {"exposure_mode", 1, 2},
        {"exposure_mode", 2, 0},
        {"exposure_mode", 4, 1},
        {"exposure_mode", 8, 0},
        {"exposure_mode", 3, -1},
        {"exposure_mode", 0, -1},
        {"exposure_time", 400, 1},
        {"exposure_time", 333, 2},
        {"exposure_time", 42, 11},
        {"exposure_time", 3, 22},
        {"exposure_time", 1, 26},
        {"exposure_time", 0, 1},
        {"exposure_time", -100, 1},
        {"exposure_time", INT32_MAX, 1},
        {"iso_limit", 0, 1},
        {"iso_limit", INT32_MAX, INT32_MIN},
        {"anti-flicker", 2, 1},
        {"mft_focus_mode", 0, 1},
        {"mft_focus_mode", 1, 3},
        {"mft_focus_mode", 2, 2},
    };
    for (const auto& tc : toCamera)
        EXPECT_EQ(g_toCameraConverters.at(tc.name)(tc.app), tc.camera) << tc.name << " " << tc.app;

    // Every name with a camera name has a converter each way.
    for (const auto& [name, protocolName] : g_settingProtocolNames) {
        EXPECT_EQ(g_fromCameraConverters.count(name), 1u) << name;
        EXPECT_EQ(g_toCameraConverters.count(name), 1u) << name;
    }
}

TEST(CameraTables, ShutterAndIsoLists)
{
    // These indexes count from zero, while the camera's exposure_time values count from one.
    // Inputs past the end, up to UINT32_MAX, stay at the last index, 25.
    EXPECT_EQ(NearestShutterIndex(35), 1u);
    EXPECT_EQ(NearestShutterIndex(4000), 22u);
    EXPECT_EQ(NearestShutterIndex(9000), 25u);
    EXPECT_EQ(NearestShutterIndex(0), 0u);
    EXPECT_EQ(NearestShutterIndex(UINT32_MAX), 25u);
    // The value 2 occurs twice, so a position cannot be recovered from a value alone. The list has
    // 25 entries while the exposure_time converter accepts camera values up to 26, so the two do
    // not line up one to one.
    const std::array<std::uint32_t, 25> literal = {400, 333, 250, 200, 167, 125, 100, 83, 63, 50, 42, 31, 25,
                                                   20,  16,  13,  10,  8,   6,   5,   4,  3,  2,  2,  1};
    EXPECT_EQ(ExposureTimeList, literal);
    // Each ISO value is 100 doubled as many times as its index says; an index of 3, for instance,
    // means 800.
    for (std::size_t i = 0; i < IsoIndexList.size(); ++i)
        EXPECT_EQ(IsoValueList[i], 100u << IsoIndexList[i]);
}

TEST(CameraTables, DefaultSettings)
{
    EXPECT_EQ(g_defaultSettings.size(), 23u);
    for (const auto& [name, setting] : g_defaultSettings) {
        SCOPED_TRACE(name);
        // Starting from -1 shows that the getter really wrote a zero, and did not just return true
        // and leave the variable alone.
        std::int32_t mask = -1;
        ASSERT_TRUE(setting->GetDisabledMask(&mask, sizeof mask));
        EXPECT_EQ(mask, 0);
        ASSERT_TRUE(setting->GetHiddenMask(&mask, sizeof mask));
        EXPECT_EQ(mask, 0);
    }
    const auto* wb =
        dynamic_cast<const Setting<unsigned short>*>(g_defaultSettings.at("white_balance_temp").get());
    // The cast gives null when the setting is stored with another value type, and the assertion
    // ends the test before the pointer is used.
    ASSERT_NE(wb, nullptr);
    EXPECT_EQ(wb->type, ICameraDevice::CValue::UInt16);
    EXPECT_EQ(wb->m_Min, 2500);
    EXPECT_EQ(wb->m_Max, 7500);
    EXPECT_EQ(wb->m_Step, 100);
    const auto* exposure = dynamic_cast<const Setting<shutter>*>(g_defaultSettings.at("exposure_time").get());
    ASSERT_NE(exposure, nullptr);
    EXPECT_EQ(exposure->type, ICameraDevice::CValue::Shutter);
    EXPECT_EQ(exposure->m_Min.value, 41);
    EXPECT_EQ(exposure->m_Default.value, 333);
    const auto* point = dynamic_cast<const Setting<PointControl>*>(g_defaultSettings.at("af_point").get());
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->m_Current, (PointControl{0, 0, 2160, 3840, 0}));
    const auto* apertureSetting =
        dynamic_cast<const Setting<aperture>*>(g_defaultSettings.at("aperture").get());
    ASSERT_NE(apertureSetting, nullptr);
    // The f suffix matters: 0.1 in double precision differs from 0.1f, so comparing with a plain
    // 0.1 would fail.
    EXPECT_EQ(apertureSetting->m_Step.value, 0.1f);
    EXPECT_EQ(apertureSetting->m_Default.value, 4.0f);
    EXPECT_NE(
        dynamic_cast<const Setting<FirmwareVersionControl>*>(g_defaultSettings.at("firmware_version").get()),
        nullptr);
    EXPECT_NE(dynamic_cast<const Setting<PanTiltControl>*>(g_defaultSettings.at("pan_tilt").get()), nullptr);
    EXPECT_NE(dynamic_cast<const Setting<double>*>(g_defaultSettings.at("ev_correction").get()), nullptr);
}
