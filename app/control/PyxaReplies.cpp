/*
 * Turns a Pyxa camera's parsed settings replies and notifications into plain structures, and
 * checks or converts list indexes and floats for later use. Both readers share the helpers for
 * setting values, touch area and index lists. They differ in strictness: a settings reply marks
 * itself invalid when certain members have the wrong type, while a notification passes over what
 * it cannot use. List indexes are stored as the camera sent them and tested against a table only
 * when an entry is looked up.
 */
#include "control/PyxaReplies.h"

#include "control/CameraTables.h"
#include "control/Replies.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace cameraman {

namespace {

using Value = rapidjson::Value;

// A float member: present, written with a fraction or exponent, and within the float range.
std::optional<float> Float(const Value& object, const char* key)
{
    const Value* v = Member(object, key);
    if (v && v->IsFloat())
        return v->GetFloat();
    return std::nullopt;
}

std::optional<SPyxaLensStatus::STriple> Triple(const Value& object, const char* min, const char* max,
                                               const char* current)
{
    // All three or none: an integer such as 1 where 1.0 is expected counts as missing and drops
    // the whole triple.
    const auto lo = Float(object, min), hi = Float(object, max), now = Float(object, current);
    if (!lo || !hi || !now)
        return std::nullopt;
    return SPyxaLensStatus::STriple{*lo, *hi, *now};
}

SPyxaLensStatus ReadLensStatus(const Value& status)
{
    SPyxaLensStatus lens;
    lens.focus = Triple(status, "min_focus", "max_focus", "current_focus");
    lens.aperture = Triple(status, "min_aperture", "max_aperture", "current_aperture");
    lens.currentZoom = Float(status, "current_zoom");
    if (const Value* flags = Member(status, "flags")) {
        if (flags->IsInt())
            lens.flags = flags->GetInt();
        else
            lens.flagsMalformed = true;
    }
    lens.complete = lens.focus && lens.aperture && lens.currentZoom && !lens.flagsMalformed;
    return lens;
}

std::optional<SPyxaTouchArea> ReadTouchArea(const Value& reply)
{
    const Value* area = Member(reply, "mft_touch_focus_area");
    if (!area || !area->IsObject())
        return std::nullopt;
    SPyxaTouchArea touch;
    const auto x = Float(*area, "x"), y = Float(*area, "y"), w = Float(*area, "w"), h = Float(*area, "h");
    // A missing part reads as 0, so complete is what tells a real 0 from a gap.
    touch.x = x.value_or(0);
    touch.y = y.value_or(0);
    touch.w = w.value_or(0);
    touch.h = h.value_or(0);
    touch.complete = x && y && w && h;
    return touch;
}

// Every setting of the default table that the message names, in name order.
std::vector<SPyxaSettingValue> ReadSettingValues(const Value& reply)
{
    std::vector<SPyxaSettingValue> values;
    for (const auto& entry : g_defaultSettings) {
        const std::string& key = entry.first;
        const auto protocol = g_settingProtocolNames.find(key);
        const bool hasProtocol = protocol != g_settingProtocolNames.end();
        const Value* own = Member(reply, key.c_str());
        const Value* camera = hasProtocol ? Member(reply, protocol->second.c_str()) : nullptr;
        if (!own && !camera)
            continue;
        SPyxaSettingValue v;
        v.name = key;
        // A camera value of another type is not converted; the setting keeps its value.
        if (hasProtocol && (!camera || camera->IsInt())) {
            // When just the own name is present, raw becomes 0 and is converted like a camera
            // value. Without a converter the raw value is taken over unchanged.
            v.raw = camera ? camera->GetInt() : 0;
            const auto converter = g_fromCameraConverters.find(key);
            v.value = converter == g_fromCameraConverters.end() ? v.raw : converter->second(v.raw);
            v.converted = true;
        }
        // RapidJSON keeps the two number kinds apart: 5 fills ownInt, 5.0 fills ownDouble, never
        // both.
        if (own && own->IsInt())
            v.ownInt = own->GetInt();
        if (own && own->IsDouble())
            v.ownDouble = own->GetDouble();
        if (own && own->IsObject() && key == "audio_mixer_config") {
            auto muted = [own](const char* part) {
                const Value* object = Member(*own, part);
                const Value* flag = object ? Member(*object, "muted") : nullptr;
                // A missing or non-boolean flag counts as not muted; one muted part is enough to
                // mark the mixer muted.
                return flag && flag->IsBool() && flag->GetBool();
            };
            v.mixerMuted = muted("master") || muted("internal_mic");
        }
        values.push_back(std::move(v));
    }
    return values;
}

// The entry at a 1-based index the camera sent. The index is checked before any arithmetic on
// it: the camera may send any integer.
template <typename T, std::size_t N> T EntryAt(const std::array<T, N>& list, int index)
{
    if (index < 1 || std::size_t(index) > N)
        throw std::out_of_range("index outside the camera's list");
    return list[std::size_t(index) - 1];
}

std::string Text(const Value& v)
{
    return std::string(v.GetString(), v.GetStringLength());
}

} // namespace

