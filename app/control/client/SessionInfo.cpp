/*
 * Turns camera messages into changes of the session record and tells the client which handshake
 * step follows. Both mappings start from NoStep, which records the handshake as found, then ask
 * NextHandshakeStep what to do and return the result for the caller to carry out. They take no
 * lock themselves, so the caller must hold the one that guards the session.
 */
#include "control/client/SessionInfo.h"

#include "control/client/ClientTrace.h"

#include <QDebug>

namespace cameraman {

// The whole record is replaced by a fresh one, so a new field is cleared unless it is saved before
// the assignment and restored after it.
void SSessionInfo::Reset()
{
    const bool keepHdr = hdr_mode;
    const quint16 keepPvtp = pvtp_pgm_port;
    const quint16 keepTemp = white_balance_color_temp;
    std::vector<std::string> keepPoll = std::move(poll_list);
    *this = SSessionInfo();
    hdr_mode = keepHdr;
    pvtp_pgm_port = keepPvtp;
    white_balance_color_temp = keepTemp;
    poll_list = std::move(keepPoll);
}

// The audio bitrate counts too. A change of force, status_id or ffov_net_protocol_type alone gives
// false.
bool SSessionRequest::VideoDiffers(const SSessionRequest& other) const
{
    return video_bitrate_max_kbps != other.video_bitrate_max_kbps ||
           video_bitrate_min_kbps != other.video_bitrate_min_kbps || video_height != other.video_height ||
           video_width != other.video_width || audio_bitrate_kbps != other.audio_bitrate_kbps ||
           enc_type != other.enc_type;
}

SHandshakeState HandshakeStateOf(const SSessionInfo& session, int unlockState)
{
    SHandshakeState state;
    state.unlockState = unlockState;
    state.force = session.request.force;
    state.uvcMode = session.uvc_mode;
    state.ndiMode = session.ndi_mode;
    state.srtMode = session.srt_mode;
    return state;
}

// Mappings that return early hand this back, so the caller finds the state before the message
// filled in on every path.
SMappedMessage NoStep(const SSessionInfo& session, int unlockState)
{
    SMappedMessage mapped;
    mapped.before = HandshakeStateOf(session, unlockState);
    mapped.step = NoHandshakeStep(mapped.before);
    return mapped;
}

SMappedMessage MapModesReported(std::optional<bool> uvcMode, std::optional<bool> ndiMode,
                                std::optional<bool> srtMode, SSessionInfo& session, int unlockState)
{
    SMappedMessage mapped = NoStep(session, unlockState);
    // The report is tried on a copy, so the session stays untouched until the step is known. With
    // only ndiMode given as false, the other two modes keep their stored values and still count.
    SHandshakeState reported = mapped.before;
    reported.uvcMode = uvcMode.value_or(reported.uvcMode);
    reported.ndiMode = ndiMode.value_or(reported.ndiMode);
    reported.srtMode = srtMode.value_or(reported.srtMode);
    mapped.step = NextHandshakeStep(EHandshakeEvent::ModesReported, true, reported);
    // No step means that no unlock is waiting for these modes, and they are dropped rather than
    // stored.
    if (mapped.step.action == EHandshakeAction::None)
        return mapped;
    session.uvc_mode = reported.uvcMode;
    session.ndi_mode = reported.ndiMode;
    session.srt_mode = reported.srtMode;
    TraceLine(QStringLiteral("[CWorkThreadTask::%1]: Unlocking the camera: %2")
                  .arg(QStringLiteral("SettingsUpdatedNotification"),
                       mapped.step.action == EHandshakeAction::Fail
                           ? QStringLiteral("something went wrong...")
                           : QStringLiteral("done.")));
    return mapped;
}

SMappedMessage MapIdentityReply(const SIdentityReply& identity, const char* family, const char* serialNumber,
                                SSessionInfo& session, int unlockState)
{
    SMappedMessage mapped = NoStep(session, unlockState);
    if (!identity.complete) {
        mapped.failed = true;
        return mapped;
    }
    // Streamed as a plain C string, since QDebug puts quotes around a QByteArray and escapes its
    // line break.
    const QByteArray lead = QByteArray(family) + ": \nid = ";
    qDebug() << lead.constData() << QString::fromStdString(identity.id)
             << "\nname = " << QString::fromStdString(identity.name)
             << "\nversion = " << QString::fromStdString(identity.version) << ".";
    // The serial number comes from the caller's constant; the id that the camera sent goes only to
    // the debug line.
    session.serial_number = QString::fromLatin1(serialNumber);
    session.firmware_version = QString::fromStdString(identity.version);
    mapped.step = NextHandshakeStep(EHandshakeEvent::IdentityRead, true, mapped.before);
    return mapped;
}

} // namespace cameraman
