/*
 * Ties an extension's provider, devices and streams to the camera service over one connection,
 * used in both directions. Start opens it, announces the provider and then its devices; the
 * Publish and Unpublish calls keep the tables of handles in step with what the service was told.
 * Requests from the service move to the provider's client queue, where Handle finds the object by
 * its handle and lets its source answer. Samples leave through SendSample and come in through
 * Consume, each under a mutex of its own. The tables share m_Mutex, which is released before a
 * source is called.
 */
#include "HostLink.h"

#include <CoreFoundation/CFRunLoop.h>
#include <CoreMediaIO/CMIOHardwareObject.h>
#include <CoreMediaIO/CMIOSampleBuffer.h>
#include <cmio_wire/PacingTrace.h>
#include <mach/mach_time.h>
#include <os/log.h>

#include <chrono>

using namespace pyxa_cmio_wire;
using namespace std::chrono_literals;

namespace pyxa_cmio {
namespace {

// The service answers at once; a longer wait means it is gone or stuck.
constexpr auto kCallTimeout = 5s;
constexpr auto kConsumeTimeout = 2s;

os_log_t Log()
{
    static os_log_t log = os_log_create("pyxa.cmio", "extension");
    return log;
}

std::set<CMIOExtensionProperty> NamesOf(CFDictionaryRef body)
{
    std::set<CMIOExtensionProperty> names;
    CFArrayRef list = GetArray(body, "names");
    for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
        std::string name = StringOf(CFArrayGetValueAtIndex(list, i));
        if (!name.empty())
            names.insert(std::move(name));
    }
    return names;
}

NSRef<NSMutableDictionary> EncodeStates(const CMIOExtensionPropertyStates& states)
{
    NSRef<NSMutableDictionary> out = NewDictionary();
    for (const auto& [name, state] : states) {
        // A state with no value, or with one that a binary property list cannot hold, is left out
        // of the reply, so the asker may get fewer entries than it named.
        if (!state.value() || !CFPropertyListIsValid(state.value().get(), kCFPropertyListBinaryFormat_v1_0))
            continue;
        NSRef<NSMutableDictionary> entry = NewDictionary();
        Put(entry.get(), "v", state.value().get());
        PutBool(entry.get(), "ro", state.attributes() && state.attributes()->readOnly);
        PutNamed(out.get(), name, entry.get());
    }
    return out;
}

// The values of a set call as property states.
template <class Properties> Properties DecodeValues(CFDictionaryRef body)
{
    Properties props;
    CFDictionaryRef values = GetDictionary(body, "values");
    // Without "values" the result is empty, and the source's setter is still called with it.
    if (!values)
        return props;
    const CFIndex n = CFDictionaryGetCount(values);
    std::vector<const void*> keys(static_cast<size_t>(n)), vals(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(values, keys.data(), vals.data());
    for (CFIndex i = 0; i < n; ++i) {
        const std::string name = StringOf(keys[static_cast<size_t>(i)]);
        if (!name.empty())
            props.setPropertyState(name,
                                   CMIOExtensionPropertyState::stateWithValue(NSRef<const NSObject>::retain(
                                       static_cast<const NSObject*>(vals[static_cast<size_t>(i)]))));
    }
    return props;
}

// Keeps the main run loop running while the service's connection is open.
void KeepMainLoopAlive()
{
    // A run loop with no source or timer in its mode returns at once, so a source that does
    // nothing is added, once per process, and left in place.
    static CFRunLoopSourceRef source = [] {
        CFRunLoopSourceContext context{};
        CFRunLoopSourceRef s = CFRunLoopSourceCreate(nullptr, 0, &context);
        CFRunLoopAddSource(CFRunLoopGetMain(), s, kCFRunLoopDefaultMode);
        return s;
    }();
    static_cast<void>(source);
}

} // namespace

// The caller owns the result and must release it. Text that is not valid UTF-8 gives no
// description, and the error is then made without one.
CFErrorRef MakeError(const std::string& text)
{
    CFStringRef description =
        CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    CFMutableDictionaryRef info = CFDictionaryCreateMutable(nullptr, 1, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    if (description) {
        CFDictionarySetValue(info, kCFErrorDescriptionKey, description);
        CFRelease(description);
    }
    CFErrorRef error = CFErrorCreate(nullptr, CFSTR("CMIOExtensionErrorDomain"), 1, info);
    CFRelease(info);
    return error;
}

// Sets the link up in a fixed order: the handlers, the connection's start, kExtStart with the
// provider's handle, then the devices. If the service refuses kExtStart, the connection is closed
// and null is returned; a device it refuses is just logged and the link stays up.
std::shared_ptr<HostLink> HostLink::Start(const std::shared_ptr<CMIOExtensionProvider>& provider,
                                          pyxa_ipc::Fd fd, bool endProcessOnClose, std::string* error)
{
    std::shared_ptr<pyxa_ipc::Connection> connection = pyxa_ipc::Connection::Adopt(std::move(fd), error);
    if (!connection)
        return nullptr;
    std::shared_ptr<HostLink> link(new HostLink(provider));
    link->m_Connection = connection;
    link->m_FromService.ReportTo(connection);
    pyxa_ipc::SurfaceSender::ListenForReleases(link->m_ToService, *connection);
    // The link owns the connection, which keeps the handlers; a strong pointer in them would close
    // a circle and the link would keep itself alive.
    std::weak_ptr<HostLink> weak = link;
    pyxa_ipc::Connection::Handlers handlers;
    handlers.onRequest = [weak](pyxa_ipc::IncomingRequest&& request) {
        if (std::shared_ptr<HostLink> l = weak.lock())
            l->OnRequest(std::move(request));
    };
    handlers.onClosed = [endProcessOnClose] {
        os_log(Log(), "CMIOExtensionProvider: the camera service closed the connection");
        if (endProcessOnClose)
            CFRunLoopStop(CFRunLoopGetMain());
    };
    if (endProcessOnClose)
        KeepMainLoopAlive();
    connection->Start(std::move(handlers));

    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "h", static_cast<long long>(provider->handle()));
    pyxa_ipc::Result r = link->Call(kExtStart, body.get(), error);
    if (r.status != pyxa_ipc::kOk) {
        connection->Close();
        return nullptr;
    }
    for (const std::shared_ptr<CMIOExtensionDevice>& device : provider->devices()) {
        std::string why;
        if (!link->PublishDevice(device, &why))
            os_log_error(Log(), "CMIOExtensionProvider: device %s not published: %s",
                         device->localizedName().c_str(), why.c_str());
    }
    return link;
}

HostLink::~HostLink()
{
    Stop();
}

// Close has to bear being called again: Start closes a refused connection itself, and the
// destructor then comes here as well.
void HostLink::Stop()
{
    if (m_Connection)
        m_Connection->Close();
}

// Sends a request and waits up to kCallTimeout. On failure error, if given, takes the text of the
// reply, or one naming the status when the reply has none; on success it is left alone.
pyxa_ipc::Result HostLink::Call(uint32_t type, CFTypeRef body, std::string* error)
{
    pyxa_ipc::Result r = m_Connection->Request(type, body, kCallTimeout);
    if (r.status != pyxa_ipc::kOk && error) {
        const std::string text =
            ErrorText(r.body.get() && CFGetTypeID(r.body.get()) == CFDictionaryGetTypeID()
                          ? static_cast<CFDictionaryRef>(r.body.get())
                          : nullptr);
        *error = text.empty()
                     ? "The camera service refused the call (status " + std::to_string(r.status) + ")"
                     : text;
    }
    return r;
}

NSRef<NSMutableDictionary> HostLink::Describe(const CMIOExtensionStream& stream)
{
    NSRef<NSMutableDictionary> d = NewDictionary();
    Put(d.get(), "h", static_cast<long long>(stream.handle()));
    Put(d.get(), "id", stream.streamID());
    Put(d.get(), "name", stream.localizedName());
    Put(d.get(), "dir", static_cast<long long>(stream.direction()));
    Put(d.get(), "clock", static_cast<long long>(stream.clockType()));
    NSRef<NSMutableArray> formats = NewArray();
    if (std::shared_ptr<CMIOExtensionStreamSource> source = stream.source()) {
        for (const std::shared_ptr<CMIOExtensionStreamFormat>& format : source->formats()) {
            Format f;
            // Formats that are null or that FormatOfDescription cannot express are left out, so
            // the service's list may be shorter than the source's and positions in the two may
            // differ.
            if (!format || !FormatOfDescription(format->formatDescription(), f))
                continue;
            f.minFrameDuration = format->minFrameDuration();
            f.maxFrameDuration = format->maxFrameDuration();
            Append(formats.get(), EncodeFormat(f).get());
        }
    }
    Put(d.get(), "formats", formats.get());
    return d;
}

// The tables are read through weak pointers, so being listed here does not keep a device or stream
// alive; Handle answers for an expired one as for an unknown handle.
void HostLink::Register(const std::shared_ptr<CMIOExtensionDevice>& device)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Devices[device->handle()] = device;
    for (const std::shared_ptr<CMIOExtensionStream>& s : device->streams())
        m_Streams[s->handle()] = s;
}

