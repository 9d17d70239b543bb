// The camera plug-in's assistant: every process that loads the plug-in registers with it as the
// server (the application's process) or a client, and it relays between them. It keeps the
// server's cameras for clients that come later, announces them to the clients, hands the server's
// pictures to every client and the clients' stream requests and drop counts to the server.
//
// Who is the server. Only a peer whose executable is the trusted application may register as the
// server, and only while no other server is registered; anything a peer sends is taken as coming
// from its own registration (its port), never from the numbers in the message. A peer is known
// from its connection's first message (platform/ipc); the server's messages must come from the
// process that registered, and its registration and device changes from that process still
// running the application. When the server's connection ends, its cameras are removed from every
// client.
//
// Pictures. Only the registered server's messages may carry pictures (pyxa_xpc::AcceptSurfacesFrom):
// one from any other peer is dropped before anything of it is mapped. Their memory must be sealed
// as its maker seals it and is mapped read-only (platform/ipc/Surfaces.h); clients get
// descriptors they cannot map for writing.
//
// Limits, and what a peer past them gets. At most Options::maxOtherPeers (256) registered peers and
// 512 connections of programs other than the application (which is never refused): a registration
// beyond is refused (port 0), a connection beyond is closed at its first message. A connection
// that sends nothing within 5 s is closed, and at most 128 wait to speak. At most 64 devices, with names of
// at most 1024 bytes. Each peer has its own send queue (512 messages, 4 MiB, 64 descriptors;
// platform/ipc/Connection.h): a client that stops reading loses pictures while its socket is full,
// and is dropped when its queue is full or has not moved for 10 s, without holding up the
// deliveries to the others. At most 128 surfaces of the server are mapped (it is dropped beyond),
// 64 named to a client and 128 held for it.
//
// Threads. Each peer's messages are handled on its connection's thread; the assistant's state is
// under one lock, never held while it sends.
#pragma once

#include <xpc/xpc.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pyxa_camera_assistant {

struct Options
{
    std::string serviceName;
    // The application's executable (the installed one, or a test's program).
    std::string trustedApplication;
    // Registered peers of other programs at once (tests use a small cap).
    size_t maxOtherPeers = 256;
};

class CameraAssistant : public std::enable_shared_from_this<CameraAssistant>
{
public:
    static std::shared_ptr<CameraAssistant> Create(Options options);
    ~CameraAssistant();
    CameraAssistant(const CameraAssistant&) = delete;
    CameraAssistant& operator=(const CameraAssistant&) = delete;

    // Listens on the service's socket in the runtime folder.
    bool Listen(std::string* error);
    void Stop();

    // For tests and logs.
    size_t PeerCount();
    size_t DeviceCount();
    bool HasServer();

private:
    struct Peer
    {
        int64_t port = 0;
        bool client = true;
        xpc_connection_t from = nullptr;     // its connection to the service (not retained)
        xpc_connection_t delivery = nullptr; // to its listener (retained), once attached
        bool trusted = false;                // the application's
    };
    struct Device
    {
        std::string identifier, name;
        int64_t resolution = 0, latency = 0, hostTime = 0;
        std::vector<int64_t> resolutions;
    };

    explicit CameraAssistant(Options options);
    void OnConnection(xpc_connection_t connection);
    void OnMessage(xpc_connection_t from, xpc_object_t message);
    void OnClosed(xpc_connection_t from);
    void Reply(xpc_object_t message, xpc_connection_t from, xpc_object_t reply);
    // The registration made over `from`; null when none. Under the lock.
    Peer* PeerOfLocked(xpc_connection_t from);
    // Takes a connection out of the lists; the reference the lists held, or null.
    xpc_connection_t ForgetLocked(xpc_connection_t from);
    // The delivery connections of the clients (or of the server), retained for the caller.
    std::vector<xpc_connection_t> TargetsLocked(bool clients);
    static void Deliver(const std::vector<xpc_connection_t>& targets, xpc_object_t message,
                        bool ifRoom = false);
    xpc_object_t DeviceMessageLocked(int64_t code, const Device& d) const;
    void DropPeerLocked(std::map<int64_t, Peer>::iterator it, std::vector<xpc_connection_t>& release,
                        std::vector<std::string>& removedDevices);

    const Options m_Options;
    std::mutex m_Mutex;
    xpc_connection_t m_Listener = nullptr;
    std::vector<xpc_connection_t> m_Connections; // retained, cancelled at Stop
    std::map<xpc_connection_t, bool> m_Seen;     // connections that spoke: whether the application's
    size_t m_Foreign = 0;                        // of them, those of other programs
    std::map<int64_t, Peer> m_Peers;             // by port
    int64_t m_NextPort = 1;
    int64_t m_ServerPort = 0;
    std::vector<Device> m_Devices;
    bool m_Stopped = false;
};

} // namespace pyxa_camera_assistant
