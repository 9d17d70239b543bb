#pragma once

// What the dialogs share: their resources and the parts of the hosting program they show.

#include <QSize>
#include <QString>

namespace dialogs {

// Registers the library's resource file (icons, switch images, the licences page); the
// dialogs call it, so a program need not.
void InitResources();

// The hosting program's icon, from its own resources; where it has none, the place stays empty.
inline const QString kAppIconResource = QStringLiteral(":/imgs/res/pwa_icon.svg");
inline const QSize kAppIconSize(75, 75);

// The name the hosting program shows for itself ("Pyxa Webcam App", "Pyxa Crash Reporter"):
// the application's display name, which each program sets at start
// (QGuiApplication::setApplicationDisplayName).
QString ProgramDisplayName();

} // namespace dialogs
