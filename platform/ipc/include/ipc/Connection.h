// The transport between the processes of this system: the camera service, the audio server and
// the camera assistant talk to the application, the deliverables and client programs through it.
//
// Sockets. Unix-domain SOCK_SEQPACKET sockets in the runtime folder (RuntimeDirectory): a
// listener binds a socket there under a fixed service name, and clients connect to it. Names are
// never built from outside input (camera identifiers, device names). A connection can also be
// made from one end of a socketpair handed to a child process (Adopt).
//
// Messages (ipc/Message.h). Requests carry an id and a time-out: Request waits for the reply with
// that id, and returns kTimedOut when the time-out passes and kPeerClosed as soon as the
// connection closes. Notifications expect no answer. Descriptors travel with a message
// (SCM_RIGHTS) and belong to the receiving message; ipc/Surfaces.h sends shared-memory pictures
// once and then names them by id.
//
// Threads. Each connection has a reader thread and a delivery thread. The reader takes every
// datagram off the socket at once: replies go straight to the thread that waits for them, so a
// reply never waits behind a handler. Incoming requests and notifications are delivered one at a
// time, in arrival order, on the delivery thread: requests to the request handler, notifications
// to the listeners (or first offered to onArrival on the reader thread, when none waits before
// them). A handler may send, and wait for replies, on any connection; a handler that takes long
// holds back only the later messages of its own connection. At most kMaxInbox
// messages wait for delivery; beyond that the reader drops notifications and answers requests
// with kBusy. At most kMaxInboxDescriptors received descriptors wait with them; a peer that sends
// more is dropped.
//
// Listeners. AddListener and RemoveListener may be called from any thread. A listener is never
// called after RemoveListener returns: removal waits for a call in progress on the delivery
// thread, except when it is made on the delivery thread itself (from that listener or another),
// which never waits. The thread that removes a listener must therefore not hold a lock that the
// listener takes.
//
// Peers and trust. A peer of another user is refused by both Connect and the listener
// (SO_PEERCRED). Every message received names the process that sent it (Message::sender, from
// SCM_CREDENTIALS, which the kernel fills in and an unprivileged process can only set to its own
// pid). A connection takes its peer's identity when the peer's first message arrives, from that
// message's sender: the pid, its executable (/proc/<pid>/exe) and its start time (field 22 of
// /proc/<pid>/stat), which tells that process from a later one given the same pid. Before that the
// peer is the process that connected and has no identity. A service recognises "the application"
// with IsTrustedPeer: the identity's executable is the one the service trusts (the installed
// application, or a test's program). For each command that only the application may give it
// checks again with IsStillTrustedPeer: the message came from the identified process, which still
// has its start time and still runs that executable. Identity never comes from a message's body.
//
// Threat model. Every program of the user can reach the services; programs of other users cannot.
// Another program of the same user is no hard boundary on Linux: it can trace the application, or
// start it with a library of its own, and then speak as it, and nothing here prevents that. What
// the identity closes are the cheap ways in: taking the process that connected for the one that
// talks (a process that connects, leaves the socket with a child and execs the application in its
// own place), trusting a reused pid, and trusting a process that exec'd something else since. A
// peer that is not the application may still be hostile: a service bounds what it can make the
// service hold and do (the send queue below, the first-message rules, ipc/Surfaces.h, the
// services' own caps), so that it harms only itself.
//
// Listening. A connection that SocketListener accepts must send its first message within
// kFirstMessageTimeout, or it is closed; at most kMaxUnidentified accepted connections wait for
// theirs (the oldest is closed when more come). The handler onIdentified sees the identity before
// the first message is delivered, and refuses the peer by answering false (a service's caps). The
// accept loop keeps 32 descriptors free for the connections it serves: when fewer are left (or
// none, in which case it uses one it keeps in reserve) it accepts and closes what waits, so that
// those peers learn at once, and pauses 100 ms before it accepts again, rather than spinning.
//
// Sending never waits for the peer. A message goes out at once when the peer's socket has room;
// otherwise it waits in the connection's own send queue (at most kMaxQueuedSends messages,
// kMaxQueuedSendBytes bytes and kMaxQueuedSendDescriptors descriptors), which a writer thread,
// started the first time it is needed, empties in order as the peer reads. A peer whose queue is
// full, or that has not taken a queued message for kSendStall, is dropped: its connection is
// closed. So a peer that stops reading costs only its own connection, never the thread that sends
// to it or the other peers. TryNotify queues nothing: it sends at once or not at all.
//
// Closing. Close (or the destructor) shuts the socket down; the peer's end notices at once, as it
// does when this process dies. The closed handler runs once on the delivery thread, after every
// message already received; the handlers are then released. Handlers must hold the connection
// only weakly (std::weak_ptr), or the connection keeps itself alive until it closes.
#pragma once

#include <ipc/Message.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pyxa_ipc {

struct PeerCredentials
{
    pid_t pid = 0; // the process that sent the first message (before it: the one that connected)
    uid_t uid = 0;
    gid_t gid = 0;
    // Taken at the first message; empty and 0 before it, or when the process could not be read.
    std::string executable;  // the target of /proc/<pid>/exe
    uint64_t startTime = 0;  // field 22 of /proc/<pid>/stat
    bool identified = false; // the first message has come
};

// The folder of the sockets: $PYXA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/pyxa, else
// /tmp/pyxa-<uid>; made with mode 0700 when missing. False, with a reason, when it cannot be
// made, is not a folder (a link included), belongs to another user or is open to others.
bool RuntimeDirectory(std::string& path, std::string* error);
// The socket of a service in the runtime folder. `service` is a fixed name of this system
// ("camera-service"); one holding a slash or starting with a dot is refused (empty result).
std::string ServiceSocketPath(const std::string& service, std::string* error);

