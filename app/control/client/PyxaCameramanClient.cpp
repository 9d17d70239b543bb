#include "control/client/PyxaCameramanClient.h"

#include "PyxaReplyReading.h"

#include "control/CameraTables.h"
#include "control/Messages.h"

#include <QDebug>

#include <climits>

namespace cameraman {

namespace pyxa {

SIndexRange ReadIndexRange(const Value& reply, const char* key, int count)
{
    SIndexRange range{1, count};
    const Value* list = Member(reply, key);
    if (!list)
        return range;
    if (!list->IsArray()) {
        qDebug().noquote() << QStringLiteral("Setting '%1' is not supported").arg(QLatin1String(key));
        return range;
    }
    int first = INT_MAX, last = INT_MIN;
    for (const Value& element : list->GetArray()) {
        if (!element.IsInt())
            continue;
        const int index = element.GetInt();
        if (index == 0)
            continue;
        first = std::min(first, index);
        last = std::max(last, index);
    }
    if (first != INT_MAX)
        range = {first, last};
    return range;
}

std::uint16_t ClampToU16(float v)
{
    if (!(v > 0.0f))
        return 0;
    return v >= 65535.0f ? std::uint16_t(65535) : std::uint16_t(v);
}

} // namespace pyxa

using namespace pyxa;

namespace {

// Exposure-time bounds in 1/10000 s from a range of shutter-speed indices. An index outside the
// list throws std::out_of_range, which ends the handling of the reply.
void ExposureBounds(const SIndexRange& range, std::int32_t& min, std::int32_t& max)
{
    const auto time = [](std::uint32_t denominator) {
        return std::int32_t(10000.0f / float(denominator) + 0.5f);
    };
    min = time(ShutterDenominators.at(std::size_t(range.last - 1)));
    max = time(ShutterDenominators.at(std::size_t(range.first - 1)));
}

void CheckIsoRange(const SIndexRange& range)
{
    IsoValueList.at(std::size_t(range.first - 1));
    IsoValueList.at(std::size_t(range.last - 1));
}

// A firmware text "major.minor.patch"; missing or non-numeric parts count as 0.
FirmwareVersionControl ParseFirmwareVersion(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    auto part = [&parts](int i) {
        return i < parts.size() ? std::uint8_t(parts[i].toInt()) : std::uint8_t(0);
    };
    return FirmwareVersionControl{part(0), part(1), part(2)};
}

} // namespace

CPyxaCameramanClient::CPyxaCameramanClient(const QHostAddress& host, quint16 port, const QString& name,
                                           const QString& client_id, const QString& app_name,
                                           const QString& app_version, DeviceType device_type,
                                           bool capability, QObject* parent)
    : CCameramanClient(host, port, name, client_id, app_name, app_version, ePyxa, device_type, parent)
{
    if (!capability)
        m_features &= ~quint64(2);
}

std::vector<std::string> CPyxaCameramanClient::FullSettingsRequest()
{
    std::vector<std::string> names = {"streaming_interface",
                                      "firmware_version",
                                      "serial_number",
                                      "streaming",
                                      "recording",
                                      "frame_rate",
                                      "features",
                                      "uvc_mode",
                                      "ndi_mode",
                                      "srt_mode",
                                      "hdr_mode",
                                      "shutter_speed_list",
                                      "iso_list",
                                      "firmware_version",
                                      "audio_mixer_config"};
    for (const auto& entry : g_defaultSettings) {
        const auto protocol = g_settingProtocolNames.find(entry.first);
        names.push_back(protocol == g_settingProtocolNames.end() ? entry.first : protocol->second);
    }
    return names;
}

bool CPyxaCameramanClient::GetSettingsCmd()
{
    if (!IsRunning())
        return false;
    std::vector<std::string> names;
    {
        QMutexLocker locker(&m_settingsLock);
        if (m_session.poll_list.empty())
            names = FullSettingsRequest();
        else
            names.swap(m_session.poll_list);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key(g_commandKey.data(), rapidjson::SizeType(g_commandKey.size()));
    writer.String(CommandName(c_getSettings).toStdString());
    writer.Key("settings");
    writer.StartArray();
    for (const std::string& name : names)
        writer.String(name);
    writer.EndArray();
    writer.EndObject();
    return SendLocked(std::string(buffer.GetString(), buffer.GetSize()), "GetSettingsCmd");
}

void CPyxaCameramanClient::AuthorizeResult(SCameraAnswer& answer, const rapidjson::Document& reply)
{
    if (answer.success) {
        const Value* version = Member(reply, "protocol_version");
        if (!version || !version->IsInt())
            answer.success = false;
        if (answer.success) {
            {
                QMutexLocker locker(&m_settingsLock);
                m_session.protocol_version = version->GetInt();
            }
            QueueCommand(c_getSettings);
        }
    }
    FinishAuthorizeResult(answer);
}

void CPyxaCameramanClient::ReadTouchArea(const rapidjson::Document& reply, const char* debugPrefix,
                                         std::vector<QString>& updated)
{
    const Value* area = Member(reply, "mft_touch_focus_area");
    if (!area || !area->IsObject())
        return;
    float x = 0, y = 0, w = 0, h = 0;
    bool okX = true, okY = true, okW = true, okH = true;
    ReadFloat(*area, "x", x, okX);
    ReadFloat(*area, "y", y, okY);
    ReadFloat(*area, "w", w, okW);
    ReadFloat(*area, "h", h, okH);
    qDebug().nospace() << debugPrefix << x << ", y = " << y << ", w = " << w << ", h = " << h;
    // An area with a member missing or malformed says nothing about where the camera focuses.
    if (!(okX && okY && okW && okH) || !m_session.settings.count("af_point"))
        return;
    auto point = EditableCopy<PointControl>(m_session.settings, "af_point");
    if (!point)
        return;
    point->m_Current.m_Top = ClampToU16(y);
    point->m_Current.m_Left = ClampToU16(x);
    point->m_Current.m_Bottom = ClampToU16(y + h);
    point->m_Current.m_Right = ClampToU16(x + w);
    m_session.settings["af_point"] = point;
    updated.push_back(QStringLiteral("af_point"));
}

std::vector<std::string> CPyxaCameramanClient::UpdatePass(const rapidjson::Document& reply, EPass pass,
                                                          std::vector<QString>& updated)
{
    SettingsMap& settings = m_session.settings;
    std::vector<std::string> seen;
    for (const auto& entry : g_defaultSettings) {
        const std::string& key = entry.first;
        const auto protocolIt = g_settingProtocolNames.find(key);
        const char* protocol =
            protocolIt == g_settingProtocolNames.end() ? nullptr : protocolIt->second.c_str();
        const Value* own = Member(reply, key.c_str());
        const Value* camera = protocol ? Member(reply, protocol) : nullptr;
        if (!own && !camera)
            continue;
        seen.push_back(key);

        bool converted = false;
        std::int32_t value = 0;
        if (protocol) {
            // A camera value of another type is not converted; the setting keeps its value.
            if (!camera || camera->IsInt()) {
                const std::int32_t raw = camera ? camera->GetInt() : 0;
                const auto converter = g_fromCameraConverters.find(key);
                value = converter == g_fromCameraConverters.end() ? raw : converter->second(raw);
                converted = true;
                if (pass == EPass::GetSettings)
                    qDebug().nospace().noquote()
                        << "[CPyxaCameramanClient::GetSettingsResult] [" << QString::fromStdString(key)
                        << ", " << value << "], scaled from "
                        << "[" << protocol << ", " << raw << "] ";
            }
        }

        switch (entry.second->type) {
        case ICameraDevice::CValue::UInt8: {
            auto s = EditableCopy<unsigned char>(settings, key);
            if (!s)
                break;
            if (converted) {
                s->m_Current = static_cast<unsigned char>(value);
            } else if (own && own->IsInt()) {
                s->m_Current = static_cast<unsigned char>(own->GetInt());
            } else if (own && own->IsObject() && key == "audio_mixer_config") {
                auto muted = [own](const char* part) {
                    const Value* object = Member(*own, part);
                    const Value* flag = object ? Member(*object, "muted") : nullptr;
                    return flag && flag->IsBool() && flag->GetBool();
                };
                if (pass == EPass::Notification)
                    qDebug() << "[SettingsUpdatedNotification] got audio_mixer_config";
                s->m_Current = (muted("master") || muted("internal_mic")) ? 0 : 1;
                updated.push_back(QStringLiteral("audio_mixer_config"));
            }
            settings[key] = s;
            break;
        }
        case ICameraDevice::CValue::UInt16: {
            if (key == "focus")
                break;
            if (key == "iso_limit" && pass == EPass::GetSettings) {
                if (!converted)
                    break; // no camera value to show within the range
                const SIndexRange range = ReadIndexRange(reply, "iso_list", int(IsoValueList.size()));
                CheckIsoRange(range);
                if (UpdateIsoSetting(settings, std::uint16_t(range.first - 1), std::uint16_t(range.last - 1),
                                     static_cast<std::uint16_t>(value)))
                    updated.push_back(QStringLiteral("iso_limit"));
                break;
            }
            auto s = EditableCopy<unsigned short>(settings, key);
            if (!s)
                break;
            if (converted)
                s->m_Current = static_cast<unsigned short>(value);
            else if (own && own->IsInt())
                s->m_Current = static_cast<unsigned short>(own->GetInt());
            settings[key] = s;
            break;
        }
        case ICameraDevice::CValue::PanTilt:
            if (auto s = EditableCopy<PanTiltControl>(settings, key))
                settings[key] = s;
            break;
        case ICameraDevice::CValue::Double:
            if (own && own->IsDouble()) {
                if (auto s = EditableCopy<double>(settings, key)) {
                    s->m_Current = own->GetDouble();
                    settings[key] = s;
                }
            }
            break;
        case ICameraDevice::CValue::FirmwareVersion:
            if (pass == EPass::GetSettings) {
                if (auto s = EditableCopy<FirmwareVersionControl>(settings, key))
                    settings[key] = s;
            }
            break;
        case ICameraDevice::CValue::Shutter:
            if (pass == EPass::GetSettings) {
                if (!converted)
                    break; // no camera value to show within the range
                std::int32_t min = 0, max = 0;
                ExposureBounds(ReadIndexRange(reply, "shutter_speed_list", int(ShutterDenominators.size())),
                               min, max);
                if (UpdateExposureTimeSetting(settings, min, max, value))
                    updated.push_back(QString::fromStdString(key));
            } else if (auto s = EditableCopy<shutter>(settings, key)) {
                if (converted)
                    s->m_Current = shutter{value};
                settings[key] = s;
            }
            break;
        default:
            // Aperture, optical zoom and the focus point come from the lens and touch-area members.
            break;
        }
        // A notification reports every setting it names, changed or not.
        if (pass == EPass::Notification)
            updated.push_back(QString::fromStdString(key));
    }
    return seen;
}

void CPyxaCameramanClient::GetSettingsResult(SCameraAnswer& answer, const rapidjson::Document& reply)
{
    if (!answer.success)
        return;
    std::vector<QString> updated;
    bool oisRemoved = false;
    enum class ENext
    {
        None,
        SetTime,
        DisconnectOthers,
        SwitchModesOff,
        GiveUp
    } next = ENext::None;
    QString firmwareText;
    bool haveFirmware = false;
    {
        QMutexLocker locker(&m_settingsLock);
        SSessionInfo& s = m_session;
        SettingsMap& settings = s.settings;

        // Identity and state.
        if (const Value* v = Member(reply, "streaming_interface")) {
            if (!v->IsInt())
                answer.success = false;
            s.streaming_interface = v->IsInt() ? v->GetInt() : 0;
        }
        if (const Value* v = Member(reply, "firmware_version")) {
            if (v->IsString()) {
                s.firmware_version = QString::fromUtf8(v->GetString(), int(v->GetStringLength()));
                firmwareText = s.firmware_version;
                haveFirmware = true;
            } else {
                answer.success = false;
            }
        }
        if (const Value* v = Member(reply, "serial_number")) {
            if (v->IsString())
                s.serial_number = QString::fromUtf8(v->GetString(), int(v->GetStringLength()));
            else
                answer.success = false;
        }
        if (const Value* v = Member(reply, "recording")) {
            if (!v->IsBool())
                answer.success = false;
            if (answer.success)
                s.recording = v->GetBool();
        }
        if (const Value* v = Member(reply, "features"); v && answer.success) {
            // The camera sends one element; a reply without it carries no feature word.
            if (!v->IsArray() || v->Empty() || !(*v)[0].IsInt64()) {
                answer.success = false;
            } else {
                s.features = quint64((*v)[0].GetInt64());
                if (!(s.features & (quint64(1) << 35))) {
                    if (auto mode = EditableCopy<unsigned char>(settings, "mft_focus_mode")) {
                        mode->m_HiddenMask = 4;
                        settings["mft_focus_mode"] = mode;
                        updated.push_back(QStringLiteral("mft_focus_mode"));
                    }
                    qDebug() << "[GetSettingsResult] CAMERA NOT SUPPORTS AF";
                }
            }
        }
        for (auto [key, flag] : {std::pair<const char*, bool*>{"ndi_mode", &s.ndi_mode},
                                 std::pair<const char*, bool*>{"uvc_mode", &s.uvc_mode},
                                 std::pair<const char*, bool*>{"srt_mode", &s.srt_mode}}) {
            if (const Value* v = Member(reply, key)) {
                if (!v->IsBool() && !v->IsNull())
                    answer.success = false;
                *flag = v->IsTrue();
            }
        }
        if (const Value* v = Member(reply, "hdr_mode"))
            s.hdr_mode = v->IsInt() && v->GetInt() == 1;

        // Lens.
        float minZoom = 0, maxZoom = 0;
        if (const Value* info = Member(reply, "mft_lens_info")) {
            bool ok = true;
            float lo = 0, hi = 0;
            ReadFloat(*info, "min_zoom", lo, ok);
            ReadFloat(*info, "max_zoom", hi, ok);
            if (ok) {
                minZoom = lo;
                maxZoom = hi;
            }
        }
        if (const Value* status = Member(reply, "mft_lens_status")) {
            // Each group reaches its setting only when all of its members were read.
            auto read3 = [&](const char* a, const char* b, const char* c, float(&out)[3]) {
                bool ok = true;
                ReadFloat(*status, a, out[0], ok);
                ReadFloat(*status, b, out[1], ok);
                ReadFloat(*status, c, out[2], ok);
                if (!ok)
                    answer.success = false;
                return ok;
            };
            float focus[3] = {}, aperture[3] = {};
            if (read3("min_focus", "max_focus", "current_focus", focus) &&
                UpdateFocusSetting(settings, s.focus_range, ClampToU16(focus[0]), ClampToU16(focus[1]),
                                   ClampToU16(focus[2])))
                updated.push_back(QStringLiteral("focus"));
            if (read3("min_aperture", "max_aperture", "current_aperture", aperture) &&
                UpdateApertureSetting(settings, aperture[0], aperture[1], aperture[2]))
                updated.push_back(QStringLiteral("aperture"));
            bool ok = true;
            float currentZoom = 0;
            ReadFloat(*status, "current_zoom", currentZoom, ok);
            if (!ok)
                answer.success = false;
            else if (UpdateOpticalZoomSetting(settings, minZoom, maxZoom, currentZoom))
                updated.push_back(QStringLiteral("optical_zoom"));
            const Value* flags = Member(*status, "flags");
            if (!flags) {
                RemoveOisSetting(settings);
                oisRemoved = true;
            } else if (!flags->IsInt()) {
                answer.success = false;
            } else {
                const int bits = flags->GetInt();
                qDebug() << "Lens Flag " << bits;
                if (!(bits & 0x10)) {
                    RemoveOisSetting(settings);
                    oisRemoved = true;
                } else if (UpdateOisSetting(settings, 0, 1, (bits & 0x40) ? 1 : 0, (bits & 0x20) != 0)) {
                    updated.push_back(QStringLiteral("ois"));
                }
            }
        }

        ReadTouchArea(reply, " x = ", updated);

        if (const Value* v = Member(reply, "white_balance_color_temp"); v && v->IsInt64())
            s.white_balance_color_temp = quint16(v->GetInt64() & 0xFFFF);

        UpdatePass(reply, EPass::GetSettings, updated);

        // Only the handshake's full request asks for the frame rate, and only it continues the
        // handshake.
        if (const Value* rate = Member(reply, "frame_rate")) {
            const Value* value = Member(*rate, "value");
            const Value* scale = Member(*rate, "time_scale");
            if (!rate->IsObject() || !value || !value->IsUint() || !scale || !scale->IsUint())
                answer.success = false;
            if (answer.success) {
                WriteLog(QStringLiteral("[CWorkThreadTask::%1]: Camera fps=%2/%3")
                             .arg(QStringLiteral("GetSettingsResult"))
                             .arg(scale->GetUint())
                             .arg(value->GetUint()));
                if (!s.uvc_mode && !s.ndi_mode && !s.srt_mode) {
                    if (!s.force) {
                        m_unlockState = 0;
                        next = ENext::SetTime;
                    } else {
                        next = ENext::DisconnectOthers;
                    }
                } else if (!s.force) {
                    next = ENext::GiveUp;
                } else {
                    s.force = false;
                    m_unlockState = 3;
                    QStringList modes;
                    if (s.uvc_mode)
                        modes << QStringLiteral("UVC");
                    if (s.ndi_mode)
                        modes << QStringLiteral("NDI");
                    if (s.srt_mode)
                        modes << QStringLiteral("SRT");
                    WriteLog(
                        QStringLiteral("[CWorkThreadTask::%1]: Now the camera is in %2 mode. Turn it off...")
                            .arg(QStringLiteral("GetSettingsResult"), modes.join(QStringLiteral(" and "))));
                    next = ENext::SwitchModesOff;
                }
            }
        }

        if (haveFirmware && settings.count("firmware_version")) {
            if (auto version = EditableCopy<FirmwareVersionControl>(settings, "firmware_version")) {
                version->m_Current = ParseFirmwareVersion(firmwareText);
                settings["firmware_version"] = version;
                updated.push_back(QStringLiteral("firmware_version"));
            }
        }
    }
    // Receivers read the map: signals go out with the lock released, in order.
    if (oisRemoved)
        emit SettingRemoved(QStringLiteral("ois"));
    for (const QString& name : updated)
        emit SettingsUpdated(name);
    switch (next) {
    case ENext::SetTime:
        QueueCommand(c_setTime);
        break;
    case ENext::DisconnectOthers:
        QueueCommand(c_disconnectOtherClients);
        break;
    case ENext::SwitchModesOff:
        QueueCommand(c_setSettings);
        break;
    case ENext::GiveUp:
        QueueDisconnection(QString());
        break;
    case ENext::None:
        break;
    }
}

} // namespace cameraman
