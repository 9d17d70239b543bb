// The sound side of the channel to the plug-in deliverables: finding the audio driver's plug-in
// object and a camera's device pair, commands into its 'cmdc', the listeners of the device list
// and of a microphone running somewhere, and the play-out of a ring into the hidden output device.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <string>

struct SPlayoutRing;

namespace CoreAudioHelper {

// Called on the layer's notification thread.
class IDevicesObserver
{
public:
    virtual void OnAudioDevicesChanged() = 0;

protected:
    ~IDevicesObserver() = default;
};

class IPropertyObserver
{
public:
    virtual void OnDeviceRunningChanged(AudioObjectID device, bool running) = 0;

protected:
    ~IPropertyObserver() = default;
};

// Writes `command` itself into the plug-in object's 'cmdc' (a property-list property).
OSStatus SendCommand(AudioObjectID plugIn, CFDictionaryRef command);
// The driver's plug-in object; 0 when there is none.
AudioObjectID GetAudioPlugin(const std::string& bundleID);
// The hidden output device ("aud_" + identifier + "_source") and the microphone ("aud_" +
// identifier) of a camera, each looked up while its out is 0. False, with both 0, when one is
// missing.
bool ConnectToAudioDevice(const std::string& identifier, AudioObjectID& playout, AudioObjectID& microphone);

OSStatus AddDevicesListener(IDevicesObserver* observer);
OSStatus RemoveDevicesListener(IDevicesObserver* observer);
// Adds the listener, then reads whether the device already runs somewhere into `running` (false
// when the read fails).
OSStatus AddRunningListener(AudioObjectID device, IPropertyObserver* observer, bool& running);
OSStatus RemoveRunningListener(AudioObjectID device, IPropertyObserver* observer);

// Plays `ring` into the device through an IOProc until StopPlayback.
OSStatus StartPlayback(AudioObjectID playout, SPlayoutRing* ring, AudioDeviceIOProcID& callback);
OSStatus StopPlayback(AudioObjectID playout, AudioDeviceIOProcID& callback);

} // namespace CoreAudioHelper
