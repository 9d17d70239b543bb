/*
 * Relays timed frames from the client feeding the sink stream to the source stream that camera
 * clients read. While a source client streams, a pacing clock runs two ticks: one pulls sample
 * buffers off the sink into a queue sorted by presentation time, the other picks the frame due now
 * and sends it on. Frames that come too late, lose to a nearer one or find the queue full add to
 * one drop total, which clients can read, reset and be notified of as a device property.
 */
#include "PyxaVirtualWebcamDeviceSource.h"

#include "Errors.h"

#include <Foundation/NSUUID.h>
#include <mach/mach_time.h>
#include <os/log.h>

#include <cstdlib>

namespace {

constexpr uint32_t kTransportVirtual = 0x76697274; // 'virt'

int64_t HeadTimestamp(CMBufferQueueRef queue)
{
    return CMBufferQueueGetFirstPresentationTimeStamp(queue).value; // 0 when empty
}

int64_t TimestampOf(CMSampleBufferRef frame)
{
    // Only the value is read, not the timescale, so frames must be stamped in nanoseconds for the
    // comparisons with the uptime clock to hold.
    return CMSampleBufferGetPresentationTimeStamp(frame).value;
}

uint32_t TypeOfHeight(int32_t height)
{
    switch (height) {
    case 360:
        return VideoResolutionType360p;
    case 480:
        return VideoResolutionType480p;
    case 540:
        return VideoResolutionType540p;
    case 720:
        return VideoResolutionType720p;
    case 1080:
        return VideoResolutionType1080p;
    case 2160:
        return VideoResolutionType2160p;
    default:
        return VideoResolutionType_count;
    }
}

// The pacing clock's ticks hold the device weakly: a tick after the device went does nothing.
std::unique_ptr<CFramePacer> MakePacer(std::weak_ptr<PyxaVirtualWebcamDeviceSource> weak)
{
    auto tick = [weak](void (PyxaVirtualWebcamDeviceSource::*handler)()) {
        return [weak, handler] {
            if (std::shared_ptr<PyxaVirtualWebcamDeviceSource> d = weak.lock())
                (d.get()->*handler)();
        };
    };
    // The sink at twice the output rate, then the source: 1 / 59.94 s and 1 / 29.97 s.
    return std::make_unique<CFramePacer>(
        "pyxa-vcam-pacer",
        std::vector<CFramePacer::STick>{{100, 5994, tick(&PyxaVirtualWebcamDeviceSource::sinkTick)},
                                        {100, 2997, tick(&PyxaVirtualWebcamDeviceSource::sourceTick)}});
}

} // namespace

std::shared_ptr<PyxaVirtualWebcamDeviceSource>
PyxaVirtualWebcamDeviceSource::Create(const std::string& localizedName, const std::string& legacyDeviceID,
                                      const std::vector<VideoResolutionType>& formats)
{
    std::shared_ptr<PyxaVirtualWebcamDeviceSource> d(new PyxaVirtualWebcamDeviceSource());
    d->device = CMIOExtensionDevice::deviceWithLocalizedName(localizedName, NSUUID::UUID().UUIDString(),
                                                             legacyDeviceID, d);
    // Sorting by presentation time keeps the earliest frame at the head even when frames arrive
    // out of order, which getNextFrame relies on. At 29.97 frames a second, 31 entries hold about
    // 1.03 s.
    if (CMBufferQueueCreate(nullptr, 31, CMBufferQueueGetCallbacksForSampleBuffersSortedByOutputPTS(),
                            &d->_bufferQueue) != noErr) {
        os_log_fault(OS_LOG_DEFAULT, "can't create queue");
        return nullptr;
    }
    d->_streamSource = PyxaVirtualWebcamStreamSource::Create(localizedName + ".Video.Source",
                                                             NSUUID::UUID().UUIDString(), formats, d->device);
    d->_streamSink = PyxaVirtualWebcamStreamSink::Create(localizedName + ".Video.Sink",
                                                         NSUUID::UUID().UUIDString(), formats, d->device);
    for (const std::shared_ptr<CMIOExtensionStream>& s : {d->_streamSource->stream, d->_streamSink->stream}) {
        CFErrorRef error = nullptr;
        if (!d->device->addStream(s, &error)) {
            CFStringRef text = CFErrorCopyDescription(error);
            os_log_fault(OS_LOG_DEFAULT, "Failed to add stream: %@", text);
            CFRelease(text);
            CFRelease(error);
            return nullptr;
        }
    }
    return d;
}

