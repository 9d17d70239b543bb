// The name of the PulseAudio source under which the audio server publishes a virtual
// microphone, for the server's bridge and for programs that look the source up (the settings
// page's level meter). The device's name is the source's description.
#pragma once

#include <string>

namespace pyxa_coreaudio {

// "pyxa." + the UID with every character other than letters, digits, '_' and '-' made '_'
// (at most 48 of them) + "." + eight hex digits of a hash of the whole UID, so that UIDs that
// differ only in the characters replaced still get names of their own.
std::string PulseSourceNameForDevice(const std::string& deviceUID);

} // namespace pyxa_coreaudio
