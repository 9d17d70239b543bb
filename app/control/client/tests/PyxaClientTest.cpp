// The Pyxa family's handlers, run on a client that is not connected.

#include "PyxaProbe.h"

#include "ClientHarness.h"

#include <gtest/gtest.h>

using namespace cameraman;
using cameraman::test::CPyxaProbe;

namespace {

// Feeds JSON replies and notifications straight into the handlers through a probe, then looks at
// the session, the settings and the probe's list of events. An event is a short text such as
// "command:29", "updated:focus" or "authorized:2:Wrong password:pw", so a test can see what the
// client would send or announce without a camera. Tests usually start each case with a new probe,
// because settings, unlock state and events pile up on it. Replies drive the handshake and fill
// the settings; notifications announce changes and can finish the unlock step.
class PyxaHandlers : public ::testing::Test
{
protected:
    // Runs before each test, so that the Qt application exists before a handler or processEvents()
    // needs it.
    void SetUp() override { cameraman::test::EnsureApplication(); }
};

TEST_F(PyxaHandlers, FullRequestNamesAndCapability)
{
    // Compared element by element, repeats included: "firmware_version" stands here three times,
    // and "hdr_mode", "audio_mixer_config" and "white_balance_preset" twice each. Sorting the
    // request or removing its duplicates fails this test.
    const std::vector<std::string> expected = {"streaming_interface",
                                               "firmware_version",
                                               "serial_number",
                                               "streaming",
                                               "recording",
                                               "frame_rate",
                                               "features",
                                               "uvc_mode",
                                               "ndi_mode",
                                               "srt_mode",
                                               "hdr_mode",
                                               "shutter_speed_list",
                                               "iso_list",
                                               "firmware_version",
                                               "audio_mixer_config",
                                               "af_point",
                                               "anti-flicker",
                                               "aperture",
                                               "audio_mixer_config",
                                               "brightness_level",
                                               "contrast_level",
                                               "ev_correction",
                                               "exposure_mode",
                                               "shutter_speed",
                                               "firmware_version",
                                               "focus",
                                               "hdr_mode",
                                               "hue_level",
                                               "iso_limit",
                                               "mft_focus_mode",
                                               "ois",
                                               "optical_zoom",
                                               "pan_tilt",
                                               "saturation_level",
                                               "sharpness_level",
                                               "white_balance_preset",
                                               "white_balance_preset",
                                               "zoom"};
    EXPECT_EQ(CPyxaCameramanClient::FullSettingsRequest(), expected);

    // The constructor's second argument changes bit 1 alone: 35 is 33 + 2.
    EXPECT_EQ(CPyxaProbe(c_deviceTypePyxaMax, true).Features(), 35u);
    EXPECT_EQ(CPyxaProbe(c_deviceTypePyxaMax, false).Features(), 33u);
    // Not connected: nothing is sent, and the poll list is kept for the next request.
    CPyxaProbe probe;
    probe.Session().poll_list = {"white_balance_color_temp"};
    // Building the request from the poll list empties that list, so a command that cannot be sent
    // must not use it up; otherwise the next request would ask for everything instead of the one
    // name.
    EXPECT_FALSE(probe.GetSettingsCmd());
    EXPECT_EQ(probe.Session().poll_list.size(), 1u);
}

TEST_F(PyxaHandlers, AuthorizeResult)
{
    // The first three rows are answers the camera accepted, and there the version decides: only an
    // integer leads on to the settings request, while text or a missing member becomes error 31.
    // In the last two the camera refused, so its own code and text are passed on although the
    // version is readable.
    struct Case
    {
        const char* reply;
        bool success;
        int code;
        const char* text;
        bool waitingForPassword;
        const char* event;
    } const cases[] = {
        {R"({"protocol_version":2})", true, 0, "", false, "command:30"},
        {R"({"protocol_version":"2"})", false, 0, "", false, "authorized:31:Invalid command syntax.:pw"},
        {R"({})", false, 0, "", false, "authorized:31:Invalid command syntax.:pw"},
        {R"({"protocol_version":2})", false, 2, "Wrong password", true, "authorized:2:Wrong password:pw"},
        {R"({"protocol_version":2})", false, 23, "Busy", false, "authorized:23:Busy:pw"},
    };
    for (const auto& c : cases) {
        CPyxaProbe probe;
        probe.Password() = "pw";
        rapidjson::Document reply;
        reply.Parse(c.reply);
        SCameraAnswer answer;
        answer.success = c.success;
        answer.error_code = c.code;
        answer.error_description = c.text;
        probe.AuthorizeResult(answer, reply);
        // Runs what the handler posted to the event loop, so that the events are complete before
        // they are searched.
        QCoreApplication::processEvents();
        EXPECT_TRUE(probe.events.contains(c.event))
            << c.reply << " " << c.code << ": " << probe.events.join(' ').toStdString();
        // The handler changes the answer it is given. In the second row the case says success with
        // code 0, yet 0 is expected here, because the unreadable version has turned answer.success
        // to false by now. Reading only the case's own fields would wrongly expect 2.
        EXPECT_EQ(probe.Session().protocol_version, c.success && c.code == 0 && answer.success ? 2 : 0);
    }
}

TEST_F(PyxaHandlers, HandshakeContinuation)
{
    const char* frame = R"("frame_rate":{"value":30000,"time_scale":1001})";
    // The rows go through the four outcomes. With no mode on, null counting as off, the time is
    // set (29), unless the owner agreed to interrupt, in which case the others are disconnected
    // first (36). With a mode on, that consent decides between switching the modes off (31) and
    // giving up with a disconnection.
    struct Case
    {
        const char* modes;
        bool force;
        const char* event;
        // No step here writes 7, so a 7 afterwards shows that the state was left alone, while 0
        // and 3 were set by the step.
        int unlock; // from 7
        // Switching modes off uses the consent up; disconnecting the others keeps it, so it still
        // holds when the next full reply comes.
        bool forceAfter;
    } const cases[] = {
        {R"("uvc_mode":false,"ndi_mode":null,"srt_mode":false)", false, "command:29", 0, false},
        {R"("uvc_mode":false,"ndi_mode":false,"srt_mode":false)", true, "command:36", 7, true},
        {R"("uvc_mode":true,"ndi_mode":false,"srt_mode":true)", true, "command:31", 3, false},
        {R"("uvc_mode":false,"ndi_mode":true,"srt_mode":false)", false, "disconnected:", 7, false},
    };
    for (const auto& c : cases) {
        CPyxaProbe probe;
        probe.Session().request.force = c.force;
        probe.Unlock() = 7;
        // The frame rate is what makes this a handshake reply; without it the modes would lead to
        // no command.
        const std::string json = std::string("{") + c.modes + "," + frame + "}";
        const SCameraAnswer answer = probe.Reply(json.c_str());
        EXPECT_TRUE(answer.success) << c.modes;
        EXPECT_TRUE(probe.events.contains(c.event))
            << c.modes << ": " << probe.events.join(' ').toStdString();
        EXPECT_EQ(probe.Unlock(), c.unlock) << c.modes;
        EXPECT_EQ(probe.Session().request.force, c.forceAfter) << c.modes;
    }

    // A poll reply carries no frame rate and continues nothing.
    CPyxaProbe probe;
    probe.Reply(R"({"white_balance_color_temp":4800,"brightness_level":0.25})");
    EXPECT_EQ(probe.Session().white_balance_color_temp, 4800);
    EXPECT_EQ(probe.Current<double>("brightness_level"), 0.25);
    // Filters by the prefix, so that a command with any number fails the check, not just the ones
    // expected above.
    EXPECT_FALSE(probe.events.filter("command:").size());
}

TEST_F(PyxaHandlers, FullReplyFillsTheSettings)
{
    CPyxaProbe probe;
    // Put in beforehand because the focus area in the reply moves this setting but does not create
    // it.
    probe.Session().settings["af_point"] = CopyOfDefault<PointControl>("af_point");
    const SCameraAnswer answer = probe.Reply(R"({
        "streaming_interface":1, "firmware_version":"1.2.3", "serial_number":"PX200A0001", "recording":true,
        "features":[0], "uvc_mode":false, "ndi_mode":null, "srt_mode":false, "hdr_mode":1,
        "shutter_speed_list":[0,3,7], "iso_list":[2,5], "shutter_speed":7, "iso_limit":3,
        "white_balance_preset":20, "exposure_mode":1, "anti-flicker":1, "mft_focus_mode":3,
        "audio_mixer_config":{"master":{"muted":false},"internal_mic":{"muted":true}},
        "brightness_level":0.5, "contrast_level":1, "pan_tilt":null, "white_balance_color_temp":5600,
        "mft_lens_info":{"min_zoom":12.0,"max_zoom":35.0},
        "mft_lens_status":{"min_focus":100.0,"max_focus":300.0,"current_focus":200.0,"min_aperture":1.8,
                           "max_aperture":16.0,"current_aperture":2.8,"current_zoom":20.0,"flags":80},
        "mft_touch_focus_area":{"x":100.5,"y":50.0,"w":20.0,"h":10.0}})");
    EXPECT_TRUE(answer.success);
    const SSessionInfo& s = probe.Session();
    EXPECT_EQ(s.firmware_version, "1.2.3");
    EXPECT_EQ(s.serial_number, "PX200A0001");
    EXPECT_TRUE(s.recording);
    EXPECT_TRUE(s.hdr_mode);
    EXPECT_EQ(s.features, 0u);
    EXPECT_EQ(s.white_balance_color_temp, 5600);