SIndexList ReadIndexList(const Value& reply, const char* key, int count)
{
    SIndexList list;
    // This full range stays when the key is absent, is no array or holds no usable index.
    list.range = {1, count};
    const Value* array = Member(reply, key);
    list.present = array != nullptr;
    if (!array)
        return list;
    if (!array->IsArray()) {
        list.malformed = true;
        return list;
    }
    bool any = false;
    for (const Value& element : array->GetArray()) {
        if (!element.IsInt() || element.GetInt() == 0)
            continue;
        const int index = element.GetInt();
        // The first usable index replaces the default range instead of widening it: [0, 7, 3, 12]
        // gives 7 to 7, then 3 to 7, then 3 to 12. No index is compared with count here.
        list.range = any ? SIndexRange{std::min(list.range.first, index), std::max(list.range.last, index)}
                         : SIndexRange{index, index};
        any = true;
    }
    return list;
}

SPyxaSettingsReply ReadPyxaSettingsReply(const Value& reply)
{
    SPyxaSettingsReply r;
    // A reference into the result, so a failed check marks the reply at once. Reading goes on
    // after a failure, but recording, features and the frame rate are filled only while no check
    // has failed, which makes the order of these blocks matter.
    bool& ok = r.valid;

    // Identity and state.
    if (const Value* v = Member(reply, "streaming_interface")) {
        // The type is tested before the value is read, because reading a wrong type throws
        // CJsonAssertion.
        ok = ok && v->IsInt();
        r.streamingInterface = v->IsInt() ? v->GetInt() : 0;
    }
    for (auto [key, out] :
         {std::pair<const char*, std::optional<std::string>*>{"firmware_version", &r.firmwareVersion},
          std::pair<const char*, std::optional<std::string>*>{"serial_number", &r.serialNumber}}) {
        if (const Value* v = Member(reply, key)) {
            if (v->IsString())
                *out = Text(*v);
            else
                ok = false;
        }
    }
    if (const Value* v = Member(reply, "recording")) {
        ok = ok && v->IsBool();
        if (ok)
            r.recording = v->GetBool();
    }
    // The cast from the signed read keeps the 64-bit pattern, so -1 arrives as all bits set.
    if (const Value* v = Member(reply, "features"); v && ok) {
        // The camera sends one element; a reply without it carries no feature word.
        if (!v->IsArray() || v->Empty() || !(*v)[0].IsInt64())
            ok = false;
        else
            r.features = std::uint64_t((*v)[0].GetInt64());
    }
    for (auto [key, out] : {std::pair<const char*, std::optional<bool>*>{"ndi_mode", &r.modes.ndi},
                            std::pair<const char*, std::optional<bool>*>{"uvc_mode", &r.modes.uvc},
                            std::pair<const char*, std::optional<bool>*>{"srt_mode", &r.modes.srt}}) {
        if (const Value* v = Member(reply, key)) {
            // Null is accepted and reads as off; an absent mode leaves its field untouched.
            ok = ok && (v->IsBool() || v->IsNull());
            *out = v->IsTrue();
        }
    }
    if (const Value* v = Member(reply, "hdr_mode"))
        r.hdr = v->IsInt() && v->GetInt() == 1;

    // Lens.
    if (const Value* info = Member(reply, "mft_lens_info")) {
        const auto lo = Float(*info, "min_zoom"), hi = Float(*info, "max_zoom");
        if (lo && hi) {
            r.minZoom = *lo;
            r.maxZoom = *hi;
        }
    }
    if (const Value* status = Member(reply, "mft_lens_status")) {
        r.lensStatus = ReadLensStatus(*status);
        // An incomplete lens status invalidates the whole reply; an incomplete touch area does
        // not.
        ok = ok && r.lensStatus->complete;
    }
    r.touchArea = ReadTouchArea(reply);
    // Keeps the low 16 bits: 71136 becomes 5600.
    if (const Value* v = Member(reply, "white_balance_color_temp"); v && v->IsInt64())
        r.whiteBalanceTemp = std::uint16_t(v->GetInt64() & 0xFFFF);

    r.values = ReadSettingValues(reply);
    r.shutterList = ReadIndexList(reply, "shutter_speed_list", int(ShutterDenominators.size()));
    r.isoList = ReadIndexList(reply, "iso_list", int(IsoValueList.size()));

    if (const Value* rate = Member(reply, "frame_rate")) {
        const Value* value = Member(*rate, "value");
        const Value* scale = Member(*rate, "time_scale");
        ok = ok && value && value->IsUint() && scale && scale->IsUint();
        if (ok) {
            r.frameRate = true;
            r.frameRateValue = value->GetUint();
            r.frameRateScale = scale->GetUint();
        }
    }
    return r;
}

