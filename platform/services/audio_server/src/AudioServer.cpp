/*
 * Connects the clients' sockets to the drivers and the IO engine. Each connection becomes a Client
 * with its own key; its messages pass the Gate and reach OnRequest, which asks DriverHost for
 * properties and IOEngine for IO. Changes travel the other way, from the callbacks of host and
 * engine through BroadcastChange to the clients. m_Mutex guards the client table and the device
 * list, and is released before calls into the host, the engine or a connection, since their
 * callbacks may need it again. Start builds the parts in the order they depend on each other, and
 * the destructor takes them down in reverse.
 */
#include "AudioServer.h"

#include "PulseBridge.h"

#include <pyxa_coreaudio/Protocol.h>
#include <pyxa_coreaudio/Wire.h>

#include <os/log.h>

#include <algorithm>
#include <cstring>
#include <shared_mutex>

namespace pyxa_audio_server {

using namespace pyxa_coreaudio::protocol;
namespace wire = pyxa_coreaudio::wire;

namespace {

// The log handle is made at the first call and kept for the life of the process; the language
// makes that first call thread-safe.
os_log_t Log()
{
    static os_log_t log = os_log_create("pyxa.audio-server", "server");
    return log;
}

// The one property that the server answers from the engine instead of asking the driver.
constexpr AudioObjectPropertySelector kRunningSomewhere = kAudioDevicePropertyDeviceIsRunningSomewhere;

// The qualifier of a request: bytes, or a value of Core Foundation type.
PropertyValue QualifierOf(CFDictionaryRef body)
{
    PropertyValue q;
    // Raw bytes win; the typed value is looked at only when there are none.
    if (CFDataRef data = wire::GetData(body, "q")) {
        const UInt8* bytes = CFDataGetBytePtr(data);
        q.bytes.assign(bytes, bytes + CFDataGetLength(data));
    } else {
        q.value = wire::TakeValue(body, "qv", "qu");
    }
    return q;
}

// Sends the value in one of two forms: a Core Foundation value with its kind, or plain bytes. A
// value that cannot be put into the message turns the answer into an error, so the client still
// gets a reply.
void ReplyValue(pyxa_ipc::IncomingRequest& request, const PropertyValue& value)
{
    wire::Body reply;
    if (value.value) {
        if (!wire::PutValue(reply, "v", "u", value.value)) {
            request.Reply(kAudioHardwareUnspecifiedError);
            return;
        }
    } else {
        wire::SetData(reply, "d", value.bytes.data(), value.bytes.size());
    }
    request.Reply(kAudioHardwareNoError, reply);
}

} // namespace

// One connected client. Two locks apply: its own mutex guards bundleID, while the fields set by
// Admit belong to the server's m_Mutex. The client owns its connection, so the connection's
// handlers hold it only weakly; a strong pointer there would keep both alive for each other.
struct AudioServer::Client
{
    uint64_t key = 0;
    std::shared_ptr<pyxa_ipc::Connection> connection;
    std::mutex mutex;
    // Holds a reference of its own, released when a later hello replaces it or the client goes.
    CFStringRef bundleID = nullptr; // from the client's hello
    // Under the server's lock, from the first message on.
    pyxa_ipc::PeerCredentials peer;
    bool identified = false;
    bool application = false;

    ~Client()
    {
        if (bundleID)
            CFRelease(bundleID);
    }

    // Describes the client for the engine. The process id comes from the caller, who takes it from
    // the message being handled; true states that the client uses the machine's own byte order.
    AudioServerPlugInClientInfo Info(pid_t pid)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return AudioServerPlugInClientInfo{static_cast<UInt32>(key), pid, true, bundleID};
    }
};

// Shared by the server and the handlers, so a handler that runs after the server is gone still has
// a mutex to lock and a flag to read. Handlers lock it shared and don't block each other; the
// destructor locks it exclusively.
struct AudioServer::Gate
{
    std::shared_mutex mutex;
    bool open = true;
};