    EXPECT_EQ(probe.Current<FirmwareVersionControl>("firmware_version"), (FirmwareVersionControl{1, 2, 3}));
    // Index 7 stands for 100, as the notification test checks directly, so the list's last entry
    // gives the lower end of the range: the larger index is the smaller value here.
    EXPECT_EQ(probe.Range<shutter>("exposure_time"), std::make_pair(shutter{100}, shutter{250}));
    // The camera's ISO numbers are one higher than the setting's: the list 2 and 5 becomes the
    // range 1 to 4, and the limit 3 becomes 2.
    EXPECT_EQ(probe.Range<unsigned short>("iso_limit"), (std::pair<unsigned short, unsigned short>(1, 4)));
    EXPECT_EQ(probe.Current<unsigned short>("iso_limit"), 2);
    // One camera preset feeds both white-balance settings.
    EXPECT_TRUE(probe.Has("white_balance_auto"));
    EXPECT_TRUE(probe.Has("white_balance_temp"));
    EXPECT_EQ(probe.Current<unsigned char>("audio_mixer_config"), 0);
    EXPECT_EQ(probe.Current<double>("brightness_level"), 0.5);
    // Written without a fraction: not a double, the default stays and no setting is made.
    EXPECT_FALSE(probe.Has("contrast_level"));
    // A null member still creates its setting, unlike the number of the wrong type just above.
    EXPECT_TRUE(probe.Has("pan_tilt"));
    EXPECT_EQ(probe.Current<aperture>("aperture"), aperture{2.8f});
    // The zoom range comes from "mft_lens_info", whereas the aperture above comes from
    // "mft_lens_status"; a lens is described by both objects together.
    EXPECT_EQ(probe.Range<zoom>("optical_zoom"), std::make_pair(zoom{12.0f}, zoom{35.0f}));
    // Flags 80 are bits 6 and 4 (64 + 16), which keep the setting and give it the value 1. With
    // flags 0, further down, the setting is removed instead.
    EXPECT_EQ(probe.Current<unsigned char>("ois"), 1);
    std::int32_t disabled = 0;
    probe.GetSettings().at("ois")->GetDisabledMask(&disabled, sizeof disabled);
    EXPECT_EQ(disabled, 7); // bit 5 clear: the stabiliser cannot be switched
    // No autofocus: the focus mode's option 1 is hidden.
    std::int32_t hidden = 0;
    probe.GetSettings().at("mft_focus_mode")->GetHiddenMask(&hidden, sizeof hidden);
    EXPECT_EQ(hidden, 4);
    // The order is top, left, bottom, right, with fractions dropped: y 50, x 100.5 to 100, y + h =
    // 60, x + w = 120.5 to 120.
    EXPECT_EQ(probe.Current<PointControl>("af_point"), (PointControl{50, 100, 60, 120, 0}));
    EXPECT_TRUE(probe.events.contains("updated:af_point"));
    EXPECT_TRUE(probe.events.contains("updated:mft_focus_mode"));

