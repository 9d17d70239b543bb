#pragma once

// Message vocabulary of the camera control protocol: codes, names and the name lookup of a
// received message.

#include "control/Json.h"

#include <array>
#include <string>
#include <string_view>

namespace cameraman {

// Codes 0 to 24 are notifications, 25 to 39 commands; a result has the code of its command.
enum EMessageCode : unsigned
{
    c_cameraErrorNotification = 0,
    c_settingsUpdatedNotification = 3,
    c_cameraWillShutdownNotification = 15,
    c_clientShouldDisconnectNotification = 23,
    c_otherClientsDisconnectedNotification = 24,
    c_firstCommandCode = 25,
    c_authorize = 25,
    c_startWebSession = 26,
    c_stopWebSession = 27,
    c_ping = 28,
    c_setTime = 29,
    c_getSettings = 30,
    c_setSettings = 31,
    c_startPvtpSession = 32,
    c_stopPvtpSession = 33,
    c_startCompositeSession = 34,
    c_stopCompositeSession = 35,
    c_disconnectOtherClients = 36,
    c_setMftLensControl = 37,
    c_setCrop = 38,
    c_lensParamsLock = 39,
    c_messageCodeCount = 40, // also the code of "no message"
};

// The key of a message's name, for writing and reading.
inline constexpr std::string_view g_commandKey = "command";

// Command names, index = code - 25; the entries of codes 38 and 39 are empty.
extern const std::array<std::string_view, 15> g_commandNames;
// Message names, index = code: notifications, then results of codes 25 to 38, then "" for 39.
extern const std::array<std::string_view, 40> g_messageNames;

// The control client's CommandName before any family overrides it: the command name of codes
// 25 to 39, the empty string for any other code.
std::string BaseCommandName(unsigned code);

// Parses `text` into `document` and looks its "command" up in g_messageNames. On success sets
// `code` and returns true; otherwise `code` stays 40 and `error` says why.
bool GetJsonCommanCode(const char* text, rapidjson::Document& document, unsigned& code, std::string& error);

// `json` with the value of every member whose name contains "password" replaced by "***", for
// traces of sent and received texts. Works on malformed text too.
std::string RedactSecrets(std::string_view json);

} // namespace cameraman