AudioServer::AudioServer(Options options) : m_Options(std::move(options)), m_Gate(std::make_shared<Gate>()) {}

// Builds host, engine and bridge, then loads the drivers, then listens. An early return of null
// runs the destructor on the half-built server, which is why that checks for missing parts.
std::unique_ptr<AudioServer> AudioServer::Start(Options options, std::string* error)
{
    std::unique_ptr<AudioServer> server(new AudioServer(std::move(options)));
    AudioServer* self = server.get();
    // The callbacks keep a plain pointer to the server, so the host and the engine must be gone
    // before the server's other members are.
    DriverHost::Callbacks callbacks;
    callbacks.propertiesChanged = [self](AudioObjectID object,
                                         const std::vector<AudioObjectPropertyAddress>& a) {
        self->BroadcastChange(object, a);
    };
    callbacks.devicesChanged = [self](const std::vector<DeviceInfo>& devices) {
        self->OnDevicesChanged(devices);
    };
    callbacks.isApplicationProcess = [self](pid_t pid) { return self->IsApplicationProcess(pid); };
    server->m_Host = std::make_unique<DriverHost>(std::move(callbacks));
    // The engine works on the host by reference, so the host is made first. The flag with the new
    // state is not used here: clients get a change notice and ask for the value.
    server->m_IO =
        std::make_unique<IOEngine>(*server->m_Host, server->m_Options.io, [self](AudioObjectID d, bool) {
            self->BroadcastChange(
                d, {AudioObjectPropertyAddress{kRunningSomewhere, kAudioObjectPropertyScopeGlobal, 0}});
        });
    if (server->m_Options.pulseBridge)
        server->m_Bridge = std::make_unique<PulseBridge>(*server->m_IO);

    server->m_SocketPath = server->m_Options.socketPath.empty()
                               ? pyxa_ipc::ServiceSocketPath(kServiceName, error)
                               : server->m_Options.socketPath;
    if (server->m_SocketPath.empty())
        return nullptr;
    // Comes after the engine and the bridge are set, because a device announced during loading
    // leads to OnDevicesChanged, which uses both. It comes before listening, so that the first
    // client finds the drivers loaded.
    server->m_DriverCount = static_cast<size_t>(server->m_Host->LoadFolder(server->m_Options.pluginFolder));
    server->m_Listener = pyxa_ipc::SocketListener::Listen(
        server->m_SocketPath, [self](std::shared_ptr<pyxa_ipc::Connection> c) { self->Accept(std::move(c)); },
        error);
    if (!server->m_Listener)
        return nullptr;
    return server;
}

// The order matters: no new connections, no more handlers, a quiet host, then the clients, and
// last the parts that the handlers and callbacks used.
AudioServer::~AudioServer()
{
    m_Listener.reset();
    {
        // The exclusive lock is granted only when the handlers under way have left; those that
        // come later see the closed flag.
        std::unique_lock<std::shared_mutex> lock(m_Gate->mutex);
        m_Gate->open = false;
    }
    if (m_Host)
        m_Host->Quiesce();
    // Takes the table over under the lock and closes the clients outside it. An OnClosed that came
    // later would find no entry.
    std::map<uint64_t, std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        clients.swap(m_Clients);
    }
    for (auto& [key, client] : clients) {
        client->connection->Close();
        // The closed gate keeps onClosed from doing this, so the IO of each client is ended here.
        if (m_IO)
            m_IO->StopClient(key);
    }
    clients.clear();
    // The bridge refers to the engine and the engine to the host, so each goes before what it
    // uses.
    m_Bridge.reset();
    m_IO.reset();
    m_Host.reset();
}

