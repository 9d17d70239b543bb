/*
 * Presents a virtual camera device to CoreMediaIO and moves frames through it. Frames written to
 * the sink stream are drained by the sink tick, handed to the observer and, while the source
 * stream runs here, queued; EnqueueFrame puts frames arriving as surfaces in the same queue. The
 * source tick picks the frame that suits the current time and sends it to the source stream. One
 * pacer drives both ticks and exists only while at least one timer is on. SetResolutions has to
 * come before the streams are added, since they are built from its values.
 */
#include "CDevice.h"
#include "PluginLog.h"

#include <CoreMediaIO/CMIOSampleBuffer.h>
#include <mach/mach_time.h>

#include <cstdlib>

namespace {

constexpr CMIOObjectPropertySelector kActiveFormat = 0x6d636166, kDrops = 0x64727073, kRunning = 0x676f696e;

// Uptime in nanoseconds, which stands still while the machine sleeps. GetNextFrame compares frame
// stamps with it directly, so they have to come from the same clock.
int64_t Now()
{
    return static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
}

// Reads the raw value and ignores the timescale, so the result is in nanoseconds only for stamps
// with a timescale of 1000000000, as EnqueueFrame makes them.
int64_t TimeOf(CMBufferRef b)
{
    return CMSampleBufferGetPresentationTimeStamp(static_cast<CMSampleBufferRef>(const_cast<void*>(b))).value;
}

} // namespace

CDevice::CDevice(CMIOHardwarePlugInRef plugIn, IObserver* observer, bool createNow)
    : CObject(plugIn, nullptr), m_Observer(observer)
{
    m_Class = kCMIODeviceClassID;
    // The unsorted callbacks keep frames in order of arrival, not of time stamp. If creation fails
    // the pointer stays null, and the methods that use the queue check for that.
    if (CMBufferQueueCreate(nullptr, kBufferQueueCapacity,
                            CMBufferQueueGetCallbacksForUnsortedSampleBuffers(), &m_BufferQueue) != noErr)
        m_BufferQueue = nullptr;
    if (createNow && CreateObject() == noErr)
        RegisterObject(true);
}

CDevice::~CDevice()
{
    // The pacer goes before the queue, because a source tick reads the queue.
    m_Pacer.reset(); // waits for a tick under way, unless this is its last reference going
    if (m_BufferQueue) {
        CMBufferQueueReset(m_BufferQueue);
        CFRelease(m_BufferQueue);
    }
}

void CDevice::SetResolutions(VideoResolutionType active, std::vector<VideoResolutionType> allowed)
{
    m_Initial = active;
    m_Allowed = std::move(allowed);
    std::lock_guard<std::mutex> lock(m_PortsMutex);
    // Each allowed resolution gets an empty set of ports. SetResolution only fills sets that exist
    // here, so a request for any other resolution is recorded nowhere.
    m_Ports.clear();
    for (VideoResolutionType r : m_Allowed)
        m_Ports[r];
}

void CDevice::DetachObserver()
{
    // SendFrame and the drop notifications are called under this mutex. Detaching therefore waits
    // for a call under way, and none reaches the observer afterwards.
    std::lock_guard<std::mutex> lock(m_ObserverMutex);
    m_Observer = nullptr;
}

OSStatus CDevice::CreateObject()
{
    if (!PlugIn())
        return kCMIOHardwareUnspecifiedError;
    CMIOObjectID id = kCMIOObjectUnknown;
    const OSStatus status = CMIOObjectCreate(PlugIn(), kCMIOObjectSystemObject, kCMIODeviceClassID, &id);
    if (status != noErr)
        return status;
    m_ObjectID = id;
    LOG_INFO("created with object ID:%d", id);
    SetProperty(kActiveFormat, SProperty::NewUInt32(m_Active.load(), true));
    SetProperty(kDrops, SProperty::NewUInt32(0, true));
    return kCMIOHardwareNoError;
}

