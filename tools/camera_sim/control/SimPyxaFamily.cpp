#include "camera_sim/control/SimPyxaFamily.h"

#include <QJsonDocument>

namespace camera_sim {
namespace {

const char* Bool(bool v)
{
    return v ? "true" : "false";
}

const char* const c_lensMembers =
    R"("mft_lens_info":{"min_zoom":12.0,"max_zoom":35.0},)"
    R"("mft_lens_status":{"min_focus":100.0,"max_focus":300.0,"current_focus":200.0,)"
    R"("min_aperture":1.8,"max_aperture":16.0,"current_aperture":2.8,"current_zoom":20.0,"flags":112},)"
    R"("mft_touch_focus_area":{"x":100.5,"y":50.0,"w":20.0,"h":10.0})";

} // namespace

QByteArray SimPyxaResult(const QString& command, int errorCode, const QByteArray& members)
{
    QByteArray json = "{\"command\":\"" + command.toUtf8() + "\",\"result\":" + Bool(errorCode == 0) +
                      ",\"error_code\":" + QByteArray::number(errorCode) + ",\"error_description\":\"" +
                      (errorCode == 0 ? "" : "Refused by the camera") + "\"";
    if (!members.isEmpty())
        json += "," + members;
    return json + "}";
}

QByteArray SimPyxaFullSettingsReply(const SSimPyxaState& s)
{
    QByteArray m;
    m += R"("frame_rate":{"value":30000,"time_scale":1001},)";
    m += "\"serial_number\":\"" + s.serialNumber.toUtf8() + "\",";
    m += "\"firmware_version\":\"" + s.firmwareVersion.toUtf8() + "\",";
    m += R"("streaming_interface":1,"streaming":0,"recording":false,)";
    m += "\"features\":[" + QByteArray(s.autofocus ? "34359738368" : "0") + "],";
    m += QByteArray("\"uvc_mode\":") + Bool(s.uvcMode) + ",\"ndi_mode\":" + Bool(s.ndiMode) +
         ",\"srt_mode\":" + Bool(s.srtMode) + ",";
    m += R"("hdr_mode":0,"shutter_speed_list":[0,3,7],"iso_list":[2,5],"shutter_speed":4,"iso_limit":3,)";
    m += R"("white_balance_preset":0,"white_balance_color_temp":5600,"exposure_mode":1,"anti-flicker":1,)";
    m +=
        R"("mft_focus_mode":1,"audio_mixer_config":{"master":{"muted":false},"internal_mic":{"muted":false}},)";
    m += R"("brightness_level":0.5,"contrast_level":0.25,"hue_level":0.0,"saturation_level":0.75,)";
    m += R"("sharpness_level":0.5,"ev_correction":-0.5,"pan_tilt":null,"zoom":0)";
    if (s.lens && SimPyxaIsMax(s.serialNumber))
        m += QByteArray(",") + c_lensMembers;
    return SimPyxaResult(QStringLiteral("get_settings_result"), 0, m);
}

QByteArray SimPyxaPollReply(int colourTemperature, bool lens)
{
    QByteArray m = "\"white_balance_color_temp\":" + QByteArray::number(colourTemperature);
    if (lens)
        m += QByteArray(",") + c_lensMembers;
    return SimPyxaResult(QStringLiteral("get_settings_result"), 0, m);
}

bool SimPyxaIsMax(const QString& serialNumber)
{
    return serialNumber.mid(2, 3) == QLatin1String("200");
}

QByteArray SimPyxaGetSettingsReply(const QStringList& names, const SSimPyxaState& state)
{
    if (names.contains(QLatin1String("frame_rate")))
        return SimPyxaFullSettingsReply(state);
    const bool lens =
        state.lens && SimPyxaIsMax(state.serialNumber) && names.contains(QLatin1String("mft_lens_status"));
    return SimPyxaPollReply(5600, lens);
}

QByteArray SimPyxaNotification(const QByteArray& members)
{
    QByteArray json = "{\"command\":\"settings_updated_notification\"";
    if (!members.isEmpty())
        json += "," + members;
    return json + "}";
}

QByteArray SimPyxaSetSettingsEcho(const QJsonObject& command)
{
    QJsonObject changed = command;
    changed.remove(QStringLiteral("command"));
    if (changed.isEmpty())
        return QByteArray();
    changed.insert(QStringLiteral("command"), QStringLiteral("settings_updated_notification"));
    return QJsonDocument(changed).toJson(QJsonDocument::Compact);
}

} // namespace camera_sim
