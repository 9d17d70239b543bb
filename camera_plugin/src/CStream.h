#pragma once

// A virtual camera's streams: the source stream that client programs read and, in the
// application's process, the sink stream that the application writes pictures into. Each has a
// simple queue of 31 sample buffers that the framework hands to the program, and a clock.

#include "CObject.h"

#include <CoreMedia/CoreMedia.h>

#include <atomic>
#include <mutex>

class CStream : public CObject
{
public:
    static constexpr int32_t kQueueCapacity = 31;

    CStream(VideoResolutionType resolution, const std::vector<VideoResolutionType>& allowed, bool isSource,
            bool createNow, CObject* owner);
    ~CStream() override;

    virtual bool isSource() const = 0;

    void StartStream();
    void StopStream();
    bool StreamStarted() const { return m_Started.load(); }
    // The format a client chose ('pft '); 480p when none.
    VideoResolutionType GetResolution() const;
    OSStatus CopyBufferQueue(CMIODeviceStreamQueueAlteredProc proc, void* refCon, CMSimpleQueueRef* queue);
    OSStatus CreateObject() override;
    OSStatus RegisterObject(bool publish) override;

protected:
    void Altered(void* token);
    CMSimpleQueueRef m_Queue = nullptr;

private:
    CMIOStreamClockRef m_Clock = nullptr;
    std::atomic<bool> m_Started{false};
    std::atomic<bool> m_Published{false};
    std::mutex m_Mutex; // the queue-altered proc
    CMIODeviceStreamQueueAlteredProc m_Proc = nullptr;
    void* m_RefCon = nullptr;
};

class CSourceStream : public CStream
{
public:
    using CStream::CStream;
    bool isSource() const override { return true; }
    // Puts the buffer (the caller's reference) into the queue for the program; a full queue drops it.
    void SendSampleBuf(CMSampleBufferRef buffer);
};

class CSinkStream : public CStream
{
public:
    using CStream::CStream;
    bool isSource() const override { return false; }
    // The oldest buffer the application enqueued, owned by the caller; null when none.
    CMSampleBufferRef ConsumeSampleBuf();
};
