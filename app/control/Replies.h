#pragma once

// Readers of the camera's replies and notifications that every family handles: each takes the
// parsed JSON and returns a plain record, with no client state, lock or Qt object involved. The
// control client's worker and family handlers act on the records; the fuzz targets feed the
// readers directly. The Pyxa family's settings have readers of their own (PyxaReplies.h).

#include "control/Json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cameraman {

// The status members of a command's result.
struct SResultStatus
{
    bool success = true;
    int errorCode = 0;
    std::string errorDescription;
    bool defaulted = false; // a failure without an error code, given error 31
};

// A result succeeds when "error_code" is the integer 0, "error_description" a string and
// "result" true. A failure without an error code counts as error 31, with its text.
SResultStatus ReadResultStatus(const rapidjson::Value& reply);

// "start_web_session_result" and "start_composite_session_result".
struct SStartSessionReply
{
    bool complete = false; // the time stamp and the clock-probe port read, the media port usable
    std::uint64_t syncTimestamp = 0;
    std::uint16_t syncPort = 0;
    std::uint16_t pvtpPort = 9012; // when the reply names none
    int actualEncoder = -1;        // "actual_enc_type" when it is an encoder (0 to 3), else -1
};
SStartSessionReply ReadStartSessionReply(const rapidjson::Value& reply);

// "authorize_result" of the Pyxa family: the camera's protocol version, when it is an integer.
std::optional<int> ReadProtocolVersion(const rapidjson::Value& reply);

// The member names of a Tallyset or Ostrek camera's identity.
struct SIdentityKeys
{
    const char* id;
    const char* name;
    const char* version;
};
extern const SIdentityKeys g_tallysetIdentity;
extern const SIdentityKeys g_ostrekIdentity;

// "get_settings_result" of the Tallyset and Ostrek families: the camera's identity. Complete
// when the id and the name are strings; the version is optional.
struct SIdentityReply
{
    bool complete = false;
    std::string id;
    std::string name;
    std::string version;
};
SIdentityReply ReadIdentityReply(const rapidjson::Value& reply, const SIdentityKeys& keys);

// "settings_updated_notification" of the Tallyset family: its NDI mode, when it is a boolean.
std::optional<bool> ReadNdiMode(const rapidjson::Value& reply);

// The member of exactly that name, or null (also when `object` is no object).
const rapidjson::Value* Member(const rapidjson::Value& object, const char* key);

} // namespace cameraman
