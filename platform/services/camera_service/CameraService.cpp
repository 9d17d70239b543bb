// The camera service: clients, stream starts and the fan-out of notifications.
#include "ServiceState.h"

#include <Foundation/NSUUID.h>
#include <os/log.h>

#include <algorithm>
#include <chrono>
#include <unistd.h>

using namespace pyxa_cmio_wire;
using namespace std::chrono_literals;

namespace pyxa_camera_service {
namespace {

// Longest wait for an extension's answer to one request. A start can make up to four in a row
// (introduce, authorize, start, and a stop when it came too late), so it may block its caller for
// about 4 × 3 = 12 seconds; no lock may be held meanwhile.
constexpr auto kExtensionTimeout = 3s;

os_log_t Log()
{
    // A function-local static, so the log is created on first use and, by the language's rules,
    // just once even when several threads log at the same time.
    static os_log_t log = os_log_create("pyxa.camera-service", "service");
    return log;
}

} // namespace

// The dictionary is borrowed from the result and not retained: use it while `r` is alive. A
// missing body, or one of another type, gives null.
CFDictionaryRef BodyOf(const pyxa_ipc::Result& r)
{
    CFTypeRef v = r.body.get();
    // CFGetTypeID may not be given null, so the pointer is tested first.
    return v && CFGetTypeID(v) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(v) : nullptr;
}

// Answers a property read with success: `k` tells the reader which kind of value `v` holds.
void ReplyValue(pyxa_ipc::IncomingRequest& request, const char* kind, CFTypeRef value)
{
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "k", std::string(kind));
    Put(body.get(), "v", value);
    request.Reply(kCMIOHardwareNoError, body.get());
}

// Also used for success: with an empty text the reply carries the status and no body.
void ReplyError(pyxa_ipc::IncomingRequest& request, int32_t status, const std::string& text)
{
    // The temporary body lives until the end of the full expression, so its pointer stays valid
    // throughout Reply.
    request.Reply(status, text.empty() ? nullptr : ErrorBody(text).get());
}

// The service must be owned by a shared_ptr: Listen and AddClient take weak_from_this, which would
// otherwise be empty, and their handlers would then do nothing.
std::shared_ptr<CameraService> CameraService::Create(Options options)
{
    return std::shared_ptr<CameraService>(new CameraService(std::move(options)));
}

CameraService::CameraService(Options options) : m_Options(std::move(options)) {}

// By now the last shared_ptr is gone, so handlers that lock their weak pointer get null and no
// longer enter the service while it is torn down.
CameraService::~CameraService()
{
    Stop();
}

// Call it on a service made by Create. False means that no socket path could be had or that the
// listener could not be made.
bool CameraService::Listen(std::string* error)
{
    const std::string path = pyxa_ipc::ServiceSocketPath(kServiceName, error);
    if (path.empty())
        return false;
    // The service owns the listener and the listener owns this callback; a shared pointer here
    // would close a cycle and keep the service alive for good.
    std::weak_ptr<CameraService> weak = weak_from_this();
    m_Listener = pyxa_ipc::SocketListener::Listen(
        path,
        [weak](std::shared_ptr<pyxa_ipc::Connection> c) {
            if (std::shared_ptr<CameraService> self = weak.lock())
                self->AddClient(std::move(c));
        },
        error);
    return m_Listener != nullptr;
}

// Ends the listener first, then marks the service stopped, then closes the connections of clients
// and providers. Calling it again is harmless to the state, which matters because the destructor
// calls it too.
void CameraService::Stop()
{
    m_Listener.reset();
    std::vector<std::shared_ptr<pyxa_ipc::Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Set under the lock that AddClient takes to enter a client: either the client is already
        // in the map and is collected below, or AddClient sees the flag and closes the connection
        // itself.
        m_Stopped = true;
        for (auto& [key, c] : m_Clients)
            if (c->connection)
                connections.push_back(c->connection);
        for (auto& [id, p] : m_Providers)
            if (p->connection)
                connections.push_back(p->connection);
    }
    // Closed without the lock: closing leads to OnClientClosed, which takes m_Mutex, and that
    // mutex is not recursive.
    for (const auto& c : connections)
        c->Close();
}