    // Autofocus present, lens without stabiliser, defaults for the lists.
    CPyxaProbe other;
    // 34359738368 is 2 to the power of 35, so the feature mask has to be read as a 64-bit number;
    // in 32 bits the autofocus bit would be lost.
    other.Reply(R"({"features":[34359738368],"shutter_speed":1,"mft_lens_status":{"flags":0},
                    "mft_touch_focus_area":{"x":1.5,"y":1.5,"w":1.5,"h":1.5}})");
    EXPECT_FALSE(other.Has("mft_focus_mode"));
    // Without a list the range keeps its default ends, 1 and 400.
    EXPECT_EQ(other.Range<shutter>("exposure_time"), std::make_pair(shutter{1}, shutter{400}));
    EXPECT_TRUE(other.events.contains("removed:ois"));
    EXPECT_FALSE(other.Has("af_point")); // only an existing focus point is moved
}

// Replies whose members have the wrong type or range: the reply fails or the member is ignored,
// and nothing is read out of bounds or converted out of range (AddressSanitizer, UBSan).
TEST_F(PyxaHandlers, MalformedRepliesNeverCrash)
{
    // Three outcomes are told apart. A wrong type in a member the reply depends on, such as a mode
    // or the features, fails the reply; in an optional one, such as the colour temperature, it is
    // ignored. An index outside the known values, such as 27 in the shutter list or -1 in the ISO
    // list, throws.
    struct Case
    {
        const char* reply;
        bool success;
        bool threw;
    } const cases[] = {
        {R"({"ndi_mode":1})", false, false},
        {R"({"features":[]})", false, false},
        {R"({"features":"x"})", false, false},
        {R"({"features":[1.5]})", false, false},
        {R"({"white_balance_color_temp":"warm"})", true, false},
        {R"({"white_balance_color_temp":1e300})", true, false},
        {R"({"firmware_version":7})", false, false},
        {R"({"firmware_version":"9"})", true, false},
        {R"({"firmware_version":"..x.300"})", true, false},
        {R"({"streaming_interface":"usb"})", false, false},
        {R"({"recording":"yes"})", false, false},
        {R"({"mft_lens_status":{"min_focus":0,"max_focus":1.0,"current_focus":1.0}})", false, false},
        {R"({"mft_lens_status":{"min_focus":-1e30,"max_focus":1e30,"current_focus":1e38,"flags":"x"}})",
         false, false},
        {R"({"mft_lens_status":[]})", false, false},
        {R"({"mft_lens_info":5,"mft_lens_status":{"current_zoom":1e39}})", false, false},
        {R"({"mft_touch_focus_area":{"x":1e30,"y":-1e30,"w":3e38,"h":3e38}})", true, false},
        {R"({"mft_touch_focus_area":{"x":1.0}})", true, false},
        {R"({"frame_rate":{"value":-1,"time_scale":1001}})", false, false},
        {R"({"frame_rate":7})", false, false},
        {R"({"shutter_speed_list":"all","shutter_speed":"fast"})", true, false},
        {R"({"shutter_speed_list":[1,27],"shutter_speed":1})", true, true},
        {R"({"iso_list":[-1],"iso_limit":1})", true, true},
        {R"({"shutter_speed":2147483647,"iso_limit":-2147483648})", true, true},
        {R"({"audio_mixer_config":{"master":[],"internal_mic":{"muted":"yes"}}})", true, false},
        {R"({"hdr_mode":"on","exposure_mode":99999,"brightness_level":1e308})", true, false},
    };
    for (const auto& c : cases) {
        CPyxaProbe probe;
        // Needed for the focus area rows: without an existing point their huge coordinates would
        // never reach the conversion to integers.
        probe.Session().settings["af_point"] = CopyOfDefault<PointControl>("af_point");
        bool threw = false;
        // The probe catches an exception and reports it through the pointer, so the loop goes on.
        // The answer then says nothing about the reply, which is why success is compared only when
        // nothing was thrown.
        const SCameraAnswer answer = probe.Reply(c.reply, &threw);
        EXPECT_EQ(threw, c.threw) << c.reply;
        if (!threw) {
            EXPECT_EQ(answer.success, c.success) << c.reply;
        }
        // The settings lock is free again, whatever happened.
        probe.SetSetting("brightness_level", SettingValue(0.1));
        // The same text goes through the notification handler, on a probe that may hold a
        // half-applied reply. Whether it throws is not compared; the call only has to return.
        bool notifyThrew = false;
        probe.Notify(c.reply, &notifyThrew);
    }
}

