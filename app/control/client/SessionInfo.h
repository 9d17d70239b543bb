#pragma once

// The control client's record of one camera connection, as plain values: what the owner asked of
// the media session, what the camera said about itself, and its settings with the user's changes
// waiting to be sent. The client keeps one under its settings lock; the families' mappings
// (PyxaCameramanClient.h and the others) write it, and say what is left to do afterwards.

#include "control/CommandBodies.h"
#include "control/Handshake.h"
#include "control/Replies.h"
#include "control/Setting.h"
#include "control/SettingUpdaters.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cameraman {

struct SVideoFrameRate
{
    quint32 time_scale = 0;
    quint32 value = 0;
};

// What the owner asks of the camera's media session. The requested copy that a restart with new
// parameters waits with holds only this.
struct SSessionRequest
{
    int enc_type = 0;
    int ffov_net_protocol_type = 1;
    bool force = false; // the owner agreed to interrupt the camera's other activities
    quint32 video_width = 0;
    quint32 video_height = 0;
    quint32 video_bitrate_max_kbps = 0;
    quint32 video_bitrate_min_kbps = 0;
    quint32 audio_bitrate_kbps = 0;
    quint32 status_id = 6;

    // Whether the video parameters or the encoder differ (a running session must restart).
    bool VideoDiffers(const SSessionRequest& other) const;
};

// The current connection and media session: the request in effect, what the camera said about
// itself, and its settings with the user's changes waiting to be sent. The password is kept
// apart by the client, so that copies of this never carry it.
struct SSessionInfo
{
    SSessionRequest request;
    int protocol_version = 0;
    quint16 sync_port = 0;
    quint64 start_timestamp = 0;
    int streaming_interface = 0;
    QString firmware_version;
    QString serial_number;
    int streaming = 0;
    bool recording = false;
    quint64 features = 0;
    bool uvc_mode = false;
    bool ndi_mode = false;
    bool srt_mode = false;
    bool hdr_mode = false;                // kept by Reset
    quint16 pvtp_pgm_port = 0;            // kept by Reset
    std::vector<std::string> poll_list;   // kept by Reset
    quint16 white_balance_color_temp = 0; // kept by Reset
    // The camera's settings and the user's changes waiting for the 50 ms tick.
    SettingsMap settings;
    std::map<std::string, SettingValue> pending_settings;
    std::deque<SCropRect> pending_crops; // camera pixels
    SLensRequest lens_request;
    SFocusRange focus_range;
    SFocusPoint focus_point;

    void Reset();
};

// One frame received from the camera, and the status its handlers judged.
struct SCameraAnswer
{
    bool success = true;
    int error_code = 0;
    QString error_description;
    QByteArray payload;
};

// The handshake's state as NextHandshakeStep reads it: the session's modes and the owner's
// consent, with the client's unlock state.
SHandshakeState HandshakeStateOf(const SSessionInfo& session, int unlockState);

// What a family's mapping of one message leaves to the client once its settings lock is
// released: the settings to announce, whether the message failed to read, and the handshake's
// next step.
struct SMappedMessage
{
    bool oisRemoved = false;      // SettingRemoved("ois"), before the updates
    std::vector<QString> updated; // SettingsUpdated, in this order
    bool failed = false;          // the answer fails (a member of the wrong type)
    SHandshakeState before;       // the handshake as the message found it
    SHandshakeStep step;          // what it does next; nothing unless the mapping says
};

// A mapping that continues nothing.
SMappedMessage NoStep(const SSessionInfo& session, int unlockState);

// The exclusive modes that a settings notification reports (an absent one as it was): only the
// unlock step follows them, storing them and ending (all off: the time is set next) or failing
// (one still on).
SMappedMessage MapModesReported(std::optional<bool> uvcMode, std::optional<bool> ndiMode,
                                std::optional<bool> srtMode, SSessionInfo& session, int unlockState);

// The mapping of the camera's identity, which completes the handshake of the Tallyset and Ostrek
// families: the serial number that the family fixes, and the camera's version as the firmware
// version. A reply without a string id and name fails and changes nothing. `family` leads the
// debug line.
SMappedMessage MapIdentityReply(const SIdentityReply& identity, const char* family, const char* serialNumber,
                                SSessionInfo& session, int unlockState);

} // namespace cameraman

Q_DECLARE_METATYPE(cameraman::SVideoFrameRate)