void CameraService::SetReloadHandler(std::function<int32_t()> handler)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Reload = std::move(handler);
}

// Counts the entries of the client map: internal clients and connections not yet identified are
// among them.
size_t CameraService::ClientCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Clients.size();
}

std::vector<CMIOObjectID> CameraService::Devices()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_DeviceOrder;
}

// Enters a new connection as a client that has no identity yet; OnClientIdentified fills that in.
// Everything the handlers need is in place before the connection starts.
void CameraService::AddClient(std::shared_ptr<pyxa_ipc::Connection> connection)
{
    auto client = std::make_shared<Client>();
    client->connection = connection;
    client->peer = connection->Peer();
    client->fromClient.ReportTo(connection);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Stopped) {
            connection->Close();
            return;
        }
        // The key, not the connection, is what streams and queues refer to the client by; numbers
        // count up and are not handed out again.
        client->key = m_NextClient++;
        m_Clients[client->key] = client;
    }
    // Both pointers are weak because the client holds its connection and the connection holds
    // these handlers; strong ones would keep all three alive after the connection closed.
    std::weak_ptr<CameraService> weak = weak_from_this();
    std::weak_ptr<Client> weakClient = client;
    pyxa_ipc::Connection::Handlers handlers;
    // The return value decides admission; a service or client that has gone meanwhile counts as a
    // refusal.
    handlers.onIdentified = [weak, weakClient](const pyxa_ipc::PeerCredentials& peer) {
        std::shared_ptr<CameraService> self = weak.lock();
        std::shared_ptr<Client> c = weakClient.lock();
        return self && c && self->OnClientIdentified(c, peer);
    };
    handlers.onRequest = [weak, weakClient](pyxa_ipc::IncomingRequest&& request) {
        std::shared_ptr<CameraService> self = weak.lock();
        std::shared_ptr<Client> c = weakClient.lock();
        if (self && c)
            self->OnClientRequest(c, request);
    };
    handlers.onClosed = [weak, weakClient] {
        std::shared_ptr<CameraService> self = weak.lock();
        std::shared_ptr<Client> c = weakClient.lock();
        if (self && c)
            self->OnClientClosed(c);
    };
    // Registered once under 0 for notifications of different types; OnClientNotification sorts
    // them by their type. It is added before Start so that no early message is missed.
    connection->AddListener(0, [weak, weakClient](const pyxa_ipc::Message& m) {
        std::shared_ptr<CameraService> self = weak.lock();
        std::shared_ptr<Client> c = weakClient.lock();
        if (self && c)
            self->OnClientNotification(c, m);
    });
    // Comes last: from here on handlers may run on other threads.
    connection->Start(std::move(handlers));
}

// Decides whether the peer is the application and gives the client its identity, or refuses it
// when too many other programs are in. Counting and setting the identity happen under one lock, so
// two peers arriving together cannot both take the last place.
bool CameraService::OnClientIdentified(const std::shared_ptr<Client>& client,
                                       const pyxa_ipc::PeerCredentials& peer)
{
    const bool application = pyxa_ipc::IsTrustedPeer(peer, m_Options.trustedApplication);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!application) {
            // The cap counts the other programs only: the application always gets in.
            const size_t others = std::count_if(m_Clients.begin(), m_Clients.end(), [](const auto& entry) {
                // Internal clients have no connection and are left out, as is this client itself,
                // whose identity is still unset.
                const Client& c = *entry.second;
                return c.connection && c.identity && !c.identity->isApplication();
            });
            // With a cap of 8, the eighth program finds 7 others and gets in; the ninth finds 8
            // and is refused.
            if (others >= m_Options.maxOtherClients) {
                os_log_error(Log(), "client %d refused: %zu other clients", peer.pid, others);
                return false;
            }
        }
        client->peer = peer;
        client->identity = std::make_shared<const CMIOExtensionClient>(NSUUID::UUID().UUIDString(), peer.pid,
                                                                       peer.executable, application);
    }
    os_log_info(Log(), "client %d (%s) connected%s", peer.pid, peer.executable.c_str(),
                application ? ", the application" : "");
    return true;
}

