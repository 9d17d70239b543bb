/*
 * Relays XPC messages between one server process and many clients, and remembers the server's
 * devices so that latecomers can list them. A connection's first message classes it, a
 * registration gives it a port, and an attached endpoint gives it a second connection on which
 * relayed messages go out. OnMessage changes the shared state under m_Mutex, takes retained
 * references to the targets, and sends after unlocking. Unregistering, OnClosed and Stop undo
 * this: they collect references under the lock, then cancel and release them outside it. Methods
 * ending in Locked expect the caller to hold m_Mutex.
 */
#include "CameraAssistant.h"

#include <os/log.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace pyxa_camera_assistant {
namespace {

// These values travel between processes, so both ends must agree on them. A missing "message" key
// reads as 0, the same as kIsAlive, which OnMessage ignores through its default case.
enum : int64_t
{
    kIsAlive = 0,
    kVideoFrame = 1,
    kRegisterPeer = 3,
    kAttachConnection = 4,
    kUnregisterPeer = 5,
    kListDevices = 6,
    kCreateDevice = 8,
    kRemoveDevice = 9,
    kDeviceCreated = 11,
    kDeviceRemoved = 12,
    kStartStream = 14,
    kStopStream = 15,
    kShowStatistics = 16,
    kDropsChanged = 17,
    kResetDrops = 18,
};

// Bounds on what a peer may make the assistant keep. The connection cap, like the options' peer
// cap, counts the programs other than the application, which is never refused.
constexpr size_t kMaxDevices = 64;
constexpr size_t kMaxConnections = 512;
constexpr size_t kMaxText = 1024;

os_log_t Log()
{
    static os_log_t log = os_log_create("com.vendraco.webcam.assistant", "relay");
    return log;
}

// A missing key gives an empty string. The cap counts bytes, so 1030 become 1024. Creating and
// removing a device both read the identifier through here, so an overlong one is cut alike and
// still matches.
std::string Text(xpc_object_t d, const char* key)
{
    const char* s = xpc_dictionary_get_string(d, key);
    return s ? std::string(s).substr(0, kMaxText) : std::string();
}

xpc_object_t IntArray(const std::vector<int64_t>& values)
{
    xpc_object_t a = xpc_array_create(nullptr, 0);
    for (int64_t v : values)
        xpc_array_set_int64(a, XPC_ARRAY_APPEND, v);
    return a;
}

xpc_object_t Message(int64_t code)
{
    xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_int64(m, "message", code);
    return m;
}

} // namespace

std::shared_ptr<CameraAssistant> CameraAssistant::Create(Options options)
{
    // The constructor is private, which rules out make_shared. The object has to be owned by a
    // shared_ptr because Listen and OnConnection call shared_from_this.
    return std::shared_ptr<CameraAssistant>(new CameraAssistant(std::move(options)));
}

CameraAssistant::CameraAssistant(Options options) : m_Options(std::move(options)) {}

CameraAssistant::~CameraAssistant()
{
    // Harmless after an explicit Stop, which leaves the lists empty and the listener null.
    Stop();
}

bool CameraAssistant::Listen(std::string* error)
{
    xpc_connection_t listener = xpc_connection_create_mach_service(m_Options.serviceName.c_str(), nullptr,
                                                                   XPC_CONNECTION_MACH_SERVICE_LISTENER);
    if (!listener) {
        if (error)
            *error = "no service name";
        return false;
    }
    // The listener keeps its handler and this object keeps the listener, so a strong reference
    // here would form a cycle and the destructor would never run.
    std::weak_ptr<CameraAssistant> weak = shared_from_this();
    // Shared with the handler, which can outlive this call. It is atomic because the handler may
    // run on another thread.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    xpc_connection_set_event_handler(listener, [weak, failed](xpc_object_t event) {
        if (xpc_get_type(event) == XPC_TYPE_ERROR) {
            *failed = true; // while resuming: the socket could not be made
            return;
        }
        if (std::shared_ptr<CameraAssistant> self = weak.lock())
            self->OnConnection(event);
    });
    xpc_connection_resume(listener);
    // Only an error raised by the time resume returns is noticed here; a later one sets a flag
    // that is no longer read. m_Listener is still null at this point, so the failed listener is
    // released here and not by Stop.
    if (*failed) {
        xpc_connection_cancel(listener);
        xpc_release(listener);
        if (error)
            *error = "cannot listen on " + pyxa_xpc::ServiceSocketName(m_Options.serviceName) +
                     " (another assistant runs, or the runtime folder is unusable)";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Listener = listener;
    return true;
}

