// The camera service: what the camera extensions publish and send.
#include "ServiceState.h"

#include <cmio_wire/PacingTrace.h>
#include <os/log.h>

#include <algorithm>

using namespace pyxa_cmio_wire;

namespace pyxa_camera_service {
namespace {

// Bounds on what one extension may publish.
constexpr size_t kMaxDevicesPerProvider = 64;
// A ninth stream makes AddStreamLocked fail, and when that happens inside AddDeviceLocked the
// whole device is taken back, not just the extra stream.
constexpr size_t kMaxStreamsPerDevice = 8;
// Formats past the 64th are left out without an error, unlike devices and streams, whose limits
// turn the request down.
constexpr size_t kMaxFormatsPerStream = 64;

os_log_t Log()
{
    // The static is created on the first call, and C++ guarantees a single creation even when
    // several threads arrive at once.
    static os_log_t log = os_log_create("pyxa.camera-service", "extensions");
    return log;
}

// The selector clients listen to for a property an extension names.
bool SelectorOfName(const std::string& name, bool provider, bool device, Address& out)
{
    // Custom names carry their own address, so they need no table row. The table covers the
    // standard names and is the reverse of StandardName in ServiceProperties.cpp: a row added to
    // one needs its twin in the other, or clients could read a property without hearing of its
    // changes.
    if (ParseCustomPropertyName(name, out))
        return true;
    struct
    {
        const char* name;
        uint32_t selector;
        int kind; // 0 provider, 1 device, 2 stream
    } const table[] = {
        {CMIOExtensionPropertyProviderName, kCMIOObjectPropertyName, 0},
        {CMIOExtensionPropertyProviderManufacturer, kCMIOObjectPropertyManufacturer, 0},
        {CMIOExtensionPropertyDeviceModel, kCMIODevicePropertyModelUID, 1},
        {CMIOExtensionPropertyDeviceTransportType, kCMIODevicePropertyTransportType, 1},
        {CMIOExtensionPropertyStreamActiveFormatIndex, kCMIOStreamPropertyFormatDescription, 2},
        {CMIOExtensionPropertyStreamFrameDuration, kCMIOStreamPropertyFrameRate, 2},
    };
    // Neither flag set means a stream. The kind has to match as well as the name, so a stream that
    // names the device model property gets false.
    const int kind = provider ? 0 : device ? 1 : 2;
    for (const auto& row : table)
        if (row.kind == kind && name == row.name) {
            out = Address{row.selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
            return true;
        }
    return false;
}

// These three addresses are what Changed reports when objects come and go: the first on the system
// object, the second on a provider, the third on a device.
const Address kDevicesAddress{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0};
const Address kOwnedAddress{kCMIOObjectPropertyOwnedObjects, kCMIOObjectPropertyScopeGlobal, 0};
const Address kStreamsAddress{kCMIODevicePropertyStreams, kCMIOObjectPropertyScopeGlobal, 0};

} // namespace

// Ties a connection to the provider with this bundle ID. The provider is made on the first visit
// and reused later, so its object ID stays the same when the extension comes back. It remains
// unregistered until the extension sends kExtStart, which is also when onRegistered runs; the ID
// is returned before that.
CMIOObjectID CameraService::AddExtension(std::shared_ptr<pyxa_ipc::Connection> connection,
                                         const std::string& bundleID, std::function<void()> onRegistered,
                                         std::function<void()> onClosed)
{
    std::shared_ptr<Provider> provider;
    std::shared_ptr<pyxa_ipc::Connection> previous;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& [id, p] : m_Providers)
            if (p->bundleID == bundleID)
                provider = p;
        if (!provider) {
            provider = std::make_shared<Provider>();
            provider->id = NewObjectLocked();
            provider->bundleID = bundleID;
            m_Providers[provider->id] = provider;
        }
        // The old connection is moved out under the lock but closed after it, because closing can
        // lead to OnExtensionClosed, which locks the same non-recursive mutex.
        previous = std::move(provider->connection);
        provider->generation++;
        provider->connection = connection;
        provider->registered = false;
        provider->onRegistered = std::move(onRegistered);
        provider->onClosed = std::move(onClosed);
        // The cached property names came from the previous connection, so they are dropped and
        // Available has to ask again.
        provider->available.clear();
        // Here sendMutex is taken while m_Mutex is held. Code that already holds sendMutex must
        // therefore not go on to lock m_Mutex, or the two orders could deadlock.
        std::lock_guard<std::mutex> sendLock(provider->sendMutex);
        // The surface sender and receiver are replaced together with the connection, so neither
        // carries over what was exchanged on the previous one.
        provider->toExtension = std::make_shared<pyxa_ipc::SurfaceSender>();
        provider->fromExtension = std::make_shared<pyxa_ipc::SurfaceReceiver>(connection);
    }
    if (previous) // a replaced extension: its objects go with its connection
        previous->Close();
    // The provider owns the connection and the connection keeps the handlers, so a strong
    // reference to the provider in a handler would close a ring and keep all of them alive.
    std::weak_ptr<CameraService> weak = weak_from_this();
    std::weak_ptr<Provider> weakProvider = provider;
    const uint64_t generation = provider->generation;
    // Gives the provider only while this connection is its latest. If the first connection ran as
    // generation 1 and a second raised it to 2, a late message on the first compares 2 with 1,
    // gets null and is refused or dropped.
    auto current = [weakProvider, generation]() -> std::shared_ptr<Provider> {
        std::shared_ptr<Provider> p = weakProvider.lock();
        return p && p->generation == generation ? p : nullptr;
    };
    pyxa_ipc::Connection::Handlers handlers;
    handlers.onRequest = [weak, current](pyxa_ipc::IncomingRequest&& request) {
        std::shared_ptr<CameraService> self = weak.lock();
        std::shared_ptr<Provider> p = current();
        if (self && p)
            self->OnExtensionRequest(p, request);
        else
            request.Reply(kCMIOHardwareNotRunningError);
    };
    handlers.onClosed = [weak, weakProvider, generation, connection] {
        std::shared_ptr<CameraService> self = weak.lock();
        std::shared_ptr<Provider> p = weakProvider.lock();
        if (self && p)
            self->OnExtensionClosed(p);
        static_cast<void>(generation);
        static_cast<void>(connection);
    };
    // Pictures are passed on from the reader thread as they come, one wake-up fewer each.
    handlers.onArrival = [weak, current](const pyxa_ipc::Message& m) {
        // Only samples are taken here. They count as handled even when the provider is gone or has
        // been replaced, so a stale picture is dropped instead of being passed on.
        if (m.type != kExtSendSample)
            return false;
        std::shared_ptr<CameraService> self = weak.lock();
        std::shared_ptr<Provider> p = current();
        if (self && p)
            self->ForwardSample(p, m);
        return true;
    };
    connection->AddListener(0, [weak, current](const pyxa_ipc::Message& m) {
        std::shared_ptr<CameraService> self = weak.lock();
        std::shared_ptr<Provider> p = current();
        if (self && p)
            self->OnExtensionNotification(p, m);
    });
    // Starting comes last, once the provider's state, the handlers and the listener are in place,
    // so that no message meets a half-prepared provider.
    connection->Start(std::move(handlers));
    return provider->id;
}

