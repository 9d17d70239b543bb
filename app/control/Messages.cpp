/*
 * Holds the message names and turns a received text into a message code, and a code into its
 * command name. Codes follow from positions in the name tables, so lookup by name scans a list and
 * lookup by code indexes one. A separate character scanner masks password values for traces; it
 * does not use the parser, so it copes with text the parser rejects.
 */
#include "control/Messages.h"

#include <exception>

namespace cameraman {

void ThrowJsonAssertion(const char* expression)
{
    throw CJsonAssertion(std::string("JSON assertion failed: ") + expression);
}

// The order is the mapping: set_settings stands at index 6 and so has code 31. Inserting or moving
// an entry shifts the codes after it away from EMessageCode.
const std::array<std::string_view, 15> g_commandNames = {
    "authorize",
    "start_web_session",
    "stop_web_session",
    "ping",
    "set_time",
    "get_settings",
    "set_settings",
    "start_pvtp_session",
    "stop_pvtp_session",
    "start_composite_session",
    "stop_composite_session",
    "disconnect_other_clients",
    "set_mft_lens_control",
    "",
    "",
};

// Results stand at their command's code: authorize_result is entry 25, like c_authorize, so a
// received result yields the code of the command it answers.
const std::array<std::string_view, 40> g_messageNames = {
    "camera_error_notification",
    "camera_general_notification",
    "camera_warning_notification",
    "settings_updated_notification",
    "antilag_triggered_notification",
    "camera_audio_clipped_notification",
    "studio_mode_did_change_notification",
    "pgm_bitrate_did_change_notification",
    "wifi_tester_statistics_notification",
    "wifi_tester_finished_notification",
    "clipvane_upload_notification",
    "stream_backup_failed_notification",
    "stream_backup_started_notification",
    "stream_backup_finished_notification",
    "thumbnail_ready_notification",
    "camera_will_shutdown_notification",
    "rtmp_queue_notification",
    "firmware_update_finished_notification",
    "remote_audio_stream_health_notification",
    "network_changed_notification",
    "session_status_notification",
    "streaming_notification",
    "recording_notification",
    "client_should_disconnect_notification",
    "other_clients_disconnected_notification",
    "authorize_result",
    "start_web_session_result",
    "stop_web_session_result",
    "ping_result",
    "set_time_result",
    "get_settings_result",
    "set_settings_result",
    "start_pvtp_session_result",
    "stop_pvtp_session_result",
    "start_composite_session_result",
    "stop_composite_session_result",
    "disconnect_other_clients_result",
    "set_mft_lens_control_result",
    "set_crop_result",
    "",
};

std::string BaseCommandName(unsigned code)
{
    // The range check comes before the subtraction, which would wrap for a code below 25.
    if (code < c_firstCommandCode || code >= c_messageCodeCount)
        return {};
    return std::string(g_commandNames[code - c_firstCommandCode]);
}

bool GetJsonCommanCode(const char* text, rapidjson::Document& document, unsigned& code, std::string& error)
{
    error.clear();
    code = c_messageCodeCount;
    try {
        // Iterative parsing: the same result as the default flags, without recursion that deep
        // nesting from a camera could use to exhaust the stack.
        document.Parse<rapidjson::kParseIterativeFlag>(text ? text : "");
        if (document.HasParseError()) {
            error = "[GetJsonCommanCode]: JSON parse error: ";
            error += rapidjson::GetParseError_En(document.GetParseError());
            error += "% (" + std::to_string(document.GetErrorOffset()) + "%)\n";
            error += text ? text : "";
            error += "%";
            return false;
        }
        if (document.IsObject()) {
            const auto it = document.FindMember(g_commandKey.data());
            if (it != document.MemberEnd() && it->value.IsString()) {
                const std::string_view name(it->value.GetString(), it->value.GetStringLength());
                for (unsigned i = 0; i < g_messageNames.size(); ++i) {
                    if (g_messageNames[i] == name) {
                        code = i;
                        return true;
                    }
                }
            }
        }
        // Reached also for a text that is no object, a command that is no string and a name not in
        // the table; all give this same error.
        error = "Incorrect json: field \"" + std::string(g_commandKey) + "\" is missing.";
        return false;
    } catch (...) {
        // Also catches failures while the error text is being built, such as lack of memory.
        error = "JSON parse error!";
        code = c_messageCodeCount;
        return false;
    }
}

namespace {

// Index just past the JSON string starting at the quote `open`, or npos when it is unterminated.
std::size_t SkipString(std::string_view s, std::size_t open)
{
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        // An escaped character is stepped over unread, so the quote in \" does not end the string.
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

} // namespace

// Copies the text through, jumping from string to string, and swaps a value only after a matching
// key: {"password":"ab","n":1} becomes {"password":"***","n":1}.
std::string RedactSecrets(std::string_view json)
{
    std::string out;
    out.reserve(json.size());
    std::size_t i = 0;
    while (i < json.size()) {
        if (json[i] != '"') {
            out += json[i++];
            continue;
        }
        const std::size_t end = SkipString(json, i);
        if (end == std::string_view::npos) {
            // No closing quote means the rest is one string, so no key with a value can follow.
            out.append(json.substr(i));
            break;
        }
        const std::string_view token = json.substr(i, end - i);
        out.append(token);
        i = end;
        if (token.find("password") == std::string_view::npos)
            continue;
        // A key only when a colon follows; then hide its value whatever its type.
        std::size_t j = i;
        while (j < json.size() && (json[j] == ' ' || json[j] == '\t' || json[j] == '\r' || json[j] == '\n'))
            ++j;
        // A string value that mentions password ends here, since a comma or brace follows it; it
        // stays as it is.
        if (j >= json.size() || json[j] != ':')
            continue;
        ++j;
        while (j < json.size() && (json[j] == ' ' || json[j] == '\t' || json[j] == '\r' || json[j] == '\n'))
            ++j;
        out.append(json.substr(i, j - i));
        if (j < json.size() && json[j] == '"') {
            const std::size_t valueEnd = SkipString(json, j);
            out += "\"***\"";
            // An unterminated value is hidden to the end of the text, as any of it may be the
            // password.
            i = valueEnd == std::string_view::npos ? json.size() : valueEnd;
        } else {
            // A non-string value: hide it up to the end of the member.
            std::size_t k = j;
            while (k < json.size() && json[k] != ',' && json[k] != '}')
                ++k;
            // With nothing between the colon and the delimiter no mask is written; the delimiter
            // itself is left for the main loop to copy.
            out += k > j ? "\"***\"" : "";
            i = k;
        }
    }
    return out;
}

} // namespace cameraman