void CameraAssistant::Stop()
{
    xpc_connection_t listener;
    std::vector<xpc_connection_t> connections;
    std::map<int64_t, Peer> peers;
    {
        // Everything is moved out under the lock and cancelled after it. Once m_Stopped is set,
        // OnConnection and OnMessage return at once, so nothing refills the lists. Clients get no
        // removal messages for the devices cleared here.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopped = true;
        listener = std::exchange(m_Listener, nullptr);
        connections.swap(m_Connections);
        peers.swap(m_Peers);
        m_Seen.clear();
        m_Foreign = 0;
        m_ServerPort = 0;
        m_Devices.clear();
    }
    if (listener) {
        xpc_connection_cancel(listener);
        xpc_release(listener);
    }
    // Only the delivery connection is released per peer. A peer's `from` is not retained by the
    // peer; its reference is the one in m_Connections, released by the next loop.
    for (auto& [port, p] : peers)
        if (p.delivery) {
            xpc_connection_cancel(p.delivery);
            xpc_release(p.delivery);
        }
    for (xpc_connection_t c : connections) {
        xpc_connection_cancel(c);
        xpc_release(c);
    }
}

size_t CameraAssistant::PeerCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Peers.size();
}

size_t CameraAssistant::DeviceCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Devices.size();
}

bool CameraAssistant::HasServer()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ServerPort != 0;
}

void CameraAssistant::OnConnection(xpc_connection_t connection)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Stopped)
            return;
        // The list owns this reference until ForgetLocked or Stop takes it. The entry is made
        // before the connection is resumed, so the first event already finds it.
        m_Connections.push_back(xpc_retain(connection));
    }
    std::weak_ptr<CameraAssistant> weak = shared_from_this();
    xpc_connection_set_event_handler(connection, [weak, connection](xpc_object_t event) {
        std::shared_ptr<CameraAssistant> self = weak.lock();
        if (!self)
            return;
        if (xpc_get_type(event) == XPC_TYPE_DICTIONARY)
            self->OnMessage(connection, event);
        else if (event == XPC_ERROR_CONNECTION_INVALID || event == XPC_ERROR_CONNECTION_INTERRUPTED)
            self->OnClosed(connection);
    });
    xpc_connection_resume(connection);
}

// The returned reference passes to the caller, who must release it. Null means that Stop or an
// earlier call already took it, which prevents a double release. A connection that never spoke has
// no m_Seen entry and was never counted, so m_Foreign is lowered only for one that raised it.
xpc_connection_t CameraAssistant::ForgetLocked(xpc_connection_t from)
{
    auto seen = m_Seen.find(from);
    if (seen != m_Seen.end()) {
        m_Foreign -= seen->second ? 0 : 1;
        m_Seen.erase(seen);
    }
    auto it = std::find(m_Connections.begin(), m_Connections.end(), from);
    if (it == m_Connections.end())
        return nullptr;
    xpc_connection_t c = *it;
    m_Connections.erase(it);
    return c;
}

// A connection has at most one registration, since kRegisterPeer refuses a second, so the first
// match is the only one. The pointer is valid until that entry is erased from the map, which can
// happen once the lock is released.
CameraAssistant::Peer* CameraAssistant::PeerOfLocked(xpc_connection_t from)
{
    for (auto& [port, p] : m_Peers)
        if (p.from == from)
            return &p;
    return nullptr;
}

