// The family parsers and the activity texts, without a network.

#include "discovery/BonjourRecords.h"
#include "discovery/WirelessService.h"

#include "DiscoveryFixture.h"

using bonjour_v2::SBaseServiceData;
using bonjour_v2::SBaseServiceDataP;
using bonjour_v2::TxtMap;

namespace {

// Feeds one announcement to a family parser. Passing the record of an earlier call plays a second
// announcement for the same camera; without one, a fresh record is made. SwapTxt takes a map it
// can change, so it gets a copy and the test's table stays intact.
SBaseServiceDataP Parse(wireless::BaseService& service, const TxtMap& txt, SBaseServiceDataP s = {})
{
    if (!s)
        s = SBaseServiceDataP::create();
    TxtMap copy = txt;
    s->SwapTxt(copy);
    service.UpdateTxtRecord(s);
    return s;
}

SBaseServiceDataP WithActivity(ActivityFlags a)
{
    auto s = SBaseServiceDataP::create();
    s->m_Activity = a;
    return s;
}

} // namespace

// Parsers leave some fields alone when their key is absent, so the starting values can reach the
// user and must be defined.
TEST(FamilyParsers, RecordStartsDefined)
{
    SBaseServiceData s;
    EXPECT_EQ(s.m_InterfaceIndex, 0u);
    EXPECT_EQ(s.m_Port, 0);
    EXPECT_EQ(s.m_CapabilityFlag, 0);
    EXPECT_EQ(s.m_Charge, 0);
    EXPECT_EQ(s.m_AnnouncementCount, 0);
    EXPECT_EQ(s.m_Activity, 0u);
    EXPECT_FALSE(s.m_PasswordProtected);
    EXPECT_EQ(s.m_Model, SBaseServiceData::c_ModelUnknown);
    EXPECT_FALSE(s.m_ExternalPower);
    EXPECT_TRUE(s.m_CameraAddress.isNull());
}

