#include "control/CommandBodies.h"

#include "control/Json.h"
#include "control/Messages.h"

#include <chrono>
#include <cmath>

namespace cameraman {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

struct SBody
{
    rapidjson::StringBuffer buffer;
    Writer writer{buffer};

    explicit SBody(const std::string& commandName)
    {
        writer.StartObject();
        Key(g_commandKey.data());
        String(commandName);
    }
    void Key(const char* key) { writer.Key(key); }
    void String(const std::string& value) { writer.String(value.data(), rapidjson::SizeType(value.size())); }
    // Non-finite numbers have no JSON form; writing one would leave a member without a value.
    void Double(double value) { writer.Double(std::isfinite(value) ? value : 0.0); }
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
    w.StartObject();
    body.Key("time_scale");
    w.Uint(p.frameRateTimeScale);
    body.Key("value");
    w.Uint(p.frameRateValue);
    w.EndObject();
    return body.Finish();
}

std::string NameOnlyBody(const std::string& commandName)
{
    SBody body(commandName);
    return body.Finish();
}

STimeValues TimeValuesAt(std::int64_t millisecondsSinceEpoch)
{
    STimeValues values;
    values.unixTimeMicroseconds = millisecondsSinceEpoch * 1000;
    std::time_t seconds = static_cast<std::time_t>(millisecondsSinceEpoch / 1000);
    if (millisecondsSinceEpoch % 1000 < 0)
        --seconds;
    std::tm local{};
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

} // namespace cameraman
