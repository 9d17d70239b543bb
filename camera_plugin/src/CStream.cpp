/*
 * Carries sample buffers between this plug-in and a program through a CoreMediaIO stream object.
 * On a source stream SendSampleBuf enqueues and the program dequeues; on a sink stream the program
 * enqueues and ConsumeSampleBuf dequeues. Both then call Altered, which reaches the program only
 * once CopyBufferQueue has stored its callback. Starting and stopping merely set a flag here:
 * neither empties the queue nor blocks it.
 */
#include "CStream.h"
#include "PluginLog.h"

namespace {

constexpr UInt32 kCodec = 0x79343230; // 'y420'
constexpr Float64 kRate = 29.97;

} // namespace

CStream::CStream(VideoResolutionType resolution, const std::vector<VideoResolutionType>& allowed,
                 bool isSource, bool createNow, CObject* owner)
    : CObject(owner)
{
    m_Class = kCMIOStreamClassID;
    if (CMIOStreamClockCreate(nullptr, CFSTR("Pyxa::VCam::Video::Clock"), this, CMTimeMake(1, 10), 100, 10,
                              &m_Clock) != noErr)
        m_Clock = nullptr;
    // Virtual calls made during construction run CStream's own versions, so an override in a
    // derived class would not be reached here.
    if (createNow && CreateObject() == noErr)
        RegisterObject(true);
    LOG_PURPLE("resolution: %d", resolution);
    // The parameter is used because isSource() is still pure virtual while this constructor runs.
    SetProperty(kCMIOStreamPropertyDirection, SProperty::NewUInt32(isSource ? 1 : 0, true));
    SetProperty(kCMIOStreamPropertyFormatDescription, SProperty::NewVideoFormat({kCodec, resolution}, true));
    if (!allowed.empty())
        SetProperty(0x70726664 /* 'prfd' */, SProperty::NewVideoFormat({kCodec, allowed.front()}, true));
    std::vector<SVideoFormat> formats;
    for (VideoResolutionType r : allowed)
        formats.push_back({kCodec, r});
    SetProperty(kCMIOStreamPropertyFormatDescriptions, SProperty::NewVideoFormats(std::move(formats), false));
    SetProperty(kCMIOStreamPropertyFrameRate, SProperty::NewFloat64(kRate, true));
    SetProperty(kCMIOStreamPropertyFrameRates, SProperty::NewFloat64Vector({kRate}, false));
    SetProperty(0x66727267 /* 'frrg' */, SProperty::NewAudioValueRange({{kRate, kRate}}, false));
    SetProperty(0x6d667274 /* 'mfrt' */, SProperty::NewFloat64(kRate, true));
    SetProperty(0x706d636c /* 'pmcl' */, SProperty::NewClock(m_Clock, false));
    CMSimpleQueueCreate(nullptr, kQueueCapacity, &m_Queue);
}

CStream::~CStream()
{
    if (m_Published)
        RegisterObject(false);
    if (m_Clock) {
        CMIOStreamClockInvalidate(m_Clock);
        CFRelease(m_Clock);
    }
    if (m_Queue) {
        // The queue holds bare pointers and does not release them, so buffers still waiting must
        // be released one by one before the queue goes.
        while (const void* b = CMSimpleQueueDequeue(m_Queue))
            CFRelease(static_cast<CFTypeRef>(b));
        CFRelease(m_Queue);
    }
}

void CStream::StartStream()
{
    if (m_Started)
        return;
    LOG_INFO("+ %s ", isSource() ? "Source" : "Sink");
    m_Started = true;
    LOG_INFO("-");
}

void CStream::StopStream()
{
    LOG_INFO("+ %s ", isSource() ? "Source" : "Sink");
    m_Started = false;
    LOG_INFO("-");
}

VideoResolutionType CStream::GetResolution() const
{
    std::shared_ptr<const SProperty> p = GetProperty(kCMIOStreamPropertyFormatDescription);
    if (!p)
        return VideoResolutionType480p;
    LOG_INFO("resolution %d", p->format.resolution);
    return p->format.resolution;
}

OSStatus CStream::CopyBufferQueue(CMIODeviceStreamQueueAlteredProc proc, void* refCon,
                                  CMSimpleQueueRef* queue)
{
    {
        // Callback and refCon change under one lock, so Altered never pairs a new callback with an
        // old refCon.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Proc = proc;
        m_RefCon = refCon;
    }
    // A null proc unregisters the callback and yields a null queue. Otherwise the caller gets its
    // own reference and must release it.
    if (queue) {
        *queue = proc && m_Queue ? m_Queue : nullptr;
        if (*queue)
            CFRetain(*queue);
    }
    return kCMIOHardwareNoError;
}

void CStream::Altered(void* token)
{
    // The callback runs with the lock held, so it must not call CopyBufferQueue on this stream
    // from the same thread: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Proc)
        m_Proc(GetObjectID(), token, m_RefCon);
}

OSStatus CStream::CreateObject()
{
    if (!PlugIn() || !Owner())
        return kCMIOHardwareUnspecifiedError;
    CMIOObjectID id = kCMIOObjectUnknown;
    const OSStatus status = CMIOObjectCreate(PlugIn(), Owner()->GetObjectID(), kCMIOStreamClassID, &id);
    if (status != noErr)
        return status;
    m_ObjectID = id;
    LOG_INFO("created with object ID: %d", id);
    return kCMIOHardwareNoError;
}

OSStatus CStream::RegisterObject(bool publish)
{
    const CMIOObjectID id = GetObjectID();
    if (!id || !PlugIn() || !Owner())
        return kCMIOHardwareNoError;
    const OSStatus status =
        publish ? CMIOObjectsPublishedAndDied(PlugIn(), Owner()->GetObjectID(), 1, &id, 0, nullptr)
                : CMIOObjectsPublishedAndDied(PlugIn(), Owner()->GetObjectID(), 0, nullptr, 1, &id);
    // Changed only on success, so the destructor withdraws just a stream that was really
    // published.
    if (status == noErr)
        m_Published = publish;
    return status;
}

void CSourceStream::SendSampleBuf(CMSampleBufferRef buffer)
{
    // Success hands the caller's reference to whoever dequeues. With 31 buffers unread, the 32nd
    // fails to enqueue and is released here, without a callback.
    if (!m_Queue || CMSimpleQueueEnqueue(m_Queue, buffer) != noErr) {
        CFRelease(buffer); // the program does not read: the newest is lost
        return;
    }
    Altered(buffer);
}

CMSampleBufferRef CSinkStream::ConsumeSampleBuf()
{
    if (!m_Queue)
        return nullptr;
    auto buffer = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(m_Queue)));
    // Removing a buffer frees a slot, so the callback is told; an empty queue returns null and
    // stays silent.
    if (buffer)
        Altered(buffer);
    return buffer;
}
