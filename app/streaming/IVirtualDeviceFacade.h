// What the sessions manager and its animation need of the virtual-device facade (the
// application's side of the virtual cameras and microphones), and how the facade reports the
// client applications that start and stop reading them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CoreVideo/CoreVideo.h>

class IVirtualDeviceFacade
{
public:
    // Called on the platform's property-listener threads, never with the facade's lock held.
    class IObserver
    {
    public:
        // A client application started reading: kind 0 is the virtual camera (format = its active
        // video format), 1 the virtual microphone (format 0).
        virtual void DeviceStreamStart(const std::string& identifier, int format, int64_t clientKind) = 0;
        virtual void DeviceStreamStop(const std::string& identifier, int64_t clientKind) = 0;

    protected:
        ~IObserver() = default;
    };

    virtual ~IVirtualDeviceFacade() = default;

    // Announces a camera's virtual devices under `displayName`, offering `resolutions` (video format
    // numbers); `anchorNs` (host nanoseconds) is sample time 0 of its microphone.
    virtual void CreateCamera(const std::string& displayName, const std::string& identifier,
                              const std::vector<uint32_t>& resolutions, int64_t anchorNs) = 0;
    virtual void DestroyCamera(const std::string& identifier) = 0;
    virtual void DestroyAllCameras() = 0;

    // Pushes a picture into the camera's virtual camera unless nobody reads it; `dropCount` receives
    // the pictures the virtual camera dropped so far. `firstPicture` empties its queue first.
    virtual void PushVideoFrame(const std::string& identifier, CVPixelBufferRef picture, int64_t timestamp,
                                int64_t presentationNs, uint32_t& dropCount, bool firstPicture) = 0;
    // Writes interleaved stereo float samples into the camera's virtual microphone.
    virtual void PushAudio(const std::string& identifier, int64_t sampleTime, uint64_t hostTime,
                           uint64_t frameCount, const float* samples, uint64_t byteCount) = 0;
    // Resets the dropped-picture counters of every virtual camera.
    virtual void ResetDrops() = 0;
};
