/*
 * Builds the JSON a Pyxa camera sends and applies crop and lens commands to the optics it holds.
 * SimPyxaGetSettingsReply chooses between the full and the short reply; both take their lens part
 * from LensMembers and their outer object from SimPyxaResult. Nothing is kept here: callers pass
 * the state in, so a lens change shows in a later reply only if the changed optics are passed
 * again.
 */
#include "camera_sim/control/SimPyxaFamily.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace camera_sim {
namespace {

const char* Bool(bool v)
{
    return v ? "true" : "false";
}

// A float as the camera writes it: always with a fraction.
QByteArray Float(float v)
{
    return QByteArray::number(double(v), 'f', 2);
}

// In each array, index 0 is the lowest value, 1 the highest and 2 the current one. The result has
// neither outer braces nor a leading comma; the caller adds the comma.
QByteArray LensMembers(const SSimPyxaOptics& o)
{
    return "\"mft_lens_info\":{\"min_zoom\":" + Float(o.zoom[0]) + ",\"max_zoom\":" + Float(o.zoom[1]) +
           "},\"mft_lens_status\":{\"min_focus\":" + Float(o.focus[0]) +
           ",\"max_focus\":" + Float(o.focus[1]) + ",\"current_focus\":" + Float(o.focus[2]) +
           ",\"min_aperture\":" + Float(o.aperture[0]) + ",\"max_aperture\":" + Float(o.aperture[1]) +
           ",\"current_aperture\":" + Float(o.aperture[2]) + ",\"current_zoom\":" + Float(o.zoom[2]) +
           ",\"flags\":" + QByteArray::number(o.flags) +
           R"(},"mft_touch_focus_area":{"x":100.5,"y":50.0,"w":20.0,"h":10.0})";
}

float Within(double v, float lo, float hi)
{
    return float(std::max(double(lo), std::min(double(hi), v)));
}

} // namespace

// Takes the last step of the transition and ignores those before it. Every refusal returns before
// optics is written, so a false result leaves the old crop.
bool SimPyxaApplyCrop(const QJsonObject& command, const QString& serialNumber, SSimPyxaOptics& optics)
{
    const QJsonArray steps = command.value(QStringLiteral("transition_aray")).toArray();
    if (steps.isEmpty() || !steps.last().isObject())
        return false;
    const QJsonObject r = steps.last().toObject();
    // Characters 3 to 5 of the serial number choose the frame size: "PX200A0001" yields "200", so
    // 3840 by 2160.
    const bool lite = serialNumber.mid(2, 3) == QLatin1String("004");
    const double width = lite ? 1920.0 : 3840.0, height = lite ? 1080.0 : 2160.0;
    const float w = Within(r.value("w").toDouble() / width, 0.0f, 1.0f);
    const float h = Within(r.value("h").toDouble() / height, 0.0f, 1.0f);
    // Missing, non-numeric or negative sizes have become 0 by now and are refused.
    if (!(w > 0.0f) || !(h > 0.0f))
        return false;
    optics.cropWidth = w;
    optics.cropHeight = h;
    // The limit 1 - w keeps the crop inside the frame: with width 3840, x 2880 and w 1920 give
    // 0.75 and 0.5, so x is cut to 0.5.
    optics.cropX = Within(r.value("x").toDouble() / width, 0.0f, 1.0f - w);
    optics.cropY = Within(r.value("y").toDouble() / height, 0.0f, 1.0f - h);
    return true;
}

// Each key is optional, and one that isn't a number is ignored. Focus, aperture and zoom are held
// within the limits stored beside them, so an extreme request ends at the nearest limit.
void SimPyxaApplyLens(const QJsonObject& command, SSimPyxaOptics& optics)
{
    if (command.value("focus").isDouble())
        optics.focus[2] = Within(command.value("focus").toDouble(), optics.focus[0], optics.focus[1]);
    if (command.value("aperture").isDouble())
        optics.aperture[2] =
            Within(command.value("aperture").toDouble(), optics.aperture[0], optics.aperture[1]);
    if (command.value("zoom").isDouble())
        optics.zoom[2] = Within(command.value("zoom").toDouble(), optics.zoom[0], optics.zoom[1]);
    // Bit 0x40 alone changes: flags 0x41 with ois 0 become 0x01.
    if (command.value("ois").isDouble())
        optics.flags = command.value("ois").toInt() ? (optics.flags | 0x40) : (optics.flags & ~0x40);
}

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
    // 34359738368 is 2 to the power 35, beyond a 32-bit int; here it is plain text.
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
        m += QByteArray(",") + LensMembers(s.optics);
    return SimPyxaResult(QStringLiteral("get_settings_result"), 0, m);
}

QByteArray SimPyxaPollReply(int colourTemperature, bool lens, const SSimPyxaOptics& optics)
{
    QByteArray m = "\"white_balance_color_temp\":" + QByteArray::number(colourTemperature);
    if (lens)
        m += QByteArray(",") + LensMembers(optics);
    return SimPyxaResult(QStringLiteral("get_settings_result"), 0, m);
}

bool SimPyxaIsMax(const QString& serialNumber)
{
    return serialNumber.mid(2, 3) == QLatin1String("200");
}

// Asking for frame_rate brings the full reply, whatever else is named; any other list gets the
// short one, even an empty list.
QByteArray SimPyxaGetSettingsReply(const QStringList& names, const SSimPyxaState& state)
{
    if (names.contains(QLatin1String("frame_rate")))
        return SimPyxaFullSettingsReply(state);
    const bool lens =
        state.lens && SimPyxaIsMax(state.serialNumber) && names.contains(QLatin1String("mft_lens_status"));
    return SimPyxaPollReply(5600, lens, state.optics);
}

QByteArray SimPyxaNotification(const QByteArray& members)
{
    QByteArray json = "{\"command\":\"settings_updated_notification\"";
    if (!members.isEmpty())
        json += "," + members;
    return json + "}";
}

// Repeats the values as requested, not as limited by SimPyxaApplyLens. A command with nothing
// besides its name gives an empty array instead of a notification.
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
