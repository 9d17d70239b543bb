// The command dictionaries the application writes into the plug-in deliverables' 'cmdc': to the
// audio driver as the dictionary itself, to the camera endpoint as its keyed archive.
#pragma once

#include <CoreFoundation/CFRuntime.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plugin_commands {

// Each deliverable watches this process and removes its devices when it ends.
NSRef<NSDictionary> Connect(int32_t pid);
// A virtual camera and microphone pair for one camera; `resolutions` are video format numbers.
NSRef<NSDictionary> CreateDevice(const std::string& displayName, const std::string& identifier,
                                 const std::vector<uint32_t>& resolutions);
NSRef<NSDictionary> DestroyDevice(const std::string& identifier);
NSRef<NSDictionary> DestroyAllDevices();

} // namespace plugin_commands
