#pragma once

// Readers of the Pyxa family's settings: the "get_settings_result" (the handshake's full reply
// and the poll replies alike) and the "settings_updated_notification". Each takes the parsed
// JSON and returns a plain record of what the camera said, with the camera's values already
// converted into the application's; the control client applies the record to its settings.

#include "control/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cameraman {

// Range of 1-based indices into a camera list (shutter speeds, ISO values).
struct SIndexRange
{
    int first;
    int last;
};

// An array of indices into a camera list of `count` entries: the smallest and largest non-zero
// index, or the whole list (1..count) when the member is absent, not an array or has none.
struct SIndexList
{
    bool present = false;
    bool malformed = false; // present, but not an array
    SIndexRange range{1, 1};
};
SIndexList ReadIndexList(const rapidjson::Value& reply, const char* key, int count);

// One setting of the default table that a message names, by the application's name.
struct SPyxaSettingValue
{
    std::string name;
    // The camera's member (or its absence, read as 0) converted to the application's value.
    // Only settings with a camera name of their own are converted, and only from an integer.
    bool converted = false;
    std::int32_t raw = 0;
    std::int32_t value = 0;
    // The member of the application's own name, by what it holds.
    std::optional<std::int32_t> ownInt;
    std::optional<double> ownDouble;
    // "audio_mixer_config" as an object: the master or the internal microphone muted.
    std::optional<bool> mixerMuted;
};

// The members of "mft_lens_status". Each group is there only when all of its members were read.
struct SPyxaLensStatus
{
    struct STriple
    {
        float min = 0;
        float max = 0;
        float current = 0;
    };
    bool complete = true; // false: a group or the flags could not be read
    std::optional<STriple> focus;
    std::optional<STriple> aperture;
    std::optional<float> currentZoom;
    bool flagsMalformed = false;
    std::optional<int> flags; // absent: the lens has no stabiliser
};

// "mft_touch_focus_area": each member read on its own; only a complete area says where the
// camera focuses.
struct SPyxaTouchArea
{
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    bool complete = false;
};

// The exclusive modes a message names.
struct SPyxaModes
{
    std::optional<bool> uvc;
    std::optional<bool> ndi;
    std::optional<bool> srt;

    bool Any() const { return uvc || ndi || srt; }
};

struct SPyxaSettingsReply
{
    bool valid = true;                     // false: a member had the wrong type, and the answer fails
    std::optional<int> streamingInterface; // 0 when not an integer
    std::optional<std::string> firmwareVersion;
    std::optional<std::string> serialNumber;
    std::optional<bool> recording;         // read only while the reply is still valid
    std::optional<std::uint64_t> features; // the same
    SPyxaModes modes;                      // null counts as false
    std::optional<bool> hdr;
    float minZoom = 0; // "mft_lens_info", 0 unless both members were read
    float maxZoom = 0;
    std::optional<SPyxaLensStatus> lensStatus;
    std::optional<SPyxaTouchArea> touchArea;
    std::optional<std::uint16_t> whiteBalanceTemp;
    std::vector<SPyxaSettingValue> values;
    SIndexList shutterList;
    SIndexList isoList;
    // Only the handshake's full request asks for the frame rate; it is taken while the reply is
    // valid, and then continues the handshake.
    bool frameRate = false;
    std::uint32_t frameRateValue = 0;
    std::uint32_t frameRateScale = 0;
};

// Throws std::out_of_range when a camera value is outside the camera tables (a shutter number
// above the list), as the converters do; the worker drops such a reply with a log line.
SPyxaSettingsReply ReadPyxaSettingsReply(const rapidjson::Value& reply);

struct SPyxaNotification
{
    SPyxaModes modes;        // booleans only
    std::optional<bool> hdr; // integers only
    SIndexList shutterList;
    SIndexList isoList;
    std::optional<SPyxaTouchArea> touchArea;
    std::vector<SPyxaSettingValue> values;
};

// Throws as ReadPyxaSettingsReply does.
SPyxaNotification ReadPyxaNotification(const rapidjson::Value& reply);

// Exposure-time bounds in 1/10000 s, and the ISO list, for a range of indices. Both throw
// std::out_of_range for an index outside the lists.
struct SExposureBounds
{
    std::int32_t min = 0;
    std::int32_t max = 0;
};
SExposureBounds ExposureBounds(const SIndexRange& shutters);
void CheckIsoRange(const SIndexRange& isos);

// A float truncated into an integer field, clamped to its range first.
std::uint16_t ClampToU16(float v);

} // namespace cameraman
