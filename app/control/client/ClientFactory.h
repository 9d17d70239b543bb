// Makes the control client of a camera's family. The client is made on the caller's thread and
// not yet started: the caller moves it to its own thread and runs it (CameramanClient.h).
#pragma once

#include "control/CameraTables.h"
#include "control/client/CameramanClient.h"
#include "discovery/ServiceType.h"

#include <QHostAddress>
#include <QString>

#include <memory>

namespace cameraman {

// What every family's client is made with.
struct SClientIdentity
{
    QHostAddress host;
    quint16 port = 0;
    QString name;     // the camera's name, in the client's log lines
    QString clientId; // this application's identifier at the camera
    QString appName;
    QString appVersion;
    DeviceType deviceType = 0; // Pyxa family only
    bool decodesH265 = false;  // Pyxa family only: this host decodes H.265
};

// nullptr for a family other than the three.
std::unique_ptr<CCameramanClient> MakeFamilyClient(EServiceType family, const SClientIdentity& identity);

} // namespace cameraman
