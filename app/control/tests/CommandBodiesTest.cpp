/*
 * Compares the JSON bodies sent to the camera byte for byte with golden strings, then checks how
 * local time values are derived. Two of the builders change their arguments: the crop builder
 * empties its queue, and the lens lock builder sets its focus point to -1, so each request is sent
 * once. Floats are widened to double before printing, which is why the golden numbers carry long
 * tails. The time cases swap the process time zone, so each one has to restore it before the next
 * begins.
 */
#include "control/CommandBodies.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace cameraman;

namespace {

// The session id is the largest 32-bit unsigned value, so printing it as signed would show up as
// -1 in the golden text.
SWebSessionParams StartParams()
{
    SWebSessionParams p;
    p.encType = 2;
    p.force = true;
    p.videoWidth = 1920;
    p.videoHeight = 1080;
    p.videoBitrateMaxKbps = 8000;
    p.videoBitrateMinKbps = 2000;
    p.audioBitrateKbps = 128;
    p.syncSessionId = 4294967295u;
    p.frameRateTimeScale = 30000;
    p.frameRateValue = 1001;
    return p;
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* tz)
    {
        // The old value is copied into a string because the pointer from getenv may stop being
        // valid once setenv changes the variable.
        if (const char* old = std::getenv("TZ"))
            m_old = old, m_had = true;
        setenv("TZ", tz, 1);
        // The C library keeps its own parsed copy of the zone, and tzset makes it read TZ again;
        // changing the variable alone may not affect later conversions.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string m_old;
    // Tells an unset TZ from one set to an empty string. The two can select different zones, so
    // the destructor must unset the variable in the first case instead of writing "".
    bool m_had = false;
};

} // namespace

