/*
 * Builds the JSON text of each command for the camera: SBody opens the object and writes the
 * command name, a builder adds its members, and Finish closes the object and returns the text.
 * Nothing is sent here. The builders for crop, focus point, settings and lens control also consume
 * their input, clearing the queue, map or request they were given, so the returned text is then
 * the remaining record of those changes and the caller must not drop it. SetSettingsBody and
 * SetLensControlBody can decline with false, in which case their inputs and the output string stay
 * as they were.
 */
#include "control/CommandBodies.h"

#include "control/CameraTables.h"
#include "control/ControlLog.h"
#include "control/Json.h"
#include "control/Messages.h"

#include <chrono>
#include <cmath>

namespace cameraman {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// One command object under construction. The writer takes calls strictly in sequence, so each key
// must be followed by exactly one value, and nested objects and arrays must be closed before
// Finish.
struct SBody
{
    // Must stay declared before the writer, which holds a pointer to it: members are constructed
    // in declaration order and destroyed in reverse.
    rapidjson::StringBuffer buffer;
    Writer writer{buffer};

    explicit SBody(const std::string& commandName)
    {
        writer.StartObject();
        // Takes the const char* overload, which measures the length itself, so g_commandKey has to
        // be null-terminated.
        Key(g_commandKey.data());
        String(commandName);
    }
    void Key(const char* key) { writer.Key(key); }
    // Passing the length keeps zero bytes inside the value, which a null-terminated call would cut
    // off.
    void String(const std::string& value) { writer.String(value.data(), rapidjson::SizeType(value.size())); }
    // Non-finite numbers have no JSON form; writing one would leave a member without a value.
    void Double(double value) { writer.Double(std::isfinite(value) ? value : 0.0); }
    void Key(const std::string& key) { writer.Key(key.data(), rapidjson::SizeType(key.size())); }
    // Call once, as the last step: it closes the outermost object, and the writer accepts nothing
    // sensible after that.
    std::string Finish()
    {
        writer.EndObject();
        return std::string(buffer.GetString(), buffer.GetSize());
    }
};

} // namespace

std::string AuthorizeBody(const std::string& commandName, const std::string& password,
                          const std::string& clientId, const std::string& appName,
                          const std::string& appVersion, std::uint64_t features, std::uint32_t clientType)
{
    SBody body(commandName);
    body.Key("password");
    body.String(password);
    body.Key("client_id");
    body.String(clientId);
    body.Key("app_name");
    body.String(appName);
    body.Key("app_version");
    body.String(appVersion);
    body.Key("features");
    // Written as 64 bits; Uint would drop the flags above bit 31.
    body.writer.Uint64(features);
    body.Key("client_type");
    body.writer.Uint(clientType);
    return body.Finish();
}

std::string StartWebSessionBody(const std::string& commandName, const SWebSessionParams& p)
{
    SBody body(commandName);
    auto& w = body.writer;
    body.Key("client_type");
    w.Uint(p.clientType);
    body.Key("enc_type");
    w.Int(p.encType);
    body.Key("ping_interval");
    w.Int(p.pingInterval);
    body.Key("force");
    w.Bool(p.force);
    body.Key("ffov_net_protocol_type");
    w.Int(p.ffovNetProtocolType);
    body.Key("video_width");
    w.Uint(p.videoWidth);
    body.Key("video_height");
    w.Uint(p.videoHeight);
    body.Key("video_bitrate_max_kbps");
    w.Uint(p.videoBitrateMaxKbps);
    body.Key("video_bitrate_min_kbps");
    w.Uint(p.videoBitrateMinKbps);
    body.Key("audio_bitrate_kbps");
    w.Uint(p.audioBitrateKbps);
    body.Key("status_id");
    w.Uint(p.statusId);
    body.Key("sync_session_id");
    w.Uint(p.syncSessionId);
    body.Key("frame_rate");
    // This nested object needs its own EndObject, because Finish closes just the outer one.
    w.StartObject();
    body.Key("time_scale");
    w.Uint(p.frameRateTimeScale);
    body.Key("value");
    w.Uint(p.frameRateValue);
    w.EndObject();
    return body.Finish();
}

// Order and duplicates are kept as given, and an empty list still produces an empty "settings"
// array.
std::string GetSettingsBody(const std::string& commandName, const std::vector<std::string>& names)
{
    SBody body(commandName);
    body.Key("settings");
    body.writer.StartArray();
    for (const std::string& name : names)
        body.String(name);
    body.writer.EndArray();
    return body.Finish();
}