// Enters the client in the table before the connection starts, so the first message already finds
// it there.
void AudioServer::Accept(std::shared_ptr<pyxa_ipc::Connection> connection)
{
    auto client = std::make_shared<Client>();
    client->connection = connection;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Keys count up from 1 and are not given out again, so a late notice for a closed client
        // cannot hit a newer one.
        client->key = m_NextClient++;
        m_Clients[client->key] = client;
    }
    std::weak_ptr<Client> weak = client;
    const uint64_t key = client->key;
    std::shared_ptr<Gate> gate = m_Gate;
    pyxa_ipc::Connection::Handlers handlers;
    // The gate stays locked for the whole handler, and the server is touched only once the flag is
    // seen open.
    handlers.onIdentified = [this, gate, weak](const pyxa_ipc::PeerCredentials& peer) {
        std::shared_lock<std::shared_mutex> open(gate->mutex);
        auto c = weak.lock();
        return gate->open && c && Admit(*c, peer);
    };
    handlers.onRequest = [this, gate, weak](pyxa_ipc::IncomingRequest&& request) {
        std::shared_lock<std::shared_mutex> open(gate->mutex);
        auto c = weak.lock();
        if (!gate->open || !c) {
            // Even a request that comes too late gets an answer, so that its sender isn't left
            // waiting.
            request.Reply(kAudioHardwareNotRunningError);
            return;
        }
        OnRequest(c, std::move(request));
    };
    // Needs just the key, because the client may be gone by then.
    handlers.onClosed = [this, gate, key] {
        std::shared_lock<std::shared_mutex> open(gate->mutex);
        if (gate->open)
            OnClosed(key);
    };
    connection->Start(std::move(handlers));
}

// Checks the executable before taking m_Mutex, so the other clients don't wait for it. Counting
// and marking then happen under one lock; otherwise two clients could both take the last place.
bool AudioServer::Admit(Client& client, const pyxa_ipc::PeerCredentials& peer)
{
    bool application = false;
    for (const std::string& trusted : m_Options.trustedExecutables)
        application = application || pyxa_ipc::IsTrustedPeer(peer, trusted);
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!application) {
        // The cap counts the other programs only: the application always gets in.
        const size_t others = std::count_if(m_Clients.begin(), m_Clients.end(), [](const auto& entry) {
            return entry.second->identified && !entry.second->application;
        });
        // The newcomer isn't marked as identified yet and doesn't count itself: with 63 others it
        // is let in as the 64th, with 64 it is refused.
        if (others >= kMaxClients) {
            os_log_error(Log(), "client %d refused: %zu other clients", peer.pid, others);
            return false;
        }
    }
    client.peer = peer;
    client.identified = true;
    client.application = application;
    return true;
}

void AudioServer::OnClosed(uint64_t key)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Clients.erase(key))
            return; // the server is going
    }
    // Outside the lock, because the engine's callback ends in Broadcast, which locks m_Mutex
    // again.
    m_IO->StopClient(key);
}

// Copies the matching peers under the lock and checks them after it. One process may hold several
// connections, so there can be more than one candidate, and one that passes is enough.
bool AudioServer::IsApplicationProcess(pid_t pid)
{
    std::vector<pyxa_ipc::PeerCredentials> candidates;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& [key, client] : m_Clients)
            if (client->application && client->peer.pid == pid)
                candidates.push_back(client->peer);
    }
    // Asked for the commands only the application gives: its process, as it was when it came.
    for (const pyxa_ipc::PeerCredentials& peer : candidates)
        for (const std::string& trusted : m_Options.trustedExecutables)
            if (pyxa_ipc::IsStillTrustedPeer(peer, pid, trusted))
                return true;
    return false;
}

// True only when the object is a device the host knows; scope and element are not looked at.
bool AudioServer::IsServerProperty(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    DeviceInfo info;
    return address.mSelector == kRunningSomewhere && m_Host->FindDevice(object, info);
}

// Works on a copy of the table: the shared pointers keep each client alive while it is notified,
// even if it is closed and erased meanwhile.
void AudioServer::Broadcast(uint32_t type, CFDictionaryRef body)
{
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& [key, client] : m_Clients)
            clients.push_back(client);
    }
    for (const auto& client : clients)
        client->connection->Notify(type, body);
}