bool HostLink::PublishDevice(const std::shared_ptr<CMIOExtensionDevice>& device, std::string* error)
{
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "h", static_cast<long long>(device->handle()));
    Put(body.get(), "id", device->deviceID());
    Put(body.get(), "legacy", device->legacyDeviceID());
    Put(body.get(), "name", device->localizedName());
    NSRef<NSMutableArray> streams = NewArray();
    for (const std::shared_ptr<CMIOExtensionStream>& s : device->streams())
        Append(streams.get(), Describe(*s).get());
    Put(body.get(), "streams", streams.get());
    Register(device); // before the call: the service may ask about it at once
    if (Call(kExtAddDevice, body.get(), error).status == pyxa_ipc::kOk)
        return true;
    // The service did not take the device, so its entry and those of its streams go again, and
    // later requests for these handles get a bad object status.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Devices.erase(device->handle());
    for (const std::shared_ptr<CMIOExtensionStream>& s : device->streams())
        m_Streams.erase(s->handle());
    return false;
}

// Asks first and clears the tables afterwards, so the service can still reach the device while it
// takes it down. The entries go even if the call fails; the result just tells what the service
// said.
bool HostLink::UnpublishDevice(const CMIOExtensionDevice& device, std::string* error)
{
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "h", static_cast<long long>(device.handle()));
    const bool ok = Call(kExtRemoveDevice, body.get(), error).status == pyxa_ipc::kOk;
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Devices.erase(device.handle());
    for (const std::shared_ptr<CMIOExtensionStream>& s : device.streams())
        m_Streams.erase(s->handle());
    return ok;
}