// Peers that registered but have not attached are skipped. The extra reference is needed because
// sending happens after unlocking, when another thread may drop the peer and release its own.
std::vector<xpc_connection_t> CameraAssistant::TargetsLocked(bool clients)
{
    std::vector<xpc_connection_t> out;
    for (auto& [port, p] : m_Peers)
        if (p.delivery && p.client == clients)
            out.push_back(xpc_retain(p.delivery));
    return out;
}

// Uses up one reference of each target but leaves the message to the caller. A list passed here
// must not be used again without retaining its members anew.
void CameraAssistant::Deliver(const std::vector<xpc_connection_t>& targets, xpc_object_t message, bool ifRoom)
{
    for (xpc_connection_t c : targets) {
        if (ifRoom)
            pyxa_xpc::SendMessageIfRoom(c, message); // a client that does not keep up loses pictures
        else
            xpc_connection_send_message(c, message);
        xpc_release(c);
    }
}

// Consumes `reply`. The answer goes over the connection that asked, so a peer gets one before it
// has attached a delivery connection.
void CameraAssistant::Reply(xpc_object_t message, xpc_connection_t from, xpc_object_t reply)
{
    xpc_connection_send_message(from, reply);
    xpc_release(reply);
    (void)message;
}

xpc_object_t CameraAssistant::DeviceMessageLocked(int64_t code, const Device& d) const
{
    xpc_object_t m = Message(code);
    xpc_dictionary_set_string(m, "device", d.identifier.c_str());
    if (code == kDeviceCreated) {
        xpc_dictionary_set_string(m, "device_name", d.name.c_str());
        xpc_dictionary_set_int64(m, "resolution", d.resolution);
        xpc_dictionary_set_int64(m, "latency", d.latency);
        xpc_dictionary_set_int64(m, "hosttime", d.hostTime);
        xpc_dictionary_set_int64(m, "mem_size", 0);
        // Setting the value makes the dictionary take its own reference, so the array's first one
        // is released here.
        xpc_object_t list = IntArray(d.resolutions);
        xpc_dictionary_set_value(m, "resolutions", list);
        xpc_release(list);
    }
    return m;
}

