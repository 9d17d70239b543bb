/*
 * Connects the two streams of a virtual camera to the platform. MakeStreamFormats builds the
 * format list each stream offers, and the shared base answers property queries and finds the
 * owning device source. The source stream passes starts, stops and format changes on to that
 * device. The sink admits only the application: authorizedToStartStream remembers the client,
 * startStream hands it to the device, and consumeSampleBuffer fetches a sample that the client
 * sent.
 */
#include "PyxaVirtualWebcamStream.h"

#include "Errors.h"
#include "PyxaVirtualWebcamDeviceSource.h"

#include <os/log.h>

#include <typeinfo>

namespace {

// 1001/30000 of a second is about 33366667 ns, or 29.97 frames per second; the device's pacing
// period W is the same value rounded to 33366700. Change the two together, or the advertised rate
// and the pacing drift apart.
CMTime FrameDuration()
{
    return CMTimeMake(1001, 30000);
}

} // namespace

// Keeps the order of the given resolutions but leaves out duplicates and formats that cannot be
// made. An index into the result can therefore differ from the index into the input: for types A,
// A, B the format of B has index 1, not 2.
std::vector<std::shared_ptr<CMIOExtensionStreamFormat>>
MakeStreamFormats(const std::vector<VideoResolutionType>& resolutions)
{
    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> list;
    for (VideoResolutionType type : resolutions) {
        int32_t width = 0, height = 0;
        // forType is asked only within this range; any other type keeps 0x0, and the description
        // call below decides what becomes of it.
        if (type >= VideoResolutionType360p && type <= VideoResolutionType2160p) {
            const SVideoResolution r = CVideoResolution::forType(type);
            width = r.width;
            height = r.height;
        }
        CMVideoFormatDescriptionRef description = nullptr;
        if (CMVideoFormatDescriptionCreate(nullptr, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, width,
                                           height, nullptr, &description) != noErr) {
            os_log_error(OS_LOG_DEFAULT, "Cannot make a format of %dx%d", width, height);
            continue;
        }
        // The frame duration is passed for both limits, so each format offers one fixed rate.
        std::shared_ptr<CMIOExtensionStreamFormat> format =
            CMIOExtensionStreamFormat::streamFormatWithFormatDescription(description, FrameDuration(),
                                                                         FrameDuration());
        // The description came from a Create call, so this function's own reference is given up
        // here.
        CFRelease(description);
        bool seen = false;
        for (const auto& f : list)
            seen = seen || f->isEqual(*format);
        if (!seen)
            list.push_back(std::move(format));
    }
    return list;
}

// ---- shared ----

PyxaVirtualWebcamStreamBase::PyxaVirtualWebcamStreamBase(
    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats, std::shared_ptr<CMIOExtensionDevice> d,
    bool sink)
    : device(std::move(d)), _streamFormats(std::move(formats)), m_Sink(sink)
{
}

// With three formats only 0 to 2 are accepted, and with an empty list nothing is. A refused index
// is logged and the previous one stays in force; the caller is not told.
void PyxaVirtualWebcamStreamBase::setActiveFormatIndex(long index)
{
    if (index < 0 || static_cast<size_t>(index) >= _streamFormats.size()) {
        os_log_error(OS_LOG_DEFAULT, "Invalid index");
        return;
    }
    m_ActiveFormatIndex.store(index);
}

std::set<CMIOExtensionProperty> PyxaVirtualWebcamStreamBase::availableProperties()
{
    std::set<CMIOExtensionProperty> names{CMIOExtensionPropertyStreamActiveFormatIndex,
                                          CMIOExtensionPropertyStreamFrameDuration};
    if (m_Sink) {
        names.insert(CMIOExtensionPropertyStreamSinkBufferQueueSize);
        names.insert(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup);
        names.insert(CMIOExtensionPropertyStreamSinkBufferUnderrunCount);
        names.insert(CMIOExtensionPropertyStreamSinkEndOfData);
    }
    return names;
}

CMIOExtensionStreamProperties
PyxaVirtualWebcamStreamBase::streamProperties(const std::set<CMIOExtensionProperty>& properties)
{
    CMIOExtensionStreamProperties p;
    if (properties.count(CMIOExtensionPropertyStreamActiveFormatIndex))
        p.setActiveFormatIndex(0); // what the set index is worth is the device's 'mcaf'
    if (properties.count(CMIOExtensionPropertyStreamFrameDuration))
        p.setFrameDuration(FrameDuration());
    // The m_Sink test is repeated here so that a source stream asked for a sink property leaves it
    // unset. A queue of one and a startup need of one mean that a single buffer is enough to
    // begin.
    if (m_Sink && properties.count(CMIOExtensionPropertyStreamSinkBufferQueueSize))
        p.setSinkBufferQueueSize(1);
    if (m_Sink && properties.count(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup))
        p.setSinkBuffersRequiredForStartup(1);
    return p;
}

