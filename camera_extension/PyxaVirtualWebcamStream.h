// The two streams of a virtual camera: the source stream client applications read, and the sink
// stream the application writes, which admits one application at a time.
#pragma once

#include "CVideoResolution.h"

#include <CoreMediaIO/CMIOExtension.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// One format per resolution, in the given order, '420f' at 29.97 frames per second; a value
// without a size gives 0 x 0; an entry equal to an earlier one is left out.
std::vector<std::shared_ptr<CMIOExtensionStreamFormat>>
MakeStreamFormats(const std::vector<VideoResolutionType>& resolutions);

class PyxaVirtualWebcamDeviceSource;

// What both streams share.
class PyxaVirtualWebcamStreamBase : public CMIOExtensionStreamSource
{
public:
    std::shared_ptr<CMIOExtensionStream> stream;
    std::shared_ptr<CMIOExtensionDevice> device;

    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override { return _streamFormats; }
    long activeFormatIndex() const { return m_ActiveFormatIndex.load(); }
    // An index outside the list is refused ("Invalid index"); the last valid one stays.
    void setActiveFormatIndex(long index);
    std::set<CMIOExtensionProperty> availableProperties() override;
    CMIOExtensionStreamProperties
    streamProperties(const std::set<CMIOExtensionProperty>& properties) override;

protected:
    PyxaVirtualWebcamStreamBase(std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats,
                                std::shared_ptr<CMIOExtensionDevice> device, bool sink);
    // The device's source when it is one of ours; otherwise logs "Unexpected source type".
    std::shared_ptr<PyxaVirtualWebcamDeviceSource> deviceSource(const char* className, const char* operation);
    const std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> _streamFormats;

private:
    const bool m_Sink;
    std::atomic<long> m_ActiveFormatIndex{0};
};

class PyxaVirtualWebcamStreamSource : public PyxaVirtualWebcamStreamBase,
                                      public std::enable_shared_from_this<PyxaVirtualWebcamStreamSource>
{
public:
    static std::shared_ptr<PyxaVirtualWebcamStreamSource>
    Create(const std::string& localizedName, const std::string& streamID,
           const std::vector<VideoResolutionType>& formats, std::shared_ptr<CMIOExtensionDevice> device);
    ~PyxaVirtualWebcamStreamSource() override;

    void setStreamProperties(const CMIOExtensionStreamProperties& streamProperties) override;
    bool authorizedToStartStream(const CMIOExtensionClientRef& client) override;
    void startStream() override;
    void stopStream() override;

private:
    using PyxaVirtualWebcamStreamBase::PyxaVirtualWebcamStreamBase;
};

class PyxaVirtualWebcamStreamSink : public PyxaVirtualWebcamStreamBase,
                                    public std::enable_shared_from_this<PyxaVirtualWebcamStreamSink>
{
public:
    struct Consumed
    {
        CMSampleBufferRef sampleBuffer = nullptr; // owned by the receiver
        uint64_t sequenceNumber = 0;
        CMIOExtensionStreamDiscontinuityFlags discontinuity = CMIOExtensionStreamDiscontinuityFlagNone;
        bool hasMoreSampleBuffers = false;
    };

    static std::shared_ptr<PyxaVirtualWebcamStreamSink>
    Create(const std::string& localizedName, const std::string& streamID,
           const std::vector<VideoResolutionType>& formats, std::shared_ptr<CMIOExtensionDevice> device);
    ~PyxaVirtualWebcamStreamSink() override;

    CMIOExtensionClientRef client() const;
    void setClient(CMIOExtensionClientRef c);

    void setStreamProperties(const CMIOExtensionStreamProperties& streamProperties) override;
    bool authorizedToStartStream(const CMIOExtensionClientRef& client) override;
    void startStream() override;
    void stopStream() override;
    // One sample buffer from `client`; Errors (RuntimeError) when it has sent none, another
    // exception when the platform failed.
    Consumed consumeSampleBuffer(const CMIOExtensionClientRef& client);

private:
    using PyxaVirtualWebcamStreamBase::PyxaVirtualWebcamStreamBase;
    mutable std::mutex m_Mutex;
    CMIOExtensionClientRef m_Client;
};