TEST_F(PyxaHandlers, FirmwareTextWithFewerParts)
{
    CPyxaProbe probe;
    // Parts missing at the end of the text count as 0, so "7.4" reads as 7, 4, 0.
    probe.Reply(R"({"firmware_version":"7.4"})");
    EXPECT_EQ(probe.Current<FirmwareVersionControl>("firmware_version"), (FirmwareVersionControl{7, 4, 0}));
}

TEST_F(PyxaHandlers, NotificationUnlockStep)
{
    // Modes are taken over only while the unlock state is 1 or 2. In state 2 a UVC mode going off
    // completes the step and sets the time; in state 1 a mode coming on fails it and leaves 3. In
    // states 0 and 3 the session keeps its old modes, as it does in state 2 when the value is
    // text.
    struct Case
    {
        int unlockBefore;
        bool uvcBefore;
        const char* notification;
        int unlockAfter;
        bool success;
        bool setTime;
        bool uvcAfter;
        bool ndiAfter;
    } const cases[] = {
        {2, true, R"({"uvc_mode":false})", 0, true, true, false, false},
        {1, false, R"({"srt_mode":true})", 3, false, false, false, false},
        {0, false, R"({"ndi_mode":true})", 0, true, false, false, false},
        {2, true, R"({"uvc_mode":"off"})", 2, true, false, true, false},
        {3, true, R"({"uvc_mode":false})", 3, true, false, true, false},
    };
    for (const auto& c : cases) {
        CPyxaProbe probe;
        probe.Unlock() = c.unlockBefore;
        probe.Session().uvc_mode = c.uvcBefore;
        const SCameraAnswer answer = probe.Notify(c.notification);
        EXPECT_EQ(probe.Unlock(), c.unlockAfter) << c.notification;
        EXPECT_EQ(answer.success, c.success) << c.notification;
        if (!c.success) {
            EXPECT_EQ(answer.error_description, "Error");
        }
        // Compared as a yes or no, so the rows that must not set the time are checked as strictly
        // as the one that must.
        EXPECT_EQ(probe.events.contains("command:29"), c.setTime) << c.notification;
        EXPECT_EQ(probe.Session().uvc_mode, c.uvcAfter) << c.notification;
        EXPECT_EQ(probe.Session().ndi_mode, c.ndiAfter) << c.notification;
    }
}

