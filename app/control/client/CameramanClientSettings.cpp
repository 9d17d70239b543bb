// The camera's settings on the client: changes from the settings page, the 50 ms command tick,
// the 500 ms poll, and lens and crop records from the video.

#include "control/client/CameramanClient.h"

#include "control/Messages.h"
#include "control/SettingUpdaters.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>

namespace cameraman {
namespace {

// Full frame of the camera's crop coordinates.
struct SFrameSize
{
    float width;
    float height;
};

SFrameSize FullFrame(DeviceType model)
{
    if (model == c_deviceTypePyxaLite)
        return {1920.0f, 1080.0f};
    return {3840.0f, 2160.0f};
}

// A double from the video as a float; values beyond the float range would be undefined to convert.
float ToFloat(double v)
{
    if (std::isnan(v))
        return 0.0f;
    if (v > double(FLT_MAX))
        return FLT_MAX;
    if (v < -double(FLT_MAX))
        return -FLT_MAX;
    return float(v);
}

float Clamp01(float v)
{
    if (!(v > 0.0f)) // NaN too
        return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

// A share from 0 to 1 as a whole percentage.
int Percent(double share)
{
    if (!(share > 0.0))
        return 0;
    return share >= 1.0 ? 100 : int(std::lround(share * 100.0));
}

quint16 ToEdge(float v)
{
    if (!(v > 0.0f))
        return 0;
    return v >= 65535.0f ? quint16(65535) : quint16(v);
}

} // namespace

SettingsMap CCameramanClient::GetSettings() const
{
    std::unique_lock<std::mutex> locker(m_settingsLock);
    return m_session.settings;
}

void CCameramanClient::SetSetting(const std::string& name, const SettingValue& value)
{
    bool focusAreaChanged = false;
    bool framingChanged = false;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        SSessionInfo& s = m_session;
        if (g_lensSettingNames.count(name)) {
            if (const auto* ois = std::get_if<unsigned char>(&value))
                s.lens_request.ois = *ois;
            else if (const auto* focus = std::get_if<unsigned short>(&value))
                s.lens_request.focusPercent = *focus;
            else if (const auto* a = std::get_if<aperture>(&value))
                s.lens_request.aperture = a->value;
            else if (const auto* z = std::get_if<zoom>(&value))
                s.lens_request.zoom = z->value;
            else
                std::cerr << "Error when parsing lens setting;" << std::endl;
        } else if (g_framingSettingNames.count(name)) {
            // Without a known position the crop stays anchored at the top left corner.
            PanTiltControl position;
            int zoomPercent = 0;
            auto current = [&s](const char* key, auto& out) {
                const auto it = s.settings.find(key);
                using T = std::decay_t<decltype(out)>;
                if (it != s.settings.end())
                    it->second->GetCurrent(&out, sizeof(T));
            };
            if (const auto* pt = std::get_if<PanTiltControl>(&value)) {
                position = *pt;
                unsigned short z = 0;
                current("zoom", z);
                zoomPercent = z;
            } else if (const auto* z = std::get_if<unsigned short>(&value)) {
                zoomPercent = *z;
                current("pan_tilt", position);
            } else {
                std::cerr << "Error when parsing crop setting;" << std::endl;
            }
            const SFrameSize full = FullFrame(m_model);
            const double k = 256.0 / 768.0;
            const float w = float((full.width - k * full.width) / -100.0 * zoomPercent + full.width);
            const float h = float(double(w) * 0.0625 * 9);
            const float x = (full.width - w) * float(position.m_Pan) / 100.0f;
            const float y = (full.height - h) * float(position.m_Tilt) / 100.0f;
            if (auto area = EditableCopy<PointControl>(s.settings, "af_point");
                area && s.settings.count("af_point")) {
                PointControl visible = area->m_Min;
                visible.m_Top = ToEdge(y);
                visible.m_Left = ToEdge(x);
                visible.m_Bottom = ToEdge(y + h);
                visible.m_Right = ToEdge(x + w);
                area->m_Min = visible;
                visible.m_Extra = area->m_Max.m_Extra;
                area->m_Max = visible;
                s.settings["af_point"] = area;
                focusAreaChanged = true;
            }
            s.pending_crops.push_back(SCropRect{x, y, w, h});
            // The crop asked for is what the next change of the other half builds on, also before
            // the camera's pictures report it (or when none come, while it does not stream).
            const unsigned short zoom = static_cast<unsigned short>(zoomPercent);
            framingChanged = UpdateFramingSettings(s.settings, &position, &zoom, false).panTilt;
        } else if (g_focusPointSettingNames.count(name)) {
            if (const auto* p = std::get_if<PointControl>(&value)) {
                s.focus_point.x = float(p->m_Left) + float(p->m_Right - p->m_Left) * 0.5f;
                s.focus_point.y = float(p->m_Top) + float(p->m_Bottom - p->m_Top) * 0.5f;
            } else {
                std::cerr << "Error when parsing Tap To Focus setting;" << std::endl;
            }
        } else {
            s.pending_settings[name] = value;
        }
    }
    // The receiver reads the map at once: emit only with the lock released.
    if (focusAreaChanged)
        emit SettingsUpdated(QStringLiteral("af_point"));
    if (framingChanged)
        emit SettingsUpdated(QStringLiteral("pan_tilt"));
}

void CCameramanClient::On_SetCmdTimerEvent()
{
    if (!IsRunning())
        return;
    const int state = m_state;
    if (state != c_stateConnected && state != c_stateStreaming)
        return;
    std::unique_lock<std::mutex> locker(m_settingsLock);
    const SSessionInfo& s = m_session;
    if (!s.pending_settings.empty())
        emit sendCameraCommand(c_setSettings);
    if (!s.pending_crops.empty())
        emit sendCameraCommand(c_setCrop);
    const SLensRequest& lens = s.lens_request;
    if (lens.focusPercent != 0 || lens.zoom != 0.0f || lens.aperture != SLensRequest::c_noAperture ||
        lens.ois != 255)
        emit sendCameraCommand(c_setMftLensControl);
    // (-1, -1) marks no point; a tap on the left or top edge (0) is a point.
    if (s.focus_point.x >= 0.0f && s.focus_point.y >= 0.0f)
        emit sendCameraCommand(c_lensParamsLock);
}

void CCameramanClient::On_HalfSecondTimerEvent()
{
    if (!IsRunning())
        return;
    // Only the Pyxa family reads a poll list; the others answer code 30 with their identity,
    // which would only repeat the handshake's question twice a second.
    if (m_family != ePyxa)
        return;
    const int state = m_state;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        std::vector<std::string>& poll = m_session.poll_list;
        poll.clear();
        if (state == c_stateConnected || state == c_stateStreaming)
            poll.push_back("white_balance_color_temp");
        if (state == c_stateConnected) {
            // While not streaming only the Pyxa Max is asked, for its lens state as well; while
            // streaming its lens state comes with the video.
            if (m_model != c_deviceTypePyxaMax)
                return;
            poll.push_back("mft_lens_status");
            poll.push_back("mft_lens_info");
            poll.push_back("mft_touch_focus_area");
        }
        if (poll.empty())
            return;
    }
    emit sendCameraCommand(c_getSettings);
}

