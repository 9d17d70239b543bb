// Client calls that the programs driving a virtual microphone share (the recorder, the benchmark
// and the tests): the system object's look-ups and the command channel of a driver's plug-in.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <variant>

namespace pyxa_coreaudio {

// The system object's translation of a text to an object: a bundle identifier to its plug-in
// ('bidp') or a device UID to the device ('uidd'); 0 when the text names none.
AudioObjectID TranslateToObject(AudioObjectPropertySelector selector, const std::string& text);

// A command dictionary of texts and 32-bit numbers; the caller releases it.
using CommandEntry = std::pair<const char*, std::variant<const char*, int>>;
CFDictionaryRef MakeCommand(std::initializer_list<CommandEntry> entries);

// Writes a command dictionary into the plug-in object's 'cmdc'.
OSStatus SendCommand(AudioObjectID plugIn, CFDictionaryRef command);

} // namespace pyxa_coreaudio
