// The Pyxa camera's notification of changed settings, which also ends the switch-off of its
// exclusive modes started by the handshake.

#include "control/client/PyxaCameramanClient.h"

#include "PyxaReplyReading.h"

#include "control/CameraTables.h"
#include "control/Messages.h"

#include <QDebug>

namespace cameraman {

using namespace pyxa;

// Everything that touches the session happens inside the one locked block; signals and the queued
// command come after it. An exception thrown by a table lookup leaves before any name is
// announced.
void CPyxaCameramanClient::SettingsUpdatedNotification(SCameraAnswer& answer,
                                                       const rapidjson::Document& reply)
{
    // Names gather here while the settings lock is held, so that slots run by the emits at the end
    // do not run under it.
    std::vector<QString> updated;
    bool setTime = false;
    {
        QMutexLocker locker(&m_settingsLock);
        SSessionInfo& s = m_session;
        SettingsMap& settings = s.settings;

        // Modes: only booleans count.
        struct SMode
        {
            const char* key;
            bool* flag;
            // Tells a mode reported as off from one that is absent or not a boolean; both would
            // otherwise read as false.
            bool noted;
            bool value;
        } modes[] = {{"ndi_mode", &s.ndi_mode, false, false},
                     {"uvc_mode", &s.uvc_mode, false, false},
                     {"srt_mode", &s.srt_mode, false, false}};
        bool anyNoted = false;
        for (SMode& mode : modes) {
            const Value* v = Member(reply, mode.key);
            if (v && v->IsBool()) {
                mode.noted = true;
                mode.value = v->GetBool();
                anyNoted = true;
            }
        }
        // An integer here, unlike the modes: 1 is on and any other integer is off. It is stored in
        // every unlock state.
        if (const Value* v = Member(reply, "hdr_mode"); v && v->IsInt())
            s.hdr_mode = v->GetInt() == 1;

        const int unlock = m_unlockState;
        // Outside states 1 and 2 the reported modes are dropped: with state 0, an ndi_mode of true
        // leaves the session's flag as it was.
        if ((unlock == 1 || unlock == 2) && anyNoted) {
            for (const SMode& mode : modes)
                if (mode.noted)
                    *mode.flag = mode.value;
            // Judged on the session's three flags, not only on the reported ones. If ndi_mode is
            // stored as on and the message reports just uvc_mode as off, this is a failure.
            if (!s.uvc_mode && !s.ndi_mode && !s.srt_mode) {
                WriteLog(QStringLiteral("[CWorkThreadTask::%1]: Unlocking the camera: done.")
                             .arg(QStringLiteral("SettingsUpdatedNotification")));
                m_unlockState = 0;
                setTime = true;
            } else {
                WriteLog(
                    QStringLiteral("[CWorkThreadTask::%1]: Unlocking the camera: something went wrong...")
                        .arg(QStringLiteral("SettingsUpdatedNotification")));
                // State 3 fails the test above, so later notifications no longer change the modes.
                m_unlockState = 3;
                answer.success = false;
                answer.error_description = QStringLiteral("Error");
            }
        }

        // Indices are 1-based and zeros are skipped: [0, 3, 5] gives first 3 and last 5.
        const SIndexRange shutters =
            ReadIndexRange(reply, "shutter_speed_list", int(ShutterDenominators.size()));
        if (Member(reply, "shutter_speed_list")) {
            // Adding a half before the truncation rounds to nearest: a denominator of 60 gives
            // 166.67, stored as 167.
            const auto time = [](std::uint32_t denominator) {
                return std::int32_t(10000.0f / float(denominator) + 0.5f);
            };
            // The ends swap, because a larger denominator gives a shorter time: the last index
            // yields the minimum. An index outside the table makes at() throw.
            const std::int32_t min = time(ShutterDenominators.at(std::size_t(shutters.last - 1)));
            const std::int32_t max = time(ShutterDenominators.at(std::size_t(shutters.first - 1)));
            shutter current;
            g_defaultSettings.at("exposure_time")->GetCurrent(&current, sizeof current);
            if (UpdateExposureTimeSetting(settings, min, max, current.value))
                updated.push_back(QStringLiteral("exposure_time"));
        }
        const SIndexRange isos = ReadIndexRange(reply, "iso_list", int(IsoValueList.size()));
        if (Member(reply, "iso_list")) {
            // The results are unused: at() is called to throw on an index outside the table,
            // before the casts below could wrap it into a plausible number.
            IsoValueList.at(std::size_t(isos.first - 1));
            IsoValueList.at(std::size_t(isos.last - 1));
            unsigned short current = 0;
            g_defaultSettings.at("iso_limit")->GetCurrent(&current, sizeof current);
            // The setting's bounds are 0-based positions in the ISO table, not ISO values: indices
            // 2 to 4 become 1 to 3.
            if (UpdateIsoSetting(settings, std::uint16_t(isos.first - 1), std::uint16_t(isos.last - 1),
                                 current))
                updated.push_back(QStringLiteral("iso_limit"));
        }

        ReadTouchArea(reply, "[CPyxaCameramanClient::SettingsUpdatedNotification] Touch area: x = ", updated);

        UpdatePass(reply, EPass::Notification, updated);
    }
    for (const QString& name : updated)
        emit SettingsUpdated(name);
    if (setTime)
        QueueCommand(c_setTime);
}

} // namespace cameraman
