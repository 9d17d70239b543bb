/*
 * Wraps the Core Audio calls that link the application to the audio driver. Lookups turn a bundle
 * or device identifier into an object id, with 0 for none. No state is kept here: the listeners
 * and the IO callback get their observer or ring back through the data pointer given at
 * registration, so that object must outlive the registration. Playback runs from StartPlayback,
 * which fills in the callback id, to StopPlayback, which needs that id to end it.
 */
#include "streaming/CoreAudioHelper.h"

#include <pyxa_coreaudio/ClientCalls.h>

#include "base/FmtTxt.h"
#include "streaming/SPlayoutRing.h"

namespace CoreAudioHelper {
namespace {

constexpr AudioObjectPropertySelector kCommand = 'cmdc', kVersion = 'epvb';

void Info(const base::CFmtTxt<>& text)
{
    base::LogRecord(text, logrec_info);
}

// Adding and removing a listener both build their address here, because Core Audio removes a
// listener only when address, function and data pointer match those it was added with.
AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard};
}

OSStatus OnDevices(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                   void* data)
{
    Info(base::CFmtTxt<>("AudioDevicesListener %0%  addresses %1%").Arg(object).Arg(count));
    // The void pointer must have been made from an IDevicesObserver*, as the typed parameter of
    // AddDevicesListener ensures; in a class with several bases the address of the whole object
    // may differ.
    auto* observer = static_cast<IDevicesObserver*>(data);
    for (UInt32 i = 0; i < count; ++i)
        if (addresses[i].mSelector == kAudioHardwarePropertyDevices)
            observer->OnAudioDevicesChanged();
    return kAudioHardwareNoError;
}

OSStatus OnRunning(AudioObjectID device, UInt32 count, const AudioObjectPropertyAddress* addresses,
                   void* data)
{
    Info(base::CFmtTxt<>("AudioPropertyListener %0%  addresses %1%").Arg(device).Arg(count));
    auto* observer = static_cast<IPropertyObserver*>(data);
    for (UInt32 i = 0; i < count; ++i) {
        if (addresses[i].mSelector != kAudioDevicePropertyDeviceIsRunningSomewhere)
            continue;
        const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyDeviceIsRunningSomewhere);
        // The notification says that the property changed, not to what, so the value is read here.
        // When the read fails, running stays 0 and the observer is told false.
        UInt32 running = 0, size = sizeof running;
        const OSStatus status = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &running);
        Info(base::CFmtTxt<>("AudioPropertyListener %0% (%1%)").Arg(status).Arg(running));
        observer->OnDeviceRunningChanged(device, running != 0);
    }
    return kAudioHardwareNoError;
}

// The IOProc, on the audio hardware's IO thread: no allocation, the ring's lock only for its end.
OSStatus Play(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
              AudioBufferList* output, const AudioTimeStamp* outputTime, void* data)
{
    const auto* ring = static_cast<const SPlayoutRing*>(data);
    if (!ring || !output || output->mNumberBuffers == 0 || !outputTime)
        return kAudioHardwareNoError;
    // This constant combines two flags, so comparing with the constant itself demands both a
    // sample time and a host time; a non-zero test would accept either one.
    if ((outputTime->mFlags & kAudioTimeStampSampleHostTimeValid) != kAudioTimeStampSampleHostTimeValid)
        return kAudioHardwareNoError;
    AudioBuffer& buffer = output->mBuffers[0];
    if (!buffer.mData)
        return kAudioHardwareNoError;
    // The position comes from the host time of this very buffer, not from a running count, so a
    // skipped cycle does not shift the sound that follows.
    ring->Read(ring->PositionAt(outputTime->mHostTime), buffer.mDataByteSize / SPlayoutRing::kFrameBytes,
               static_cast<float*>(buffer.mData));
    return kAudioHardwareNoError;
}

AudioObjectID Lookup(const std::string& uid)
{
    return pyxa_coreaudio::TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, uid);
}

} // namespace

OSStatus SendCommand(AudioObjectID plugIn, CFDictionaryRef command)
{
    CFStringRef type = CFCopyTypeIDDescription(CFGetTypeID(command));
    Info(base::CFmtTxt<>("Send command Audio %0%").Arg(type ? type->utf8() : std::string()));
    if (type)
        CFRelease(type);
    const OSStatus status = pyxa_coreaudio::SendCommand(plugIn, command);
    Info(base::CFmtTxt<>("Send command Audio res=%0%").Arg(status));
    return status;
}