// Takes back the devices of a provider whose connection closed. The provider itself stays in
// m_Providers, unregistered, ready for AddExtension to find it by bundle ID. Records change under
// the lock; events and the callback follow after it.
void CameraService::OnExtensionClosed(const std::shared_ptr<Provider>& provider)
{
    std::vector<DeviceInfo> removed;
    std::function<void()> onClosed;
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The connection that closed may already have been replaced by a newer one.
        if (provider->connection && provider->connection->IsOpen())
            return;
        provider->connection.reset();
        provider->registered = false;
        onClosed = std::move(provider->onClosed);
        // The IDs are collected first because RemoveDeviceLocked edits m_DeviceOrder, which would
        // invalidate the iterators of a loop still walking it.
        std::vector<CMIOObjectID> devices;
        for (CMIOObjectID id : m_DeviceOrder)
            if (m_Devices[id]->provider == provider->id)
                devices.push_back(id);
        for (CMIOObjectID id : devices) {
            // The UID and name are copied before the removal, since the Device record is gone by
            // the time the event is sent.
            removed.push_back(DeviceInfo{id, 0, m_Devices[id]->UID(), m_Devices[id]->name});
            RemoveDeviceLocked(id, nullptr);
            any = true;
        }
        provider->byHandle.clear();
    }
    os_log(Log(), "extension %s disconnected", provider->bundleID.c_str());
    // Events and callbacks run with m_Mutex released, so a receiver that calls back into the
    // service does not deadlock on it.
    for (const DeviceInfo& info : removed)
        DeviceEvent(info, false);
    if (any)
        Changed(kCMIOObjectSystemObject, {kDevicesAddress});
    if (onClosed)
        onClosed();
}