void CameraAssistant::OnMessage(xpc_connection_t from, xpc_object_t message)
{
    const int64_t code = xpc_dictionary_get_int64(message, "message");
    // Cases that answer the sender unlock, reply and return. Cases that relay fill in these three
    // and break, which leads to the single Deliver at the end.
    std::vector<xpc_connection_t> targets;
    xpc_object_t out = nullptr;
    bool ifRoom = false;
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (m_Stopped)
            return;
        auto seen = m_Seen.find(from);
        if (seen == m_Seen.end()) {
            // The connection's first message: its peer is known from now on.
            const bool trusted = pyxa_xpc::PeerIsTrusted(from, m_Options.trustedApplication);
            // The count does not yet include this connection: at 511 it is admitted as the 512th,
            // at 512 it is refused.
            if (!trusted && m_Foreign >= kMaxConnections) {
                os_log_error(Log(), "pid %d refused: %zu other connections", xpc_connection_get_pid(from),
                             m_Foreign);
                // This connection is not in m_Seen yet, so the count stays as it is and only the
                // list's reference comes back. When its closing reaches OnClosed, nothing is found
                // and nothing is released twice.
                xpc_connection_t drop = ForgetLocked(from);
                lock.unlock();
                xpc_connection_cancel(from);
                xpc_release(drop);
                return;
            }
            seen = m_Seen.emplace(from, trusted).first;
            m_Foreign += trusted ? 0 : 1;
        }
        const bool trusted = seen->second;
        Peer* peer = PeerOfLocked(from);
        // What only the server may send comes from the process it registered as.
        const bool isServer =
            peer && !peer->client && peer->port == m_ServerPort && pyxa_xpc::MessageIsFromPeer(message);
        switch (code) {
        case kRegisterPeer: {
            // Null when the sender did not ask for a reply. It then could not learn its port, so
            // nothing is registered.
            xpc_object_t reply = xpc_dictionary_create_reply(message);
            if (!reply)
                return;
            const bool client = xpc_dictionary_get_bool(message, "client");
            const size_t others = static_cast<size_t>(std::count_if(
                m_Peers.begin(), m_Peers.end(), [](const auto& p) { return !p.second.trusted; }));
            // With maxOtherPeers at 2 and two such peers present, a third is refused while the
            // application's own still pass. A second registration over one connection is refused
            // for everyone.
            bool refused = peer != nullptr || (!trusted && others >= m_Options.maxOtherPeers);
            if (refused && !peer)
                os_log_error(Log(), "pid %d refused: %zu other peers", xpc_connection_get_pid(from), others);
            // A message without the "client" key reads as false and so is treated as a request to
            // be the server.
            if (!client && !refused &&
                (m_ServerPort != 0 ||
                 !pyxa_xpc::MessageIsFromTrustedPeer(message, m_Options.trustedApplication))) {
                os_log_error(Log(), "pid %d may not be the server: %{public}s", xpc_connection_get_pid(from),
                             m_ServerPort ? "another is registered" : "not the application");
                refused = true;
            }
            int64_t port = 0;
            if (!refused) {
                // Numbering starts at 1 and moves on with each registration, so 0 can stand for a
                // refusal here and for "no server" in m_ServerPort, and a departed peer's port is
                // not handed out again.
                port = m_NextPort++;
                m_Peers[port] = Peer{port, client, from, nullptr, trusted};
                if (!client) {
                    m_ServerPort = port;
                    pyxa_xpc::AcceptSurfacesFrom(from, true); // its pictures, and nobody else's
                }
            }
            // A refused server hears that a server exists: it then runs without the assistant.
            xpc_dictionary_set_bool(reply, "server_exist", client ? m_ServerPort != 0 : (refused || false));
            xpc_dictionary_set_int64(reply, "port", port);
            lock.unlock();
            Reply(message, from, reply);
            return;
        }
        case kAttachConnection: {
            xpc_object_t reply = xpc_dictionary_create_reply(message);
            if (!reply)
                return;
            bool status = false;
            xpc_object_t endpoint = xpc_dictionary_get_value(message, "connection");
            // The port must be the sender's own, so a peer cannot attach to another's entry. A
            // second attach is answered with false and the first delivery connection stays.
            if (peer && !peer->delivery && xpc_dictionary_get_int64(message, "port") == peer->port &&
                xpc_get_type(endpoint) == XPC_TYPE_ENDPOINT) {
                if (xpc_connection_t delivery = xpc_connection_create_from_endpoint(endpoint)) {
                    // XPC wants a handler before resume. Its events are ignored because a peer's
                    // end is noticed on its `from` connection, and the delivery connection goes
                    // with it.
                    xpc_connection_set_event_handler(delivery, [](xpc_object_t) {});
                    xpc_connection_resume(delivery);
                    // The peer takes over the reference from the create call; DropPeerLocked or
                    // Stop passes it on for release.
                    peer->delivery = delivery;
                    status = true;
                }
            }
            xpc_dictionary_set_bool(reply, "status", status);
            lock.unlock();
            Reply(message, from, reply);
            if (status && peer)
                os_log(Log(), "peer %lld attached (pid %d)",
                       static_cast<long long>(xpc_dictionary_get_int64(message, "port")),
                       xpc_connection_get_pid(from));
            return;
        }
        case kUnregisterPeer: {
            if (!peer || xpc_dictionary_get_int64(message, "port") != peer->port)
                return;
            // Only the delivery connection lands here. The sender's own stays in m_Connections and
            // m_Seen, so it still counts toward the cap and may register again.
            std::vector<xpc_connection_t> release;
            std::vector<std::string> removed;
            DropPeerLocked(m_Peers.find(peer->port), release, removed);
            // Taken after the drop, so a leaving client is not among those told.
            std::vector<xpc_connection_t> clients = TargetsLocked(true);
            lock.unlock();
            for (xpc_connection_t c : release) {
                xpc_connection_cancel(c);
                xpc_release(c);
            }
            for (const std::string& id : removed) {
                xpc_object_t m = Message(kDeviceRemoved);
                xpc_dictionary_set_string(m, "device", id.c_str());
                // Deliver uses up the references it is given, so each message needs a fresh set.
                // With 3 removed devices and 2 clients, 6 extra references are made and spent, and
                // the first 2 are released after the loop.
                std::vector<xpc_connection_t> again;
                for (xpc_connection_t c : clients)
                    again.push_back(xpc_retain(c));
                Deliver(again, m);
                xpc_release(m);
            }
            for (xpc_connection_t c : clients)
                xpc_release(c);
            return;
        }
        case kListDevices: {
            // Asking needs no registration, so a process can read the list before it registers.
            xpc_object_t reply = xpc_dictionary_create_reply(message);
            if (!reply)
                return;
            xpc_object_t list = xpc_array_create(nullptr, 0);
            for (const Device& d : m_Devices) {
                xpc_object_t e = xpc_dictionary_create(nullptr, nullptr, 0);
                xpc_dictionary_set_string(e, "key_descr", d.identifier.c_str());
                xpc_dictionary_set_string(e, "key_name", d.name.c_str());
                xpc_dictionary_set_int64(e, "key_resol", d.resolution);
                xpc_dictionary_set_int64(e, "key_latency", d.latency);
                xpc_dictionary_set_int64(e, "key_time", d.hostTime);
                xpc_object_t r = IntArray(d.resolutions);
                xpc_dictionary_set_value(e, "resolutions", r);
                xpc_release(r);
                xpc_array_append_value(list, e);
                xpc_release(e);
            }
            xpc_dictionary_set_value(reply, "devices", list);
            xpc_release(list);
            lock.unlock();
            Reply(message, from, reply);
            return;
        }
        case kCreateDevice: {
            if (!isServer || !pyxa_xpc::MessageIsFromTrustedPeer(message, m_Options.trustedApplication))
                return;
            Device d;
            d.identifier = Text(message, "device");
            d.name = Text(message, "device_name");
            d.resolution = xpc_dictionary_get_int64(message, "resolution");
            d.latency = xpc_dictionary_get_int64(message, "latency");
            d.hostTime = xpc_dictionary_get_int64(message, "hosttime");
            xpc_object_t list = xpc_dictionary_get_value(message, "resolutions");
            // The list's length is the sender's choice, so no more than 16 entries are kept: of
            // 20, the first 16.
            for (size_t i = 0; i < std::min<size_t>(xpc_array_get_count(list), 16); ++i)
                d.resolutions.push_back(xpc_array_get_int64(list, i));
            if (d.identifier.empty())
                return;
            auto it = std::find_if(m_Devices.begin(), m_Devices.end(),
                                   [&](const Device& e) { return e.identifier == d.identifier; });
            // A known identifier is overwritten in place and does not count as new, so with 64
            // devices an update still works while a 65th device is dropped without an answer.
            // Clients get kDeviceCreated for an update too.
            if (it != m_Devices.end())
                *it = d;
            else if (m_Devices.size() < kMaxDevices)
                m_Devices.push_back(d);
            else
                return;
            out = DeviceMessageLocked(kDeviceCreated, d);
            targets = TargetsLocked(true);
            break;
        }
        case kRemoveDevice: {
            if (!isServer || !pyxa_xpc::MessageIsFromTrustedPeer(message, m_Options.trustedApplication))
                return;
            const std::string id = Text(message, "device");
            auto it = std::find_if(m_Devices.begin(), m_Devices.end(),
                                   [&](const Device& e) { return e.identifier == id; });
            if (it == m_Devices.end())
                return;
            // Built before the erase, which invalidates the iterator it reads from.
            out = DeviceMessageLocked(kDeviceRemoved, *it);
            m_Devices.erase(it);
            targets = TargetsLocked(true);
            break;
        }
        case kVideoFrame:
        case kResetDrops:
            if (!isServer)
                return;
            // Forwarded as it came, so whatever the server put in reaches the clients. The retain
            // balances the release at the end, which the other cases need for messages they
            // create. Only frames may be skipped for a full client; a reset is queued like any
            // other message.
            out = xpc_retain(message);
            ifRoom = code == kVideoFrame;
            targets = TargetsLocked(true);
            break;
        case kShowStatistics:
            out = Message(kShowStatistics);
            targets = TargetsLocked(true);
            break;
        case kStartStream:
        case kStopStream:
        case kDropsChanged: {
            if (!peer || !peer->client)
                return;
            // Built anew instead of forwarded, so only the fields set below reach the server.
            out = Message(code);
            xpc_dictionary_set_string(out, "device", Text(message, "device").c_str());
            xpc_dictionary_set_int64(out, "port", peer->port); // the sender's own, whatever it says
            if (code == kStartStream)
                xpc_dictionary_set_int64(out, "resolution", xpc_dictionary_get_int64(message, "resolution"));
            if (code == kDropsChanged)
                xpc_dictionary_set_int64(out, "drops", xpc_dictionary_get_int64(message, "drops"));
            // False selects the server's side. With no server attached the list is empty and the
            // message goes nowhere.
            targets = TargetsLocked(false);
            break;
        }
        default:
            return;
        }
    }
    Deliver(targets, out, ifRoom);
    xpc_release(out);
}

