#pragma once

// Registers the settings widgets' icons (":/imgs/res/...") with the resource system. A static
// library's resources are not registered by themselves; every widget that shows one calls this.
void InitSettingsResources();
