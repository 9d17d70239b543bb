/*
 * Wraps two common property calls: looking up an object by a string qualifier, and writing a
 * command dictionary to a plug-in.
 */
#include <pyxa_coreaudio/ClientCalls.h>

namespace pyxa_coreaudio {

AudioObjectID TranslateToObject(AudioObjectPropertySelector selector, const std::string& text)
{
    CFStringRef qualifier = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    if (!qualifier)
        return kAudioObjectUnknown;
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    AudioObjectID object = kAudioObjectUnknown;
    UInt32 size = sizeof object;
    // The qualifier is the string reference itself, so its address and pointer size are passed,
    // not the characters.
    const OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof qualifier,
                                                       &qualifier, &size, &object);
    CFRelease(qualifier);
    // A failed call and a lookup without a match look the same to the caller.
    return status == kAudioHardwareNoError ? object : kAudioObjectUnknown;
}

OSStatus SendCommand(AudioObjectID plugIn, CFDictionaryRef command)
{
    const AudioObjectPropertyAddress address{'cmdc', kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementWildcard};
    // Likewise passes the dictionary's reference by address; the caller keeps its own reference.
    return AudioObjectSetPropertyData(plugIn, &address, 0, nullptr, sizeof command, &command);
}

} // namespace pyxa_coreaudio