// Checks that a message on the application's connection still comes from the process identified at
// connect time; on a mismatch it closes the connection and returns false, and the caller must drop
// the message. The process number is compared for each message, the fuller trust check is made for
// commands only. For instance, if process 500 connected and 612 sends, the connection is closed.
bool CameraService::StillTheApplication(const std::shared_ptr<Client>& client, pid_t sender, bool command)
{
    if (!client->connection || !client->identity || !client->identity->isApplication())
        return true; // nothing granted to lose
    if (sender == client->peer.pid &&
        (!command || pyxa_ipc::IsStillTrustedPeer(client->peer, sender, m_Options.trustedApplication)))
        return true;
    os_log_error(Log(),
                 "client %d is no longer the application it was taken for (message of process %d): dropped",
                 client->peer.pid, sender);
    client->connection->Close();
    return false;
}

// Adds a client that lives in this process: it has no connection, is told of devices through its
// callback and does not count as the application. The callback runs for the existing devices
// before this returns, so before the caller knows its key.
uint64_t CameraService::AddInternalClient(InternalClient internal)
{
    auto client = std::make_shared<Client>();
    client->peer.pid = getpid();
    client->identity = std::make_shared<const CMIOExtensionClient>(NSUUID::UUID().UUIDString(), getpid(),
                                                                   internal.name, false);
    client->internal = std::move(internal);
    std::vector<DeviceInfo> existing;
    {
        // Entering the client and copying the device list under one lock leaves no gap: a device
        // in the list now is reported below, and later ones come through DeviceEvent.
        std::lock_guard<std::mutex> lock(m_Mutex);
        client->key = m_NextClient++;
        m_Clients[client->key] = client;
        for (CMIOObjectID id : m_DeviceOrder) {
            const Device& d = *m_Devices[id];
            // The zero stands for no source stream, and stays when the device has sinks only or no
            // streams.
            DeviceInfo info{d.id, 0, d.UID(), d.name};
            for (CMIOObjectID s : d.streams)
                if (!m_Streams[s]->sink) {
                    info.sourceStream = s;
                    // The first stream that is not a sink wins: with a sink 11 and sources 12 and
                    // 13 in that order, sourceStream is 12.
                    break;
                }
            existing.push_back(info);
        }
    }
    // Called without the lock, so that the callback may call back into the service, for example to
    // start a stream.
    if (client->internal.onDevice)
        for (const DeviceInfo& info : existing)
            client->internal.onDevice(info, true);
    return client->key;
}

// Takes the same path as a closed connection, so its streams are stopped and the extensions told.
// An unknown key does nothing.
void CameraService::RemoveInternalClient(uint64_t key)
{
    if (std::shared_ptr<Client> client = ClientFor(key))
        OnClientClosed(client);
}

// The returned pointer keeps the client alive even if it is removed from the map right after;
// `closed` tells the two cases apart.
std::shared_ptr<CameraService::Client> CameraService::ClientFor(uint64_t key)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Clients.find(key);
    return it == m_Clients.end() ? nullptr : it->second;
}

// For callers that hold a key rather than a connection. May block on the extension, so do not call
// it with m_Mutex held.
OSStatus CameraService::StartStream(uint64_t clientKey, CMIOObjectID device, CMIOObjectID stream,
                                    std::string* error)
{
    std::shared_ptr<Client> client = ClientFor(clientKey);
    return client ? StartFor(client, device, stream, error) : kCMIOHardwareIllegalOperationError;
}

