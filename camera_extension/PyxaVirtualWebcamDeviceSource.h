// One virtual camera: its platform device with a source and a sink stream, the frame queue
// between them, the pacing that picks the frame of each moment, and the two custom properties
// 'mcaf' (the active format while a client reads) and 'drps' (frames dropped).
#pragma once

#include "CVideoResolution.h"
#include "FramePacer.h"
#include "PyxaVirtualWebcamStream.h"

#include <CoreMediaIO/CMIOExtension.h>

#include <atomic>
#include <memory>
#include <mutex>

inline constexpr char CMIOExtensionPropertyDevice_ActiveFormat[] = "4cc_mcaf_glob_0000";
inline constexpr char CMIOExtensionPropertyDevice_Drops[] = "4cc_drps_glob_0000";

class PyxaVirtualWebcamDeviceSource : public CMIOExtensionDeviceSource,
                                      public std::enable_shared_from_this<PyxaVirtualWebcamDeviceSource>
{
public:
    // One frame period at 29.97 frames per second, in nanoseconds.
    static constexpr int64_t W = 33366700;

    // Null when the frame queue cannot be made.
    static std::shared_ptr<PyxaVirtualWebcamDeviceSource>
    Create(const std::string& localizedName, const std::string& legacyDeviceID,
           const std::vector<VideoResolutionType>& formats);
    ~PyxaVirtualWebcamDeviceSource() override;

    std::shared_ptr<CMIOExtensionDevice> device;
    std::shared_ptr<PyxaVirtualWebcamStreamSource> _streamSource;
    std::shared_ptr<PyxaVirtualWebcamStreamSink> _streamSink;

    std::set<CMIOExtensionProperty> availableProperties() override;
    CMIOExtensionDeviceProperties
    deviceProperties(const std::set<CMIOExtensionProperty>& properties) override;
    void setDeviceProperties(const CMIOExtensionDeviceProperties& deviceProperties) override;

    // The frame for this moment, owned by the caller; null when there is none. Pacing thread only.
    CMSampleBufferRef getNextFrame();
    void startStreaming();
    void stopStreaming();
    void startStreamingSink(const CMIOExtensionClientRef& client);
    void stopStreamingSink();
    void notifyFormatChanged();
    void notifyDropCountChanged();

    // The timers' handlers, which tests drive by hand: the source tick sends the frame of the
    // moment; the sink tick starts a pull of what the application sent, unless one still runs.
    void sourceTick();
    void sinkTick();

    // The 'mcaf' value: a resolution type while a client streams, 7 otherwise.
    uint32_t activeFormat() const;
    uint32_t drops() const { return _drops.load(); }
    uint32_t streamingCounter() const { return _streamingCounter.load(); }
    CMBufferQueueRef frameQueue() const { return _bufferQueue; }
    int64_t lastFrameTimestamp() const { return last_frame_timestamp; }
    bool pullInFlight() const { return m_PullInFlight.load(); }
    // For tests: the pacing's memory, and how many drop counts were announced.
    void setLastFrameTimestamp(int64_t timestamp) { last_frame_timestamp = timestamp; }
    uint32_t announcedDrops() const { return m_Announced.load(); }

private:
    PyxaVirtualWebcamDeviceSource();
    void pull(CMIOExtensionClientRef client);
    void countDrop(bool announce);
    CMIOExtensionPropertyState dataState(uint32_t value) const;

    std::atomic<uint32_t> _streamingCounter{0};
    // The sink and source ticks, on a pacing thread of their own while the source stream has
    // clients.
    std::unique_ptr<CFramePacer> m_Pacer;
    CMBufferQueueRef _bufferQueue = nullptr;
    mutable std::mutex m_ClientMutex;
    CMIOExtensionClientRef _client; // the application's sink client; kept after the sink stops
    std::atomic<uint32_t> _drops{0};
    std::atomic<bool> sinkStarted{false};
    int64_t last_frame_timestamp = 0; // pacing thread only
    std::atomic<bool> m_PullInFlight{false};
    std::atomic<uint32_t> m_Announced{0};
};