bool HostLink::PublishStream(const CMIOExtensionDevice& device,
                             const std::shared_ptr<CMIOExtensionStream>& stream, std::string* error)
{
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "d", static_cast<long long>(device.handle()));
    Put(body.get(), "stream", Describe(*stream).get());
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Streams[stream->handle()] = stream;
    }
    if (Call(kExtAddStream, body.get(), error).status == pyxa_ipc::kOk)
        return true;
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Streams.erase(stream->handle());
    return false;
}

bool HostLink::UnpublishStream(const CMIOExtensionStream& stream, std::string* error)
{
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "h", static_cast<long long>(stream.handle()));
    const bool ok = Call(kExtRemoveStream, body.get(), error).status == pyxa_ipc::kOk;
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Streams.erase(stream.handle());
    return ok;
}

// Sends the names and not the values: whoever wants a value has to ask with kHostGet. It is a
// notification, so no reply is awaited.
void HostLink::PropertiesChanged(uint64_t handle, const CMIOExtensionPropertyStates& states)
{
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "h", static_cast<long long>(handle));
    NSRef<NSMutableArray> names = NewArray();
    for (const auto& [name, state] : states) {
        NSRef<NSString> s = NSString::stringWithUTF8String(name.c_str());
        if (s)
            Append(names.get(), s.get());
    }
    Put(body.get(), "names", names.get());
    m_Connection->Notify(kExtPropertiesChanged, body.get());
}

void HostLink::SendSample(const CMIOExtensionStream& stream, CMSampleBufferRef sample,
                          CMIOExtensionStreamDiscontinuityFlags discontinuity, uint64_t hostTimeNs)
{
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "h", static_cast<long long>(stream.handle()));
    Put(body.get(), "host", static_cast<long long>(hostTimeNs));
    std::vector<int> fds;
    // One lock spans encoding and sending. A surface travels with the first message that uses it
    // and later ones just name it, so a second thread must not slip its message in between.
    std::lock_guard<std::mutex> lock(m_SendMutex);
    if (!EncodeSample(sample, *m_ToService, body.get(), fds)) {
        // The sender is told that the message did not go, so that a surface attached during the
        // encoding is not counted as delivered.
        m_ToService->Sent(false);
        os_log_error(Log(), "CMIOExtensionStream: a sample buffer without a surface is not sent");
        return;
    }
    Put(body.get(), "disc", static_cast<long long>(discontinuity));
    // When it left: readers deliver on the grid of these times (client/Playout.h).
    Put(body.get(), "sent", static_cast<long long>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)));
    m_ToService->Sent(m_Connection->Notify(kExtSendSample, body.get(), fds));
    cmio_wire::PacingMark("extension-sent", CMSampleBufferGetPresentationTimeStamp(sample).value);
}