void CCameramanClient::On_MFTLensData(MftLensSei data)
{
    if (m_model != c_deviceTypePyxaMax)
        return;
    std::vector<QString> updated;
    bool oisRemoved = false;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        SettingsMap& settings = m_session.settings;
        if (UpdateFocusSetting(settings, m_session.focus_range, data.focus1, data.focus2, data.focus3))
            updated.push_back(QStringLiteral("focus"));
        if (UpdateApertureSetting(settings, ToFloat(data.aperture1), ToFloat(data.aperture2),
                                  ToFloat(data.aperture3)))
            updated.push_back(QStringLiteral("aperture"));
        if (UpdateOpticalZoomSetting(settings, ToFloat(data.zoom1), ToFloat(data.zoom2), ToFloat(data.zoom3)))
            updated.push_back(QStringLiteral("optical_zoom"));
        if (data.flags & 0x10) {
            const quint8 on = (data.flags & 0x40) ? 1 : 0;
            if (UpdateOisSetting(settings, 0, on, on, (data.flags & 0x20) != 0))
                updated.push_back(QStringLiteral("ois"));
        } else {
            RemoveOisSetting(settings);
            oisRemoved = true;
        }
        if (!settings.count("af_point")) {
            if (auto area = CopyOfDefault<PointControl>("af_point")) {
                settings["af_point"] = area;
                updated.push_back(QStringLiteral("af_point"));
            }
        }
        if ((data.flags & 0x08) && settings.count("mft_focus_mode")) {
            if (auto mode = EditableCopy<unsigned char>(settings, "mft_focus_mode")) {
                mode->m_DisabledMask = 6;
                settings["mft_focus_mode"] = mode;
                updated.push_back(QStringLiteral("mft_focus_mode"));
            }
        }
    }
    if (oisRemoved)
        emit SettingRemoved(QStringLiteral("ois"));
    for (const QString& name : updated)
        emit SettingsUpdated(name);
}

