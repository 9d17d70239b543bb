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
        // Pan and tilt are shares of the room beside the crop.
        {{0.25f, 0.1f, 0.5f, 0.5f}, 50, 20, 75},
        {{0.0f, 0.0f, 0.75f, 0.75f}, 0, 0, 38},
        {{0.25f, 0.25f, 0.75f, 0.75f}, 100, 100, 38},
        // The whole frame leaves no room: the position stays where it was (the centre at first).
        {{0.0f, 0.0f, 1.0f, 1.0f}, 50, 50, 0},
        // Fractions beyond the picture are cut to it.
        {{1.5f, -3.0f, 2.0f, 0.5f}, 50, 0, 0},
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

// What the crop command asks for is what the camera's pictures report back: every zoom and
// position the settings page can set reads back the same, on the full-size and the Lite frame.
TEST_F(ClientSettings, TheReportedCropReadsBackAsTheZoomAndPositionAskedFor)
{
    for (DeviceType model : {c_deviceTypePyxa, c_deviceTypePyxaLite}) {
        const float width = model == c_deviceTypePyxaLite ? 1920.0f : 3840.0f;
        const float height = width * 9 / 16;
        for (unsigned short zoom = 1; zoom <= 100; ++zoom) {
            for (int pan : {0, 1, 33, 50, 99, 100}) {
                CPyxaProbe probe(model);
                probe.Session().settings["zoom"] = CopyOfDefault<unsigned short>("zoom");
                probe.Session().settings["pan_tilt"] = CopyOfDefault<PanTiltControl>("pan_tilt");
                probe.SetSetting("pan_tilt", SettingValue(PanTiltControl{pan, 100 - pan}));
                probe.SetSetting("zoom", SettingValue(zoom));
                const SCropRect r = probe.Session().pending_crops.back();
                // As the command carries it, each edge nudged by half a hundredth.
                const Rectf seen{(r.x + 0.005f) / width, (r.y + 0.005f) / height, (r.w + 0.005f) / width,
                                 (r.h + 0.005f) / height};
                CPyxaProbe camera(model);
                camera.On_CropData(seen);
                ASSERT_EQ(camera.Current<unsigned short>("zoom"), zoom) << pan;
                ASSERT_EQ(camera.Current<PanTiltControl>("pan_tilt"), (PanTiltControl{pan, 100 - pan}))
                    << zoom;
            }
        }
    }
}

// Zoom and position build on each other: moving one keeps the other as last asked for, before
// the camera reports it. At zoom 0 pan and tilt have no room to move the crop and are marked so.
TEST_F(ClientSettings, PanAndTiltMoveTheZoomedCropAndAreFixedWithoutZoom)
{
    CPyxaProbe probe(c_deviceTypePyxa);
    probe.Reply(R"({"command":"get_settings_result","result":true,"error_code":0,"error_description":"",)"
                R"("zoom":0,"pan_tilt":null})");
    const auto mask = [&probe] {
        std::uint32_t m = 0;
        probe.GetSettings().at("pan_tilt")->GetDisabledMask(&m, sizeof m);
        return m;
    };
    EXPECT_EQ(mask(), c_FramingFixed);
    // The first zoom closes in on the centre, and frees pan and tilt.
    probe.SetSetting("zoom", SettingValue(static_cast<unsigned short>(100)));
    EXPECT_TRUE(probe.events.contains("updated:pan_tilt"));
    EXPECT_EQ(mask(), 0u);
    SCropRect r = probe.Session().pending_crops.back();
    EXPECT_FLOAT_EQ(r.x, 1280);
    EXPECT_FLOAT_EQ(r.y, 720);
    EXPECT_FLOAT_EQ(r.w, 1280);
    // Pan to the right edge: the zoomed crop moves, it does not open up to the whole frame.
    probe.SetSetting("pan_tilt", SettingValue(PanTiltControl{100, 50}));
    r = probe.Session().pending_crops.back();
    EXPECT_FLOAT_EQ(r.x, 2560);
    EXPECT_FLOAT_EQ(r.y, 720);
    EXPECT_FLOAT_EQ(r.w, 1280);
    // Zooming out keeps the position, and the crop's room shrinks with the zoom.
    probe.SetSetting("zoom", SettingValue(static_cast<unsigned short>(50)));
    r = probe.Session().pending_crops.back();
    EXPECT_FLOAT_EQ(r.w, 2560);
    EXPECT_FLOAT_EQ(r.x, 1280);
    probe.events.clear();
    probe.SetSetting("zoom", SettingValue(static_cast<unsigned short>(0)));
    EXPECT_TRUE(probe.events.contains("updated:pan_tilt"));
    EXPECT_EQ(mask(), c_FramingFixed);
    EXPECT_EQ(probe.Current<PanTiltControl>("pan_tilt"), (PanTiltControl{100, 50}));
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