PyxaVirtualWebcamDeviceSource::PyxaVirtualWebcamDeviceSource() = default;

PyxaVirtualWebcamDeviceSource::~PyxaVirtualWebcamDeviceSource()
{
    os_log(OS_LOG_DEFAULT, "deinit device");
    // Goes first because its ticks read the queue. No pull can be running here, since each holds
    // the device by shared_ptr.
    m_Pacer.reset();
    if (_bufferQueue)
        CFRelease(_bufferQueue);
}

std::set<CMIOExtensionProperty> PyxaVirtualWebcamDeviceSource::availableProperties()
{
    return {CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel,
            CMIOExtensionPropertyDevice_ActiveFormat, CMIOExtensionPropertyDevice_Drops};
}

CMIOExtensionPropertyState PyxaVirtualWebcamDeviceSource::dataState(uint32_t value) const
{
    return CMIOExtensionPropertyState::stateWithValue(NSData::dataWithBytes(&value, sizeof value));
}

uint32_t PyxaVirtualWebcamDeviceSource::activeFormat() const
{
    if (_streamingCounter.load() == 0 || !_streamSource)
        return VideoResolutionType_count;
    const auto formats = _streamSource->formats();
    const long index = _streamSource->activeFormatIndex();
    if (index < 0 || static_cast<size_t>(index) >= formats.size())
        return VideoResolutionType_count;
    return TypeOfHeight(
        CMVideoFormatDescriptionGetDimensions(formats[static_cast<size_t>(index)]->formatDescription())
            .height);
}

CMIOExtensionDeviceProperties
PyxaVirtualWebcamDeviceSource::deviceProperties(const std::set<CMIOExtensionProperty>& properties)
{
    CMIOExtensionDeviceProperties p;
    if (properties.count(CMIOExtensionPropertyDeviceTransportType))
        p.setTransportType(kTransportVirtual);
    if (properties.count(CMIOExtensionPropertyDeviceModel))
        p.setModel(std::string("Pyxa Camera"));
    if (properties.count(CMIOExtensionPropertyDevice_ActiveFormat))
        p.setPropertyState(CMIOExtensionPropertyDevice_ActiveFormat, dataState(activeFormat()));
    if (properties.count(CMIOExtensionPropertyDevice_Drops)) {
        CMIOExtensionPropertyState state = dataState(_drops.load());
        os_log(OS_LOG_DEFAULT, "dropped total %@ frames", state.value().get());
        p.setPropertyState(CMIOExtensionPropertyDevice_Drops, std::move(state));
    }
    return p;
}

void PyxaVirtualWebcamDeviceSource::setDeviceProperties(const CMIOExtensionDeviceProperties& properties)
{
    // Writing the property resets the total whatever value is written, and no notification goes
    // out.
    if (properties.stateFor(CMIOExtensionPropertyDevice_Drops))
        _drops.store(0);
}

void PyxaVirtualWebcamDeviceSource::notifyFormatChanged()
{
    device->notifyPropertiesChanged({{CMIOExtensionPropertyDevice_ActiveFormat, dataState(activeFormat())}});
}

void PyxaVirtualWebcamDeviceSource::notifyDropCountChanged()
{
    m_Announced.fetch_add(1);
    device->notifyPropertiesChanged({{CMIOExtensionPropertyDevice_Drops, dataState(_drops.load())}});
}

