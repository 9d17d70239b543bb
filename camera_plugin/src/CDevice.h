#pragma once

// One virtual camera: its properties, its streams, the active format as the highest any client
// asked for, and the two timers that move pictures. The sink timer empties the application's sink
// stream, hands each picture to the plug-in for the other processes and keeps it for this
// process's own source stream; the source timer paces the queued pictures out to the source
// stream at 29.97 frames per second, counting the ones it discards. Both tick on a pacing thread
// of the device's own (from absolute deadlines, whatever the hosting process's main thread does),
// one tick at a time.

#include "CStream.h"
#include "FramePacer.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CDevice : public CObject, public std::enable_shared_from_this<CDevice>
{
public:
    class IObserver
    {
    public:
        virtual ~IObserver() = default;
        virtual void SendFrame(const std::string& identifier, CMSampleBufferRef buffer) = 0;
        virtual void NotifyDrops(const std::string& identifier, UInt32 count) = 0;
        virtual void ResetDrops(const std::string& identifier) = 0;
    };

    // One frame period at 29.97 frames per second, the pacing window.
    static constexpr int64_t kWindowNs = 33366700;
    static constexpr CMItemCount kBufferQueueCapacity = 31;

    CDevice(CMIOHardwarePlugInRef plugIn, IObserver* observer, bool createNow);
    ~CDevice() override;

    void SetDeviceID(const std::string& identifier) { m_Identifier = identifier; }
    const std::string& GetDeviceID() const { return m_Identifier; }
    // `active` is the format the streams start with; 'mcaf' says 7 until a client asks for one.
    void SetResolutions(VideoResolutionType active, std::vector<VideoResolutionType> allowed);
    VideoResolutionType ActiveResolution() const { return m_Active.load(); }
    const std::vector<VideoResolutionType>& AllowedResolutions() const { return m_Allowed; }

    // The highest format the streams' clients chose, at least 480p.
    VideoResolutionType GetResolution() const;
    // `port` asks for `resolution` (7: stops); the active format becomes the highest asked for.
    void SetResolution(VideoResolutionType resolution, int64_t port);
    // Forgets every port (the assistant numbers them anew after it started again).
    void ResetPorts();
    void NotifyFormatChanged();
    void SetDrops(UInt32 count);
    void ResetDrops() { m_Drops = 0; }
    UInt32 Drops() const { return m_Drops.load(); }
    // A picture received from the assistant, for the source stream.
    void EnqueueFrame(IOSurfaceRef surface, int64_t timestampNs);

    OSStatus StartStream(CMIOStreamID stream);
    OSStatus StopStream(CMIOStreamID stream);
    void StopStreams();
    bool SourceStarted() const;
    OSStatus RegisterStreams(bool publish);
    std::shared_ptr<CSourceStream> AddSourceStream();
    std::shared_ptr<CSinkStream> AddSinkStream();
    std::shared_ptr<CStream> Stream(CMIOStreamID stream) const;
    // No observer call starts after this returns.
    void DetachObserver();

    OSStatus CreateObject() override;
    OSStatus RegisterObject(bool publish) override;
    OSStatus SetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                             const void* qualifier, UInt32 size, const void* data) override;

    // The pacing, one source-timer tick: the frame to show now (owned by the caller), or null.
    CMSampleBufferRef GetNextFrame();
    CMBufferQueueRef FrameQueue() const { return m_BufferQueue; }
    void SetLastDelivered(int64_t ns) { m_Last = ns; }
    int64_t LastDelivered() const { return m_Last.load(); }
    // One sink-timer tick.
    void SinkTick();

private:
    bool AddStream(const std::shared_ptr<CStream>& stream);
    void UpdateStreamLists();
    void StartTimer(bool source);
    void StopTimer(bool source);
    void CountDrops(UInt32 dropped);
    void SourceTick();
    void Tick(bool source);

    std::atomic<VideoResolutionType> m_Active{VideoResolutionType_count};
    VideoResolutionType m_Initial = VideoResolutionType480p;
    std::vector<VideoResolutionType> m_Allowed;
    std::string m_Identifier;

    // Guards the streams and the starting and stopping of streams and timers.
    mutable std::recursive_mutex m_Lock;
    std::map<CMIOStreamID, std::shared_ptr<CStream>> m_Streams;
    CMIOStreamID m_SinkStreamID = 0, m_SourceStreamID = 0;
    // Under m_Lock: the pacing thread, while a timer runs.
    std::unique_ptr<CFramePacer> m_Pacer;
    std::atomic<bool> m_SinkTicking{false}, m_SourceTicking{false};
    // One tick at a time, also while a stopped pacing thread ends its last one.
    std::mutex m_TickMutex;

    CMBufferQueueRef m_BufferQueue = nullptr;
    std::mutex m_PortsMutex;
    std::map<VideoResolutionType, std::set<int64_t>> m_Ports;
    std::atomic<uint64_t> m_Sequence{0};
    std::atomic<UInt32> m_Drops{0};
    std::atomic<int64_t> m_Last{0};

    std::mutex m_ObserverMutex;
    IObserver* m_Observer;
};