// Drops a stream record and its handle; m_Mutex must be held. The ID is not taken out of the
// owning device's stream list, so a caller that keeps the device has to do that itself, as
// kExtRemoveStream does. An unknown ID is ignored.
void CameraService::RemoveStreamLocked(CMIOObjectID id)
{
    auto it = m_Streams.find(id);
    if (it == m_Streams.end())
        return;
    // The queues hold raw sample buffer pointers with one reference each. Erasing the stream would
    // not release them, so it is done by hand.
    for (auto& [key, queue] : it->second->queued)
        for (CMSampleBufferRef b : queue)
            CFRelease(b);
    if (auto p = m_Providers.find(it->second->provider); p != m_Providers.end()) {
        // The handle has to go with the object: a leftover entry would lead to a dead ID, and
        // AddStreamLocked and AddDeviceLocked would refuse the handle if the extension used it
        // again.
        p->second->byHandle.erase(it->second->handle);
        p->second->available.erase(it->second->handle);
    }
    m_Streams.erase(it);
}

// Removes a device together with its streams; m_Mutex must be held. An unknown ID is ignored.
// Telling clients is left to the caller, once the lock is released.
void CameraService::RemoveDeviceLocked(CMIOObjectID id,
                                       std::vector<std::pair<std::shared_ptr<Client>, CMIOObjectID>>* starts)
{
    auto it = m_Devices.find(id);
    if (it == m_Devices.end())
        return;
    // Walking the list is possible because RemoveStreamLocked leaves the device's own stream list
    // untouched.
    for (CMIOObjectID s : it->second->streams)
        RemoveStreamLocked(s);
    if (auto p = m_Providers.find(it->second->provider); p != m_Providers.end()) {
        p->second->byHandle.erase(it->second->handle);
        p->second->available.erase(it->second->handle);
    }
    m_Devices.erase(it);
    m_DeviceOrder.erase(std::remove(m_DeviceOrder.begin(), m_DeviceOrder.end(), id), m_DeviceOrder.end());
    static_cast<void>(starts);
}

// Checks a stream description and records the stream under the device; m_Mutex must be held. The
// refusals come before anything is stored, so a failed call leaves no trace. A missing formats
// array is no error and gives a stream with an empty list.
bool CameraService::AddStreamLocked(const std::shared_ptr<Device>& device, CFTypeRef description,
                                    std::string* error)
{
    if (!description || CFGetTypeID(description) != CFDictionaryGetTypeID()) {
        *error = "malformed stream";
        return false;
    }
    auto d = static_cast<CFDictionaryRef>(description);
    auto stream = std::make_shared<Stream>();
    long long handle = 0, direction = 0;
    if (!GetInt(d, "h", handle) || handle <= 0 || !GetInt(d, "dir", direction) ||
        (direction != CMIOExtensionStreamDirectionSource && direction != CMIOExtensionStreamDirectionSink)) {
        *error = "malformed stream";
        return false;
    }
    const std::shared_ptr<Provider>& provider = m_Providers[device->provider];
    // Devices and streams of one provider share a single handle table, so a stream may not reuse
    // the handle of a device either.
    if (provider->byHandle.count(static_cast<uint64_t>(handle)) ||
        device->streams.size() >= kMaxStreamsPerDevice) {
        *error = "stream refused";
        return false;
    }
    GetString(d, "id", stream->streamID);
    GetString(d, "name", stream->name);
    stream->handle = static_cast<uint64_t>(handle);
    stream->sink = direction == CMIOExtensionStreamDirectionSink;
    CFArrayRef formats = GetArray(d, "formats");
    for (CFIndex i = 0;
         formats && i < CFArrayGetCount(formats) && stream->formats.size() < kMaxFormatsPerStream; ++i) {
        Format f;
        if (DecodeFormat(CFArrayGetValueAtIndex(formats, i), f))
            stream->formats.push_back(f);
    }
    stream->id = NewObjectLocked();
    stream->device = device->id;
    stream->provider = device->provider;
    provider->byHandle[stream->handle] = stream->id;
    device->streams.push_back(stream->id);
    m_Streams[stream->id] = stream;
    return true;
}