// Goes from the platform device back to the class that implements it. The result is null when
// there is no device, no source, or a source of another class, so callers must test it. While
// held, it keeps the device source alive during the call. The two names serve only the log line.
std::shared_ptr<PyxaVirtualWebcamDeviceSource>
PyxaVirtualWebcamStreamBase::deviceSource(const char* className, const char* operation)
{
    std::shared_ptr<CMIOExtensionDeviceSource> source = device ? device->source() : nullptr;
    auto ours = std::dynamic_pointer_cast<PyxaVirtualWebcamDeviceSource>(source);
    if (!ours) {
        // typeid on the dereferenced pointer names the object's actual class, and the null test
        // before it avoids dereferencing nothing.
        const char* type = source ? typeid(*source).name() : "nil";
        os_log(OS_LOG_DEFAULT, "%s::%s Unexpected source type %s", className, operation, type);
    }
    return ours;
}

// ---- source ----

std::shared_ptr<PyxaVirtualWebcamStreamSource>
PyxaVirtualWebcamStreamSource::Create(const std::string& localizedName, const std::string& streamID,
                                      const std::vector<VideoResolutionType>& formats,
                                      std::shared_ptr<CMIOExtensionDevice> device)
{
    std::shared_ptr<PyxaVirtualWebcamStreamSource> s(
        new PyxaVirtualWebcamStreamSource(MakeStreamFormats(formats), std::move(device), false));
    // The platform stream needs its source object at creation, so the object is built first and
    // `stream` filled in afterwards; until then `stream` must not be used.
    s->stream = CMIOExtensionStream::streamWithLocalizedName(
        localizedName, streamID, CMIOExtensionStreamDirectionSource, CMIOExtensionStreamClockTypeHostTime, s);
    return s;
}

PyxaVirtualWebcamStreamSource::~PyxaVirtualWebcamStreamSource()
{
    os_log(OS_LOG_DEFAULT, "stream source deinit");
}

void PyxaVirtualWebcamStreamSource::setStreamProperties(const CMIOExtensionStreamProperties& properties)
{
    if (std::optional<long long> index = properties.activeFormatIndex()) {
        // The index is stored before the device is notified, so that whatever the notification
        // reads is already the new choice.
        setActiveFormatIndex(static_cast<long>(*index));
        if (std::shared_ptr<PyxaVirtualWebcamDeviceSource> d =
                deviceSource("PyxaVirtualWebcamStreamSource", "setStreamProperties"))
            d->notifyFormatChanged();
    }
}

// Any client may read the camera's pictures; only writing them, in the sink, is restricted.
bool PyxaVirtualWebcamStreamSource::authorizedToStartStream(const CMIOExtensionClientRef&)
{
    return true;
}

// Does nothing beyond the log line in deviceSource when the device is not one of ours; stopStream
// behaves the same way.
void PyxaVirtualWebcamStreamSource::startStream()
{
    if (std::shared_ptr<PyxaVirtualWebcamDeviceSource> d =
            deviceSource("PyxaVirtualWebcamStreamSource", "startStream"))
        d->startStreaming();
}

void PyxaVirtualWebcamStreamSource::stopStream()
{
    if (std::shared_ptr<PyxaVirtualWebcamDeviceSource> d =
            deviceSource("PyxaVirtualWebcamStreamSource", "stopStream"))
        d->stopStreaming();
}

// ---- sink ----

std::shared_ptr<PyxaVirtualWebcamStreamSink>
PyxaVirtualWebcamStreamSink::Create(const std::string& localizedName, const std::string& streamID,
                                    const std::vector<VideoResolutionType>& formats,
                                    std::shared_ptr<CMIOExtensionDevice> device)
{
    std::shared_ptr<PyxaVirtualWebcamStreamSink> s(
        new PyxaVirtualWebcamStreamSink(MakeStreamFormats(formats), std::move(device), true));
    s->stream = CMIOExtensionStream::streamWithLocalizedName(
        localizedName, streamID, CMIOExtensionStreamDirectionSink, CMIOExtensionStreamClockTypeHostTime, s);
    return s;
}

