/*
 * Checks the two builders that turn pending changes into camera requests, one for general settings
 * and one for lens control. Both use up what they send: the settings builder empties the pending
 * map, and the lens builder puts each part back to its unset value, so a second call does not
 * repeat the request. Setting names and values pass through the camera conversions on the way, and
 * the mode flags can change a name or add entries. Lens and framing names are refused by the
 * settings builder before it changes anything.
 */
#include "control/CommandBodies.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace cameraman;

namespace {

struct Case
{
    const char* name;
    // The map is sorted by application name, which fixes the member order in the body whatever
    // order the entries were added in. The casts in the cases pick the stored value type, since a
    // bare 0 would be an int.
    std::map<std::string, SettingValue> pending;
    SCameraModeFlags flags;
    const char* golden;
};

} // namespace

TEST(SetSettingsBody, WritesCameraNamesAndValues)
{
    SCameraModeFlags hdr;
    hdr.hdr = true;
    SCameraModeFlags warm;
    // When automatic white balance is switched off, this temperature supplies the preset to send:
    // (5600 - 2000) / 100 = 36.
    warm.lastWhiteBalanceTemp = 5600;

    // Exposure mode 3 has no camera value and converts to -1, which becomes 255 as an unsigned
    // byte. HDR adds its prefix to brightness and contrast but not to hue. Names without a
    // converter are sent unchanged, and entries with an empty name or a composite value are
    // skipped.
    const Case cases[] = {
        {"auto white balance off takes the last temperature's preset",
         {{"white_balance_auto", (unsigned char)0}},
         warm,
         R"({"command":"set_settings","white_balance_preset":36})"},
        {"auto white balance on",
         {{"white_balance_auto", (unsigned char)1}},
         warm,
         R"({"command":"set_settings","white_balance_preset":0})"},
        {"manual temperature",
         {{"white_balance_temp", (unsigned short)3200}},
         {},
         R"({"command":"set_settings","white_balance_preset":12})"},
        {"exposure time",
         {{"exposure_time", shutter{333}}},
         {},
         R"({"command":"set_settings","shutter_speed":2})"},
        {"exposure mode without a camera value is sent as 255",
         {{"exposure_mode", (unsigned char)3}},
         {},
         R"({"command":"set_settings","exposure_mode":255})"},
        {"ISO and focus mode",
         {{"iso_limit", (unsigned short)4}, {"mft_focus_mode", (unsigned char)1}},
         {},
         R"({"command":"set_settings","iso_limit":5,"mft_focus_mode":3})"},
        {"HDR names",
         {{"brightness_level", 0.5}, {"hue_level", -0.25}, {"contrast_level", 2.0}},
         hdr,
         R"({"command":"set_settings","hdr_brightness_level":0.5,"hdr_contrast_level":2.0,"hue_level":-0.25})"},
        {"plain doubles without HDR",
         {{"brightness_level", 0.1}},
         {},
         R"({"command":"set_settings","brightness_level":0.1})"},
        {"audio muted",
         {{"audio_mixer_config", (unsigned char)0}},
         {},
         R"({"command":"set_settings","audio_mixer_config":{"master":{"gain":0.0,"muted":true},)"
         R"("internal_mic":{"gain":0.0,"muted":true},"external_inputs":[]}})"},
        {"audio on",
         {{"audio_mixer_config", (unsigned char)1}},
         {},
         R"({"command":"set_settings","audio_mixer_config":{"master":{"gain":0.0,"muted":false},)"
         R"("internal_mic":{"gain":0.0,"muted":false},"external_inputs":[]}})"},
        {"signed and unsigned integers, unconverted names",
         {{"hdr_mode", (unsigned char)1},
          {"white_balance_color_temp", std::int32_t(-7)},
          {"x_u16", (unsigned short)65535}},
         {},
         R"({"command":"set_settings","hdr_mode":1,"white_balance_color_temp":-7,"x_u16":65535})"},
        {"empty name and composite values write nothing",
         {{"", 1.0}, {"af_point", PointControl{1, 2, 3, 4, 0}}, {"some_zoom", zoom{2.0f}}},
         {},
         R"({"command":"set_settings"})"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The builder empties the map it is given, so it works on a copy of the constant case.
        auto pending = tc.pending;
        int unlock = 0;
        std::string body;
        ASSERT_TRUE(SetSettingsBody("set_settings", pending, unlock, tc.flags, body));
        EXPECT_EQ(body, tc.golden);
        // Holds for the skipped entries too: they are dropped, not kept for a later request.
        EXPECT_TRUE(pending.empty());
        EXPECT_EQ(unlock, 0);
    }
}

TEST(SetSettingsBody, UnlockRequestSwitchesModesOffFirst)
{
    SCameraModeFlags flags;
    flags.uvcMode = true;
    flags.srtMode = true;
    std::map<std::string, SettingValue> pending{{"anti-flicker", (unsigned short)1}};
    // This is the state NextHandshakeStep returns together with SwitchModesOff. The builder sends
    // the switch-off ahead of the ordinary settings and moves to c_unlockSent, so the following
    // request does not carry it again.
    int unlock = c_unlockRequested;
    std::string body;
    ASSERT_TRUE(SetSettingsBody("set_settings", pending, unlock, flags, body));
    EXPECT_EQ(body, R"({"command":"set_settings","uvc_mode":false,"srt_mode":false,"anti-flicker":2})");
    EXPECT_EQ(unlock, c_unlockSent);

    // Any other unlock state adds nothing.
    unlock = 2;
    // The first call has already emptied the map, and the body is replaced instead of extended, so
    // just the command is left.
    ASSERT_TRUE(SetSettingsBody("set_settings", pending, unlock, flags, body));
    EXPECT_EQ(body, R"({"command":"set_settings"})");
    EXPECT_EQ(unlock, 2);
}

TEST(SetSettingsBody, LensOrFramingNameRefusesWithoutTouchingState)
{
    for (const char* name : {"focus", "aperture", "optical_zoom", "ois", "pan_tilt", "zoom"}) {
        SCOPED_TRACE(name);
        // Most of these names sort after brightness_level, so the whole map has to be examined
        // before anything is written; otherwise a valid entry would already have been used when
        // the refusal comes.
        std::map<std::string, SettingValue> pending{{"brightness_level", 0.5}, {name, (unsigned short)1}};
        int unlock = c_unlockRequested;
        std::string body = "unchanged";
        EXPECT_FALSE(SetSettingsBody("set_settings", pending, unlock, {}, body));
        EXPECT_EQ(pending.size(), 2u);
        EXPECT_EQ(unlock, c_unlockRequested);
        EXPECT_EQ(body, "unchanged");
    }
}

TEST(SetLensControlBody, SendsSetPartsThenResetsThem)
{
    // Focus is given in percent and placed within this range: 50 percent is 100 + 0.5 * 200 = 200,
    // and 100 percent is 300.
    const SFocusRange range{100, 300};
    std::string body;

    SLensRequest none;
    // With no part set there is nothing to send, and the false result tells the caller so.
    EXPECT_FALSE(SetLensControlBody(none, range, body));

    SLensRequest focus;
    focus.focusPercent = 50;
    ASSERT_TRUE(SetLensControlBody(focus, range, body));
    EXPECT_EQ(body, R"({"command":"set_mft_lens_control","focus":200})");
    // Zero means that no focus change is requested, so a focus of 0 percent cannot be sent this
    // way.
    EXPECT_EQ(focus.focusPercent, 0);

    SLensRequest ois;
    ois.ois = 1;
    ASSERT_TRUE(SetLensControlBody(ois, range, body));
    EXPECT_EQ(body, R"({"command":"set_mft_lens_control","ois":1})");

    SLensRequest all;
    all.focusPercent = 100;
    all.aperture = 2.8f;
    all.zoom = 25.0f;
    // Zero is a real value for ois and has to be sent, which is why its unset value is 255 and not
    // 0.
    all.ois = 0;
    ASSERT_TRUE(SetLensControlBody(all, range, body));
    EXPECT_EQ(body, R"({"command":"set_mft_lens_control","focus":300,"aperture":2.799999952316284,)"
                    R"("zoom":25.0,"ois":0})");
    EXPECT_EQ(all.aperture, SLensRequest::c_noAperture);
    EXPECT_EQ(all.zoom, 0.0f);
    EXPECT_EQ(all.ois, 255);
    // All parts were reset by the call before, so the same request object now counts as empty.
    EXPECT_FALSE(SetLensControlBody(all, range, body));
}