// Publishes a device with its streams, all or nothing; m_Mutex must be held. On success the new ID
// is the last in m_DeviceOrder, which kExtAddDevice relies on.
bool CameraService::AddDeviceLocked(const std::shared_ptr<Provider>& provider, CFDictionaryRef body,
                                    std::string* error)
{
    long long handle = 0;
    auto device = std::make_shared<Device>();
    if (!GetInt(body, "h", handle) || handle <= 0 || !GetString(body, "id", device->deviceID) ||
        !GetString(body, "name", device->name)) {
        *error = "malformed device";
        return false;
    }
    // The legacy ID is optional, so the result is not checked.
    GetString(body, "legacy", device->legacyID);
    // The count covers this provider's devices only: with 64 recorded, the next one is refused,
    // whatever other extensions have published.
    size_t count = 0;
    for (auto& [id, d] : m_Devices)
        count += d->provider == provider->id;
    if (provider->byHandle.count(static_cast<uint64_t>(handle)) || count >= kMaxDevicesPerProvider) {
        *error = "device refused";
        return false;
    }
    device->id = NewObjectLocked();
    device->provider = provider->id;
    device->handle = static_cast<uint64_t>(handle);
    // The device is recorded before its streams. RemoveDeviceLocked can then undo everything
    // through the ordinary path, and a stream reusing the device's handle is caught by the table.
    m_Devices[device->id] = device;
    provider->byHandle[device->handle] = device->id;
    m_DeviceOrder.push_back(device->id);
    CFArrayRef streams = GetArray(body, "streams");
    for (CFIndex i = 0; streams && i < CFArrayGetCount(streams); ++i)
        if (!AddStreamLocked(device, CFArrayGetValueAtIndex(streams, i), error)) {
            RemoveDeviceLocked(device->id, nullptr);
            return false;
        }
    return true;
}