PyxaVirtualWebcamStreamSink::~PyxaVirtualWebcamStreamSink()
{
    os_log(OS_LOG_DEFAULT, "stream sink deinit");
}

// Returns a copy taken under the lock, so the caller goes on with one client even if setClient
// replaces it meanwhile.
CMIOExtensionClientRef PyxaVirtualWebcamStreamSink::client() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Client;
}

void PyxaVirtualWebcamStreamSink::setClient(CMIOExtensionClientRef c)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Client = std::move(c);
}

// Unlike the source stream, the sink only stores the index and does not notify the device.
void PyxaVirtualWebcamStreamSink::setStreamProperties(const CMIOExtensionStreamProperties& properties)
{
    if (std::optional<long long> index = properties.activeFormatIndex())
        setActiveFormatIndex(static_cast<long>(*index));
}

bool PyxaVirtualWebcamStreamSink::authorizedToStartStream(const CMIOExtensionClientRef& c)
{
    os_log(OS_LOG_DEFAULT, "%s::%s", "PyxaVirtualWebcamStreamSink", "authorizedToStartStream");
    // Only the application writes pictures into a virtual camera, one connection at a time.
    if (!c || !c->isApplication()) {
        os_log_error(OS_LOG_DEFAULT, "Sink refused to client %d: not the application", c ? c->pid() : 0);
        return false;
    }
    if (!stream->streamingClients().empty())
        return false;
    // startStream receives no client argument, so the accepted one is remembered here. It is
    // stored only after both checks, so a refused client never replaces the one in use.
    setClient(c);
    return true;
}

void PyxaVirtualWebcamStreamSink::startStream()
{
    os_log(OS_LOG_DEFAULT, "%s::%s", "PyxaVirtualWebcamStreamSink", "startStream");
    std::shared_ptr<PyxaVirtualWebcamDeviceSource> d =
        deviceSource("PyxaVirtualWebcamStreamSink", "startStream");
    if (!d)
        return;
    // Checked again because another client may have started since the authorization. The start
    // goes through only while the list is empty, so it must not yet contain the client being
    // started.
    if (!stream->streamingClients().empty())
        throw StreamError(StreamError::alreadyExists);
    // Without an earlier successful authorization there is no client, and nothing is started.
    if (CMIOExtensionClientRef c = client())
        d->startStreamingSink(c);
}

// m_Client is not cleared here; it stays until the next authorization replaces it.
void PyxaVirtualWebcamStreamSink::stopStream()
{
    os_log(OS_LOG_DEFAULT, "%s::%s", "PyxaVirtualWebcamStreamSink", "stopStream");
    if (std::shared_ptr<PyxaVirtualWebcamDeviceSource> d =
            deviceSource("PyxaVirtualWebcamStreamSink", "stopStream"))
        d->stopStreamingSink();
}

// Returns one sample with its sequence data, or throws: std::runtime_error with the platform's
// text on an error, Errors when no sample came. A caller must be ready for both.
PyxaVirtualWebcamStreamSink::Consumed
PyxaVirtualWebcamStreamSink::consumeSampleBuffer(const CMIOExtensionClientRef& c)
{
    Consumed out;
    std::string failure;
    // The handler writes to locals by reference and they are read right after the call, so this
    // depends on the handler having run before the call returns.
    stream->consumeSampleBufferFromClient(c, [&](CMSampleBufferRef sample, uint64_t sequence,
                                                 CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                                 bool more, CFErrorRef error) {
        if (error) {
            CFStringRef text = CFErrorCopyDescription(error);
            failure = text ? text->utf8() : "unknown error";
            if (text)
                CFRelease(text);
            return;
        }
        // The extra reference keeps the sample valid after the handler ends and travels out in the
        // result.
        if (sample)
            out.sampleBuffer = static_cast<CMSampleBufferRef>(const_cast<void*>(CFRetain(sample)));
        out.sequenceNumber = sequence;
        out.discontinuity = discontinuity;
        out.hasMoreSampleBuffers = more;
    });
    // Even an error with an empty description ends in an exception, because the handler returned
    // before setting sampleBuffer and the next check catches that.
    if (!failure.empty())
        throw std::runtime_error(failure);
    if (!out.sampleBuffer)
        throw Errors(Errors::RuntimeError, "Sample buffer is nil");
    return out;
}