OSStatus CameraService::StopStream(uint64_t clientKey, CMIOObjectID device, CMIOObjectID stream)
{
    std::shared_ptr<Client> client = ClientFor(clientKey);
    return client ? StopFor(client, device, stream) : kCMIOHardwareIllegalOperationError;
}

// Requests that act in the application's name get the full trust check, the others just the
// comparison of process numbers. Each path replies exactly once here or passes the request on to a
// method that takes it over.
void CameraService::OnClientRequest(const std::shared_ptr<Client>& client, pyxa_ipc::IncomingRequest& request)
{
    CFDictionaryRef body = request.message.Dictionary();
    const uint32_t type = request.message.type;
    // What the application asks in its own name is asked by the process it was when it connected.
    if (!StillTheApplication(client, request.message.sender,
                             type == kSetProperty || type == kStartStream || type == kReloadExtensions)) {
        request.Reply(kCMIOHardwareIllegalOperationError);
        return;
    }
    switch (type) {
    case kGetProperty:
        GetProperty(client, body, request);
        return;
    case kSetProperty:
        SetProperty(client, body, request);
        return;
    case kPropertyInfo:
        PropertyInfo(body, request);
        return;
    case kListen: {
        long long object = 0;
        Address address;
        bool on = false;
        if (!GetInt(body, "o", object) || !GetAddress(body, address) || !GetBool(body, "on", on)) {
            request.Reply(kCMIOHardwareIllegalOperationError);
            return;
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto& listens = client->listens;
        auto same = [&](const std::pair<CMIOObjectID, Address>& l) {
            return l.first == object && l.second.selector == address.selector &&
                   l.second.scope == address.scope && l.second.element == address.element;
        };
        // The old entry goes first in both cases: switching on twice leaves one entry, and
        // switching off is just this removal.
        listens.erase(std::remove_if(listens.begin(), listens.end(), same), listens.end());
        // A client listens to a bounded number of addresses.
        if (on && listens.size() < 4096)
            listens.emplace_back(static_cast<CMIOObjectID>(object), address);
        request.Reply(kCMIOHardwareNoError);
        return;
    }
    case kStartStream:
    case kStopStream: {
        long long device = 0, stream = 0;
        GetInt(body, "d", device);
        GetInt(body, "st", stream);
        std::string error;
        // Both calls wait for the extension, and so hold this handler up for as long.
        const OSStatus status =
            request.message.type == kStartStream
                ? StartFor(client, static_cast<CMIOObjectID>(device), static_cast<CMIOObjectID>(stream),
                           &error)
                : StopFor(client, static_cast<CMIOObjectID>(device), static_cast<CMIOObjectID>(stream));
        ReplyError(request, status, error);
        return;
    }
    case kReloadExtensions: {
        std::function<int32_t()> reload;
        {
            // Copied under the lock and called after it: a reload that reaches back into the
            // service would otherwise deadlock.
            std::lock_guard<std::mutex> lock(m_Mutex);
            reload = m_Reload;
        }
        if (!client->identity->isApplication()) {
            os_log_error(Log(), "reload refused: client %d is not the application", client->peer.pid);
            request.Reply(kCMIOHardwareIllegalOperationError);
            return;
        }
        // With no handler set there is nothing to reload, which counts as success.
        request.Reply(reload ? reload() : kCMIOHardwareNoError);
        return;
    }
    default:
        request.Reply(kCMIOHardwareUnsupportedOperationError);
    }
}

// Handles two kinds of message: surfaces the client has finished with, and sample buffers for a
// sink. A sample is checked, decoded without the lock, then checked again before it is queued.
void CameraService::OnClientNotification(const std::shared_ptr<Client>& client,
                                         const pyxa_ipc::Message& message)
{
    if (message.type == pyxa_ipc::kSurfacesReleased) {
        client->toClient->Released(message.Dictionary());
        return;
    }
    if (message.type != kSinkSample || !StillTheApplication(client, message.sender, false))
        return;
    CFDictionaryRef body = message.Dictionary();
    long long id = 0;
    GetInt(body, "st", id);
    // Nothing is mapped before the sender's right to feed that sink is known: the application,
    // which started it.
    const auto mayFeed = [&] {
        // Reads the streams and the client's identity, so it must be called with m_Mutex held.
        auto it = m_Streams.find(static_cast<CMIOObjectID>(id));
        return client->identity && client->identity->isApplication() && it != m_Streams.end() &&
               it->second->sink && it->second->started.count(client->key);
    };
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!mayFeed()) {
            os_log_error(Log(), "client %d may not feed stream %lld: sample buffer dropped", client->peer.pid,
                         id);
            client->fromClient.Forget(body); // what it no longer names goes all the same
            return;
        }
    }
    // Decoding runs without the lock so that it does not hold up other clients. The sample
    // returned is owned here: each path below must queue or release it.
    CMSampleBufferRef sample = DecodeSample(body, message.fds, client->fromClient);
    if (!sample)
        return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Streams.find(static_cast<CMIOObjectID>(id));
    // The stream may have been removed or stopped during decoding. A sample queued then would
    // recreate the queue that StopFor had just emptied, with nobody left to release it.
    if (it == m_Streams.end() || !it->second->sink || !it->second->started.count(client->key)) {
        CFRelease(sample);
        return;
    }
    std::deque<CMSampleBufferRef>& queue = it->second->queued[client->key];
    // Makes room by dropping the oldest: at the limit one goes and the new one is appended, so the
    // queue does not grow past kSinkQueueLimit and holds the latest samples.
    while (queue.size() >= kSinkQueueLimit) {
        CFRelease(queue.front());
        queue.pop_front();
    }
    // The queue takes over the reference; StopFor releases what is still waiting.
    queue.push_back(sample);
}