OSStatus CDevice::RegisterObject(bool publish)
{
    const CMIOObjectID id = GetObjectID();
    if (!id || !PlugIn())
        return kCMIOHardwareUnspecifiedError;
    OSStatus status;
    if (publish) {
        status = CMIOObjectsPublishedAndDied(PlugIn(), kCMIOObjectSystemObject, 1, &id, 0, nullptr);
        LOG_INFO("Register(%d) - %s", id, status == noErr ? "Ok" : "Error");
    } else {
        // Clients are first told that the device is no longer alive, then the streams and timers
        // stop, and only then is the object reported dead. The ID is still valid for the
        // notifications on the way.
        SetProperty(kCMIODevicePropertyDeviceIsAlive, SProperty::NewUInt32(0, false));
        PropertyChanged(kCMIODevicePropertyDeviceIsAlive);
        StopStreams();
        status = CMIOObjectsPublishedAndDied(PlugIn(), kCMIOObjectSystemObject, 0, nullptr, 1, &id);
        LOG_INFO("Unregister(%d) - %s", id, status == noErr ? "Ok" : "Error");
    }
    return status;
}

bool CDevice::AddStream(const std::shared_ptr<CStream>& stream)
{
    // The object is created first because its ID is the key in m_Streams. A stream that fails here
    // is not added.
    if (stream->CreateObject() != noErr)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Streams[stream->GetObjectID()] = stream;
    UpdateStreamLists();
    return true;
}

void CDevice::UpdateStreamLists()
{
    // The property lists hold plain pointers, while m_Streams owns the streams. The lists
    // therefore have to be rebuilt whenever that map changes. The full list goes in the default
    // scope, sources under input and sinks under output.
    std::vector<CObjectInterface*> all, sources, sinks;
    for (const auto& [id, s] : m_Streams) {
        all.push_back(s.get());
        (s->isSource() ? sources : sinks).push_back(s.get());
    }
    SetProperty(kCMIODevicePropertyStreams, SProperty::NewObjectVector(std::move(all), true));
    SetProperty(kCMIODevicePropertyStreams, SProperty::NewObjectVector(std::move(sources), true),
                kCMIODevicePropertyScopeInput);
    SetProperty(kCMIODevicePropertyStreams, SProperty::NewObjectVector(std::move(sinks), true),
                kCMIODevicePropertyScopeOutput);
}

std::shared_ptr<CSourceStream> CDevice::AddSourceStream()
{
    auto s = std::make_shared<CSourceStream>(m_Initial, m_Allowed, true, false, this);
    if (!AddStream(s))
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_SourceStreamID = s->GetObjectID();
    return s;
}

std::shared_ptr<CSinkStream> CDevice::AddSinkStream()
{
    auto s = std::make_shared<CSinkStream>(m_Initial, m_Allowed, false, false, this);
    if (!AddStream(s))
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_SinkStreamID = s->GetObjectID();
    return s;
}

std::shared_ptr<CStream> CDevice::Stream(CMIOStreamID stream) const
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    auto it = m_Streams.find(stream);
    return it == m_Streams.end() ? nullptr : it->second;
}

OSStatus CDevice::RegisterStreams(bool publish)
{
    // With no streams the result is this error; otherwise it is the status of the last stream
    // visited.
    OSStatus status = kCMIOHardwareUnspecifiedError;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        for (const auto& [id, s] : m_Streams)
            status = s->RegisterObject(publish);
    }
    // Sent after the lock is released, so the notification does not run with m_Lock held by this
    // method.
    PropertyChanged(kCMIODevicePropertyStreams);
    return status;
}

OSStatus CDevice::StartStream(CMIOStreamID stream)
{
    LOG_INFO("stream(%d)", stream);
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Sequence = 0;
    if (stream == m_SourceStreamID)
        StartTimer(true);
    else if (stream == m_SinkStreamID)
        StartTimer(false);
    auto it = m_Streams.find(stream);
    if (it == m_Streams.end()) {
        LOG_ERROR("no such stream(%d)", stream);
        return kCMIOHardwareNoError;
    }
    // Taken before this stream starts, so the running property changes only on the step from no
    // started stream to one. A second stream starting sends nothing.
    bool anyStarted = false;
    for (const auto& [id, s] : m_Streams)
        anyStarted = anyStarted || s->StreamStarted();
    it->second->StartStream();
    if (!anyStarted) {
        SetProperty(kRunning, SProperty::NewUInt32(1, false));
        PropertyChanged(kRunning);
    }
    return kCMIOHardwareNoError;
}