TEST_F(PyxaHandlers, NotificationReportsEveryNamedSetting)
{
    // One notification can cause several events: the preset feeds two settings, and the audio
    // mixer is announced once for the master and once for the microphone, under the same name both
    // times.
    struct Case
    {
        const char* notification;
        QStringList events;
    } const cases[] = {
        {R"({"white_balance_preset":20})", {"updated:white_balance_auto", "updated:white_balance_temp"}},
        {R"({"focus":5})", {"updated:focus"}},
        {R"({"brightness_level":5})", {"updated:brightness_level"}},
        {R"({"audio_mixer_config":{"master":{"muted":true},"internal_mic":{"muted":false}}})",
         {"updated:audio_mixer_config", "updated:audio_mixer_config"}},
        {R"({"iso_list":[3,6]})", {"updated:iso_limit"}},
    };
    for (const auto& c : cases) {
        CPyxaProbe probe;
        const SCameraAnswer answer = probe.Notify(c.notification);
        EXPECT_TRUE(answer.success);
        // The whole list is compared, so an extra event, a missing repeat or another order fails.
        EXPECT_EQ(probe.events, c.events) << c.notification;
    }

    // This one probe takes all the notifications that follow, so each check also sees what the
    // earlier ones left.
    CPyxaProbe probe;
    probe.Notify(R"({"brightness_level":5})");
    // 5 is not written as a double, so no setting is made, although the same notification was
    // announced in the table above.
    EXPECT_FALSE(probe.Has("brightness_level"));
    probe.Notify(R"({"iso_list":[3,6]})");
    EXPECT_EQ(probe.Range<unsigned short>("iso_limit"), (std::pair<unsigned short, unsigned short>(2, 5)));
    // The list moves only the range, here to 2 to 5; the current value stays at 11 and is not
    // pulled inside.
    EXPECT_EQ(probe.Current<unsigned short>("iso_limit"), 11);
    probe.Notify(R"({"audio_mixer_config":{"master":{"muted":true}}})");
    EXPECT_EQ(probe.Current<unsigned char>("audio_mixer_config"), 0);
    probe.Notify(R"({"white_balance_preset":20,"shutter_speed":7})");
    EXPECT_EQ(probe.Current<unsigned char>("white_balance_auto"), 0);
    // No shutter list was sent to this probe, so index 7 is turned into 100 without one.
    EXPECT_EQ(probe.Current<shutter>("exposure_time"), shutter{100});
}

} // namespace