std::string NameOnlyBody(const std::string& commandName)
{
    SBody body(commandName);
    return body.Finish();
}

// Takes the instant as an argument instead of reading the clock, so a given input and time zone
// give a repeatable result. CurrentTimeValues supplies the present moment.
STimeValues TimeValuesAt(std::int64_t millisecondsSinceEpoch)
{
    STimeValues values;
    values.unixTimeMicroseconds = millisecondsSinceEpoch * 1000;
    // Division rounds toward zero, so instants before 1970 need the correction below: -1500 ms
    // gives -1 with remainder -500, and the decrement makes it -2, the second that contains the
    // instant.
    std::time_t seconds = static_cast<std::time_t>(millisecondsSinceEpoch / 1000);
    if (millisecondsSinceEpoch % 1000 < 0)
        --seconds;
    std::tm local{};
    // If the conversion fails, offset and daylight flag keep the defaults of STimeValues. A
    // negative tm_isdst means the state is unknown and counts as false.
    if (localtime_r(&seconds, &local)) {
        values.gmtOffsetSeconds = local.tm_gmtoff;
        values.daylightSavingTime = local.tm_isdst > 0;
    }
    return values;
}

STimeValues CurrentTimeValues()
{
    using namespace std::chrono;
    return TimeValuesAt(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string SetTimeBody(const std::string& commandName, const STimeValues& values)
{
    SBody body(commandName);
    body.Key("unix_time");
    body.writer.Int64(values.unixTimeMicroseconds);
    body.Key("time_zone_gmt_offset_secodns");
    body.writer.Int64(values.gmtOffsetSeconds);
    body.Key("daylight_saving_time");
    body.writer.Bool(values.daylightSavingTime);
    return body.Finish();
}

// Writes the queued rectangles in order as one transition, then empties the queue so the next call
// does not repeat them. An empty queue gives an empty array.
std::string SetCropBody(std::deque<SCropRect>& queue)
{
    SBody body("set_crop");
    body.Key("transition_aray");
    body.writer.StartArray();
    for (const SCropRect& r : queue) {
        // The camera expects each edge nudged up by half a hundredth, in single precision.
        body.writer.StartObject();
        body.Key("x");
        body.Double(double(r.x + 0.005f));
        body.Key("y");
        body.Double(double(r.y + 0.005f));
        body.Key("w");
        body.Double(double(r.w + 0.005f));
        body.Key("h");
        body.Double(double(r.h + 0.005f));
        body.writer.EndObject();
    }
    queue.clear();
    body.writer.EndArray();
    return body.Finish();
}

// Sends the point with a fixed focus of -1, then resets the caller's point to its default so that
// the same request is not sent twice.
std::string LensParamsLockBody(SFocusPoint& point)
{
    SBody body("lens_params_lock");
    body.Key("focus_point");
    body.writer.StartObject();
    body.Key("x");
    body.Double(double(point.x));
    body.Key("y");
    body.Double(double(point.y));
    body.writer.EndObject();
    body.Key("focus");
    body.writer.Int(-1);
    point = SFocusPoint{};
    return body.Finish();
}

namespace {

// The application value converted for the camera when the name has a camera name and converter.
std::int32_t ToCamera(const std::string& name, std::int32_t value)
{
    // Both lookups must succeed for a conversion. The converters work in 32 bits, and the caller
    // narrows the result to the setting's own width.
    if (g_settingProtocolNames.count(name) == 0)
        return value;
    const auto converter = g_toCameraConverters.find(name);
    return converter == g_toCameraConverters.end() ? value : converter->second(value);
}

// Writes a whole object as the value, so the caller must have written the key already. Both inputs
// get gain 0 and the same muted flag.
void WriteAudioMixerConfig(SBody& body, bool muted)
{
    auto& w = body.writer;
    w.StartObject();
    for (const char* input : {"master", "internal_mic"}) {
        body.Key(input);
        w.StartObject();
        body.Key("gain");
        w.Double(0.0);
        body.Key("muted");
        w.Bool(muted);
        w.EndObject();
    }
    body.Key("external_inputs");
    w.StartArray();
    w.EndArray();
    w.EndObject();
}

} // namespace

// Returns false if a lens or framing name is pending. Otherwise it produces a body, even for an
// empty map, and clears the map, including entries that were skipped.
bool SetSettingsBody(const std::string& commandName, std::map<std::string, SettingValue>& pending,
                     int& unlockState, const SCameraModeFlags& flags, std::string& out)
{
    // Checked before anything changes, so that a refusal leaves the unlock request in place.
    for (const auto& entry : pending)
        if (g_lensSettingNames.count(entry.first) || g_framingSettingNames.count(entry.first))
            return false;

    SBody body(commandName);
    auto& w = body.writer;
    // Moving the state on at once makes the unlock part go out a single time. Each mode that is
    // currently on is written as false, and the state advances even if none is.
    if (unlockState == c_unlockRequested) {
        unlockState = c_unlockSent;
        for (const auto& [on, key] :
             {std::pair{flags.uvcMode, "uvc_mode"}, std::pair{flags.ndiMode, "ndi_mode"},
              std::pair{flags.srtMode, "srt_mode"}}) {
            if (on) {
                body.Key(key);
                w.Bool(false);
            }
        }
    }
    for (const auto& [name, value] : pending) {
        if (name.empty())
            continue;
        // The camera's own name comes first, then the HDR variant: with HDR on, "contrast_level"
        // goes out as "hdr_contrast_level".
        std::string key;
        if (const auto protocolName = g_settingProtocolNames.find(name);
            protocolName != g_settingProtocolNames.end())
            key = protocolName->second;
        else if (flags.hdr &&
                 (name == "brightness_level" || name == "saturation_level" || name == "contrast_level"))
            key = "hdr_" + name;
        else
            key = name;

        // The labels are positions of alternatives in SettingValue, so reordering that variant
        // means renumbering them; a mismatch makes std::get throw. Each case writes the key
        // itself, since a key written before the switch would be left without a value in the
        // default branch.
        switch (value.index()) {
        case 0:
            body.Key(key);
            body.Double(std::get<double>(value));
            break;
        case 1:
            body.Key(key);
            w.Int(std::get<std::int32_t>(value));
            break;
        case 2: {
            const unsigned char v = std::get<unsigned char>(value);
            body.Key(key);
            if (name == "audio_mixer_config") {
                // The setting says whether sound is on, so 0 means muted.
                WriteAudioMixerConfig(body, v == 0);
            } else {
                // Turning auto white balance off selects the preset of the camera's last
                // colour temperature.
                const std::int32_t converted = key == "white_balance_preset" && v == 0
                                                   ? WhiteBalanceTempToCamera(flags.lastWhiteBalanceTemp)
                                                   : ToCamera(name, v);
                // With a last temperature of 5000, auto off sends preset 30, while auto on sends
                // 0.
                w.Uint(std::uint8_t(converted));
            }
            break;
        }
        case 3:
            body.Key(key);
            w.Uint(std::uint16_t(ToCamera(name, std::get<unsigned short>(value))));
            break;
        case 7:
            body.Key(key);
            // An exposure time of 333 leaves as shutter number 2.
            w.Int(ToCamera(name, std::get<shutter>(value).value));
            break;
        default:
            LogInfo("[CCameramanClient::SetSettingsCmd]: Error parsing value for " + name + " setting.");
            break;
        }
    }
    pending.clear();
    out = body.Finish();
    return true;
}

// Each field has a value that means "not requested": 0 for focus and zoom, c_noAperture, and 255
// for ois, where 0 is a real setting. Requested fields are written and put back to that value, so
// the next call returns false unless something new was asked for.
bool SetLensControlBody(SLensRequest& request, const SFocusRange& range, std::string& out)
{
    if (request.focusPercent == 0 && request.aperture == SLensRequest::c_noAperture && request.zoom == 0.0f &&
        request.ois == 255)
        return false;
    SBody body("set_mft_lens_control");
    auto& w = body.writer;
    if (request.focusPercent != 0) {
        // Maps the percentage onto the lens's own focus range: with a range of 100 to 1100 and 25
        // percent, the span is 25000 and the result 100 + 250 = 350.
        const std::int32_t span = (std::int32_t(range.max) - std::int32_t(range.min)) * request.focusPercent;
        body.Key("focus");
        w.Uint(std::uint16_t(std::int32_t(float(range.min) + float(span) / 100.0f)));
        request.focusPercent = 0;
    }
    if (request.aperture != SLensRequest::c_noAperture) {
        body.Key("aperture");
        body.Double(double(request.aperture));
        request.aperture = SLensRequest::c_noAperture;
    }
    if (request.zoom != 0.0f) {
        body.Key("zoom");
        body.Double(double(request.zoom));
        request.zoom = 0.0f;
    }
    if (request.ois != 255) {
        body.Key("ois");
        w.Uint(request.ois);
        request.ois = 255;
    }
    out = body.Finish();
    return true;
}

} // namespace cameraman