OSStatus CDevice::StopStream(CMIOStreamID stream)
{
    LOG_INFO("stream(%d)", stream);
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    if (stream == m_SourceStreamID)
        StopTimer(true);
    else if (stream == m_SinkStreamID)
        StopTimer(false);
    auto it = m_Streams.find(stream);
    if (it == m_Streams.end()) {
        LOG_ERROR("no such stream(%d)", stream);
        return kCMIOHardwareNoError;
    }
    it->second->StopStream();
    // Counted after this stream has stopped, so the property falls to 0 only with the last one.
    bool anyStarted = false;
    for (const auto& [id, s] : m_Streams)
        anyStarted = anyStarted || s->StreamStarted();
    if (!anyStarted) {
        SetProperty(kRunning, SProperty::NewUInt32(0, false));
        PropertyChanged(kRunning);
    }
    return kCMIOHardwareNoError;
}

void CDevice::StopStreams()
{
    LOG_INFO("CDevice::StopStreams()");
    // Every stream and both timers: a timer must not outlive its device's publication.
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // StopStream takes m_Lock again, which works because the mutex is recursive. It leaves the
    // map's entries in place, so the loop may go on.
    for (const auto& [id, s] : m_Streams)
        if (s->StreamStarted())
            StopStream(id);
    StopTimer(true);
    StopTimer(false);
}

bool CDevice::SourceStarted() const
{
    std::shared_ptr<CStream> s = Stream(m_SourceStreamID);
    return s && s->StreamStarted();
}

void CDevice::StartTimer(bool source)
{
    std::atomic<bool>& ticking = source ? m_SourceTicking : m_SinkTicking;
    if (ticking.load()) {
        LOG_INFO("Thread already started");
        return;
    }
    // Frames left from before the start are discarded, so the source does not begin with old
    // pictures.
    if (source && m_BufferQueue)
        CMBufferQueueReset(m_BufferQueue);
    ticking.store(true);
    // Both timers share one pacer that carries both ticks from the beginning. Starting the second
    // timer only sets its flag, and Tick skips whichever side is off.
    if (!m_Pacer) {
        // The ticks hold the device weakly: a tick after the device went does nothing. The sink
        // every 2 / 29.97 s, the source every 1 / 29.97 s.
        std::weak_ptr<CDevice> self = weak_from_this();
        // The device has to be owned by a shared_ptr: otherwise weak_from_this gives an empty
        // pointer and every tick does nothing. While a tick runs, the locked pointer keeps the
        // device alive.
        auto tick = [self](bool sourceTick) {
            return [self, sourceTick] {
                if (std::shared_ptr<CDevice> d = self.lock())
                    d->Tick(sourceTick);
            };
        };
        // The sink's tick is listed first, so when both are due in one pass, the frames it queues
        // are already there for the source's tick.
        m_Pacer = std::make_unique<CFramePacer>(
            "pyxa-vcam-pacer",
            std::vector<CFramePacer::STick>{{200, 2997, tick(false)}, {100, 2997, tick(true)}});
        if (!m_Pacer->Start())
            LOG_ERROR("no pacing thread: the device's pictures do not move");
    }
    if (!source)
        LOG_INFO("+");
}

void CDevice::StopTimer(bool source)
{
    std::atomic<bool>& ticking = source ? m_SourceTicking : m_SinkTicking;
    // The exchange makes a repeated stop harmless: the second call finds the flag false and
    // returns. StopStreams relies on this when it stops both timers after the streams.
    if (!ticking.exchange(false))
        return;
    if (!source)
        LOG_INFO("+");
    // The thread ends once neither timer runs; a tick under way may wait for the lock held
    // here, so it is not waited for (it finds its timer stopped and does nothing).
    if (!m_SourceTicking.load() && !m_SinkTicking.load() && m_Pacer) {
        m_Pacer->Stop(false);
        m_Pacer.reset();
    }
}

void CDevice::Tick(bool source)
{
    // StopTimer does not wait for the old thread, so a new pacer can start while a last tick is
    // still running. This mutex keeps the two threads' ticks apart, and the flag is read after
    // taking it so that a stop made during the wait counts.
    std::lock_guard<std::mutex> tick(m_TickMutex);
    if (!(source ? m_SourceTicking : m_SinkTicking).load())
        return;
    if (source)
        SourceTick();
    else
        SinkTick();
}