void PyxaVirtualWebcamDeviceSource::countDrop(bool announce)
{
    // An unannounced drop shows up in the next announcement, which carries the total: from 4, a
    // quiet drop and then an announced one report 6.
    _drops.fetch_add(1);
    if (announce)
        notifyDropCountChanged();
}

void PyxaVirtualWebcamDeviceSource::startStreaming()
{
    // Only the step from 0 to 1 starts the clock. Counting comes before the notification because
    // activeFormat reports no format while the count is 0.
    if (_streamingCounter.fetch_add(1) != 0)
        return;
    std::unique_ptr<CFramePacer> pacer = MakePacer(weak_from_this());
    notifyFormatChanged();
    if (!pacer->Start())
        os_log_error(OS_LOG_DEFAULT, "the stream has no pacing clock: no frame is sent");
    m_Pacer = std::move(pacer);
}

void PyxaVirtualWebcamDeviceSource::stopStreaming()
{
    uint32_t count = _streamingCounter.load();
    do {
        // A surplus stop ends here; subtracting from 0 would wrap the unsigned count to
        // 4294967295. A failed exchange reloads `count`, so this test runs again on the fresh
        // value.
        if (count == 0)
            return;
    } while (!_streamingCounter.compare_exchange_weak(count, count - 1));
    // `count` holds the value before the decrement: 1 means the last client left, and activeFormat
    // now reports no format to the notification.
    if (count != 1)
        return;
    notifyFormatChanged();
    m_Pacer.reset();
}

void PyxaVirtualWebcamDeviceSource::startStreamingSink(const CMIOExtensionClientRef& client)
{
    sinkStarted.store(true);
    std::lock_guard<std::mutex> lock(m_ClientMutex);
    _client = client;
}

void PyxaVirtualWebcamDeviceSource::stopStreamingSink()
{
    // `_client` stays set, so sourceTick can go on sending what is already queued while sinkTick
    // stops pulling.
    sinkStarted.store(false);
}

// Returns the frame to show now, retained for the caller, or null. It discards late frames, then
// prefers the one that continues the cadence, then waits if the head is too far ahead, and
// otherwise picks by distance from the clock.
CMSampleBufferRef PyxaVirtualWebcamDeviceSource::getNextFrame()
{
    const int64_t now = static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
    // Too late to show: each one a drop, announced. An empty queue drops nothing.
    while (!CMBufferQueueIsEmpty(_bufferQueue) && HeadTimestamp(_bufferQueue) <= now - W) {
        CMBufferRef late = CMBufferQueueDequeueAndRetain(_bufferQueue);
        if (!late)
            break;
        CFRelease(late);
        countDrop(true);
    }
    if (CMBufferQueueIsEmpty(_bufferQueue))
        return nullptr;
    const int64_t head = HeadTimestamp(_bufferQueue);
    // The frame one period after the last one shown keeps the cadence. Only the next frame does:
    // with a frame missing, the one after lies two periods on, give or take the clock's
    // corrections, and taking it on the next tick would put the stream a period ahead of its time
    // stamps for good (a period more with every frame missing).
    if (last_frame_timestamp != 0 && std::llabs(head - (last_frame_timestamp + W)) < W / 2) {
        auto frame =
            static_cast<CMSampleBufferRef>(const_cast<void*>(CMBufferQueueDequeueAndRetain(_bufferQueue)));
        if (frame)
            last_frame_timestamp = TimestampOf(frame);
        return frame;
    }
    if (head > now + W) { // not yet due
        last_frame_timestamp = 0;
        return nullptr;
    }
    // Otherwise the frame nearest to now; ties keep the earlier one.
    const int64_t d1 = std::llabs(head - now);
    // With no cadence, a head 8 ms past and a next frame 3 ms ahead give distances of 8 and 3, so
    // the first is dropped and the second shown; 5 and 5 keeps the first.
    auto a = static_cast<CMSampleBufferRef>(const_cast<void*>(CMBufferQueueDequeueAndRetain(_bufferQueue)));
    if (!a)
        return nullptr;
    const int64_t d2 = std::llabs(HeadTimestamp(_bufferQueue) - now);
    if (d2 >= d1 || CMBufferQueueIsEmpty(_bufferQueue)) {
        last_frame_timestamp = TimestampOf(a);
        return a;
    }
    auto b = static_cast<CMSampleBufferRef>(const_cast<void*>(CMBufferQueueDequeueAndRetain(_bufferQueue)));
    if (!b) {
        last_frame_timestamp = TimestampOf(a);
        return a;
    }
    CFRelease(a);
    countDrop(false);
    last_frame_timestamp = TimestampOf(b);
    return b;
}