// Undoes what the client had: stops its streams, tells the extensions it was introduced to, then
// removes it. Runs without the lock while it waits for extensions, so it can take several timeouts
// when they do not answer.
void CameraService::OnClientClosed(const std::shared_ptr<Client>& client)
{
    std::vector<std::pair<CMIOObjectID, CMIOObjectID>> started; // device, stream
    std::vector<std::shared_ptr<pyxa_ipc::Connection>> providers;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (client->closed)
            return;
        // Makes a second call return at once, and tells a StartFor still under way to undo its
        // start rather than record it.
        client->closed = true;
        // Just collected here, since StopFor takes the lock itself and changes the `started` sets.
        for (auto& [id, s] : m_Streams)
            if (s->started.count(client->key))
                started.emplace_back(s->device, id);
        for (const auto& [id, generation] : client->connected) {
            auto it = m_Providers.find(id);
            // A provider whose generation has moved on was not introduced to this client: if the
            // client was connected to generation 1 and the provider is now at 2, nothing is sent.
            if (it != m_Providers.end() && it->second->generation == generation && it->second->connection)
                providers.push_back(it->second->connection);
        }
    }
    // Streams stop before the client is reported gone, so the extension still knows the client
    // when the stop arrives.
    for (const auto& [device, stream] : started)
        StopFor(client, device, stream);
    for (const std::shared_ptr<pyxa_ipc::Connection>& connection : providers) {
        if (!client->identity)
            break; // never identified, so never introduced to an extension
        NSRef<NSMutableDictionary> body = NewDictionary();
        PutClient(body.get(), *client->identity);
        connection->Request(kHostClientDisconnected, body.get(), kExtensionTimeout);
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Clients.erase(client->key);
}

