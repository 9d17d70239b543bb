/*
 * Turns parsed camera JSON into plain records and keeps no state, so the readers can be called in
 * any order. Lookups go through Member, and each reader checks a value's JSON type before taking
 * it, because rapidjson's getters assert on a wrong type. A required member that cannot be read
 * clears the record's success or complete flag.
 */
#include "control/Replies.h"

#include "control/CameraTables.h"

namespace cameraman {

namespace {

std::string Text(const rapidjson::Value& v)
{
    return std::string(v.GetString(), v.GetStringLength());
}

// A port outside 1..65535 is no port.
bool ReadPort(const rapidjson::Value& reply, const char* key, std::uint16_t& port)
{
    // On failure `port` is left untouched, so the caller's default survives. The upper bound keeps
    // the cast from wrapping: 65536 would become 0.
    const rapidjson::Value* v = Member(reply, key);
    if (!v || !v->IsUint() || v->GetUint() < 1 || v->GetUint() > 65535)
        return false;
    port = std::uint16_t(v->GetUint());
    return true;
}

} // namespace

const SIdentityKeys g_tallysetIdentity = {"tallyset_id", "tallyset_name", "tallyset_version"};
const SIdentityKeys g_ostrekIdentity = {"broadcaster_id", "broadcaster_name", "broadcaster_version"};

const rapidjson::Value* Member(const rapidjson::Value& object, const char* key)
{
    if (!object.IsObject())
        return nullptr;
    const auto it = object.FindMember(key);
    // The pointer leads into the parsed document, so it is valid only while that document lives
    // unchanged.
    return it == object.MemberEnd() ? nullptr : &it->value;
}

SResultStatus ReadResultStatus(const rapidjson::Value& reply)
{
    SResultStatus status;
    if (const rapidjson::Value* code = Member(reply, "error_code"); code && code->IsInt())
        status.errorCode = code->GetInt();
    else
        status.success = false;
    if (const rapidjson::Value* text = Member(reply, "error_description"); text && text->IsString())
        status.errorDescription = Text(*text);
    else
        status.success = false;
    const rapidjson::Value* result = Member(reply, "result");
    if (!result || !result->IsBool() || !result->GetBool() || status.errorCode != 0)
        status.success = false;
    // With error_code 0 and result false, the code becomes 31 and any description the camera sent
    // is replaced. A missing error_code ends here too, as errorCode is still 0; an error_code of 5
    // keeps its own text.
    if (status.errorCode == 0 && !status.success) {
        status.defaulted = true;
        status.errorCode = 31;
        status.errorDescription = ErrorText(31);
    }
    return status;
}

SStartSessionReply ReadStartSessionReply(const rapidjson::Value& reply)
{
    SStartSessionReply r;
    r.complete = true;
    if (const rapidjson::Value* scale = Member(reply, "sync_timescale"); scale && scale->IsUint64())
        r.syncTimestamp = scale->GetUint64();
    else
        r.complete = false;
    if (!ReadPort(reply, "sync_camera_port", r.syncPort))
        r.complete = false;
    // An absent media port keeps the default 9012, but one that is present and unusable makes the
    // reply incomplete.
    if (Member(reply, "pvtp_pgm_port") && !ReadPort(reply, "pvtp_pgm_port", r.pvtpPort))
        r.complete = false;
    if (const rapidjson::Value* actual = Member(reply, "actual_enc_type");
        actual && actual->IsInt() && actual->GetInt() >= 0 && actual->GetInt() <= 3)
        r.actualEncoder = actual->GetInt();
    return r;
}

std::optional<int> ReadProtocolVersion(const rapidjson::Value& reply)
{
    const rapidjson::Value* version = Member(reply, "protocol_version");
    if (!version || !version->IsInt())
        return std::nullopt;
    return version->GetInt();
}

SIdentityReply ReadIdentityReply(const rapidjson::Value& reply, const SIdentityKeys& keys)
{
    SIdentityReply r;
    const rapidjson::Value* id = Member(reply, keys.id);
    const rapidjson::Value* name = Member(reply, keys.name);
    const rapidjson::Value* version = Member(reply, keys.version);
    if (version && version->IsString())
        r.version = Text(*version);
    // The id and name are taken together or not at all; a readable version is kept either way.
    r.complete = id && id->IsString() && name && name->IsString();
    if (r.complete) {
        r.id = Text(*id);
        r.name = Text(*name);
    }
    return r;
}

std::optional<bool> ReadNdiMode(const rapidjson::Value& reply)
{
    const rapidjson::Value* ndi = Member(reply, "ndi_mode");
    if (!ndi || !ndi->IsBool())
        return std::nullopt;
    return ndi->GetBool();
}

} // namespace cameraman
