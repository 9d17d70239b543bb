#pragma once

// What the application runs on: the sessions manager with the virtual devices, and the camera
// extension's installer.

#include "shell/windows/SourceSessions.h"

// The camera list's sessions and extension check, as the application uses them.
SSourceBackends MakeApplicationBackends();

// The installer mode's work: installs (or uninstalls) the camera extension; the exit code.
int InstallCameraExtension(bool uninstall);
