#pragma once

// Replies and notifications of a Pyxa family camera, written as the camera writes them: floats
// always with a fraction, integers without. Tests hand them to CSimControlService
// (OverrideNextReply, SendNotification).

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace camera_sim {

// State that a Pyxa camera reports in its full "get_settings" reply.
struct SSimPyxaState
{
    QString serialNumber = QStringLiteral("PX200A0001"); // characters 3-5: the model (200: Pyxa Max)
    QString firmwareVersion = QStringLiteral("1.4.2");
    bool uvcMode = false, ndiMode = false, srtMode = false;
    bool autofocus = true;
    bool lens = true; // the Pyxa Max's lens, touch-focus area and their members
};

// The full "get_settings_result" for the handshake's request.
QByteArray SimPyxaFullSettingsReply(const SSimPyxaState& state);
// A "get_settings_result" with the members of one poll: the colour temperature and, when `lens`,
// the lens status, lens info and touch-focus area.
QByteArray SimPyxaPollReply(int colourTemperature, bool lens);
// "settings_updated_notification" carrying `members`, a JSON object's members without braces.
QByteArray SimPyxaNotification(const QByteArray& members);
// A Pyxa camera's answer to "get_settings": the full reply for the handshake's long request, a
// poll reply otherwise, with the lens members when asked for and the camera is a Pyxa Max.
QByteArray SimPyxaGetSettingsReply(const QStringList& names, const SSimPyxaState& state);
// Whether the serial number names a Pyxa Max (model code 200 at characters 3-5).
bool SimPyxaIsMax(const QString& serialNumber);

// The notification a Pyxa camera sends after accepting a user's "set_settings": every member
// of the command but its name, as the camera now has it. Empty when the command changed nothing.
QByteArray SimPyxaSetSettingsEcho(const QJsonObject& command);

// A result of `command` with its status members and `members` (without braces, may be empty).
QByteArray SimPyxaResult(const QString& command, int errorCode, const QByteArray& members = QByteArray());

} // namespace camera_sim