// The exact bytes of every body: member order, compact form, the protocol's spellings, signed
// and unsigned integers and doubles widened from single precision.
TEST(CommandBodies, GoldenBytes)
{
    // The builder adds 0.005 to every member, width and height included, in single precision: 0.25
    // becomes 0.255, which prints as 0.2549999952316284 after widening.
    std::deque<SCropRect> crops{{0.25f, 0.25f, 0.5f, 0.5f}, {0.0f, 0.1f, 1.0f, 0.9f}};
    std::deque<SCropRect> noCrops;
    SFocusPoint point{0.3f, 0.6f};
    SWebSessionParams negative = StartParams();
    negative.encType = -1;

    // The bodies are built while this array is initialised, so crops and point have already been
    // changed when they are checked after the loop. The golden text also pins members that come
    // from the builder and not from the parameters, such as ping_interval 10 and status_id 6.
    const struct
    {
        const char* name;
        std::string body;
        const char* golden;
    } cases[] = {
        {"authorize",
         AuthorizeBody("authorize", "pä\"ss", "client-1", "Pyxa Webcam", "1.2.3", 0xFFFFFFFFFFFFFFFFull),
         R"({"command":"authorize","password":"pä\"ss","client_id":"client-1","app_name":"Pyxa Webcam",)"
         R"("app_version":"1.2.3","features":18446744073709551615,"client_type":3})"},
        {"start", StartWebSessionBody("start_web_session", StartParams()),
         R"({"command":"start_web_session","client_type":3,"enc_type":2,"ping_interval":10,"force":true,)"
         R"("ffov_net_protocol_type":1,"video_width":1920,"video_height":1080,"video_bitrate_max_kbps":8000,)"
         R"("video_bitrate_min_kbps":2000,"audio_bitrate_kbps":128,"status_id":6,"sync_session_id":4294967295,)"
         R"("frame_rate":{"time_scale":30000,"value":1001}})"},
        {"composite start, signed encoder", StartWebSessionBody("start_composite_session", negative),
         R"({"command":"start_composite_session","client_type":3,"enc_type":-1,"ping_interval":10,"force":true,)"
         R"("ffov_net_protocol_type":1,"video_width":1920,"video_height":1080,"video_bitrate_max_kbps":8000,)"
         R"("video_bitrate_min_kbps":2000,"audio_bitrate_kbps":128,"status_id":6,"sync_session_id":4294967295,)"
         R"("frame_rate":{"time_scale":30000,"value":1001}})"},
        {"ping", NameOnlyBody("ping"), R"({"command":"ping"})"},
        {"stop", NameOnlyBody("stop_web_session"), R"({"command":"stop_web_session"})"},
        {"set_time", SetTimeBody("set_time", {1609459200123000, -18000, true}),
         R"({"command":"set_time","unix_time":1609459200123000,"time_zone_gmt_offset_secodns":-18000,)"
         R"("daylight_saving_time":true})"},
        {"set_crop", SetCropBody(crops),
         R"({"command":"set_crop","transition_aray":[{"x":0.2549999952316284,"y":0.2549999952316284,)"
         R"("w":0.5049999952316284,"h":0.5049999952316284},{"x":0.004999999888241291,"y":0.10500000417232514,)"
         R"("w":1.0049999952316285,"h":0.9049999713897705}]})"},
        {"set_crop empty", SetCropBody(noCrops), R"({"command":"set_crop","transition_aray":[]})"},
        {"lens_params_lock", LensParamsLockBody(point),
         R"({"command":"lens_params_lock","focus_point":{"x":0.30000001192092898,"y":0.6000000238418579},)"
         R"("focus":-1})"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(tc.body, tc.golden) << tc.name;

    EXPECT_TRUE(crops.empty());
    EXPECT_EQ(point.x, -1.0f);
    EXPECT_EQ(point.y, -1.0f);
    // A second call with the reset point still produces a body, now with -1.0 for both
    // coordinates.
    EXPECT_EQ(LensParamsLockBody(point),
              R"({"command":"lens_params_lock","focus_point":{"x":-1.0,"y":-1.0},"focus":-1})");
}

TEST(CommandBodies, NonFiniteNumbersStillGiveValidJson)
{
    // JSON has no notation for NaN or infinity, so those members are written as plain 0.0, without
    // the 0.005 that the finite zeros beside them receive.
    std::deque<SCropRect> crops{
        {std::numeric_limits<float>::quiet_NaN(), 0.0f, std::numeric_limits<float>::infinity(), 0.0f}};
    EXPECT_EQ(SetCropBody(crops),
              R"({"command":"set_crop","transition_aray":[{"x":0.0,"y":0.004999999888241291,"w":0.0,)"
              R"("h":0.004999999888241291}]})");
}

TEST(CommandBodies, TimeValuesFollowTheLocalZone)
{
    const std::int64_t ms = 1609459200123; // 2021-01-01 00:00:00.123 UTC
    // POSIX zone strings count hours west of Greenwich, so the sign is reversed: "EET-2" is two
    // hours ahead and gives 7200, while "EST5" gives -18000. Adding 180 days to 1 January lands on
    // 30 June, inside the daylight saving period. The LL suffix is needed because 180 days in
    // milliseconds is about 15.5 billion, too large for a 32-bit int.
    const struct
    {
        const char* tz;
        std::int64_t when;
        std::int64_t offset;
        bool dst;
    } cases[] = {
        {"UTC0", ms, 0, false},
        {"EET-2", ms, 7200, false},
        {"EST5", ms, -18000, false},
        // Central Europe in summer: UTC+1 plus an hour of daylight saving.
        {"CET-1CEST,M3.5.0,M10.5.0/3", ms + 180LL * 86400 * 1000, 7200, true},
        {"CET-1CEST,M3.5.0,M10.5.0/3", ms, 3600, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.tz);
        // Lives for one pass of the loop, so the previous zone is back before the next case
        // installs its own.
        ScopedTimeZone zone(tc.tz);
        const STimeValues v = TimeValuesAt(tc.when);
        EXPECT_EQ(v.unixTimeMicroseconds, tc.when * 1000);
        EXPECT_EQ(v.gmtOffsetSeconds, tc.offset);
        EXPECT_EQ(v.daylightSavingTime, tc.dst);
    }
}