// Packs all the changes of one object into a single message: the object under "o" and under "a" a
// list with selector, scope and element of each address.
void AudioServer::BroadcastChange(AudioObjectID object,
                                  const std::vector<AudioObjectPropertyAddress>& addresses)
{
    wire::Body body;
    wire::SetNumber(body, "o", object);
    CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const AudioObjectPropertyAddress& a : addresses) {
        wire::Body item;
        wire::SetNumber(item, "s", a.mSelector);
        wire::SetNumber(item, "c", a.mScope);
        wire::SetNumber(item, "e", a.mElement);
        // The array retains the item, which therefore outlives the Body of this round.
        CFArrayAppendValue(list, item.get());
    }
    wire::SetValue(body, "a", list);
    CFRelease(list);
    Broadcast(kPropertiesChanged, body);
}

// Compares the new list with the last one, stops the IO of lost devices, then tells the clients.
// With 5 and 7 known and 7 and 9 listed, 5 is gone, and 7 and 9 are remembered for the next call.
void AudioServer::OnDevicesChanged(const std::vector<DeviceInfo>& devices)
{
    // Every client hears that a device that went is no longer alive, as on the platform.
    std::vector<AudioObjectID> gone;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (AudioObjectID id : m_DeviceIDs)
            if (std::none_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.id == id; }))
                gone.push_back(id);
        m_DeviceIDs.clear();
        for (const DeviceInfo& d : devices)
            m_DeviceIDs.push_back(d.id);
    }
    // The engine returns pairs of client key and device; only the client named in the pair is told
    // that its IO ended.
    for (const auto& [key, device] : m_IO->KeepDevices(devices)) {
        std::shared_ptr<Client> client;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            auto it = m_Clients.find(key);
            if (it != m_Clients.end())
                client = it->second;
        }
        // The client may have closed since the engine noted its key; then there is nobody to tell.
        if (client) {
            wire::Body body;
            wire::SetNumber(body, "o", device);
            client->connection->Notify(kIOStopped, body);
        }
    }
    for (AudioObjectID id : gone)
        BroadcastChange(id, {AudioObjectPropertyAddress{kAudioDevicePropertyDeviceIsAlive,
                                                        kAudioObjectPropertyScopeGlobal, 0}});
    // Null when the options turn the bridge off.
    if (m_Bridge)
        m_Bridge->DevicesChanged(devices);
}