bool IsSameUser(const PeerCredentials& peer, uid_t self);
// Whether the identified peer's executable is `trustedExecutable` (compared as canonical paths;
// an executable replaced or deleted since it started never matches).
bool IsTrustedPeer(const PeerCredentials& peer, const std::string& trustedExecutable);
// IsTrustedPeer, and `sender` (the pid a message came from) is the identified process, which
// still has the start time and the executable it had then. For the commands only the trusted
// program may give; it reads /proc, so not for every picture.
bool IsStillTrustedPeer(const PeerCredentials& peer, pid_t sender, const std::string& trustedExecutable);
// The executable and start time of a running process; false when it cannot be read (it ended).
bool ReadProcessIdentity(pid_t pid, std::string& executable, uint64_t& startTime);

struct Result
{
    int32_t status = kOk; // the peer's status, or one of the transport's (Status)
    Body body;
    std::vector<Fd> fds;
};

class Connection;

// A request to answer, now or later, from any thread. One dropped without an answer is
// answered with kNotHandled.
class IncomingRequest
{
public:
    IncomingRequest(IncomingRequest&&) noexcept;
    IncomingRequest& operator=(IncomingRequest&&) noexcept;
    ~IncomingRequest();

    Message message;
    const PeerCredentials& Peer() const { return m_Peer; }
    // Sends the reply; later calls do nothing. False when it could not be sent.
    bool Reply(int32_t status, CFTypeRef body = nullptr, const std::vector<int>& fds = {});

private:
    friend class Connection;
    IncomingRequest(std::weak_ptr<void> core, Message m, PeerCredentials peer);
    std::weak_ptr<void> m_Core;
    PeerCredentials m_Peer;
    bool m_Answered = false;
};

class Connection
{
public:
    struct Handlers
    {
        std::function<void(IncomingRequest&&)> onRequest;
        std::function<void()> onClosed;
        // On the delivery thread, once, before the first message is delivered; false refuses the
        // peer: the connection closes and none of its messages is delivered.
        std::function<bool(const PeerCredentials&)> onIdentified;
        // On the reader thread, for a notification that comes while no message waits for delivery
        // or is being delivered (so the order of the messages holds), once the peer was accepted:
        // true when it was handled there, and it is not delivered again. Saves a stream a thread's
        // wake-up per message; it must be quick and must not wait for a reply on this connection.
        std::function<bool(const Message&)> onArrival;
    };
    using ListenerId = uint64_t;
    using Listener = std::function<void(const Message&)>;

    static constexpr size_t kMaxInbox = 1024;
    static constexpr size_t kMaxInboxDescriptors = 256;
    static constexpr size_t kMaxQueuedSends = 512;
    static constexpr size_t kMaxQueuedSendBytes = 4 * 1024 * 1024;
    static constexpr size_t kMaxQueuedSendDescriptors = 64;
    static constexpr std::chrono::seconds kSendStall{10};
    static constexpr std::chrono::seconds kFirstMessageTimeout{5};
    static constexpr size_t kMaxUnidentified = 128;

    // Connects to a listening socket. Null, with a reason, when nobody listens there or the
    // listener belongs to another user. The connection starts with Start.
    static std::shared_ptr<Connection> Connect(const std::string& path, std::string* error);
    // Takes over a connected socket (one end of a socketpair, or an accepted socket).
    static std::shared_ptr<Connection> Adopt(Fd fd, std::string* error);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts the reader and delivery threads; once.
    void Start(Handlers handlers);
    // The peer as known now (its identity once the first message came).
    PeerCredentials Peer() const;
    bool IsOpen() const;

    // Sends a request and waits for its reply, at most `timeout`. The descriptors are
    // duplicated (by the kernel, or for the send queue); the caller keeps its own.
    Result Request(uint32_t type, CFTypeRef body, std::chrono::milliseconds timeout,
                   const std::vector<int>& fds = {});
    // Sent or queued: true; false when the connection is closed (or was closed for a full queue).
    bool Notify(uint32_t type, CFTypeRef body, const std::vector<int>& fds = {});
    // Like Notify, but false at once, queueing nothing, when the peer cannot take it now (its
    // socket has no room or its queue holds messages): for streams where a late message is
    // worth less than a lost one.
    bool TryNotify(uint32_t type, CFTypeRef body, const std::vector<int>& fds = {});

    // `type` 0 hears every notification.
    ListenerId AddListener(uint32_t type, Listener listener);
    void RemoveListener(ListenerId id);

    void Close();

    struct Core;

private:
    friend class SocketListener;
    explicit Connection(std::shared_ptr<Core> core);
    std::shared_ptr<Core> m_Core;
};

class SocketListener
{
public:
    // Binds `path` and accepts on a thread of its own. Each peer of this user is handed to
    // `onConnection` (on that thread) as a connection not yet started, which closes unless its
    // first message comes within kFirstMessageTimeout; others are refused and logged. A stale
    // socket left at `path` is replaced; a live one (another instance) makes this fail.
    static std::unique_ptr<SocketListener>
    Listen(const std::string& path, std::function<void(std::shared_ptr<Connection>)> onConnection,
           std::string* error);
    // Stops accepting and removes the socket file.
    ~SocketListener();

    struct State;

private:
    explicit SocketListener(std::shared_ptr<State> state);
    std::shared_ptr<State> m_State;
};

} // namespace pyxa_ipc
