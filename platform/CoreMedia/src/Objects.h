// The objects behind the Core Media and Core Video references.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace pyxa_media {

#define PYXA_MEDIA_TYPE(Name)                                                                                \
    CFTypeID typeID() const override                                                                         \
    {                                                                                                        \
        static const CFTypeID id = pyxa_media::RegisteredTypeID(Name);                                       \
        return id;                                                                                           \
    }                                                                                                        \
    const char* className() const override                                                                   \
    {                                                                                                        \
        return Name;                                                                                         \
    }

} // namespace pyxa_media

struct opaqueCMFormatDescription : pyxa_media::CMObject
{
    PYXA_MEDIA_TYPE("CMFormatDescription")
    CMMediaType mediaType = 0;
    FourCharCode subType = 0;
    // video
    std::vector<std::vector<uint8_t>> parameterSets;
    int nalUnitHeaderLength = 0;
    CMVideoDimensions dimensions{0, 0};
    // audio
    AudioStreamBasicDescription asbd{};
};

struct OpaqueCMBlockBuffer : pyxa_media::CMObject
{
    PYXA_MEDIA_TYPE("CMBlockBuffer")
    uint8_t* data = nullptr; // not owned
    size_t length = 0;
};

struct opaqueCMSampleBuffer : pyxa_media::CMObject
{
    PYXA_MEDIA_TYPE("CMSampleBuffer")
    ~opaqueCMSampleBuffer() override;
    CMBlockBufferRef dataBuffer = nullptr;              // retained
    CMFormatDescriptionRef formatDescription = nullptr; // retained
    CMItemCount numSamples = 0;
    std::vector<CMSampleTimingInfo> timing;
    std::vector<size_t> sizes;
    CVImageBufferRef imageBuffer = nullptr; // retained
};

struct PlaneLayout
{
    size_t offset, bytesPerRow, width, height;
};

struct __IOSurface : pyxa_media::CMObject
{
    PYXA_MEDIA_TYPE("IOSurface")
    ~__IOSurface() override;
    int fd = -1;
    uint8_t* base = nullptr;
    size_t allocSize = 0;
    size_t width = 0, height = 0;
    uint32_t pixelFormat = 0;
    std::vector<PlaneLayout> planes;
    // This process's uses (IOSurface.h); what other processes hold reaches it through the
    // messages' holds (platform/ipc/Surfaces.h).
    std::atomic<int32_t> useCount{0};
    std::function<void()> idle; // set once, before the surface is shared
    bool received = false;      // mapped from another process's memory, read-only
};

struct __CVBuffer : pyxa_media::CMObject
{
    PYXA_MEDIA_TYPE("CVPixelBuffer")
    ~__CVBuffer() override;
    IOSurfaceRef surface = nullptr; // retained, and counted as one use while the buffer lives
};