AudioObjectID GetAudioPlugin(const std::string& bundleID)
{
    const AudioObjectPropertyAddress bidp = Address(kAudioHardwarePropertyTranslateBundleIDToPlugIn);
    UInt32 size = 0;
    OSStatus status = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &bidp, 0, nullptr, &size);
    Info(base::CFmtTxt<>("GetAudioPlugin result %0% dataSize %1%").Arg(status).Arg(size));
    if (status != kAudioHardwareNoError && size == 0)
        return 0;
    CFStringRef qualifier = CFStringCreateWithCString(nullptr, bundleID.c_str(), kCFStringEncodingUTF8);
    if (!qualifier)
        return 0;
    AudioObjectID plugIn = 0;
    size = sizeof plugIn;
    // The qualifier is passed by address: Core Audio expects a pointer to the CFStringRef and the
    // size of that reference, not of the text.
    status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &bidp, sizeof qualifier, &qualifier, &size,
                                        &plugIn);
    CFRelease(qualifier);
    Info(base::CFmtTxt<>("GetAudioPlugin result %0%  dataSize %1%  plugin %2%")
             .Arg(status)
             .Arg(size)
             .Arg(plugIn));
    if (status != kAudioHardwareNoError)
        return 0;
    const AudioObjectPropertyAddress version = Address(kVersion);
    // An unknown bundle can come back as success with id 0, hence the test of plugIn. The version
    // is only logged: a failed read of it does not change the result.
    if (plugIn && AudioObjectHasProperty(plugIn, &version)) {
        status = AudioObjectGetPropertyDataSize(plugIn, &version, 0, nullptr, &size);
        Info(base::CFmtTxt<>("GetAudioPlugin result %0% dataSize %1%").Arg(status).Arg(size));
        CFStringRef text = nullptr;
        size = sizeof text;
        status = AudioObjectGetPropertyData(plugIn, &version, 0, nullptr, &size, &text);
        Info(base::CFmtTxt<>("GetAudioPlugin result %0% dataSize %1% plugin %2%")
                 .Arg(status)
                 .Arg(size)
                 .Arg(status == kAudioHardwareNoError && text ? text->utf8() : std::string()));
        if (status == kAudioHardwareNoError && text)
            CFRelease(text);
    }
    return plugIn;
}

// For identifier cam1 the output device is aud_cam1_source and the microphone aud_cam1, which is
// looked up only once the output device is known.
bool ConnectToAudioDevice(const std::string& identifier, AudioObjectID& playout, AudioObjectID& microphone)
{
    bool found = true;
    if (playout == 0) {
        const std::string uid = "aud_" + identifier + "_source";
        playout = Lookup(uid);
        Info(base::CFmtTxt<>("ConnectToAudioDevice %0%(%1%)").Arg(uid).Arg(playout));
        found = playout != 0;
    }
    if (found && microphone == 0) {
        const std::string uid = "aud_" + identifier;
        microphone = Lookup(uid);
        Info(base::CFmtTxt<>("ConnectToAudioDevice %0% id(%1%)").Arg(uid).Arg(microphone));
        found = microphone != 0;
    }
    // All or nothing: if playout is found as 41 but the microphone is missing, both go back to 0,
    // and a later call starts from the beginning.
    if (!found)
        playout = microphone = 0;
    return found;
}

OSStatus AddDevicesListener(IDevicesObserver* observer)
{
    const AudioObjectPropertyAddress address = Address(kAudioHardwarePropertyDevices);
    return AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, OnDevices, observer);
}

OSStatus RemoveDevicesListener(IDevicesObserver* observer)
{
    const AudioObjectPropertyAddress address = Address(kAudioHardwarePropertyDevices);
    return AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address, OnDevices, observer);
}

// The listener goes in before the read, so a start between the two is not lost; it may instead be
// reported twice, by the callback and through `running`.
OSStatus AddRunningListener(AudioObjectID device, IPropertyObserver* observer, bool& running)
{
    running = false;
    const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyDeviceIsRunningSomewhere);
    const OSStatus status = AudioObjectAddPropertyListener(device, &address, OnRunning, observer);
    if (status != kAudioHardwareNoError)
        return status;
    // A client that started before the listener was in place is heard only through this read.
    UInt32 value = 0, size = sizeof value;
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value) == kAudioHardwareNoError)
        running = value != 0;
    return status;
}

OSStatus RemoveRunningListener(AudioObjectID device, IPropertyObserver* observer)
{
    const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyDeviceIsRunningSomewhere);
    return AudioObjectRemovePropertyListener(device, &address, OnRunning, observer);
}

// The ring's address is handed to the IO callback, so the ring must neither move nor be freed
// while playback runs. On failure callback ends up null, which SVirtualDevice::IsAudioConnected
// reads as not connected.
OSStatus StartPlayback(AudioObjectID playout, SPlayoutRing* ring, AudioDeviceIOProcID& callback)
{
    OSStatus status = AudioDeviceCreateIOProcID(playout, Play, ring, &callback);
    Info(base::CFmtTxt<>("ConnectToAudioDevice AudioDeviceCreateIOProcID res = %0%").Arg(status));
    if (status != kAudioHardwareNoError) {
        callback = nullptr;
        return status;
    }
    status = AudioDeviceStart(playout, callback);
    if (status != kAudioHardwareNoError) {
        AudioDeviceDestroyIOProcID(playout, callback);
        callback = nullptr;
    }
    return status;
}

// Can be called twice, or after a failed start: a null callback returns at once. The status
// returned is that of the stop alone; the id is destroyed and cleared whatever it says.
OSStatus StopPlayback(AudioObjectID playout, AudioDeviceIOProcID& callback)
{
    if (!callback)
        return kAudioHardwareNoError;
    const OSStatus status = AudioDeviceStop(playout, callback);
    AudioDeviceDestroyIOProcID(playout, callback);
    callback = nullptr;
    return status;
}

} // namespace CoreAudioHelper