void CDevice::SourceTick()
{
    CMSampleBufferRef frame = GetNextFrame();
    if (!frame)
        return;
    // GetNextFrame returns a retained frame, so it has to be passed on or released. The cast also
    // gives null when the stream is not there.
    auto stream = std::dynamic_pointer_cast<CSourceStream>(Stream(m_SourceStreamID));
    if (stream)
        stream->SendSampleBuf(frame);
    else
        CFRelease(frame);
}

void CDevice::SinkTick()
{
    auto sink = std::dynamic_pointer_cast<CSinkStream>(Stream(m_SinkStreamID));
    if (!sink)
        return;
    // Read once per tick, so all buffers drained in this pass are treated alike.
    const bool local = SourceStarted();
    while (CMSampleBufferRef buffer = sink->ConsumeSampleBuf()) {
        {
            // The lock is confined to this block because CountDrops below takes the same
            // non-recursive mutex and would otherwise deadlock.
            std::lock_guard<std::mutex> lock(m_ObserverMutex);
            if (m_Observer)
                m_Observer->SendFrame(m_Identifier, buffer);
        }
        // Kept only for a source stream of this process that reads, or it would fill for nobody.
        if (local && m_BufferQueue && CMBufferQueueEnqueue(m_BufferQueue, buffer) != noErr)
            CountDrops(1);
        CFRelease(buffer);
    }
}