void PyxaVirtualWebcamDeviceSource::sourceTick()
{
    {
        std::lock_guard<std::mutex> lock(m_ClientMutex);
        if (!_client)
            return;
    }
    CMSampleBufferRef frame = getNextFrame();
    if (!frame)
        return;
    const int64_t timestamp = TimestampOf(frame);
    // A negative stamp would turn into a huge unsigned host time; such a frame is released unsent
    // and not counted as a drop.
    if (timestamp >= 0)
        _streamSource->stream->sendSampleBuffer(frame, CMIOExtensionStreamDiscontinuityFlagNone,
                                                static_cast<uint64_t>(timestamp));
    CFRelease(frame);
}

void PyxaVirtualWebcamDeviceSource::sinkTick()
{
    CMIOExtensionClientRef client;
    {
        std::lock_guard<std::mutex> lock(m_ClientMutex);
        client = _client;
    }
    if (!sinkStarted.load() || !client)
        return;
    // One pull at a time: a slow consume must not pile up tasks.
    if (m_PullInFlight.exchange(true))
        return;
    // The task owns a reference, so the device outlives a slow consume. pull catches
    // std::exception, so the flag is cleared after a failed consume too; left set, it would stop
    // every later pull.
    std::shared_ptr<PyxaVirtualWebcamDeviceSource> self = shared_from_this();
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0), [self, client] {
        self->pull(client);
        self->m_PullInFlight.store(false);
    });
}

// Drains the sink until it reports no more, a consume throws or the queue refuses a frame; a later
// sink tick tries again.
void PyxaVirtualWebcamDeviceSource::pull(CMIOExtensionClientRef client)
{
    for (;;) {
        PyxaVirtualWebcamStreamSink::Consumed consumed;
        try {
            consumed = _streamSink->consumeSampleBuffer(client);
        } catch (const Errors& e) {
            // A RuntimeError ends the pull without a log line. This handler has to precede the
            // std::exception one, which would catch Errors too.
            if (e.kind() != Errors::RuntimeError)
                os_log(OS_LOG_DEFAULT, "get frame from sink error: %s", e.localizedDescription().c_str());
            return;
        } catch (const std::exception& e) {
            os_log(OS_LOG_DEFAULT, "get frame from sink error: %s", e.what());
            return;
        }
        bool refused = false;
        // With no source client the frame is still consumed and then discarded, so old pictures do
        // not pile up in the queue, and it is not counted as a drop.
        if (_streamingCounter.load() != 0) {
            const OSStatus status = CMBufferQueueEnqueue(_bufferQueue, consumed.sampleBuffer);
            if (status == kCMBufferQueueError_QueueIsFull) {
                countDrop(true); // a frame lost is a frame dropped
                refused = true;
            } else if (status != noErr) {
                os_log(OS_LOG_DEFAULT, "get frame from sink error: %s", "enqueue failed");
                refused = true;
            }
        }
        CFRelease(consumed.sampleBuffer);
        if (refused || !consumed.hasMoreSampleBuffers)
            return;
    }
}