// Introduces the client to an extension, once for each generation of the provider; later calls
// return at once. The client must have its identity by now.
OSStatus CameraService::ConnectTo(const std::shared_ptr<Client>& client,
                                  const std::shared_ptr<Provider>& provider, std::string* error)
{
    std::shared_ptr<pyxa_ipc::Connection> connection;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Generation and connection are read under one lock so that they belong together; the
        // generation is what gets recorded after the answer.
        generation = provider->generation;
        if (client->connected.count({provider->id, generation}))
            return kCMIOHardwareNoError;
        connection = provider->connection;
    }
    if (!connection)
        return kCMIOHardwareNotRunningError;
    NSRef<NSMutableDictionary> body = NewDictionary();
    PutClient(body.get(), *client->identity);
    pyxa_ipc::Result r = connection->Request(kHostClientConnected, body.get(), kExtensionTimeout);
    if (r.status != pyxa_ipc::kOk) {
        if (error)
            *error = ErrorText(BodyOf(r));
        // An error the extension itself reported is passed on; other failures, such as no answer
        // in time, all read as not running.
        return r.status == kExtensionError ? kExtensionError : kCMIOHardwareNotRunningError;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    client->connected.insert({provider->id, generation});
    return kCMIOHardwareNoError;
}

// Starts a stream for one client: looks it up, introduces the client, asks the extension for
// permission, starts, then records the client in `started`. The lock is released during the
// requests, so the state is checked again at the end.
OSStatus CameraService::StartFor(const std::shared_ptr<Client>& client, CMIOObjectID device,
                                 CMIOObjectID streamID, std::string* error)
{
    std::shared_ptr<Provider> provider;
    uint64_t handle = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto d = m_Devices.find(device);
        if (d == m_Devices.end())
            return kCMIOHardwareBadDeviceError;
        auto s = m_Streams.find(streamID);
        if (s == m_Streams.end() || s->second->device != device)
            return kCMIOHardwareBadStreamError;
        // Starting a stream twice succeeds without asking the extension again, so a single stop
        // ends it.
        if (s->second->started.count(client->key))
            return kCMIOHardwareNoError;
        provider = m_Providers[d->second->provider];
        // The extension knows the stream by this handle, not by the object number that clients
        // use.
        handle = s->second->handle;
    }
    if (OSStatus status = ConnectTo(client, provider, error); status != kCMIOHardwareNoError)
        return status;
    std::shared_ptr<pyxa_ipc::Connection> connection = ConnectionOf(provider);
    if (!connection)
        return kCMIOHardwareNotRunningError;
    NSRef<NSMutableDictionary> body = NewDictionary();
    Put(body.get(), "h", static_cast<long long>(handle));
    PutClient(body.get(), *client->identity);
    pyxa_ipc::Result r = connection->Request(kHostAuthorize, body.get(), kExtensionTimeout);
    bool authorized = false;
    if (r.status != pyxa_ipc::kOk)
        return kCMIOHardwareNotRunningError;
    // An answer without a readable `ok` counts as a refusal.
    if (!GetBool(BodyOf(r), "ok", authorized) || !authorized)
        return kCMIODevicePermissionsError;
    r = connection->Request(kHostStart, body.get(), kExtensionTimeout);
    if (r.status != pyxa_ipc::kOk) {
        if (error)
            *error = ErrorText(BodyOf(r));
        os_log_error(Log(), "stream %u not started for client %d: %s", streamID, client->peer.pid,
                     ErrorText(BodyOf(r)).c_str());
        return r.status == kExtensionError ? kExtensionError : kCMIOHardwareNotRunningError;
    }
    bool stale = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Looked up anew: the iterator from the first lookup may be invalid after the lock was
        // released.
        auto s = m_Streams.find(streamID);
        if (s == m_Streams.end() || client->closed)
            stale = true; // removed or gone meanwhile
        else
            s->second->started.insert(client->key);
    }
    if (stale) {
        // The extension has already started the stream, and no entry in `started` would lead to a
        // later stop, so it is undone here with the same handle and client.
        connection->Request(kHostStop, body.get(), kExtensionTimeout);
        return kCMIOHardwareBadStreamError;
    }
    // Sent after the lock is released, because Changed takes it too.
    Changed(device,
            {Address{kCMIODevicePropertyDeviceIsRunningSomewhere, kCMIOObjectPropertyScopeGlobal, 0}});
    return kCMIOHardwareNoError;
}