// Carries out one request from an extension. Records are changed under m_Mutex, and on success the
// reply goes out before clients are told through Changed and DeviceEvent, with the lock released.
void CameraService::OnExtensionRequest(const std::shared_ptr<Provider>& provider,
                                       pyxa_ipc::IncomingRequest& request)
{
    CFDictionaryRef body = request.message.Dictionary();
    long long handle = 0;
    // A missing handle stays 0. Devices and streams are only recorded with handles above 0, so the
    // lookups below then find nothing and answer with an error.
    GetInt(body, "h", handle);
    switch (request.message.type) {
    case kExtStart: {
        std::function<void()> onRegistered;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            provider->handle = static_cast<uint64_t>(handle);
            // From here on GetProperty and PropertyInfo accept the provider's own ID, and property
            // changes under its handle are recognised.
            provider->registered = true;
            onRegistered = provider->onRegistered;
        }
        os_log(Log(), "extension %s registered", provider->bundleID.c_str());
        NSRef<NSMutableDictionary> reply = NewDictionary();
        Put(reply.get(), "p", static_cast<long long>(provider->id));
        request.Reply(kCMIOHardwareNoError, reply.get());
        if (onRegistered)
            onRegistered();
        return;
    }
    case kExtAddDevice: {
        std::string error;
        DeviceInfo info;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (!AddDeviceLocked(provider, body, &error)) {
                ReplyError(request, kCMIOHardwareIllegalOperationError, error);
                return;
            }
            // The lock has been held since AddDeviceLocked succeeded, so the last ID in the order
            // is still the device just added.
            const Device& d = *m_Devices[m_DeviceOrder.back()];
            info = DeviceInfo{d.id, 0, d.UID(), d.name};
            // The first stream that is not a sink is announced as the source; a device with sinks
            // only is announced without one.
            for (CMIOObjectID s : d.streams)
                if (!m_Streams[s]->sink) {
                    info.sourceStream = s;
                    break;
                }
        }
        request.Reply(kCMIOHardwareNoError);
        os_log_info(Log(), "device %u published", info.device);
        Changed(kCMIOObjectSystemObject, {kDevicesAddress});
        Changed(provider->id, {kOwnedAddress});
        DeviceEvent(info, true);
        return;
    }
    case kExtRemoveDevice: {
        DeviceInfo info;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            auto h = provider->byHandle.find(static_cast<uint64_t>(handle));
            auto d = h == provider->byHandle.end() ? m_Devices.end() : m_Devices.find(h->second);
            if (d == m_Devices.end()) {
                request.Reply(kCMIOHardwareBadDeviceError);
                return;
            }
            // Copied before the removal, which destroys the record that d points to.
            info = DeviceInfo{d->second->id, 0, d->second->UID(), d->second->name};
            RemoveDeviceLocked(d->second->id, nullptr);
        }
        request.Reply(kCMIOHardwareNoError);
        Changed(kCMIOObjectSystemObject, {kDevicesAddress});
        Changed(provider->id, {kOwnedAddress});
        DeviceEvent(info, false);
        return;
    }
    case kExtAddStream:
    case kExtRemoveStream: {
        CMIOObjectID device = 0;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (request.message.type == kExtAddStream) {
                // When adding, "d" is the handle of the device and the new stream's handle sits in
                // its description; when removing, "h" is the stream's handle.
                long long deviceHandle = 0;
                GetInt(body, "d", deviceHandle);
                auto h = provider->byHandle.find(static_cast<uint64_t>(deviceHandle));
                auto d = h == provider->byHandle.end() ? m_Devices.end() : m_Devices.find(h->second);
                std::string error;
                if (d == m_Devices.end() || !AddStreamLocked(d->second, Get(body, "stream"), &error)) {
                    ReplyError(request, kCMIOHardwareIllegalOperationError, error);
                    return;
                }
                device = d->second->id;
            } else {
                auto h = provider->byHandle.find(static_cast<uint64_t>(handle));
                auto s = h == provider->byHandle.end() ? m_Streams.end() : m_Streams.find(h->second);
                if (s == m_Streams.end()) {
                    request.Reply(kCMIOHardwareBadStreamError);
                    return;
                }
                device = s->second->device;
                // The device stays, so its list is cleaned here, before RemoveStreamLocked
                // destroys the record that supplies the ID.
                std::vector<CMIOObjectID>& list = m_Devices[device]->streams;
                list.erase(std::remove(list.begin(), list.end(), s->second->id), list.end());
                RemoveStreamLocked(s->second->id);
            }
        }
        request.Reply(kCMIOHardwareNoError);
        Changed(device, {kStreamsAddress});
        return;
    }
    // Hands a sink's extension the oldest buffer queued by one client. With three queued, the
    // calls give the first and second with "more" true, then the third with "more" false; a
    // further call succeeds without a sample.
    case kExtConsume: {
        CMIOExtensionClientRef wanted = GetClient(body);
        CMSampleBufferRef sample = nullptr;
        bool more = false;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            auto h = provider->byHandle.find(static_cast<uint64_t>(handle));
            auto s = h == provider->byHandle.end() ? m_Streams.end() : m_Streams.find(h->second);
            if (s == m_Streams.end() || !s->second->sink || !wanted) {
                request.Reply(kCMIOHardwareBadStreamError);
                return;
            }
            for (auto& [key, queue] : s->second->queued) {
                // Queues are kept by the service's client key while the extension names a client
                // by its clientID, so the identity links the two.
                auto c = m_Clients.find(key);
                if (c == m_Clients.end() || !c->second->identity ||
                    c->second->identity->clientID() != wanted->clientID())
                    continue;
                if (!queue.empty()) {
                    sample = queue.front();
                    queue.pop_front();
                }
                more = !queue.empty();
                break;
            }
        }
        NSRef<NSMutableDictionary> reply = NewDictionary();
        PutBool(reply.get(), "more", more);
        std::vector<int> fds;
        // Held across encoding, reply and Sent, so that another send through the same
        // SurfaceSender cannot come between a sample and the report of its outcome.
        std::lock_guard<std::mutex> sendLock(provider->sendMutex);
        if (sample && !EncodeSample(sample, *provider->toExtension, reply.get(), fds))
            os_log_error(Log(), "a sink sample buffer without a surface was dropped");
        // The reference the queue held passed to this function with pop_front and is given up
        // here, whether or not encoding worked.
        if (sample)
            CFRelease(sample);
        provider->toExtension->Sent(request.Reply(kCMIOHardwareNoError, reply.get(), fds));
        return;
    }
    default:
        request.Reply(kCMIOHardwareUnsupportedOperationError);
    }
}

