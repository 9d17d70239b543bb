// The client calls: argument checks, then the backend in use.
#include <CoreAudio/AudioHardware.h>
#include <pyxa_coreaudio/AudioBackend.h>

#include "RemoteBackend.h"

#include <mutex>

namespace pyxa_coreaudio {
namespace {

// Held just long enough to copy or replace g_Backend, so a backend's own calls run without it and
// may come back into this API.
std::mutex g_Mutex;
// Null until SetAudioBackend supplies a backend; while it is null, CurrentAudioBackend falls
// through to the server's.
std::shared_ptr<IAudioBackend> g_Backend;

} // namespace

// Replaces the backend for later calls; null goes back to the server's. A call already running
// keeps the backend it started with, through its own shared_ptr.
void SetAudioBackend(std::shared_ptr<IAudioBackend> backend)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Backend = std::move(backend);
}

// Gives out a counted copy, so a backend replaced in the middle of a call lives until that call
// returns.
std::shared_ptr<IAudioBackend> CurrentAudioBackend()
{
    {
        // The inner scope drops the lock before the static below is set up: RemoteBackend::Create
        // runs without g_Mutex held, and the language guarantees that it runs once even when
        // threads race here.
        std::lock_guard<std::mutex> lock(g_Mutex);
        if (g_Backend)
            return g_Backend;
    }
    // The server's backend lives for the process: its threads may still deliver while it exits.
    static std::shared_ptr<IAudioBackend>* remote =
        new std::shared_ptr<IAudioBackend>(RemoteBackend::Create());
    return *remote;
}

} // namespace pyxa_coreaudio

using pyxa_coreaudio::CurrentAudioBackend;

extern "C" {

// There is no status to return, so a null address reads as "no such property".
Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress)
{
    return inAddress ? CurrentAudioBackend()->HasProperty(inObjectID, *inAddress) : false;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable)
{
    if (!inAddress || !outIsSettable)
        return kAudioHardwareIllegalOperationError;
    return CurrentAudioBackend()->IsPropertySettable(inObjectID, *inAddress, outIsSettable);
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize)
{
    // A qualifier is optional, but its size and pointer must agree: size 8 with a null pointer is
    // refused, while size 0 passes whatever the pointer is.
    if (!inAddress || !outDataSize || (inQualifierDataSize && !inQualifierData))
        return kAudioHardwareIllegalOperationError;
    return CurrentAudioBackend()->GetPropertyDataSize(inObjectID, *inAddress, inQualifierDataSize,
                                                      inQualifierData, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData)
{
    // `ioDataSize` is read as the room in `outData` and written with the size delivered, so both
    // pointers are required.
    if (!inAddress || !ioDataSize || !outData || (inQualifierDataSize && !inQualifierData))
        return kAudioHardwareIllegalOperationError;
    return CurrentAudioBackend()->GetPropertyData(inObjectID, *inAddress, inQualifierDataSize,
                                                  inQualifierData, ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32 inDataSize, const void* inData)
{
    // Null data is accepted with size 0, so a write without a payload still reaches the backend.
    if (!inAddress || (inDataSize && !inData) || (inQualifierDataSize && !inQualifierData))
        return kAudioHardwareIllegalOperationError;
    return CurrentAudioBackend()->SetPropertyData(inObjectID, *inAddress, inQualifierDataSize,
                                                  inQualifierData, inDataSize, inData);
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData)
{
    // `inClientData` is not checked: it is the caller's own value, and null is valid.
    if (!inAddress || !inListener)
        return kAudioHardwareIllegalOperationError;
    return CurrentAudioBackend()->AddPropertyListener(inObjectID, *inAddress, inListener, inClientData);
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID,
                                           const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData)
{
    if (!inAddress || !inListener)
        return kAudioHardwareIllegalOperationError;
    return CurrentAudioBackend()->RemovePropertyListener(inObjectID, *inAddress, inListener, inClientData);
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID)
{
    // The ID is the one handle for starting, stopping and destroying the proc, so a call with
    // nowhere to put it is refused before anything is registered.
    if (!inProc || !outIOProcID)
        return kAudioHardwareIllegalOperationError;
    return CurrentAudioBackend()->CreateIOProcID(inDevice, inProc, inClientData, outIOProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID)
{
    if (!inIOProcID)
        return kAudioHardwareIllegalOperationError;
    return CurrentAudioBackend()->DestroyIOProcID(inDevice, inIOProcID);
}

// A null proc ID is not refused here, unlike in AudioDeviceDestroyIOProcID; the backend decides
// what it means. The same goes for AudioDeviceStop.
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID)
{
    return CurrentAudioBackend()->Start(inDevice, inProcID);
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID)
{
    return CurrentAudioBackend()->Stop(inDevice, inProcID);
}

} // extern "C"
