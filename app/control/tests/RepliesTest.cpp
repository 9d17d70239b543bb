/*
 * Feeds camera replies, well formed and malformed, to the readers that turn JSON into plain
 * structures. A missing or wrongly typed member does not throw; it leaves a default and clears the
 * success or complete flag, which callers have to look at before using the rest. The index lists
 * work differently: reading them succeeds whatever numbers they hold, and the separate range
 * checks throw when the numbers lie outside the tables.
 */
#include "control/Replies.h"
#include "control/PyxaReplies.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

using namespace cameraman;

namespace {

// A rapidjson document cannot be copied, so returning it by value relies on its move constructor.
rapidjson::Document Parse(const char* json)
{
    rapidjson::Document d;
    d.Parse(json);
    return d;
}

} // namespace

TEST(Replies, ResultStatus)
{
    // Success needs both a true result and a zero error code, so a true result with code 2 is a
    // failure that keeps the camera's own text. If a member is missing or has the wrong type, the
    // code becomes 31 with a fixed text.
    struct Case
    {
        const char* reply;
        bool success;
        int code;
        const char* text;
    } const cases[] = {
        {R"({"result":true,"error_code":0,"error_description":""})", true, 0, ""},
        {R"({"result":false,"error_code":23,"error_description":"Busy"})", false, 23, "Busy"},
        {R"({"result":true,"error_code":2,"error_description":"Wrong password"})", false, 2,
         "Wrong password"},
        {R"({"result":true,"error_code":"0","error_description":""})", false, 31, "Invalid command syntax."},
        {R"({"result":"yes","error_code":0,"error_description":""})", false, 31, "Invalid command syntax."},
        {R"({"error_code":0})", false, 31, "Invalid command syntax."},
    };
    for (const Case& c : cases) {
        // The parsed document is a temporary that is gone after this statement, so the returned
        // status must not point into it.
        const SResultStatus s = ReadResultStatus(Parse(c.reply));
        EXPECT_EQ(s.success, c.success) << c.reply;
        EXPECT_EQ(s.errorCode, c.code) << c.reply;
        EXPECT_EQ(s.errorDescription, c.text) << c.reply;
    }
}

TEST(Replies, StartSessionPortsAndEncoder)
{
    // Port 70000 is refused and syncPort stays 0; cutting it to 16 bits would have given 4464. The
    // pvtp port is optional and defaults to 9012, but an invalid one such as 0 makes the reply
    // incomplete even though the default is kept. A missing timescale also makes it incomplete,
    // with the sync port still filled in. An encoder type of 4 is out of range and reads as -1,
    // the same as none.
    struct Case
    {
        const char* reply;
        bool complete;
        std::uint16_t syncPort, pvtpPort;
        int actualEncoder;
    } const cases[] = {
        {R"({"sync_timescale":90000,"sync_camera_port":9013})", true, 9013, 9012, -1},
        {R"({"sync_timescale":90000,"sync_camera_port":9013,"pvtp_pgm_port":7000})", true, 9013, 7000, -1},
        {R"({"sync_timescale":90000,"sync_camera_port":70000})", false, 0, 9012, -1},
        {R"({"sync_timescale":90000,"sync_camera_port":9013,"pvtp_pgm_port":0})", false, 9013, 9012, -1},
        {R"({"sync_camera_port":9013})", false, 9013, 9012, -1},
        {R"({"actual_enc_type":2})", false, 0, 9012, 2},
        {R"({"actual_enc_type":4})", false, 0, 9012, -1},
    };
    for (const Case& c : cases) {
        const SStartSessionReply r = ReadStartSessionReply(Parse(c.reply));
        EXPECT_EQ(r.complete, c.complete) << c.reply;
        EXPECT_EQ(r.syncPort, c.syncPort) << c.reply;
        EXPECT_EQ(r.pvtpPort, c.pvtpPort) << c.reply;
        EXPECT_EQ(r.actualEncoder, c.actualEncoder) << c.reply;
    }
}

// The second argument chooses which member names to look for, so a tallyset reply read with the
// ostrek names is incomplete. The version is optional, but a name given as a number counts as
// absent.
TEST(Replies, IdentityNeedsIdAndName)
{
    const SIdentityReply full = ReadIdentityReply(
        Parse(R"({"tallyset_id":"a","tallyset_name":"b","tallyset_version":"1"})"), g_tallysetIdentity);
    EXPECT_TRUE(full.complete);
    EXPECT_EQ(full.version, "1");
    EXPECT_TRUE(ReadIdentityReply(Parse(R"({"broadcaster_id":"a","broadcaster_name":"b"})"), g_ostrekIdentity)
                    .complete);
    EXPECT_FALSE(
        ReadIdentityReply(Parse(R"({"tallyset_id":"a","tallyset_name":7})"), g_tallysetIdentity).complete);
    EXPECT_FALSE(
        ReadIdentityReply(Parse(R"({"tallyset_id":"a","tallyset_name":"b"})"), g_ostrekIdentity).complete);
}

// Index lists as a camera may send them: the range covers the tables or is refused, whatever the
// integers (extremes among them) before any arithmetic on them.
TEST(PyxaReplies, IndexListsOutsideTheTablesAreRefused)
{
    // Shutter index 27 and ISO index 13 are too high, and negative indexes are refused wherever
    // they stand in the list. The extremes matter because subtracting one from -2147483648, or
    // adding one to 2147483647, overflows a signed integer. A member that is not an array is not
    // refused; it stands for the whole table.
    struct Case
    {
        const char* json;
        bool fits;
    } cases[] = {
        {R"({"shutter_speed_list":[0,3,7],"iso_list":[2,5]})", true},
        {R"({"shutter_speed_list":"x","iso_list":{}})", true}, // malformed: the whole lists
        {R"({"shutter_speed_list":[-2147483648],"iso_list":[-2147483648,3]})", false},
        {R"({"shutter_speed_list":[2147483647],"iso_list":[1,2147483647]})", false},
        {R"({"shutter_speed_list":[-1,3],"iso_list":[2,-7]})", false},
        {R"({"shutter_speed_list":[1,27],"iso_list":[1,13]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const rapidjson::Document d = Parse(c.json);
        // The same lists can arrive in a settings reply or in a notification, so both readers are
        // run on each case and must agree. The pairs hold copies, which keeps the ranges valid
        // after the temporary replies are gone.
        for (const auto& [shutters, isos] :
             {std::pair{ReadPyxaSettingsReply(d).shutterList, ReadPyxaSettingsReply(d).isoList},
              std::pair{ReadPyxaNotification(d).shutterList, ReadPyxaNotification(d).isoList}}) {
            if (c.fits) {
                // A range that fits must also give bounds in ascending order; their exact values
                // are not checked here.
                const SExposureBounds bounds = ExposureBounds(shutters.range);
                EXPECT_LE(bounds.min, bounds.max);
                EXPECT_NO_THROW(CheckIsoRange(isos.range));
            } else {
                EXPECT_THROW(ExposureBounds(shutters.range), std::out_of_range);
                EXPECT_THROW(CheckIsoRange(isos.range), std::out_of_range);
            }
        }
    }
}