void CDevice::EnqueueFrame(IOSurfaceRef surface, int64_t timestampNs)
{
    if (!m_BufferQueue || !surface)
        return;
    CVPixelBufferRef pixels = nullptr;
    if (CVPixelBufferCreateWithIOSurface(nullptr, surface, nullptr, &pixels) != kCVReturnSuccess || !pixels) {
        LOG_INFO("Error creating pixel buffer");
        return;
    }
    CMVideoFormatDescriptionRef format = nullptr;
    CMVideoFormatDescriptionCreateForImageBuffer(nullptr, pixels, &format);
    // Nanoseconds go in with a matching timescale, as TimeOf expects. The duration of 1000 / 29970
    // s is one source period, about 33.37 ms.
    const CMSampleTimingInfo timing{CMTimeMake(1000, 29970), CMTimeMake(timestampNs, 1000000000),
                                    kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    // The sequence number is used up even if the sample cannot be created or queued, so a lost
    // frame leaves a gap in the numbers. StartStream sets the count back to 0.
    const OSStatus status =
        CMIOSampleBufferCreateForImageBuffer(nullptr, pixels, format, &timing, m_Sequence.fetch_add(1),
                                             kCMIOSampleBufferNoDiscontinuities, &sample);
    if (status != noErr || !sample)
        LOG_INFO("Error creating SampleBuffer");
    else if (CMBufferQueueEnqueue(m_BufferQueue, sample) != noErr)
        CountDrops(1); // the queue is full: this frame is lost, and counted
    // The queue holds its own reference to a sample it accepted, so the local ones are released on
    // success and failure alike.
    if (sample)
        CFRelease(sample);
    if (format)
        CFRelease(format);
    CVPixelBufferRelease(pixels);
}

CMSampleBufferRef CDevice::GetNextFrame()
{
    if (!m_BufferQueue || CMBufferQueueIsEmpty(m_BufferQueue))
        return nullptr;
    const int64_t now = Now();
    UInt32 dropped = 0;
    auto take = [this] {
        return static_cast<CMSampleBufferRef>(
            const_cast<void*>(CMBufferQueueDequeueAndRetain(m_BufferQueue)));
    };
    CMBufferRef head = CMBufferQueueGetHead(m_BufferQueue);
    // Frames a whole window old or older are dropped. Supposing a window of 33 ms and now at 1000
    // ms, a head stamped 960 goes and one stamped 970 stays.
    while (head && TimeOf(head) <= now - kWindowNs) {
        CFRelease(take());
        ++dropped;
        head = CMBufferQueueGetHead(m_BufferQueue);
    }
    CMSampleBufferRef delivered = nullptr;
    const int64_t last = m_Last.load();
    if (head) {
        const int64_t t = TimeOf(head);
        // Only the next frame keeps the cadence: one after a missing frame is placed by its time
        // stamp, or the stream would run a period ahead of its stamps with every frame missing.
        if (last != 0 && std::llabs(t - last - kWindowNs) < kWindowNs / 2) {
            delivered = take();
        } else if (t > now + kWindowNs) {
            m_Last = 0;
        } else {
            delivered = take();
            CMBufferRef next = CMBufferQueueGetHead(m_BufferQueue);
            // Of the first two frames the one nearer to now wins. With now at 1000, a head at 970
            // and a next frame at 1003, the distances are 30 and 3, so 970 is dropped and 1003
            // delivered.
            if (next && std::llabs(TimeOf(next) - now) < std::llabs(TimeOf(delivered) - now)) {
                CFRelease(delivered);
                ++dropped;
                delivered = take();
            }
        }
    }
    if (delivered)
        m_Last = TimeOf(delivered);
    CountDrops(dropped);
    return delivered;
}

void CDevice::CountDrops(UInt32 dropped)
{
    if (!dropped)
        return;
    // fetch_add returns the count before the addition, so the new drops are added again to report
    // the running total: 3 earlier and 2 now give 5.
    const UInt32 total = m_Drops.fetch_add(dropped) + dropped;
    std::lock_guard<std::mutex> lock(m_ObserverMutex);
    if (m_Observer)
        m_Observer->NotifyDrops(m_Identifier, total);
}

VideoResolutionType CDevice::GetResolution() const
{
    // Looks at the streams' own resolutions, not at m_Active. A device without streams reports
    // 480p.
    VideoResolutionType highest = VideoResolutionType480p;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    for (const auto& [id, s] : m_Streams)
        highest = std::max(highest, s->GetResolution());
    return highest;
}

void CDevice::SetResolution(VideoResolutionType resolution, int64_t port)
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_PortsMutex);
        // A port counts for one resolution at a time: it is taken out of every set and put into
        // the requested one, if that is allowed.
        for (auto& [r, ports] : m_Ports) {
            ports.erase(port);
            if (r == resolution)
                ports.insert(port);
        }
        VideoResolutionType next = VideoResolutionType_count;
        // The search runs from the highest resolution down, so the largest one that any port wants
        // becomes active. When its last port leaves, the next lower one in use takes over.
        for (auto it = m_Ports.rbegin(); it != m_Ports.rend(); ++it)
            if (!it->second.empty()) {
                next = it->first;
                break;
            }
        // With no port left the camera streams for no one: 7, whatever was asked.
        changed = next != m_Active.load() || next == VideoResolutionType_count;
        m_Active = next;
    }
    // Notified once the ports mutex is released. Because of the second condition above, a call
    // that leaves no port notifies even if the value was the same before.
    if (changed)
        NotifyFormatChanged();
}

void CDevice::ResetPorts()
{
    {
        // The block ends before SetResolution is called, since that takes the same mutex and it
        // cannot be locked twice. With all sets empty, the call then finds no resolution in use
        // and notifies.
        std::lock_guard<std::mutex> lock(m_PortsMutex);
        for (auto& [r, ports] : m_Ports)
            ports.clear();
    }
    SetResolution(VideoResolutionType_count, 0);
}

void CDevice::NotifyFormatChanged()
{
    SetProperty(kActiveFormat, SProperty::NewUInt32(m_Active.load(), true));
    PropertyChanged(kActiveFormat);
}

void CDevice::SetDrops(UInt32 count)
{
    SetProperty(kDrops, SProperty::NewUInt32(count, true));
    PropertyChanged(kDrops);
}

OSStatus CDevice::SetPropertyData(const CMIOObjectPropertyAddress& a, UInt32 qualifierSize,
                                  const void* qualifier, UInt32 size, const void* data)
{
    // A write to the drop count is a request to reset it, whatever value is sent: the data is not
    // read. It goes to the observer, and the published property changes only through SetDrops.
    if (a.mSelector == kDrops) {
        std::lock_guard<std::mutex> lock(m_ObserverMutex);
        if (m_Observer)
            m_Observer->ResetDrops(m_Identifier);
        return kCMIOHardwareNoError;
    }
    return CObject::SetPropertyData(a, qualifierSize, qualifier, size, data);
}