// Handles what an extension sends without expecting an answer: samples, returned surfaces and
// property changes. Unknown types are ignored.
void CameraService::OnExtensionNotification(const std::shared_ptr<Provider>& provider,
                                            const pyxa_ipc::Message& message)
{
    CFDictionaryRef body = message.Dictionary();
    if (message.type == kExtSendSample) {
        ForwardSample(provider, message);
        return;
    }
    if (message.type == pyxa_ipc::kSurfacesReleased) {
        std::shared_ptr<pyxa_ipc::SurfaceSender> sender;
        {
            // AddExtension may swap the sender, so a reference is copied under the lock and used
            // after it.
            std::lock_guard<std::mutex> lock(provider->sendMutex);
            sender = provider->toExtension;
        }
        if (sender)
            sender->Released(body);
        return;
    }
    if (message.type != kExtPropertiesChanged)
        return;
    long long handle = 0;
    GetInt(body, "h", handle);
    CMIOObjectID object = 0;
    bool isProvider = false, isDevice = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The provider's handle is not in byHandle, so it is compared separately, and only once
        // kExtStart has supplied it for this connection.
        if (provider->registered && static_cast<uint64_t>(handle) == provider->handle) {
            object = provider->id;
            isProvider = true;
        } else if (auto h = provider->byHandle.find(static_cast<uint64_t>(handle));
                   h != provider->byHandle.end()) {
            object = h->second;
            // Handles lead to devices or streams, so an object that is not a device is treated as
            // a stream.
            isDevice = m_Devices.count(object) > 0;
        }
    }
    if (!object)
        return;
    std::vector<Address> changed;
    CFArrayRef names = GetArray(body, "names");
    // Names without a selector for this kind of object are skipped, and at most 64 addresses go
    // into one notification.
    for (CFIndex i = 0; names && i < CFArrayGetCount(names) && changed.size() < 64; ++i) {
        Address a;
        if (SelectorOfName(StringOf(CFArrayGetValueAtIndex(names, i)), isProvider, isDevice, a))
            changed.push_back(a);
    }
    if (!changed.empty())
        Changed(object, changed);
}

// Passes one picture from a source stream to the clients that started it. It is decoded once, then
// encoded separately for each client with a connection, because each has its own surface sender.
void CameraService::ForwardSample(const std::shared_ptr<Provider>& provider, const pyxa_ipc::Message& message)
{
    CFDictionaryRef body = message.Dictionary();
    long long handle = 0;
    GetInt(body, "h", handle);
    std::shared_ptr<pyxa_ipc::SurfaceReceiver> receiver;
    {
        std::lock_guard<std::mutex> lock(provider->sendMutex);
        receiver = provider->fromExtension;
    }
    CMSampleBufferRef sample = receiver ? DecodeSample(body, message.fds, *receiver) : nullptr;
    if (!sample)
        return;
    const int64_t presentation = CMSampleBufferGetPresentationTimeStamp(sample).value;
    cmio_wire::PacingMark("service-received", presentation);
    CMIOObjectID stream = 0;
    // Strong references are collected under the lock, so encoding and sending run without m_Mutex
    // and a client that leaves meanwhile stays valid until the loop ends. An unknown handle or a
    // sink leaves the list empty.
    std::vector<std::shared_ptr<Client>> targets;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto h = provider->byHandle.find(static_cast<uint64_t>(handle));
        auto s = h == provider->byHandle.end() ? m_Streams.end() : m_Streams.find(h->second);
        if (s != m_Streams.end() && !s->second->sink) {
            stream = s->second->id;
            for (uint64_t key : s->second->started)
                if (auto c = m_Clients.find(key); c != m_Clients.end())
                    targets.push_back(c->second);
        }
    }
    long long host = 0, disc = 0, sent = 0;
    GetInt(body, "host", host);
    GetInt(body, "disc", disc);
    // Remembers whether the value was present, so that clients are not sent a 0 that the extension
    // never gave.
    const bool paced = GetInt(body, "sent", sent);
    for (const std::shared_ptr<Client>& c : targets) {
        // A client without a connection lives in this process and is handed the decoded buffer
        // directly. The reference is released after the loop, so a callback that keeps the buffer
        // must retain it.
        if (!c->connection) {
            if (c->internal.onSample)
                c->internal.onSample(stream, sample);
            continue;
        }
        NSRef<NSMutableDictionary> out = NewDictionary();
        Put(out.get(), "st", static_cast<long long>(stream));
        Put(out.get(), "host", host);
        std::vector<int> fds;
        // One lock per client covers encoding, sending and Sent, which keeps samples from
        // different threads from mixing in that client's sender.
        std::lock_guard<std::mutex> lock(c->sendMutex);
        if (!EncodeSample(sample, *c->toClient, out.get(), fds)) {
            c->toClient->Sent(false);
            continue;
        }
        Put(out.get(), "disc", disc);
        if (paced)
            Put(out.get(), "sent", sent);
        // A client that stopped reading loses frames rather than holding up the others.
        c->toClient->Sent(c->connection->TryNotify(kStreamSample, out.get(), fds));
    }
    CFRelease(sample);
    cmio_wire::PacingMark("service-sent", presentation);
}

} // namespace pyxa_camera_service
