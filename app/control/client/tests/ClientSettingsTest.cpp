// The client's settings: changes from the settings page, the command and poll ticks, and the lens
// and crop records of the video.

#include "PyxaProbe.h"

#include "ClientHarness.h"

#include <gtest/gtest.h>

using namespace cameraman;
using cameraman::test::CPyxaProbe;

namespace {

class ClientSettings : public ::testing::Test
{
protected:
    void SetUp() override { cameraman::test::EnsureApplication(); }
};

TEST_F(ClientSettings, CropFromZoomAndPosition)
{
    struct Case
    {
        DeviceType model;
        unsigned short zoom;
        PanTiltControl position;
        SCropRect crop;
    } const cases[] = {
        {c_deviceTypePyxaMax, 0, {50, 50}, {0, 0, 3840, 2160}},
        {c_deviceTypePyxa, 100, {50, 50}, {1280, 720, 1280, 720}},
        {c_deviceTypePyxaLite, 100, {50, 50}, {640, 360, 640, 360}},
        {c_deviceTypePyxa, 100, {100, 0}, {2560, 0, 1280, 720}},
    };
    for (const auto& c : cases) {
        CPyxaProbe probe(c.model);
        auto area = CopyOfDefault<PointControl>("af_point");
        probe.Session().settings["af_point"] = area;
        probe.Session().settings["pan_tilt"] = std::make_shared<Setting<PanTiltControl>>(
            PanTiltControl{}, PanTiltControl{100, 100}, c.position, PanTiltControl{1, 1}, PanTiltControl{});
        probe.SetSetting("zoom", SettingValue(c.zoom));
        ASSERT_EQ(probe.Session().pending_crops.size(), 1u);
        const SCropRect r = probe.Session().pending_crops.back();
        EXPECT_FLOAT_EQ(r.x, c.crop.x) << c.zoom;
        EXPECT_FLOAT_EQ(r.y, c.crop.y) << c.zoom;
        EXPECT_FLOAT_EQ(r.w, c.crop.w) << c.zoom;
        EXPECT_FLOAT_EQ(r.h, c.crop.h) << c.zoom;
        // Taps are mapped into the visible part: the focus point's range follows the crop.
        const auto range = probe.Range<PointControl>("af_point");
        EXPECT_EQ(range.first.m_Left, quint16(c.crop.x));
        EXPECT_EQ(range.second.m_Bottom, quint16(c.crop.y + c.crop.h));
        EXPECT_TRUE(probe.events.contains("updated:af_point"));
        EXPECT_TRUE(probe.Session().pending_settings.empty());
    }

    // A wrong value type is a full frame at the top left corner; nothing is lost or undefined.
    CPyxaProbe probe;
    probe.SetSetting("pan_tilt", SettingValue(2.5));
    ASSERT_EQ(probe.Session().pending_crops.size(), 1u);
    EXPECT_FLOAT_EQ(probe.Session().pending_crops[0].w, 3840);
    EXPECT_FLOAT_EQ(probe.Session().pending_crops[0].x, 0);
}

TEST_F(ClientSettings, ChangesAreRoutedAndTheTickSendsWhatIsPending)
{
    CPyxaProbe probe;
    probe.SetRunning(CCameramanClient::c_stateConnected);
    probe.On_SetCmdTimerEvent();
    EXPECT_TRUE(probe.events.isEmpty());

    probe.SetSetting("brightness_level", SettingValue(0.1));
    probe.SetSetting("brightness_level", SettingValue(0.3));
    EXPECT_EQ(probe.Session().pending_settings.size(), 1u);
    EXPECT_EQ(std::get<double>(probe.Session().pending_settings.at("brightness_level")), 0.3);

    // Focus 0 is "nothing pending"; OIS 0 is a change.
    probe.SetSetting("focus", SettingValue(static_cast<unsigned short>(0)));
    probe.On_SetCmdTimerEvent();
    EXPECT_EQ(probe.events, (QStringList{"command:31"}));
    probe.SetSetting("ois", SettingValue(static_cast<unsigned char>(0)));
    probe.SetSetting("aperture", SettingValue(2.5)); // wrong type: refused
    EXPECT_EQ(probe.Session().lens_request.aperture, SLensRequest::c_noAperture);

    // A tap: the centre of the rectangle, including one on the picture's left edge.
    probe.SetSetting("af_point", SettingValue(PointControl{100, 0, 300, 0, 0}));
    EXPECT_EQ(probe.Session().focus_point.x, 0.0f);
    EXPECT_EQ(probe.Session().focus_point.y, 200.0f);
    probe.events.clear();
    probe.On_SetCmdTimerEvent();
    EXPECT_EQ(probe.events, (QStringList{"command:31", "command:37", "command:39"}));
    probe.SetSetting("af_point", SettingValue(PointControl{100, 200, 300, 400, 0}));
    EXPECT_EQ(probe.Session().focus_point.x, 300.0f);
    EXPECT_EQ(probe.Session().focus_point.y, 200.0f);

    // Nothing goes out before the handshake ends.
    probe.events.clear();
    probe.SetRunning(CCameramanClient::c_stateConnecting);
    probe.On_SetCmdTimerEvent();
    EXPECT_TRUE(probe.events.isEmpty());
}

TEST_F(ClientSettings, PollByStateAndModel)
{
    struct Case
    {
        DeviceType model;
        int state;
        std::vector<std::string> poll;
        bool sent;
    } const cases[] = {
        {c_deviceTypePyxa, CCameramanClient::c_stateConnected, {"white_balance_color_temp"}, false},
        {c_deviceTypePyxaMax,
         CCameramanClient::c_stateConnected,
         {"white_balance_color_temp", "mft_lens_status", "mft_lens_info", "mft_touch_focus_area"},
         true},
        {c_deviceTypePyxaMax, CCameramanClient::c_stateStreaming, {"white_balance_color_temp"}, true},
        {c_deviceTypePyxa, CCameramanClient::c_stateStreaming, {"white_balance_color_temp"}, true},
        {c_deviceTypePyxaMax, CCameramanClient::c_stateConnecting, {}, false},
    };
    for (const auto& c : cases) {
        CPyxaProbe probe(c.model);
        probe.SetRunning(c.state);
        probe.Session().poll_list = {"stale"};
        probe.On_HalfSecondTimerEvent();
        EXPECT_EQ(probe.Session().poll_list, c.poll) << c.model << "/" << c.state;
        EXPECT_EQ(probe.events.contains("command:30"), c.sent) << c.model << "/" << c.state;
    }
}

TEST_F(ClientSettings, CropMetadata)
{
    struct Case
    {
        Rectf crop;
        int pan;
        int tilt;
        int zoom; // -1: nothing changes
    } const cases[] = {
        {{0.25f, 0.1f, 0.5f, 0.5f}, 25, 10, 74},
        {{0.0f, 0.0f, 0.75f, 0.75f}, 0, 0, 37},
        {{0.0f, 0.0f, 1.0f, 1.0f}, 0, 0, 0},
        // Fractions beyond the picture are cut to it.
        {{1.5f, -3.0f, 2.0f, 0.5f}, 100, 0, 0},
        {{0.0f, 0.0f, 0.001f, 0.5f}, 0, 0, 100},
        {{0.5f, 0.5f, 0.0f, 0.5f}, -1, -1, -1},
        {{0.5f, 0.5f, 0.5f, -1.0f}, -1, -1, -1},
    };
    for (const auto& c : cases) {
        CPyxaProbe probe;
        probe.On_CropData(c.crop);
        if (c.zoom < 0) {
            EXPECT_FALSE(probe.Has("zoom"));
            EXPECT_FALSE(probe.Has("pan_tilt"));
            continue;
        }
        EXPECT_EQ(probe.Current<PanTiltControl>("pan_tilt"), (PanTiltControl{c.pan, c.tilt})) << c.crop.x;
        EXPECT_EQ(probe.Current<unsigned short>("zoom"), c.zoom) << c.crop.width;
    }
}

TEST_F(ClientSettings, LensMetadataOfThePyxaMax)
{
    CPyxaProbe probe(c_deviceTypePyxaMax);
    probe.Session().settings["mft_focus_mode"] = CopyOfDefault<unsigned char>("mft_focus_mode");
    MftLensSei lens;
    lens.focus1 = 100;
    lens.focus2 = 300;
    lens.focus3 = 200;
    lens.aperture1 = 1.8;
    lens.aperture2 = 1e300; // beyond the float range: clamped, not undefined
    lens.aperture3 = 2.8;
    lens.zoom1 = 12;
    lens.zoom2 = 35;
    lens.zoom3 = 20;
    lens.flags = 0x10 | 0x20 | 0x40 | 0x08;
    probe.On_MFTLensData(lens);
    EXPECT_TRUE(probe.Has("focus"));
    EXPECT_EQ(probe.Current<aperture>("aperture"), aperture{2.8f});
    EXPECT_EQ(probe.Current<unsigned char>("ois"), 1);
    EXPECT_TRUE(probe.Has("af_point"));
    std::int32_t disabled = 0;
    probe.GetSettings().at("mft_focus_mode")->GetDisabledMask(&disabled, sizeof disabled);
    EXPECT_EQ(disabled, 6);
    EXPECT_EQ(probe.Session().focus_range.min, 100);
    EXPECT_EQ(probe.Session().focus_range.max, 300);

    lens.flags = 0;
    probe.events.clear();
    probe.On_MFTLensData(lens);
    EXPECT_FALSE(probe.Has("ois"));
    EXPECT_TRUE(probe.events.contains("removed:ois"));

    // Other models ignore lens records.
    CPyxaProbe other(c_deviceTypePyxa);
    other.On_MFTLensData(lens);
    EXPECT_TRUE(other.GetSettings().empty());
}

} // namespace