// Stops a stream for one client. The records on this side are cleared first; the extension is told
// afterwards, and its answer does not change the result.
OSStatus CameraService::StopFor(const std::shared_ptr<Client>& client, CMIOObjectID device,
                                CMIOObjectID streamID)
{
    std::shared_ptr<Provider> provider;
    uint64_t handle = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto s = m_Streams.find(streamID);
        if (s == m_Streams.end() || s->second->device != device)
            return kCMIOHardwareBadStreamError;
        // Removing the entry under the lock makes one caller the winner: when a stop request and a
        // closing connection meet, the second finds nothing to erase and sends no second stop.
        if (!s->second->started.erase(client->key))
            return kCMIOHardwareNotRunningError;
        auto q = s->second->queued.find(client->key);
        if (q != s->second->queued.end()) {
            // The queue owns a reference to each waiting sample, and erasing the raw pointers
            // would not release them.
            for (CMSampleBufferRef b : q->second)
                CFRelease(b);
            s->second->queued.erase(q);
        }
        provider = m_Providers[s->second->provider];
        handle = s->second->handle;
    }
    // Without a provider or a connection there is nobody to tell, and the stop is complete as it
    // stands.
    if (std::shared_ptr<pyxa_ipc::Connection> connection = provider ? ConnectionOf(provider) : nullptr) {
        NSRef<NSMutableDictionary> body = NewDictionary();
        Put(body.get(), "h", static_cast<long long>(handle));
        PutClient(body.get(), *client->identity);
        connection->Request(kHostStop, body.get(), kExtensionTimeout);
    }
    Changed(device,
            {Address{kCMIODevicePropertyDeviceIsRunningSomewhere, kCMIOObjectPropertyScopeGlobal, 0}});
    return kCMIOHardwareNoError;
}

// Takes the lock, so the caller must not hold it, and must pass a provider that is not null. The
// result is null while the provider has no connection.
std::shared_ptr<pyxa_ipc::Connection> CameraService::ConnectionOf(const std::shared_ptr<Provider>& provider)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return provider->connection;
}

// Tells each connected client which of the changed addresses it listens to, in one message per
// client. Targets are gathered under the lock and the messages sent after it.
void CameraService::Changed(CMIOObjectID object, const std::vector<Address>& changed)
{
    std::vector<std::pair<std::shared_ptr<pyxa_ipc::Connection>, std::vector<Address>>> targets;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& [key, c] : m_Clients) {
            if (!c->connection)
                continue;
            std::vector<Address> heard;
            for (const Address& a : changed)
                for (const auto& [o, l] : c->listens)
                    if (o == object && Matches(l, a)) {
                        heard.push_back(a);
                        // One match is enough: two registrations that both match the same change
                        // still give one entry in the message.
                        break;
                    }
            if (!heard.empty())
                targets.emplace_back(c->connection, std::move(heard));
        }
    }
    for (const auto& [connection, heard] : targets) {
        NSRef<NSMutableDictionary> body = NewDictionary();
        Put(body.get(), "o", static_cast<long long>(object));
        NSRef<NSMutableArray> list = NewArray();
        for (const Address& a : heard) {
            NSRef<NSMutableDictionary> entry = NewDictionary();
            PutAddress(entry.get(), a);
            Append(list.get(), entry.get());
        }
        Put(body.get(), "a", list.get());
        // A client that stopped reading misses it rather than holding up the others.
        connection->TryNotify(kPropertiesChanged, body.get());
    }
}

// Tells internal clients that a device came or went; connected clients are not told here.
void CameraService::DeviceEvent(const DeviceInfo& info, bool added)
{
    std::vector<std::shared_ptr<Client>> internal;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& [key, c] : m_Clients)
            if (!c->connection && c->internal.onDevice)
                internal.push_back(c);
    }
    // Called without the lock so that a callback may use the service. The shared pointers keep the
    // callbacks alive, so a client removed meanwhile can still hear this one event.
    for (const std::shared_ptr<Client>& c : internal)
        c->internal.onDevice(info, added);
}

} // namespace pyxa_camera_service
