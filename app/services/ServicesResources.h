#pragma once

// Registers the images of the services' windows (the application icon, the message window's
// border). The windows call it, so a program need not.
void InitServicesResources();