SPyxaNotification ReadPyxaNotification(const Value& reply)
{
    SPyxaNotification n;
    for (auto [key, out] : {std::pair<const char*, std::optional<bool>*>{"ndi_mode", &n.modes.ndi},
                            std::pair<const char*, std::optional<bool>*>{"uvc_mode", &n.modes.uvc},
                            std::pair<const char*, std::optional<bool>*>{"srt_mode", &n.modes.srt}}) {
        // Unlike in a settings reply, null is passed over here and the mode stays unreported.
        if (const Value* v = Member(reply, key); v && v->IsBool())
            *out = v->GetBool();
    }
    if (const Value* v = Member(reply, "hdr_mode"); v && v->IsInt())
        n.hdr = v->GetInt() == 1;
    n.shutterList = ReadIndexList(reply, "shutter_speed_list", int(ShutterDenominators.size()));
    n.isoList = ReadIndexList(reply, "iso_list", int(IsoValueList.size()));
    n.touchArea = ReadTouchArea(reply);
    n.values = ReadSettingValues(reply);
    return n;
}

// Divides 10000 by each denominator and rounds to the nearest integer: a denominator of 60 gives
// 166.67, plus 0.5, cut to 167. The first bound comes from the last index. An index outside the
// table throws std::out_of_range.
SExposureBounds ExposureBounds(const SIndexRange& shutters)
{
    const auto time = [](std::uint32_t denominator) {
        return std::int32_t(10000.0f / float(denominator) + 0.5f);
    };
    return {time(EntryAt(ShutterDenominators, shutters.last)),
            time(EntryAt(ShutterDenominators, shutters.first))};
}

void CheckIsoRange(const SIndexRange& isos)
{
    // The entries are not used; the calls are made for the exception that an index outside the
    // table raises.
    EntryAt(IsoValueList, isos.first);
    EntryAt(IsoValueList, isos.last);
}

std::uint16_t ClampToU16(float v)
{
    // Written as a negation so that NaN, for which v > 0 is false, also gives 0.
    if (!(v > 0.0f))
        return 0;
    // The limit is tested before the cast, as converting a float beyond the target's range is
    // undefined behaviour. Values in between lose their fraction: 12.9 gives 12.
    return v >= 65535.0f ? std::uint16_t(65535) : std::uint16_t(v);
}

} // namespace cameraman