void CCameramanClient::On_CropData(Rectf data)
{
    if (m_family != ePyxa || !(data.width > 0.0f) || !(data.height > 0.0f))
        return;
    // The record comes from the camera's video: fractions beyond the picture are cut to it.
    const float x = Clamp01(data.x), y = Clamp01(data.y), w = Clamp01(data.width), h = Clamp01(data.height);
    std::vector<QString> updated;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        SettingsMap& settings = m_session.settings;
        // Read back as the crop command built it: pan and tilt are the share of the room left
        // beside the crop, which the whole frame does not have (its position is then kept), and
        // the zoom takes the width from the whole frame (zoom 0) down to a third (zoom 100).
        PanTiltControl position;
        if (auto it = settings.find("pan_tilt"); it != settings.end())
            it->second->GetCurrent(&position, sizeof position);
        else
            CopyOfDefault<PanTiltControl>("pan_tilt")->GetCurrent(&position, sizeof position);
        if (w < 1.0f)
            position.m_Pan = Percent(double(x) / (1.0 - double(w)));
        if (h < 1.0f)
            position.m_Tilt = Percent(double(y) / (1.0 - double(h)));
        const unsigned short zoom =
            static_cast<unsigned short>(std::min(100L, std::lround((1.0 - double(w)) * 150.0)));
        const SFramingChange change = UpdateFramingSettings(settings, &position, &zoom, true);
        if (change.panTilt)
            updated.push_back(QStringLiteral("pan_tilt"));
        if (change.zoom)
            updated.push_back(QStringLiteral("zoom"));
    }
    for (const QString& name : updated)
        emit SettingsUpdated(name);
}

// The builders of the user's changes. Each takes its pending data under the settings lock and
// sends with the lock released.

bool CCameramanClient::SetSettingsCmd()
{
    if (!IsRunning())
        return false;
    std::string body;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        SCameraModeFlags flags;
        flags.uvcMode = m_session.uvc_mode;
        flags.ndiMode = m_session.ndi_mode;
        flags.srtMode = m_session.srt_mode;
        flags.hdr = m_session.hdr_mode;
        flags.lastWhiteBalanceTemp = m_session.white_balance_color_temp;
        int unlock = m_unlockState;
        const bool built = SetSettingsBody(CommandName(c_setSettings).toStdString(),
                                           m_session.pending_settings, unlock, flags, body);
        if (!built)
            return false;
        m_unlockState = unlock;
    }
    return SendLocked(body, "SetSettingsCmd");
}

bool CCameramanClient::SetLensControl_Cmd()
{
    if (!IsRunning())
        return false;
    std::string body;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        if (!SetLensControlBody(m_session.lens_request, m_session.focus_range, body))
            return false;
    }
    SendQuietly(body);
    return true;
}

bool CCameramanClient::SetCropCmd()
{
    if (!IsRunning())
        return false;
    std::string body;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        body = SetCropBody(m_session.pending_crops);
    }
    SendQuietly(body);
    return true;
}

bool CCameramanClient::LensParamsLockCmd()
{
    if (!IsRunning())
        return false;
    std::string body;
    {
        std::unique_lock<std::mutex> locker(m_settingsLock);
        body = LensParamsLockBody(m_session.focus_point);
    }
    SendQuietly(body);
    return true;
}

} // namespace cameraman