// Asks the service for a sample and calls completion once, on the calling thread: with an error,
// with no sample, or with a sample. client must not be null. The wait can last kConsumeTimeout,
// plus the time spent behind other Consume calls, which hold the same mutex.
void HostLink::Consume(const CMIOExtensionStream& stream, const CMIOExtensionClientRef& client,
                       const CMIOExtensionStream::ConsumeCompletion& completion)
{
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "h", static_cast<long long>(stream.handle()));
    PutClient(body.get(), *client);
    CMSampleBufferRef sample = nullptr;
    bool more = false;
    std::string failure;
    {
        // Replies are read in order; taking their surfaces in the same order keeps a surface's
        // first message ahead of those that only name it.
        std::lock_guard<std::mutex> lock(m_ConsumeMutex);
        pyxa_ipc::Result r = m_Connection->Request(kExtConsume, body.get(), kConsumeTimeout);
        auto reply = r.body.get() && CFGetTypeID(r.body.get()) == CFDictionaryGetTypeID()
                         ? static_cast<CFDictionaryRef>(r.body.get())
                         : nullptr;
        if (r.status != pyxa_ipc::kOk) {
            failure = ErrorText(reply);
            if (failure.empty())
                failure = "The camera service did not hand over a sample buffer (status " +
                          std::to_string(r.status) + ")";
        } else {
            GetBool(reply, "more", more);
            if (Get(reply, "pyxa.surface"))
                sample = DecodeSample(reply, r.fds, m_FromService);
        }
    }
    // The completion runs after m_ConsumeMutex is released, so it may call Consume again without
    // locking itself out.
    if (!failure.empty()) {
        CFErrorRef error = MakeError(failure);
        completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false, error);
        CFRelease(error);
        return;
    }
    if (!sample) {
        completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, more, nullptr);
        return;
    }
    // The sample is lent for the length of the call; a completion that keeps it must retain it, as
    // the reference is released right after.
    completion(
        sample, CMIOSampleBufferGetSequenceNumber(sample),
        static_cast<CMIOExtensionStreamDiscontinuityFlags>(CMIOSampleBufferGetDiscontinuityFlags(sample)),
        more, nullptr);
    CFRelease(sample);
}

// Each request decodes its client anew; emplace keeps the first object stored for a clientID, so
// sources meet the same object from call to call until a disconnect erases it. For example, a
// start and a later stop with the same ID both get the object stored by the first.
CMIOExtensionClientRef HostLink::Canonical(const CMIOExtensionClientRef& client)
{
    if (!client)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto [it, added] = m_Clients.emplace(client->clientID(), client);
    return it->second;
}

// Moves the request off the thread that delivered it, so that a source which takes long or calls
// the service itself does not hold up the connection.
void HostLink::OnRequest(pyxa_ipc::IncomingRequest&& request)
{
    std::shared_ptr<CMIOExtensionProvider> provider = m_Provider.lock();
    if (!provider) {
        request.Reply(kCMIOHardwareBadObjectError);
        return;
    }
    auto held = std::make_shared<pyxa_ipc::IncomingRequest>(std::move(request));
    std::weak_ptr<HostLink> weak = weak_from_this();
    dispatch_async(provider->clientQueue(), [weak, held] {
        if (std::shared_ptr<HostLink> self = weak.lock())
            self->Handle(*held);
    });
}