// Each row gets a fresh record, so nothing carries over between rows. The checks after the loop
// reuse one record to show what a later announcement resets and what it keeps.
TEST(FamilyParsers, PyxaKeys)
{
    discovery_test::App();
    wireless::CWirelessPyxaService pyxa;
    struct Case
    {
        TxtMap txt;
        // Flags are combined: streaming and ndi_mode together give 0x06, and the four modes of one
        // row give 0xF0. studio_mode needs the value 2; 1 sets nothing.
        ActivityFlags activity;
        // Taken from the three characters after the first two of the serial number: 001 gives 0,
        // 002 gives 1, 004 gives 2 and 200 gives 3. The rows without a usable code end at 6.
        int model;
        // Set when the decimal features value contains the bit 0x400: 1024 is that bit alone, and
        // 3072 is 0x400 + 0x800.
        uint8_t capability;
        bool power;
    } cases[] = {
        {{{"recording", "True"}}, 0, 6, 0, false}, // exact, case-sensitive
        {{{"streaming", "true"}, {"ndi_mode", "true"}}, 0x06, 6, 0, false},
        {{{"studio_mode", "1"}}, 0, 6, 0, false},
        {{{"studio_mode", "2"}}, 0x08, 6, 0, false},
        {{{"wireless_webcam_mode", "true"},
          {"uvc_mode", "true"},
          {"tallyset_mode", "true"},
          {"srt_mode", "true"}},
         0xF0,
         6,
         0,
         false},
        {{{"serial_number", "ab002xyz"}}, 0, 1, 0, false},
        {{{"serial_number", "ab001"}}, 0, 0, 0, false},
        {{{"serial_number", "xx004"}}, 0, 2, 0, false},
        {{{"serial_number", "xx200"}}, 0, 3, 0, false},
        {{{"serial_number", "ab002"}, {"features", "1024"}}, 0, 1, 1, false},
        {{{"serial_number", "ab00"}}, 0, 6, 0, false},     // 4 characters: no model
        {{{"serial_number", "ab999xyz"}}, 0, 6, 0, false}, // unknown code: no model
        {{{"features", "0x400"}}, 0, 6, 0, false},         // not decimal
        {{{"features", "3072"}}, 0, 6, 1, false},
        {{{"power_status", "6"}}, 0, 6, 0, true},
        {{{"power_status", "7"}}, 0, 6, 0, true},
        {{{"power_status", "4"}}, 0, 6, 0, false},
        {{{"power_status", "x"}}, 0, 6, 0, false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(i);
        auto s = Parse(pyxa, cases[i].txt);
        EXPECT_EQ(s->m_Activity, cases[i].activity);
        EXPECT_EQ(s->m_Model, cases[i].model);
        EXPECT_EQ(s->m_CapabilityFlag, cases[i].capability);
        EXPECT_EQ(s->m_ExternalPower, cases[i].power);
    }

    // a later announcement without "recording" clears the bit; the name stays
    auto s = Parse(pyxa, {{"recording", "true"}, {"camera_name", "Cam"}, {"camera_charge", "-3"}});
    EXPECT_EQ(s->m_Activity, 0x01u);
    // This family's charge is read as a signed number and is not limited to a range.
    EXPECT_EQ(s->m_Charge, -3);
    // Passing s again makes this the camera's second announcement.
    Parse(pyxa, {{"password_protected", "true"}}, s);
    EXPECT_EQ(s->m_Activity, 0u);
    EXPECT_EQ(s->m_CustomName, "Cam");
    EXPECT_TRUE(s->m_PasswordProtected);
    Parse(pyxa, {{"camera_name", ""}}, s); // empty counts as absent
    EXPECT_EQ(s->m_CustomName, "Cam");
    // The password flag follows the latest announcement, unlike the name, which stays until a new
    // one that is not empty arrives.
    EXPECT_FALSE(s->m_PasswordProtected);
}

TEST(FamilyParsers, TallysetAndOstrekKeepWhatIsNotAnnounced)
{
    discovery_test::App();
    wireless::CWirelessTallysetService tallyset;
    auto t = Parse(
        tallyset,
        {{"activity", "17"}, {"camera_charge", "4294967295"}, {"enc_type", "3"}, {"tallyset_id", "id1"}});
    EXPECT_EQ(t->m_Activity, 17u);
    // 4294967295 is 2^32 - 1: too large for a signed int, but it fits an unsigned one, and the
    // same bits read as signed are -1.
    EXPECT_EQ(t->m_Charge, -1); // unsigned, kept in the signed field
    EXPECT_EQ(t->m_CapabilityFlag, 1);
    EXPECT_EQ(t->m_Model, 4);
    Parse(tallyset, {{"tallyset_name", "T"}}, t);
    // The second announcement holds just a name, so activity, capability and id must still be
    // those of the first.
    EXPECT_EQ(t->m_Activity, 17u);
    EXPECT_EQ(t->m_CapabilityFlag, 1);
    EXPECT_EQ(t->m_Id, "id1");
    EXPECT_FALSE(t->m_ExternalPower);

    wireless::CWirelessOstrekService ostrek;
    auto o = Parse(ostrek, {{"busy", "TRUE"}, {"enc_type", "1"}, {"power_status", "6"}});
    EXPECT_EQ(o->m_Activity, 0x02u);
    EXPECT_EQ(o->m_CapabilityFlag, 0);
    EXPECT_TRUE(o->m_ExternalPower);
    EXPECT_EQ(o->m_Model, 5);
    Parse(ostrek, {{"busy", "no"}}, o);
    // busy=no is present and clears the flag; power_status is absent, so external power stays
    // true.
    EXPECT_EQ(o->m_Activity, 0u);
    EXPECT_TRUE(o->m_ExternalPower);
}

// Several flags can be set at once, and one text has to win. The rows combine flags to fix that
// order, so a reordered check shows up here.
TEST(ActivityTexts, StatusAndQuestion)
{
    // 0x05 is recording plus NDI, and NDI wins. 0x0B holds 0x08, 0x02 and 0x01, and Studio Mode
    // wins. 0xC0 holds 0x80 and 0x40, and SRT wins.
    const std::pair<ActivityFlags, const char*> status[] = {
        {0, "Ready"},       {0x05, "NDI Mode"},    {0x30, "Wireless Webcam"},
        {0xC0, "SRT Mode"}, {0x0B, "Studio Mode"},
    };
    for (const auto& c : status)
        EXPECT_EQ(wireless::GetActivityText(WithActivity(c.first)), c.second) << c.first;

    // The wired webcam flag 0x20 beats all others, as 0xF1 shows with SRT also set. NDI (0x04)
    // beats Studio Mode (0x08) in 0x0D. With no flag the mode names are empty and just the fixed
    // words remain, so the question makes sense for a busy camera alone.
    const std::pair<ActivityFlags, const char*> questions[] = {
        {0x81, "SRT Mode is ON,  starting Wireless Webcam will interrupt the current SRT session."},
        {0x09,
         "Studio Mode is ON,  starting Wireless Webcam will interrupt the current Studio Mode session."},
        {0x0D, "NDI Mode is ON,  starting Wireless Webcam will interrupt the current NDI session."},
        {0x21, "This Pyxa is currently in Wired Webcam Mode.  Would you like to switch to Wireless?"},
        {0xF1, "This Pyxa is currently in Wired Webcam Mode.  Would you like to switch to Wireless?"},
        {0x12, "Connecting to the Pyxa Webcam App will interrupt another active Webcam session"},
        {0x40, "Connecting to the Pyxa Webcam App will interrupt the Pyxa Tallyset connection"},
        {0, " is ON,  starting Wireless Webcam will interrupt the current ."},
    };
    for (const auto& c : questions)
        EXPECT_EQ(wireless::GetInterruptionText(WithActivity(c.first)), c.second) << c.first;
}

TEST(RecordParsers, TxtMapAndSrvPort)
{
    // Each item is a length byte followed by that many bytes; the two-byte é makes the first one 7
    // long. The lengths are separate literals because in "\x07a" the letter would be read as part
    // of the hex number. The total is 8 + 5 + 4 + 4 = 21.
    const std::string rec = std::string("\x07"
                                        "a=caf\xc3\xa9"
                                        "\x04"
                                        "flag"
                                        "\x03"
                                        "a=2"
                                        "\x03"
                                        "b=x",
                                        21);
    TxtMap map = bonjour_v2::ParseTxtRecord(uint16_t(rec.size()), rec.data());
    // Four items but three keys, because "a" occurs twice. An item without "=" is a key with an
    // empty value.
    EXPECT_EQ(map.size(), 3);
    EXPECT_EQ(map.value("a"), "2"); // later item wins
    EXPECT_TRUE(map.contains("flag"));
    EXPECT_EQ(map.value("flag"), "");
    // the truncated last item of a cut record is not read
    TxtMap cut = bonjour_v2::ParseTxtRecord(uint16_t(rec.size() - 1), rec.data());
    // With 20 bytes the last item claims three bytes and two are left, so the whole item is
    // dropped.
    EXPECT_FALSE(cut.contains("b"));
    EXPECT_TRUE(bonjour_v2::ParseTxtRecord(0, nullptr).isEmpty());

    // A record as long as it may be, of many short items: every one is read, the last of a key
    // wins.
    std::string many;
    // An item takes five bytes, the length and four characters, so 13107 of them make 65535, the
    // largest size a uint16_t can pass.
    for (int i = 0; i < 13107; ++i)
        many += std::string("\x04k") + char('a' + i % 26) + "=" + char('0' + i % 10);
    ASSERT_EQ(many.size(), 65535u);
    TxtMap manyMap = bonjour_v2::ParseTxtRecord(uint16_t(many.size()), many.data());
    EXPECT_EQ(manyMap.size(), 26);
    // The letter repeats every 26 items: 13104 is 26 * 504, so its digit 4 is the last for "ka",
    // and item 13103 leaves 3 for "kz".
    EXPECT_EQ(manyMap.value("ka"), QString::number(13104 % 10)); // item 13104 is the last "ka"
    EXPECT_EQ(manyMap.value("kz"), QString::number(13103 % 10));

    // Priority and weight take two bytes each, then comes the port, high byte first: 0x1388 is
    // 5000.
    const unsigned char srv[] = {0, 0, 0, 0, 0x13, 0x88, 0};
    uint16_t port = 0;
    EXPECT_TRUE(bonjour_v2::ParseSrvPort(sizeof(srv), srv, port));
    EXPECT_EQ(port, 5000);
    // A marker value: both failing calls must leave the port as it was. Five bytes end in the
    // middle of the port, and the null data is refused although its length would be enough.
    port = 7;
    EXPECT_FALSE(bonjour_v2::ParseSrvPort(5, srv, port));
    EXPECT_FALSE(bonjour_v2::ParseSrvPort(6, nullptr, port));
    EXPECT_EQ(port, 7);
}
