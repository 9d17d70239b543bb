// The Pyxa family's mapping: how the records of its camera's replies and notifications
// (control/PyxaReplies.h) change the client's session, and what the handshake does next.

#include "control/client/PyxaCameramanClient.h"

#include "control/CameraTables.h"
#include "control/SettingUpdaters.h"
#include "control/client/ClientTrace.h"

#include <QDebug>
#include <QStringList>

namespace cameraman {

namespace {

// A firmware text "major.minor.patch"; missing or non-numeric parts count as 0.
FirmwareVersionControl ParseFirmwareVersion(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    auto part = [&parts](int i) {
        return i < parts.size() ? std::uint8_t(parts[i].toInt()) : std::uint8_t(0);
    };
    return FirmwareVersionControl{part(0), part(1), part(2)};
}

// The range of an index list, with a note when the camera sent something else than a list.
SIndexRange RangeOf(const SIndexList& list, const char* key)
{
    // The note does not stop the caller: the record's range is returned either way.
    if (list.malformed)
        qDebug().noquote() << QStringLiteral("Setting '%1' is not supported").arg(QLatin1String(key));
    return list.range;
}

// Which message the values come from. A settings reply also carries the lists that bound exposure
// time and ISO limit, so those two are rebuilt with range and value together; a notification has
// had its ranges applied beforehand and only sets current values. The passes also differ in what
// they note as updated.
enum class EPass
{
    GetSettings,
    Notification,
};

// Each applies part of a reader's record to the session, and notes the settings it changed.

void ApplyCameraState(const SPyxaSettingsReply& r, SSessionInfo& s, SMappedMessage& changes)
{
    // Each member is optional, and an absent one leaves the session's value alone, so a poll's
    // reply that names a few settings does not wipe out what the full reply brought.
    if (r.streamingInterface)
        s.streaming_interface = *r.streamingInterface;
    if (r.firmwareVersion)
        s.firmware_version = QString::fromStdString(*r.firmwareVersion);
    if (r.serialNumber)
        s.serial_number = QString::fromStdString(*r.serialNumber);
    if (r.recording)
        s.recording = *r.recording;
    if (r.features) {
        s.features = *r.features;
        // Bit 35 of the features decides: when it is clear, the focus mode setting gets its hidden
        // mask and is noted as updated. A reply without features skips the test altogether.
        if (!(s.features & (quint64(1) << 35))) {
            if (auto mode = EditableCopy<unsigned char>(s.settings, "mft_focus_mode")) {
                mode->m_HiddenMask = 4;
                s.settings["mft_focus_mode"] = mode;
                changes.updated.push_back(QStringLiteral("mft_focus_mode"));
            }
            qDebug() << "[GetSettingsResult] CAMERA NOT SUPPORTS AF";
        }
    }
    if (r.modes.ndi)
        s.ndi_mode = *r.modes.ndi;
    if (r.modes.uvc)
        s.uvc_mode = *r.modes.uvc;
    if (r.modes.srt)
        s.srt_mode = *r.modes.srt;
    if (r.hdr)
        s.hdr_mode = *r.hdr;
    if (r.whiteBalanceTemp)
        s.white_balance_color_temp = *r.whiteBalanceTemp;
}

void ApplyLensStatus(const SPyxaLensStatus& lens, float minZoom, float maxZoom, SSessionInfo& s,
                     SMappedMessage& changes)
{
    SettingsMap& settings = s.settings;
    // An updater runs only when the lens reported its member, and the name is noted only when the
    // updater returns true. An absent member is therefore neither touched nor reported.
    if (lens.focus && UpdateFocusSetting(settings, s.focus_range, ClampToU16(lens.focus->min),
                                         ClampToU16(lens.focus->max), ClampToU16(lens.focus->current)))
        changes.updated.push_back(QStringLiteral("focus"));
    if (lens.aperture &&
        UpdateApertureSetting(settings, lens.aperture->min, lens.aperture->max, lens.aperture->current))
        changes.updated.push_back(QStringLiteral("aperture"));
    // The zoom limits come from the reply itself, not from the lens record, which holds only the
    // current zoom.
    if (lens.currentZoom && UpdateOpticalZoomSetting(settings, minZoom, maxZoom, *lens.currentZoom))
        changes.updated.push_back(QStringLiteral("optical_zoom"));
    // Three cases are kept apart: malformed flags say nothing, so the stabilizer setting stays as
    // it is; absent flags remove it; present flags are decoded below.
    if (lens.flagsMalformed)
        return;
    if (!lens.flags) {
        RemoveOisSetting(settings);
        changes.oisRemoved = true;
        return;
    }
    const int bits = *lens.flags;
    qDebug() << "Lens Flag " << bits;
    // Without bit 0x10 the setting is removed whatever the other bits say. With it, 0x40 gives the
    // value and 0x20 the last argument: 0x50 passes 1 and false, 0x30 passes 0 and true, and 0x20
    // alone removes the setting.
    if (!(bits & 0x10)) {
        RemoveOisSetting(settings);
        changes.oisRemoved = true;
    } else if (UpdateOisSetting(settings, 0, 1, (bits & 0x40) ? 1 : 0, (bits & 0x20) != 0)) {
        changes.updated.push_back(QStringLiteral("ois"));
    }
}

void ApplyTouchArea(const SPyxaTouchArea& area, const char* debugPrefix, SSessionInfo& s,
                    SMappedMessage& changes)
{
    qDebug().nospace() << debugPrefix << area.x << ", y = " << area.y << ", w = " << area.w
                       << ", h = " << area.h;
    // An area with a member missing or malformed says nothing about where the camera focuses.
    SettingsMap& settings = s.settings;
    // A session without a focus point setting does not gain one here.
    if (!area.complete || !settings.count("af_point"))
        return;
    auto point = EditableCopy<PointControl>(settings, "af_point");
    if (!point)
        return;
    // Position and size become edges, each sum formed before it is clamped: x 100, y 50, w 40, h
    // 20 give left 100, top 50, right 140, bottom 70.
    point->m_Current.m_Top = ClampToU16(area.y);
    point->m_Current.m_Left = ClampToU16(area.x);
    point->m_Current.m_Bottom = ClampToU16(area.y + area.h);
    point->m_Current.m_Right = ClampToU16(area.x + area.w);
    settings["af_point"] = point;
    changes.updated.push_back(QStringLiteral("af_point"));
}

// Brings the settings of the default table that the message names up to date, in name order.
void ApplySettingValues(const std::vector<SPyxaSettingValue>& values, EPass pass, const SIndexList& shutters,
                        const SIndexList& isos, SSessionInfo& session, SMappedMessage& changes)
{
    SettingsMap& settings = session.settings;
    for (const SPyxaSettingValue& v : values) {
        const std::string& key = v.name;
        // Looking up the protocol name with at() throws for a key that has none, so a converted
        // value must belong to a setting that is in the name table.
        if (v.converted && pass == EPass::GetSettings)
            qDebug().nospace().noquote()
                << "[CPyxaCameramanClient::GetSettingsResult] [" << QString::fromStdString(key) << ", "
                << v.value << "], scaled from "
                << "[" << QString::fromStdString(g_settingProtocolNames.at(key)) << ", " << v.raw << "] ";
        // The type comes from the default table, not from the session, and at() throws for a name
        // the table lacks; the reader must deliver only names of that table. A break inside a case
        // leaves the switch, not the loop, so a notification still notes the name afterwards.
        switch (g_defaultSettings.at(key)->type) {
        case ICameraDevice::CValue::UInt8: {
            auto s = EditableCopy<unsigned char>(settings, key);
            if (!s)
                break;
            // The converted value wins over the setting's own integer, and the mixer's mute state
            // is used only when neither is there.
            if (v.converted) {
                s->m_Current = static_cast<unsigned char>(v.value);
            } else if (v.ownInt) {
                s->m_Current = static_cast<unsigned char>(*v.ownInt);
            } else if (v.mixerMuted) {
                if (pass == EPass::Notification)
                    qDebug() << "[SettingsUpdatedNotification] got audio_mixer_config";
                // The setting is the inverse of the camera's flag: muted gives 0, not muted gives
                // 1. The mixer's own name is noted too, in both passes.
                s->m_Current = *v.mixerMuted ? 0 : 1;
                changes.updated.push_back(QStringLiteral("audio_mixer_config"));
            }
            settings[key] = s;
            break;
        }
        case ICameraDevice::CValue::UInt16: {
            // The focus value is written from the lens status, together with its range.
            if (key == "focus")
                break;
            if (key == "iso_limit" && pass == EPass::GetSettings) {
                if (!v.converted)
                    break; // no camera value to show within the range
                const SIndexRange range = RangeOf(isos, "iso_list");
                CheckIsoRange(range);
                // The list's indices are lowered by one for the updater: a list from 1 to 12
                // becomes the range 0 to 11.
                if (UpdateIsoSetting(settings, std::uint16_t(range.first - 1), std::uint16_t(range.last - 1),
                                     static_cast<std::uint16_t>(v.value)))
                    changes.updated.push_back(QStringLiteral("iso_limit"));
                break;
            }
            // A notification's ISO limit comes this way too; its range was set by ApplyListRanges
            // before this pass.
            auto s = EditableCopy<unsigned short>(settings, key);
            if (!s)
                break;
            if (v.converted)
                s->m_Current = static_cast<unsigned short>(v.value);
            else if (v.ownInt)
                s->m_Current = static_cast<unsigned short>(*v.ownInt);
            settings[key] = s;
            break;
        }
        // No value is taken from the message here; pan and tilt are settled by the framing update
        // after the loop.
        case ICameraDevice::CValue::PanTilt:
            if (auto s = EditableCopy<PanTiltControl>(settings, key))
                settings[key] = s;
            break;
        case ICameraDevice::CValue::Double:
            if (v.ownDouble) {
                if (auto s = EditableCopy<double>(settings, key)) {
                    s->m_Current = *v.ownDouble;
                    settings[key] = s;
                }
            }
            break;
        case ICameraDevice::CValue::FirmwareVersion:
            // The version text is not applied here; MapPyxaSettingsReply does that at its end
            // through ApplyFirmwareVersion.
            if (pass == EPass::GetSettings) {
                if (auto s = EditableCopy<FirmwareVersionControl>(settings, key))
                    settings[key] = s;
            }
            break;
        case ICameraDevice::CValue::Shutter:
            // The settings reply sets bounds and current value in one call, and the name is noted
            // only if that call returns true. A notification replaces just the current value.
            if (pass == EPass::GetSettings) {
                if (!v.converted)
                    break; // no camera value to show within the range
                const SExposureBounds bounds = ExposureBounds(RangeOf(shutters, "shutter_speed_list"));
                if (UpdateExposureTimeSetting(settings, bounds.min, bounds.max, v.value))
                    changes.updated.push_back(QString::fromStdString(key));
            } else if (auto s = EditableCopy<shutter>(settings, key)) {
                if (v.converted)
                    s->m_Current = shutter{v.value};
                settings[key] = s;
            }
            break;
        default:
            // Aperture, optical zoom and the focus point come from the lens and touch-area members.
            break;
        }
        // A notification reports every setting it names, changed or not.
        if (pass == EPass::Notification)
            changes.updated.push_back(QString::fromStdString(key));
    }
    // Whether pan and tilt can move the crop follows the zoom the camera reported.
    if (UpdateFramingSettings(settings, nullptr, nullptr, false).panTilt)
        changes.updated.push_back(QStringLiteral("pan_tilt"));
}

// The notification's shutter and ISO lists narrow the ranges of exposure time and ISO limit.
void ApplyListRanges(const SIndexList& shutters, const SIndexList& isos, SSessionInfo& s,
                     SMappedMessage& changes)
{
    SettingsMap& settings = s.settings;
    // Both ranges are fetched before the presence tests, so a malformed list gets its note even if
    // it is not marked present.
    const SIndexRange shutterRange = RangeOf(shutters, "shutter_speed_list");
    const SIndexRange isoRange = RangeOf(isos, "iso_list");
    if (shutters.present) {
        const SExposureBounds bounds = ExposureBounds(shutterRange);
        shutter current;
        // The current value passed along is the default table's, not the session's; a value in the
        // same notification is written over it by ApplySettingValues.
        g_defaultSettings.at("exposure_time")->GetCurrent(&current, sizeof current);
        if (UpdateExposureTimeSetting(settings, bounds.min, bounds.max, current.value))
            changes.updated.push_back(QStringLiteral("exposure_time"));
    }
    if (isos.present) {
        // The check comes before the indices are lowered and narrowed to 16 bits.
        CheckIsoRange(isoRange);
        unsigned short current = 0;
        g_defaultSettings.at("iso_limit")->GetCurrent(&current, sizeof current);
        if (UpdateIsoSetting(settings, std::uint16_t(isoRange.first - 1), std::uint16_t(isoRange.last - 1),
                             current))
            changes.updated.push_back(QStringLiteral("iso_limit"));
    }
}

void ApplyFirmwareVersion(const std::string& text, SSessionInfo& s, SMappedMessage& changes)
{
    SettingsMap& settings = s.settings;
    // Only a setting the session already holds is updated. The session's separate firmware text is
    // written by ApplyCameraState.
    if (!settings.count("firmware_version"))
        return;
    if (auto version = EditableCopy<FirmwareVersionControl>(settings, "firmware_version")) {
        version->m_Current = ParseFirmwareVersion(QString::fromStdString(text));
        settings["firmware_version"] = version;
        changes.updated.push_back(QStringLiteral("firmware_version"));
    }
}

} // namespace

std::vector<std::string> PyxaSettingsRequest(SSessionInfo& session)
{
    std::vector<std::string> names;
    // An empty poll list means the full request, whose names include the frame rate;
    // MapPyxaSettingsReply recognises the handshake's reply by that member.
    if (session.poll_list.empty())
        names = CPyxaCameramanClient::FullSettingsRequest();
    else
        names.swap(session.poll_list);
    return names;
}

SMappedMessage MapPyxaAuthorized(std::optional<int> protocolVersion, SSessionInfo& session, int unlockState)
{
    SMappedMessage mapped = NoStep(session, unlockState);
    // Without a version the stored one stays untouched and the handshake gets no further step.
    if (!protocolVersion) {
        mapped.failed = true;
        return mapped;
    }
    session.protocol_version = *protocolVersion;
    mapped.step = NextHandshakeStep(EHandshakeEvent::Authorized, true, mapped.before);
    return mapped;
}

SMappedMessage MapPyxaSettingsReply(const SPyxaSettingsReply& reply, SSessionInfo& session, int unlockState)
{
    SMappedMessage mapped;
    // An invalid reply is marked as failed, yet the members that could be read are still applied
    // below.
    mapped.failed = !reply.valid;
    ApplyCameraState(reply, session, mapped);
    // The handshake continues from the modes this reply reports.
    mapped.before = HandshakeStateOf(session, unlockState);
    // This is the outcome for a poll's reply; only the frame rate branch replaces it.
    mapped.step = NoHandshakeStep(mapped.before);
    if (reply.lensStatus)
        ApplyLensStatus(*reply.lensStatus, reply.minZoom, reply.maxZoom, session, mapped);
    if (reply.touchArea)
        ApplyTouchArea(*reply.touchArea, " x = ", session, mapped);
    // Runs after the lens status, so the framing update at its end works on settings that already
    // hold the lens's values.
    ApplySettingValues(reply.values, EPass::GetSettings, reply.shutterList, reply.isoList, session, mapped);
    // Only the handshake's full request asks for the frame rate, and only it continues the
    // handshake.
    if (reply.frameRate) {
        TraceLine(QStringLiteral("[CWorkThreadTask::%1]: Camera fps=%2/%3")
                      .arg(QStringLiteral("GetSettingsResult"))
                      .arg(reply.frameRateScale)
                      .arg(reply.frameRateValue));
        mapped.step = NextHandshakeStep(EHandshakeEvent::SettingsRead, true, mapped.before);
        // The step has used up the request's force flag, so it is cleared in the session and a
        // later step cannot spend it again. The trace names the modes found before the step: UVC
        // and SRT together read "UVC and SRT".
        if (mapped.step.forceSpent) {
            session.request.force = false;
            QStringList modes;
            if (mapped.before.uvcMode)
                modes << QStringLiteral("UVC");
            if (mapped.before.ndiMode)
                modes << QStringLiteral("NDI");
            if (mapped.before.srtMode)
                modes << QStringLiteral("SRT");
            TraceLine(QStringLiteral("[CWorkThreadTask::%1]: Now the camera is in %2 mode. Turn it off...")
                          .arg(QStringLiteral("GetSettingsResult"), modes.join(QStringLiteral(" and "))));
        }
    }
    if (reply.firmwareVersion)
        ApplyFirmwareVersion(*reply.firmwareVersion, session, mapped);
    return mapped;
}

SMappedMessage MapPyxaNotification(const SPyxaNotification& notification, SSessionInfo& session,
                                   int unlockState)
{
    SMappedMessage mapped;
    if (notification.hdr)
        session.hdr_mode = *notification.hdr;
    // The ranges go first because ApplyListRanges passes default current values to the updaters;
    // in the other order a default could replace the value this notification reports.
    ApplyListRanges(notification.shutterList, notification.isoList, session, mapped);
    if (notification.touchArea)
        ApplyTouchArea(*notification.touchArea,
                       "[CPyxaCameramanClient::SettingsUpdatedNotification] Touch area: x = ", session,
                       mapped);
    ApplySettingValues(notification.values, EPass::Notification, notification.shutterList,
                       notification.isoList, session, mapped);

    // The camera's modes end the unlock step of the handshake; only that step follows them.
    const SPyxaModes& modes = notification.modes;
    // A notification that names no mode yields no handshake step.
    const SMappedMessage step = modes.Any()
                                    ? MapModesReported(modes.uvc, modes.ndi, modes.srt, session, unlockState)
                                    : NoStep(session, unlockState);
    // Only these two members are taken over: assigning the whole result would lose the updated
    // names gathered above.
    mapped.before = step.before;
    mapped.step = step.step;
    return mapped;
}

} // namespace cameraman