// Sorts messages into hello, IO and properties. Each path answers the request exactly once, and
// m_Mutex is not held here, so a driver may call back into IsApplicationProcess while it handles a
// write.
void AudioServer::OnRequest(const std::shared_ptr<Client>& client, pyxa_ipc::IncomingRequest&& request)
{
    CFDictionaryRef body = request.message.Dictionary();
    const uint32_t type = request.message.type;
    if (type == kHello) {
        CFTypeRef bundle = wire::Get(body, "bundle");
        // A missing bundle or one of another type is ignored, and the hello still succeeds.
        if (bundle && CFGetTypeID(bundle) == CFStringGetTypeID()) {
            std::lock_guard<std::mutex> lock(client->mutex);
            if (client->bundleID)
                CFRelease(client->bundleID);
            // The string belongs to the message, so it needs a reference of its own to outlast it.
            client->bundleID = static_cast<CFStringRef>(CFRetain(bundle));
        }
        request.Reply(kAudioHardwareNoError);
        return;
    }
    if (type == kStartIO || type == kStopIO) {
        uint32_t device = 0;
        if (!wire::GetUInt32(body, "o", device)) {
            request.Reply(kAudioHardwareIllegalOperationError);
            return;
        }
        if (type == kStopIO) {
            request.Reply(m_IO->Stop(client->key, device));
            return;
        }
        auto& fds = request.message.fds;
        // Starting needs exactly three descriptors, in the order memory, go, done; the count is
        // checked before they are indexed.
        if (fds.size() != 3) {
            request.Reply(kAudioHardwareIllegalOperationError);
            return;
        }
        bool input = false, output = false;
        // Release gives up ownership, so nothing in this method closes the descriptors from here
        // on; they are passed to StartRemote.
        const int memory = fds[0].Release(), go = fds[1].Release(), done = fds[2].Release();
        const OSStatus status = m_IO->StartRemote(client->key, client->Info(request.message.sender), device,
                                                  memory, go, done, input, output);
        wire::Body reply;
        // Both directions are sent whatever the status; they stay false unless StartRemote sets
        // them.
        wire::SetNumber(reply, "in", input);
        wire::SetNumber(reply, "out", output);
        request.Reply(status, reply);
        return;
    }

    AudioObjectID object = 0;
    AudioObjectPropertyAddress address{};
    // The remaining message types all name an object and an address, so one check serves them all.
    if (!wire::GetAddress(body, object, address)) {
        request.Reply(kAudioHardwareIllegalOperationError);
        return;
    }
    // Decided once, so that the answers about the server's own property agree: it exists, is raw
    // data of four bytes and cannot be set.
    const bool own = IsServerProperty(object, address);
    wire::Body reply;
    switch (type) {
    case kHasProperty:
        wire::SetNumber(reply, "b", own || m_Host->HasProperty(object, address));
        request.Reply(kAudioHardwareNoError, reply);
        return;
    case kIsSettable: {
        // Stays false for the server's own property, in line with the refusal under kSetData.
        Boolean settable = false;
        const OSStatus status =
            own ? kAudioHardwareNoError : m_Host->IsPropertySettable(object, address, settable);
        wire::SetNumber(reply, "b", settable);
        request.Reply(status, reply);
        return;
    }
    case kPropertyKind:
        wire::SetNumber(reply, "k", own ? kRawData : m_Host->KindOf(object, address));
        request.Reply(kAudioHardwareNoError, reply);
        return;
    case kGetSize: {
        UInt32 size = sizeof(UInt32);
        const OSStatus status = own ? kAudioHardwareNoError
                                    : m_Host->GetPropertyDataSize(object, address, QualifierOf(body), size);
        wire::SetNumber(reply, "n", size);
        request.Reply(status, reply);
        return;
    }
    case kGetData: {
        uint32_t maxSize = 0;
        // Without a size in the message the limit stays 0, which is too small for the server's own
        // value.
        wire::GetUInt32(body, "n", maxSize);
        PropertyValue value;
        OSStatus status;
        if (own) {
            const UInt32 running = m_IO->IsRunningSomewhere(object) ? 1 : 0;
            value.bytes.resize(sizeof running);
            std::memcpy(value.bytes.data(), &running, sizeof running);
            // The value takes four bytes: a limit of 4 succeeds, a limit of 2 gives the size
            // error, and the bytes are then not sent.
            status = maxSize >= sizeof running ? kAudioHardwareNoError : kAudioHardwareBadPropertySizeError;
        } else {
            status = m_Host->GetPropertyData(object, address, QualifierOf(body), maxSize, value);
        }
        if (status != kAudioHardwareNoError)
            request.Reply(status);
        else
            ReplyValue(request, value);
        return;
    }
    case kSetData: {
        if (own) {
            request.Reply(kAudioHardwareIllegalOperationError);
            return;
        }
        PropertyValue data;
        // The same choice as for the qualifier: plain bytes if present, else the typed value.
        if (CFDataRef bytes = wire::GetData(body, "d")) {
            const UInt8* p = CFDataGetBytePtr(bytes);
            data.bytes.assign(p, p + CFDataGetLength(bytes));
        } else {
            data.value = wire::TakeValue(body, "v", "u");
        }
        // The writer is the process the kernel reported for this message, whatever the data says.
        request.Reply(
            m_Host->SetPropertyData(object, address, QualifierOf(body), data, request.message.sender));
        return;
    }
    default:
        request.Reply(kAudioHardwareIllegalOperationError);
        return;
    }
}

} // namespace pyxa_audio_server