// Runs on the provider's client queue. A handle names the provider, a device or a stream, and the
// first of these with a source answers; a call about a client needs none of them. Cases that are
// done return, and those that break get kCMIOHardwareIllegalOperationError at the end.
void HostLink::Handle(pyxa_ipc::IncomingRequest& request)
{
    std::shared_ptr<CMIOExtensionProvider> provider = m_Provider.lock();
    CFDictionaryRef body = request.message.Dictionary();
    long long handle = 0;
    GetInt(body, "h", handle);
    std::shared_ptr<CMIOExtensionDevice> device;
    std::shared_ptr<CMIOExtensionStream> stream;
    {
        // Strong pointers are taken under the lock and used after it, so the object lives through
        // the request and a source may call Publish or Unpublish, which take the same lock.
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (auto it = m_Devices.find(static_cast<uint64_t>(handle)); it != m_Devices.end())
            device = it->second.lock();
        if (auto it = m_Streams.find(static_cast<uint64_t>(handle)); it != m_Streams.end())
            stream = it->second.lock();
    }
    const bool isProvider = provider && static_cast<uint64_t>(handle) == provider->handle();
    std::shared_ptr<CMIOExtensionProviderSource> providerSource = isProvider ? provider->source() : nullptr;
    std::shared_ptr<CMIOExtensionDeviceSource> deviceSource = device ? device->source() : nullptr;
    std::shared_ptr<CMIOExtensionStreamSource> streamSource = stream ? stream->source() : nullptr;
    const uint32_t type = request.message.type;
    const bool clientCall = type == kHostClientConnected || type == kHostClientDisconnected;
    // From here on at least one source is set for every type but the two client calls, so the
    // choices below can fall through to streamSource without a test.
    if (!clientCall && !providerSource && !deviceSource && !streamSource) {
        request.Reply(kCMIOHardwareBadObjectError);
        return;
    }
    CMIOExtensionClientRef client = Canonical(GetClient(body));
    // A source refuses a call by throwing. The exception must not leave the block on the dispatch
    // queue, which would end the process, so it becomes a kExtensionError reply.
    try {
        switch (type) {
        case kHostAvailable: {
            std::set<CMIOExtensionProperty> names = providerSource ? providerSource->availableProperties()
                                                    : deviceSource ? deviceSource->availableProperties()
                                                                   : streamSource->availableProperties();
            NSRef<NSMutableArray> list = NewArray();
            for (const std::string& n : names)
                if (NSRef<NSString> s = NSString::stringWithUTF8String(n.c_str()))
                    Append(list.get(), s.get());
            NSRef<NSMutableDictionary> reply = NewDictionary();
            Put(reply.get(), "names", list.get());
            request.Reply(pyxa_ipc::kOk, reply.get());
            return;
        }
        case kHostGet: {
            const std::set<CMIOExtensionProperty> names = NamesOf(body);
            CMIOExtensionPropertyStates states =
                providerSource ? providerSource->providerProperties(names).propertiesDictionary
                : deviceSource ? deviceSource->deviceProperties(names).propertiesDictionary
                               : streamSource->streamProperties(names).propertiesDictionary;
            NSRef<NSMutableDictionary> reply = NewDictionary();
            Put(reply.get(), "states", EncodeStates(states).get());
            request.Reply(pyxa_ipc::kOk, reply.get());
            return;
        }
        // writer tells the source which client asks for the change; it is null if the request
        // named none.
        case kHostSet:
            if (providerSource) {
                auto props = DecodeValues<CMIOExtensionProviderProperties>(body);
                props.writer = client;
                providerSource->setProviderProperties(props);
            } else if (deviceSource) {
                auto props = DecodeValues<CMIOExtensionDeviceProperties>(body);
                props.writer = client;
                deviceSource->setDeviceProperties(props);
            } else {
                auto props = DecodeValues<CMIOExtensionStreamProperties>(body);
                props.writer = client;
                streamSource->setStreamProperties(props);
            }
            request.Reply(pyxa_ipc::kOk);
            return;
        case kHostAuthorize: {
            NSRef<NSMutableDictionary> reply = NewDictionary();
            // A missing stream or client counts as not authorised: the call itself succeeds and ok
            // is false.
            PutBool(reply.get(), "ok",
                    streamSource && client && streamSource->authorizedToStartStream(client));
            request.Reply(pyxa_ipc::kOk, reply.get());
            return;
        }
        case kHostStart:
            if (!streamSource || !client)
                break;
            // The source starts before the client is added, so a startStream that throws leaves no
            // client behind. It is called for every start request, also when other clients already
            // stream.
            streamSource->startStream();
            stream->addStreamingClient(client);
            request.Reply(pyxa_ipc::kOk);
            return;
        case kHostStop:
            if (!streamSource || !client)
                break;
            // The reverse of the start: the client is off the list before stopStream runs, and
            // stays off if that throws.
            stream->removeStreamingClient(client->clientID());
            streamSource->stopStream();
            request.Reply(pyxa_ipc::kOk);
            return;
        case kHostClientConnected: {
            // Calls about clients go to the provider, whatever the handle says.
            std::shared_ptr<CMIOExtensionProviderSource> source = provider ? provider->source() : nullptr;
            if (!client || !source)
                break;
            source->connect(client);
            request.Reply(pyxa_ipc::kOk);
            return;
        }
        // Answered with kOk even when there is no client or no provider source, as there is then
        // nothing to undo.
        case kHostClientDisconnected:
            if (std::shared_ptr<CMIOExtensionProviderSource> source = provider ? provider->source() : nullptr;
                client && source)
                source->disconnect(client);
            if (client) {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Clients.erase(client->clientID());
            }
            request.Reply(pyxa_ipc::kOk);
            return;
        default:
            break;
        }
        request.Reply(kCMIOHardwareIllegalOperationError);
    } catch (const std::exception& e) {
        request.Reply(kExtensionError, ErrorBody(e.what()).get());
    } catch (...) {
        request.Reply(kExtensionError, ErrorBody("Unknown error").get());
    }
}

} // namespace pyxa_cmio
