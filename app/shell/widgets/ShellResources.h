#pragma once

// Registers the shell widgets' icons (":/imgs/res/...") with the resource system; every widget
// that shows one calls it.
void InitShellResources();
