// The camera side of the channel to the plug-in deliverables: finding the camera endpoint (the
// camera extension's provider) and its devices, commands into its 'cmdc', the listeners of the
// device list and of a virtual camera's active format, its dropped-picture counter, and the
// sink stream the application feeds.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <CoreVideo/CoreVideo.h>

#include <cstdint>
#include <string>

class NSDictionary;

namespace CMIOHelper {

// Called on the layer's notification thread.
class IDevicesObserver
{
public:
    virtual void OnCameraDevicesChanged() = 0;

protected:
    ~IDevicesObserver() = default;
};

class IPropertyObserver
{
public:
    virtual void OnActiveFormatChanged(CMIODeviceID device, uint32_t value) = 0;

protected:
    ~IPropertyObserver() = default;
};

// The custom properties of the deliverables.
enum : CMIOObjectPropertySelector
{
    kCommand = 0x636d6463,      // 'cmdc'
    kVersion = 0x65707662,      // 'epvb'
    kActiveFormat = 0x6d636166, // 'mcaf'
    kDropCount = 0x64727073,    // 'drps'
};

// Writes the keyed archive of `command` into the object's 'cmdc'.
OSStatus SendCommand(CMIOObjectID object, const NSDictionary* command);
// The provider of the bundle; 0 when there is none.
CMIOObjectID GetExtensionProvider(const std::string& bundleID);
// The virtual camera of `identifier` with its two streams. A device of another plug-in comes back
// with the outs untouched; one without a sink stream gives 0.
CMIODeviceID GetDeviceIds(CMIOObjectID endpoint, const std::string& identifier, CMIOStreamID& sinkStream,
                          CMIOStreamID& sourceStream);

OSStatus AddDevicesListener(IDevicesObserver* observer);
OSStatus RemoveDevicesListener(IDevicesObserver* observer);
// Adds the listener (`added` tells whether it is in place), then reads the current value into
// `value`.
OSStatus AddActiveFormatListener(CMIODeviceID device, IPropertyObserver* observer, uint32_t& value,
                                 bool& added);
OSStatus RemoveActiveFormatListener(CMIODeviceID device, IPropertyObserver* observer);

// 0 unless the read succeeded.
uint32_t GetDropCount(CMIODeviceID device);
OSStatus ResetDropCount(CMIODeviceID device);

// Takes the sink stream's queue and starts the stream; on failure the queue is released and null.
OSStatus StartSinkStream(CMIODeviceID device, CMIOStreamID sinkStream, CMSimpleQueueRef& queue);
// Stops the stream and releases the queue (null afterwards).
OSStatus StopSinkStream(CMIODeviceID device, CMIOStreamID sinkStream, CMSimpleQueueRef& queue);

// Samples last this long: 1000/29970 s.
constexpr int64_t kFrameDurationValue = 1000;
constexpr int32_t kFrameDurationTimescale = 29970;

// Enqueues one sample buffer of `picture` presented at `presentationNs` (host nanoseconds). The
// first after an invalid `nextTime` carries the discontinuity flag. `reset`, or a full queue,
// empties the queue first. `sequence` and `nextTime` advance even when no buffer could be made.
void PushFrame(CVPixelBufferRef picture, int64_t presentationNs, CMTime& nextTime, uint64_t& sequence,
               CMSimpleQueueRef queue, bool reset);

} // namespace CMIOHelper
