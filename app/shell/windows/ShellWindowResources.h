#pragma once

// Registers the icons and pictures of the camera list, the main window and its toolbar
// (":/imgs/res/...") with the resource system; every widget that shows one calls it.
void InitShellWindowResources();
