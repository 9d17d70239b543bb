#pragma once

// Replies and notifications of a Pyxa family camera, written as the camera writes them: floats
// always with a fraction, integers without. Tests hand them to CSimControlService
// (OverrideNextReply, SendNotification).

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace camera_sim {

// The Pyxa Max's lens and the digital crop of a Pyxa camera, as the camera reports them: in its
// lens members and in the lens and crop records of its video.
struct SSimPyxaOptics
{
    // Minimum, maximum and current value of each: focus in lens units, the aperture's f-number
    // and the focal length in millimetres.
    float focus[3] = {100.0f, 300.0f, 200.0f};
    float aperture[3] = {1.8f, 16.0f, 2.8f};
    float zoom[3] = {12.0f, 35.0f, 20.0f};
    int flags = 112; // stabiliser present (0x10), switchable (0x20) and on (0x40)
    // The crop's corner and size in fractions of the full frame.
    float cropX = 0.0f, cropY = 0.0f, cropWidth = 1.0f, cropHeight = 1.0f;
};

// Takes the last rectangle of a "set_crop" (camera pixels of the model's full frame: 1920 x 1080
// on a Pyxa Lite, 3840 x 2160 on the others) as the camera's crop; false when it holds none.
bool SimPyxaApplyCrop(const QJsonObject& command, const QString& serialNumber, SSimPyxaOptics& optics);
// Takes the lens values a "set_mft_lens_control" names, each within the lens's range.
void SimPyxaApplyLens(const QJsonObject& command, SSimPyxaOptics& optics);

// State that a Pyxa camera reports in its full "get_settings" reply.
struct SSimPyxaState
{
    QString serialNumber = QStringLiteral("PX200A0001"); // characters 3-5: the model (200: Pyxa Max)
    QString firmwareVersion = QStringLiteral("1.4.2");
    bool uvcMode = false, ndiMode = false, srtMode = false;
    bool autofocus = true;
    bool lens = true; // the Pyxa Max's lens, touch-focus area and their members
    SSimPyxaOptics optics;
};

// The full "get_settings_result" for the handshake's request.
QByteArray SimPyxaFullSettingsReply(const SSimPyxaState& state);
// A "get_settings_result" with the members of one poll: the colour temperature and, when `lens`,
// the lens status, lens info and touch-focus area of those optics.
QByteArray SimPyxaPollReply(int colourTemperature, bool lens, const SSimPyxaOptics& optics = {});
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
