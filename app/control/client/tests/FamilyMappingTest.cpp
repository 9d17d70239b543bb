// The families' mappings from the records of the camera's messages to the client's session,
// without a client, a connection or a thread: one table of messages, the session they find, and
// what they leave (the session, the settings announced, the handshake's next step).

#include "control/client/OstrekCameramanClient.h"
#include "control/client/PyxaCameramanClient.h"
#include "control/client/TallysetCameramanClient.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace cameraman;

namespace {

enum class EMessage
{
    PyxaAuthorized,
    PyxaSettings,
    PyxaNotification,
    TallysetIdentity,
    TallysetNotification,
    OstrekIdentity,
};

SMappedMessage Map(EMessage message, const char* json, SSessionInfo& session, int unlockState)
{
    rapidjson::Document reply;
    reply.Parse(json);
    switch (message) {
    case EMessage::PyxaAuthorized:
        return MapPyxaAuthorized(ReadProtocolVersion(reply), session, unlockState);
    case EMessage::PyxaSettings:
        return MapPyxaSettingsReply(ReadPyxaSettingsReply(reply), session, unlockState);
    case EMessage::PyxaNotification:
        return MapPyxaNotification(ReadPyxaNotification(reply), session, unlockState);
    case EMessage::TallysetIdentity:
        return MapTallysetIdentity(ReadIdentityReply(reply, g_tallysetIdentity), session, unlockState);
    case EMessage::TallysetNotification:
        return MapTallysetNdiMode(ReadNdiMode(reply).value(), session, unlockState);
    case EMessage::OstrekIdentity:
        return MapOstrekIdentity(ReadIdentityReply(reply, g_ostrekIdentity), session, unlockState);
    }
    return NoStep(session, unlockState);
}

// The handshake's part of a session as a short text: the unlock state's digit, "F" when the owner
// agreed to interrupt the camera, then the camera's exclusive modes that are on, "u" (UVC), "n"
// (NDI), "s" (SRT). "0" is a camera in none of them, "2u" one whose UVC mode is being switched off.
void Set(SSessionInfo& s, int& unlock, const QString& part)
{
    unlock = part.left(1).toInt();
    s.request.force = part.contains('F');
    s.uvc_mode = part.contains('u');
    s.ndi_mode = part.contains('n');
    s.srt_mode = part.contains('s');
}

QString Part(const SSessionInfo& s, int unlock)
{
    return QString::number(unlock) + (s.request.force ? "F" : "") + (s.uvc_mode ? "u" : "") +
           (s.ndi_mode ? "n" : "") + (s.srt_mode ? "s" : "");
}

TEST(FamilyMapping, MessagesOntoTheSessionAndTheHandshake)
{
    using A = EHandshakeAction;
    using M = EMessage;
    const std::string rate = R"("frame_rate":{"value":30000,"time_scale":1001})";
    struct SCase
    {
        EMessage message;
        std::string json;
        const char* before;
        A action;
        const char* after; // the session, and the unlock state the step leaves
        bool failed;
    } const cases[] = {
        {M::PyxaAuthorized, R"({"protocol_version":2})", "0", A::GetSettings, "0", false},
        {M::PyxaAuthorized, R"({"protocol_version":"2"})", "0", A::None, "0", true},
        // The handshake's full reply: the modes it reports and the owner's consent decide.
        {M::PyxaSettings, R"({"uvc_mode":false,"ndi_mode":null,)" + rate + "}", "7", A::SetTime, "0", false},
        {M::PyxaSettings, "{" + rate + "}", "7F", A::DisconnectOthers, "7F", false},
        {M::PyxaSettings, R"({"uvc_mode":true,"srt_mode":true,)" + rate + "}", "0F", A::SwitchModesOff, "3us",
         false},
        {M::PyxaSettings, R"({"ndi_mode":true,)" + rate + "}", "0", A::GiveUp, "0n", false},
        {M::PyxaSettings, R"({"ndi_mode":1,)" + rate + "}", "0", A::None, "0", true},
        // A poll's reply continues nothing.
        {M::PyxaSettings, R"({"white_balance_color_temp":4800})", "0", A::None, "0", false},
        // Only the unlock step follows the modes a notification reports.
        {M::PyxaNotification, R"({"uvc_mode":false})", "2u", A::SetTime, "0", false},
        {M::PyxaNotification, R"({"srt_mode":true})", "1", A::Fail, "3s", false},
        {M::PyxaNotification, R"({"ndi_mode":true})", "0", A::None, "0", false},
        {M::PyxaNotification, R"({"uvc_mode":"off"})", "2u", A::None, "2u", false},
        {M::TallysetIdentity, R"({"tallyset_id":"t1","tallyset_name":"Desk"})", "0", A::ConnectionDone, "0",
         false},
        {M::TallysetIdentity, R"({"tallyset_id":7,"tallyset_name":"Desk"})", "0", A::None, "0", true},
        {M::TallysetNotification, R"({"ndi_mode":false})", "2n", A::SetTime, "0", false},
        {M::TallysetNotification, R"({"ndi_mode":true})", "1", A::Fail, "3n", false},
        {M::TallysetNotification, R"({"ndi_mode":true})", "0", A::None, "0", false},
        {M::OstrekIdentity, R"({"broadcaster_id":"b1","broadcaster_name":"Van"})", "0", A::ConnectionDone,
         "0", false},
        {M::OstrekIdentity, R"({"broadcaster_id":"b1"})", "0", A::None, "0", true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.json + " in " + c.before);
        SSessionInfo session;
        int unlock = 0;
        Set(session, unlock, c.before);
        const SMappedMessage mapped = Map(c.message, c.json.c_str(), session, unlock);
        EXPECT_EQ(mapped.step.action, c.action);
        EXPECT_EQ(mapped.before.unlockState, unlock);
        EXPECT_EQ(Part(session, mapped.step.unlockState), c.after);
        EXPECT_EQ(mapped.failed, c.failed);
    }
}

// What the mappings store beyond the handshake.
TEST(FamilyMapping, StoredValues)
{
    SSessionInfo session;
    Map(EMessage::PyxaAuthorized, R"({"protocol_version":2})", session, 0);
    EXPECT_EQ(session.protocol_version, 2);

    // The identity families: their fixed serial number and the camera's version; an identity
    // that does not read stores nothing.
    Map(EMessage::OstrekIdentity,
        R"({"broadcaster_id":"b1","broadcaster_name":"Van","broadcaster_version":"2.0"})", session, 0);
    EXPECT_EQ(session.serial_number, "broadcaster");
    EXPECT_EQ(session.firmware_version, "2.0");
    Map(EMessage::TallysetIdentity, R"({"tallyset_id":7,"tallyset_name":"Desk","tallyset_version":"3"})",
        session, 0);
    EXPECT_EQ(session.serial_number, "broadcaster");
    Map(EMessage::TallysetIdentity, R"({"tallyset_id":"t1","tallyset_name":"Desk"})", session, 0);
    EXPECT_EQ(session.serial_number, "tallyset");
    EXPECT_EQ(session.firmware_version, "");

    // A poll reply: the colour temperature kept for "set_settings", a setting made, an absent
    // autofocus announced by the focus mode's hidden option.
    session.settings["mft_focus_mode"] = CopyOfDefault<unsigned char>("mft_focus_mode");
    const SMappedMessage poll =
        Map(EMessage::PyxaSettings,
            R"({"white_balance_color_temp":4800,"brightness_level":0.25,"features":[0]})", session, 0);
    EXPECT_EQ(session.white_balance_color_temp, 4800);
    ASSERT_EQ(session.settings.count("brightness_level"), 1u);
    double brightness = 0;
    session.settings.at("brightness_level")->GetCurrent(&brightness, sizeof brightness);
    EXPECT_EQ(brightness, 0.25);
    EXPECT_EQ(QStringList(poll.updated.begin(), poll.updated.end()), QStringList{"mft_focus_mode"});

    // A notification announces every setting it names, in order, changed or not.
    const SMappedMessage preset =
        Map(EMessage::PyxaNotification, R"({"white_balance_preset":20,"focus":5})", session, 0);
    EXPECT_EQ(QStringList(preset.updated.begin(), preset.updated.end()),
              (QStringList{"focus", "white_balance_auto", "white_balance_temp"}));

    // A lens without stabiliser: the setting goes, announced before the updates.
    session.settings["ois"] = CopyOfDefault<unsigned char>("ois");
    const SMappedMessage lens = Map(EMessage::PyxaSettings, R"({"mft_lens_status":{"flags":0}})", session, 0);
    EXPECT_TRUE(lens.oisRemoved);
    EXPECT_EQ(session.settings.count("ois"), 0u);
}

TEST(FamilyMapping, PyxaRequestTakesThePollListOrAsksForEverything)
{
    SSessionInfo session;
    EXPECT_EQ(PyxaSettingsRequest(session), CPyxaCameramanClient::FullSettingsRequest());
    session.poll_list = {"white_balance_color_temp", "mft_lens_status"};
    EXPECT_EQ(PyxaSettingsRequest(session),
              (std::vector<std::string>{"white_balance_color_temp", "mft_lens_status"}));
    EXPECT_TRUE(session.poll_list.empty());
}

} // namespace