// Hands its results to the caller, who must cancel and release what is in `release` and announce
// `removedDevices` once the lock is gone. The delivery reference is moved, not retained again.
void CameraAssistant::DropPeerLocked(std::map<int64_t, Peer>::iterator it,
                                     std::vector<xpc_connection_t>& release,
                                     std::vector<std::string>& removedDevices)
{
    if (it == m_Peers.end())
        return;
    if (it->second.delivery)
        release.push_back(it->second.delivery);
    if (it->first == m_ServerPort) {
        // The application is gone: so are its cameras, for every client.
        m_ServerPort = 0;
        pyxa_xpc::AcceptSurfacesFrom(it->second.from, false);
        for (const Device& d : m_Devices)
            removedDevices.push_back(d.identifier);
        m_Devices.clear();
    }
    // Last, because the steps above still read the entry. With m_ServerPort back at 0, another
    // server may register.
    m_Peers.erase(it);
}

// Runs for unregistered connections too, and does nothing for one that Stop or a refusal already
// took out. A client's end removes only its own entry; removal messages follow only when the
// server had devices.
void CameraAssistant::OnClosed(xpc_connection_t from)
{
    std::vector<xpc_connection_t> release, clients;
    std::vector<std::string> removed;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (Peer* p = PeerOfLocked(from))
            DropPeerLocked(m_Peers.find(p->port), release, removed);
        if (xpc_connection_t c = ForgetLocked(from))
            release.push_back(c);
        if (!removed.empty())
            clients = TargetsLocked(true);
    }
    for (const std::string& id : removed) {
        xpc_object_t m = Message(kDeviceRemoved);
        xpc_dictionary_set_string(m, "device", id.c_str());
        // Sent directly and not through Deliver, which would spend the references after the first
        // device. They are released once, after the loop.
        for (xpc_connection_t c : clients)
            xpc_connection_send_message(c, m);
        xpc_release(m);
    }
    for (xpc_connection_t c : clients)
        xpc_release(c);
    for (xpc_connection_t c : release) {
        // `from` has already ended, so only the peer's delivery connection still needs cancelling.
        // Both give up their reference.
        if (c != from)
            xpc_connection_cancel(c);
        xpc_release(c);
    }
}

} // namespace pyxa_camera_assistant
