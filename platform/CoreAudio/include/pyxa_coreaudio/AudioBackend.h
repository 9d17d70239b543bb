// Where the client calls of AudioHardware.h go (stand-in extension). By default they go to
// pyxa-audio-server; a test can put an in-process backend in its place (FakeAudioSystem.h).
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <memory>

namespace pyxa_coreaudio {

class IAudioBackend
{
public:
    virtual ~IAudioBackend() = default;
    virtual Boolean HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
    virtual OSStatus IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        Boolean* outIsSettable) = 0;
    virtual OSStatus GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         UInt32 qualifierSize, const void* qualifier, UInt32* outSize) = 0;
    virtual OSStatus GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                     void* outData) = 0;
    virtual OSStatus SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32 size,
                                     const void* data) = 0;
    virtual OSStatus AddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         AudioObjectPropertyListenerProc listener, void* clientData) = 0;
    virtual OSStatus RemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            AudioObjectPropertyListenerProc listener, void* clientData) = 0;
    virtual OSStatus CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                    AudioDeviceIOProcID* outID) = 0;
    virtual OSStatus DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) = 0;
    virtual OSStatus Start(AudioObjectID device, AudioDeviceIOProcID id) = 0;
    virtual OSStatus Stop(AudioObjectID device, AudioDeviceIOProcID id) = 0;
};

// Null goes back to the audio server. The backend in use when a call starts serves it to the end.
void SetAudioBackend(std::shared_ptr<IAudioBackend> backend);
std::shared_ptr<IAudioBackend> CurrentAudioBackend();

} // namespace pyxa_coreaudio
