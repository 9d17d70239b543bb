#pragma once

// JSON bodies of the commands that the control client sends, written compactly with members in
// the protocol's order. They touch no socket and take no lock: the client calls them with its
// settings lock held where they read or reset client state, then frames and sends the text.

#include "control/Handshake.h"
#include "control/Setting.h"
#include "control/SettingUpdaters.h"

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace cameraman {

// "authorize". The password goes into the body only; trace the text through RedactSecrets.
std::string AuthorizeBody(const std::string& commandName, const std::string& password,
                          const std::string& clientId, const std::string& appName,
                          const std::string& appVersion, std::uint64_t features,
                          std::uint32_t clientType = 3);

// Parameters of "start_web_session" (and the Ostrek family's "start_composite_session").
struct SWebSessionParams
{
    std::uint32_t clientType = 3;
    std::int32_t encType = 0;
    std::int32_t pingInterval = 10;
    bool force = false;
    std::int32_t ffovNetProtocolType = 1;
    std::uint32_t videoWidth = 0;
    std::uint32_t videoHeight = 0;
    std::uint32_t videoBitrateMaxKbps = 0;
    std::uint32_t videoBitrateMinKbps = 0;
    std::uint32_t audioBitrateKbps = 0;
    std::uint32_t statusId = 6;
    std::uint32_t syncSessionId = 0;
    std::uint32_t frameRateTimeScale = 0;
    std::uint32_t frameRateValue = 0;
};
std::string StartWebSessionBody(const std::string& commandName, const SWebSessionParams& params);

// "get_settings" asking for these settings, in this order.
std::string GetSettingsBody(const std::string& commandName, const std::vector<std::string>& names);

// A command with no members but its name: "stop_web_session", "ping", "start_pvtp_session",
// "stop_pvtp_session", "disconnect_other_clients".
std::string NameOnlyBody(const std::string& commandName);

// The three values of "set_time", taken at one instant.
struct STimeValues
{
    std::int64_t unixTimeMicroseconds = 0; // whole milliseconds times 1000
    std::int64_t gmtOffsetSeconds = 0;     // local time minus UTC, east positive
    bool daylightSavingTime = false;
};
// Values at `millisecondsSinceEpoch` in the process's time zone.
STimeValues TimeValuesAt(std::int64_t millisecondsSinceEpoch);
STimeValues CurrentTimeValues();
std::string SetTimeBody(const std::string& commandName, const STimeValues& values);

// One crop rectangle of the picture, as fractions.
struct SCropRect
{
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
};
// "set_crop": takes every queued rectangle, oldest first, and empties the queue.
std::string SetCropBody(std::deque<SCropRect>& queue);

// The stored focus point; (-1, -1) means none.
struct SFocusPoint
{
    float x = -1.0f;
    float y = -1.0f;
};
// "lens_params_lock": writes the point and resets it to (-1, -1).
std::string LensParamsLockBody(SFocusPoint& point);

// The camera state that "set_settings" reads besides the pending changes.
struct SCameraModeFlags
{
    bool uvcMode = false;
    bool ndiMode = false;
    bool srtMode = false;
    bool hdr = false;
    // The white-balance colour temperature (kelvin) that the camera last reported.
    std::int32_t lastWhiteBalanceTemp = 0;
};

// "set_settings" from the pending changes, in name order, with the camera's names and values.
// Refuses (false, nothing changed) when a lens or framing setting is pending: those travel in
// their own commands. Otherwise empties `pending`, moves `unlockState` from 3 to 1 (adding the
// modes to switch off) and returns true.
bool SetSettingsBody(const std::string& commandName, std::map<std::string, SettingValue>& pending,
                     int& unlockState, const SCameraModeFlags& flags, std::string& body);

// The pending lens request. Each part has a mark that means "no change".
struct SLensRequest
{
    static constexpr float c_noAperture = 1.17549435e-38f; // the smallest normal float
    std::uint16_t focusPercent = 0;                        // 0 = none; 0 % is never sent
    float aperture = c_noAperture;
    float zoom = 0.0f;      // 0.0 = none
    std::uint8_t ois = 255; // 255 = none
};

// "set_mft_lens_control" with the parts that are set, which are then reset to their marks; the
// focus percentage becomes a lens position within `range`. False (nothing built) when no part
// is set.
bool SetLensControlBody(SLensRequest& request, const SFocusRange& range, std::string& body);

} // namespace cameraman
