// Connections: named services and their listeners, anonymous listeners and their peers, over the
// transport of platform/ipc.
#include "Internal.h"

#include <os/log.h>

#include <fcntl.h>
#include <unistd.h>

namespace pyxa_xpc {

// Keeps each connection as a shared state with a role and turns its socket traffic into calls of
// one event handler. Creating a connection opens no transport; resume does that by role,
// connecting to a service, adopting a peer's socket or starting to listen. Incoming messages are
// decoded by the callbacks of StartLink and reach the handler through Call, while outgoing ones
// get their link from LinkOf, which connects a service again when its link is gone. The state's
// mutex guards link and flags and is not held while a handler runs. Cancel is final: later events
// are dropped and LinkOf gives no link any more.
enum class Role
{
    Service,         // to a named service
    ServiceListener, // a named service's listener
    Anonymous,       // an anonymous listener
    Peer,            // one end of a connection made by a listener or from an endpoint
};

// Shared by the connection object, the endpoints made from it and, through weak pointers, the
// transport's callbacks. Role, name and weakSelf are set in NewConnection before anyone else sees
// the state, so they are read without the mutex.
struct ConnectionState : std::enable_shared_from_this<ConnectionState>
{
    Role role = Role::Service;
    std::string name;

    std::mutex mutex;
    xpc_handler_t handler;
    bool resumed = false;
    bool cancelled = false;
    bool wasUp = false;
    bool surfaces = true; // taken from this peer (AcceptSurfacesFrom)
    std::chrono::milliseconds timeout{5000};
    // Null before resume and after the transport closed or was cancelled. A peer accepted by a
    // service's listener is the exception: it has a link that is not started yet, so that its
    // credentials can be asked for before resume.
    std::shared_ptr<Link> link;
    pyxa_ipc::Fd pendingFd;                             // a peer's socket until it is resumed
    std::vector<pyxa_ipc::Fd> pendingPeers;             // a listener's peers that came before resume
    std::unique_ptr<pyxa_ipc::SocketListener> listener; // a named service's
    xpc_connection_t self = nullptr;                    // held while it is live (see Live)
    xpc_connection_t weakSelf = nullptr;                // the object, not counted

    // Handler calls: one at a time; cancel waits for one in progress on another thread.
    std::mutex callMutex;
    // The thread now inside the handler, or the default id when there is none. A thread can only
    // find its own id here if it put it there itself, so the comparison in Call needs no lock.
    std::atomic<std::thread::id> inCall{};

    void Call(xpc_object_t event)
    {
        // An event raised from within the handler, such as a failed resume of the same connection,
        // runs nested. Taking callMutex again on this thread would deadlock, as std::mutex is not
        // recursive.
        if (std::this_thread::get_id() == inCall.load()) {
            CallLocked(event);
            return;
        }
        std::lock_guard<std::mutex> guard(callMutex);
        inCall = std::this_thread::get_id();
        CallLocked(event);
        inCall = std::thread::id();
    }
    void CallLocked(xpc_object_t event)
    {
        // The handler is copied and the mutex released before the call, so that the handler may
        // send, cancel or set another handler on this same connection. A handler replaced
        // meanwhile still finishes its current event.
        xpc_handler_t h;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (cancelled)
                return;
            h = handler;
        }
        if (h)
            h(event);
    }
    // The object stays alive while it may hear events, as the platform keeps active connections.
    void Live(bool on)
    {
        xpc_connection_t drop = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The reference makes a cycle, as the object owns this state and the state holds the
            // object, so each Live(true) needs a later Live(false) to free them. The test of
            // cancelled keeps a resume that races with cancel from making the cycle after cancel
            // has broken it.
            if (on && !self && !cancelled)
                self = xpc_retain(weakSelf);
            else if (!on)
                drop = std::exchange(self, nullptr);
        }
        // Released outside the lock, because this may be the last reference and would then destroy
        // the object while its state's mutex is held.
        xpc_release(drop);
    }
};

namespace {

xpc_connection_t NewConnection(Role role, const std::string& name)
{
    auto* o = new xpc_object_s(XPC_TYPE_CONNECTION);
    o->connection = std::make_shared<ConnectionState>();
    o->connection->role = role;
    o->connection->name = name;
    o->connection->weakSelf = o;
    return o;
}

// Starts the transport of a peer or service connection: its messages and its end become events.
std::shared_ptr<Link> StartLink(const std::shared_ptr<ConnectionState>& state,
                                std::shared_ptr<pyxa_ipc::Connection> ipc)
{
    // The caller holds the state's mutex and stores the returned link before letting go. Events
    // that arrive as soon as the transport starts therefore wait at that mutex until the state has
    // its link and can recognise it.
    auto link = std::make_shared<Link>();
    link->ipc = ipc;
    // Takes over a choice made through AcceptSurfacesFrom before resume, since a link made here
    // starts with its own setting.
    link->surfaces = state->surfaces;
    link->receiver.ReportTo(ipc);
    pyxa_ipc::SurfaceSender::ListenForReleases(link->sender, *ipc);
    // The callbacks are kept by the transport, which the link owns and the state owns in turn.
    // Strong pointers here would close a circle and keep all three alive for good.
    std::weak_ptr<ConnectionState> weak = state;
    std::weak_ptr<Link> weakLink = link;
    auto deliver = [weak, weakLink](xpc_object_t message) {
        std::shared_ptr<ConnectionState> s = weak.lock();
        if (!s || !message) {
            xpc_release(message);
            return;
        }
        xpc_connection_t remote = nullptr;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            // The message gets its own reference to the connection, so the handler can ask who
            // sent it. After Live(false) there is no self to give, and remote stays null.
            remote = s->self ? s->self : nullptr;
            if (remote)
                xpc_retain(remote);
        }
        message->remote = remote;
        s->Call(message);
        xpc_release(message);
    };
    // Registered before Start, so that no message can arrive while nothing listens for its type.
    ipc->AddListener(kMessageType, [weakLink, deliver](const pyxa_ipc::Message& m) {
        std::shared_ptr<Link> l = weakLink.lock();
        if (!l)
            return;
        xpc_object_t message = Decode(m.Value(), m.fds, *l);
        if (!message)
            os_log_error(OS_LOG_DEFAULT, "xpc: a message that is not a dictionary was dropped");
        else
            message->sender = m.sender;
        deliver(message);
    });
    pyxa_ipc::Connection::Handlers handlers;
    handlers.onRequest = [weakLink, deliver](pyxa_ipc::IncomingRequest&& r) {
        std::shared_ptr<Link> l = weakLink.lock();
        if (!l || r.message.type != kMessageType)
            return;
        xpc_object_t message = Decode(r.message.Value(), r.message.fds, *l);
        if (!message) {
            // Answering at once spares the sender its full time-out:
            // xpc_connection_send_message_with_reply_sync turns this status into a "No reply"
            // error.
            r.Reply(pyxa_ipc::kBadMessage);
            return;
        }
        message->sender = r.message.sender;
        // The request moves into the message, so that a reply can be sent long after this callback
        // has returned. Decode and the sender must be done with r before this line empties it.
        message->request = std::make_shared<pyxa_ipc::IncomingRequest>(std::move(r));
        deliver(message);
    };
    handlers.onClosed = [weak, weakLink] {
        std::shared_ptr<ConnectionState> s = weak.lock();
        if (!s)
            return;
        bool current = false;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            // Only the end of the link in use counts. After a cancel, or once a service has
            // connected again, the state's link is null or another one, and the old link's end
            // raises no event. The null test keeps two null pointers from passing as a match.
            current = s->link && s->link == weakLink.lock();
            if (current)
                s->link.reset();
        }
        if (!current)
            return;
        if (s->role == Role::Service) {
            s->Call(XPC_ERROR_CONNECTION_INTERRUPTED); // the next send connects again
        } else {
            s->Call(XPC_ERROR_CONNECTION_INVALID);
            // A peer has no name to connect to again, so its end is final and the reference that
            // kept it alive goes. A service connection keeps its reference, ready for the next
            // send.
            s->Live(false);
        }
    };
    ipc->Start(std::move(handlers));
    return link;
}

// The link of a service or peer connection, connecting a service connection when needed.
std::shared_ptr<Link> LinkOf(const std::shared_ptr<ConnectionState>& s)
{
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->cancelled || !s->resumed)
            return nullptr;
        // Roles other than Service get what they have, which may be null: a closed peer or a
        // listener has no way to connect here, and sends on it fail.
        if (s->link || s->role != Role::Service)
            return s->link;
    }
    // Connecting happens without the mutex, so a slow connect does not hold up other calls on this
    // state. The state may change meanwhile, hence the second look below.
    std::string error;
    const std::string path = pyxa_ipc::ServiceSocketPath(ServiceSocketName(s->name), &error);
    std::shared_ptr<pyxa_ipc::Connection> ipc =
        path.empty() ? nullptr : pyxa_ipc::Connection::Connect(path, &error);
    if (!ipc)
        return nullptr;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->cancelled)
        return nullptr;
    // Two threads may both find no link and both connect. If A stores its link first, B drops its
    // own connection, which was never started, and returns A's, so both send over one link.
    if (!s->link) {
        s->link = StartLink(s, ipc);
        s->wasUp = true;
    }
    return s->link;
}

// The name the new peer gets is its listener's. It holds only the socket until its handler resumes
// it, and only then does a message reach it.
void GivePeer(const std::shared_ptr<ConnectionState>& listener, pyxa_ipc::Fd fd)
{
    xpc_connection_t peer = NewConnection(Role::Peer, listener->name);
    peer->connection->pendingFd = std::move(fd);
    listener->Call(peer);
    xpc_release(peer); // the handler resumed it (then it lives on) or let it go
}

// Sends one message and tells whether the transport took it. Encode and the matching Sent stay
// together under the link's sendMutex, so that the sender's account of one message cannot mix with
// that of another thread's.
bool Send(xpc_connection_t c, xpc_object_t message, bool ifRoom)
{
    if (!c || c->type != XPC_TYPE_CONNECTION || !message)
        return false;
    // A message that came in also carries its request but normally has a remote connection. Having
    // a request and no remote is what marks a reply, so forwarding a received message takes the
    // ordinary path below.
    if (message->request && message->type == XPC_TYPE_DICTIONARY && !message->remote) {
        // A reply: it answers its request, whichever connection is named.
        std::shared_ptr<ConnectionState> s = c->connection;
        std::shared_ptr<Link> link = LinkOf(s);
        Link scratch;
        // A reply goes out through its request, so it does not need the named connection to be up.
        // If that one has no link, because it was cancelled for instance, a temporary link serves
        // Encode. It is declared before the lock guard, so its mutex outlives the guard.
        Link& l = link ? *link : scratch;
        NSRef<NSMutableDictionary> body;
        std::vector<int> fds;
        std::vector<pyxa_ipc::Fd> keep;
        std::lock_guard<std::mutex> hold(l.sendMutex);
        if (!Encode(message, l, body, fds, keep)) {
            l.sender->Sent(false);
            // The sender is still waiting, so it gets an error status when the reply cannot be
            // encoded.
            return message->request->Reply(pyxa_ipc::kBadMessage);
        }
        const bool sent = message->request->Reply(pyxa_ipc::kOk, body.get(), fds);
        l.sender->Sent(sent);
        return sent;
    }
    std::shared_ptr<Link> link = LinkOf(c->connection);
    if (!link)
        return false;
    NSRef<NSMutableDictionary> body;
    std::vector<int> fds;
    std::vector<pyxa_ipc::Fd> keep;
    std::lock_guard<std::mutex> hold(link->sendMutex);
    if (!Encode(message, *link, body, fds, keep)) {
        link->sender->Sent(false);
        return false;
    }
    const bool sent = ifRoom ? link->ipc->TryNotify(kMessageType, body.get(), fds)
                             : link->ipc->Notify(kMessageType, body.get(), fds);
    link->sender->Sent(sent); // what it named and did not carry is as if never sent
    return sent;
}

} // namespace

// Hands one end of a socket pair to the listener as a new peer. Before resume the end is queued,
// since the listener may not have its handler yet; after cancel it is dropped.
void AcceptAnonymousPeer(const std::shared_ptr<ConnectionState>& listener, pyxa_ipc::Fd fd)
{
    {
        std::lock_guard<std::mutex> lock(listener->mutex);
        if (listener->cancelled)
            return;
        if (!listener->resumed) {
            listener->pendingPeers.push_back(std::move(fd));
            return;
        }
    }
    // On a thread of the library, not the sender's: the peer's handler is the listener's business.
    auto shared = std::make_shared<pyxa_ipc::Fd>(std::move(fd));
    std::thread([listener, shared] { GivePeer(listener, std::move(*shared)); }).detach();
}

void SetReplyTimeout(xpc_connection_t c, std::chrono::milliseconds timeout)
{
    if (c && c->type == XPC_TYPE_CONNECTION) {
        std::lock_guard<std::mutex> lock(c->connection->mutex);
        c->connection->timeout = timeout;
    }
}

bool SendMessageIfRoom(xpc_connection_t c, xpc_object_t message)
{
    return Send(c, message, true);
}

namespace {
// Copies the link under the mutex and asks it afterwards, so a close on another thread cannot free
// it in between. False when there is no link, which makes the trust checks below answer no for a
// connection that has ended.
bool PeerOf(xpc_connection_t c, pyxa_ipc::PeerCredentials& peer)
{
    if (!c || c->type != XPC_TYPE_CONNECTION)
        return false;
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> lock(c->connection->mutex);
        link = c->connection->link;
    }
    if (!link)
        return false;
    peer = link->ipc->Peer();
    return true;
}
} // namespace

bool PeerIsTrusted(xpc_connection_t c, const std::string& executable)
{
    pyxa_ipc::PeerCredentials peer;
    return PeerOf(c, peer) && pyxa_ipc::IsTrustedPeer(peer, executable);
}

void AcceptSurfacesFrom(xpc_connection_t c, bool accept)
{
    if (!c || c->type != XPC_TYPE_CONNECTION)
        return;
    std::lock_guard<std::mutex> lock(c->connection->mutex);
    // Both places are needed: the state's value is what a later StartLink copies, and the link's
    // value acts on messages already flowing. For an accepted peer not yet resumed, only the
    // state's value survives, because resume replaces its link.
    c->connection->surfaces = accept;
    if (c->connection->link)
        c->connection->link->surfaces = accept;
}

// Compares the sender of this one message with the process the connection was identified as. If
// the peer was identified as process 410 and a child 412 writes to the inherited socket, the
// answer is false. It is also false for a message made here, which has no remote.
bool MessageIsFromPeer(xpc_object_t message)
{
    pyxa_ipc::PeerCredentials peer;
    return message && PeerOf(message->remote, peer) && peer.identified && message->sender == peer.pid;
}

bool MessageIsFromTrustedPeer(xpc_object_t message, const std::string& executable)
{
    pyxa_ipc::PeerCredentials peer;
    return message && PeerOf(message->remote, peer) &&
           pyxa_ipc::IsStillTrustedPeer(peer, message->sender, executable);
}

std::string ServiceSocketName(const std::string& name)
{
    return "xpc." + name;
}

} // namespace pyxa_xpc

using namespace pyxa_xpc;

extern "C" {

xpc_connection_t xpc_connection_create(const char* name, dispatch_queue_t)
{
    // A null name asks for an anonymous listener, but an empty one does not: it goes on to the
    // named form, which returns null.
    return name ? xpc_connection_create_mach_service(name, nullptr, 0) : NewConnection(Role::Anonymous, "");
}

xpc_connection_t xpc_connection_create_mach_service(const char* name, dispatch_queue_t, uint64_t flags)
{
    if (!name || !*name)
        return nullptr;
    return NewConnection(flags & XPC_CONNECTION_MACH_SERVICE_LISTENER ? Role::ServiceListener : Role::Service,
                         name);
}

xpc_endpoint_t xpc_endpoint_create(xpc_connection_t listener)
{
    if (!listener || listener->type != XPC_TYPE_CONNECTION || listener->connection->role != Role::Anonymous)
        return nullptr;
    auto* o = new xpc_object_s(XPC_TYPE_ENDPOINT);
    // The endpoint shares the listener's state, not its object, so peers that come through it
    // reach the same handler and queue. Its own type keeps the send and resume functions from
    // taking it for a connection.
    o->connection = listener->connection;
    return o;
}

xpc_connection_t xpc_connection_create_from_endpoint(xpc_endpoint_t endpoint)
{
    if (!endpoint || endpoint->type != XPC_TYPE_ENDPOINT || !endpoint->endpointFd || !*endpoint->endpointFd)
        return nullptr;
    // The connection gets its own duplicate, so endpoint and connection can be released in either
    // order. The duplicate is closed on exec and does not leak into programs started later.
    const int fd = fcntl(endpoint->endpointFd->Get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    xpc_connection_t c = NewConnection(Role::Peer, "");
    c->connection->pendingFd = pyxa_ipc::Fd(fd);
    return c;
}

// Set it before resume: an event that finds no handler is dropped, not kept for later.
void xpc_connection_set_event_handler(xpc_connection_t c, xpc_handler_t handler)
{
    if (!c || c->type != XPC_TYPE_CONNECTION)
        return;
    std::lock_guard<std::mutex> lock(c->connection->mutex);
    c->connection->handler = std::move(handler);
}

void xpc_connection_resume(xpc_connection_t c)
{
    if (!c || c->type != XPC_TYPE_CONNECTION)
        return;
    std::shared_ptr<ConnectionState> s = c->connection;
    std::vector<pyxa_ipc::Fd> peers;
    pyxa_ipc::Fd fd;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->resumed || s->cancelled)
            return;
        // The flag and the queue change under one lock. A peer arriving at the same moment is
        // therefore either in the swapped list or sees resumed and is handed on directly, and none
        // is lost or given twice.
        s->resumed = true;
        peers.swap(s->pendingPeers);
        fd = std::move(s->pendingFd);
    }
    // Must come before any transport starts, or the first messages would be delivered with no
    // remote connection.
    s->Live(true);
    switch (s->role) {
    case Role::Service:
        LinkOf(s);
        break;
    case Role::Peer: {
        std::string error;
        std::shared_ptr<pyxa_ipc::Connection> ipc;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            // The link made at accept only carried the transport. It is taken out here, and
            // StartLink builds the working link around the same transport.
            if (s->link) // accepted by a service's listener, not yet started
                ipc = std::exchange(s->link, nullptr)->ipc;
        }
        if (!ipc && fd)
            ipc = pyxa_ipc::Connection::Adopt(std::move(fd), &error);
        if (!ipc) {
            s->Call(XPC_ERROR_CONNECTION_INVALID);
            s->Live(false);
            break;
        }
        std::lock_guard<std::mutex> lock(s->mutex);
        s->link = StartLink(s, ipc);
        break;
    }
    case Role::ServiceListener: {
        std::string error;
        const std::string path = pyxa_ipc::ServiceSocketPath(ServiceSocketName(s->name), &error);
        // The state owns the listener and the listener keeps this callback, so a strong pointer
        // would keep both alive.
        std::weak_ptr<ConnectionState> weak = s;
        auto listener = path.empty() ? nullptr
                                     : pyxa_ipc::SocketListener::Listen(
                                           path,
                                           [weak](std::shared_ptr<pyxa_ipc::Connection> ipc) {
                                               std::shared_ptr<ConnectionState> l = weak.lock();
                                               if (!l)
                                                   return;
                                               xpc_connection_t peer = NewConnection(Role::Peer, l->name);
                                               {
                                                   std::lock_guard<std::mutex> lock(peer->connection->mutex);
                                                   // Until the service trusts it to send pictures.
                                                   peer->connection->surfaces = false;
                                                   // Gives the listener's handler something to ask
                                                   // about: the peer's credentials are read through its
                                                   // link, and the handler may want them before it
                                                   // resumes the peer.
                                                   peer->connection->link = std::make_shared<Link>();
                                                   peer->connection->link->ipc = ipc; // started at resume
                                               }
                                               l->Call(peer);
                                               xpc_release(peer);
                                           },
                                           &error);
        if (!listener) {
            os_log_error(OS_LOG_DEFAULT, "xpc: cannot listen for %s: %s", s->name.c_str(), error.c_str());
            s->Call(XPC_ERROR_CONNECTION_INVALID);
            s->Live(false);
            break;
        }
        std::lock_guard<std::mutex> lock(s->mutex);
        s->listener = std::move(listener);
        break;
    }
    case Role::Anonymous:
        for (pyxa_ipc::Fd& p : peers)
            AcceptAnonymousPeer(s, std::move(p));
        break;
    }
}

void xpc_connection_suspend(xpc_connection_t) {}

void xpc_connection_cancel(xpc_connection_t c)
{
    if (!c || c->type != XPC_TYPE_CONNECTION)
        return;
    std::shared_ptr<ConnectionState> s = c->connection;
    std::shared_ptr<Link> link;
    std::unique_ptr<pyxa_ipc::SocketListener> listener;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->cancelled)
            return;
        // Set first, so that an event not yet past the check in CallLocked is dropped. Link and
        // listener are moved out and closed after the mutex is free, because the transport's
        // closing callback takes that mutex too.
        s->cancelled = true;
        link = std::move(s->link);
        listener = std::move(s->listener);
        s->pendingPeers.clear();
    }
    listener.reset();
    if (link)
        link->ipc->Close();
    // A handler that passed the check before cancelled was set may still be running, and callMutex
    // is free only when it ends. From inside the handler this wait would never end, so it is
    // skipped. A caller on another thread must not hold a lock that the handler takes.
    if (std::this_thread::get_id() != s->inCall.load())
        std::lock_guard<std::mutex> wait(s->callMutex); // a call in progress elsewhere ends first
    s->Live(false);
}

void xpc_connection_send_message(xpc_connection_t c, xpc_object_t message)
{
    Send(c, message, false);
}

xpc_object_t xpc_connection_send_message_with_reply_sync(xpc_connection_t c, xpc_object_t message)
{
    if (!c || c->type != XPC_TYPE_CONNECTION)
        return XPC_ERROR_CONNECTION_INVALID;
    std::shared_ptr<ConnectionState> s = c->connection;
    std::shared_ptr<Link> link = LinkOf(s);
    if (!link)
        return XPC_ERROR_CONNECTION_INVALID;
    NSRef<NSMutableDictionary> body;
    std::vector<int> fds;
    std::vector<pyxa_ipc::Fd> keep;
    std::chrono::milliseconds timeout;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        timeout = s->timeout;
    }
    pyxa_ipc::Result r;
    {
        std::lock_guard<std::mutex> hold(link->sendMutex);
        if (!Encode(message, *link, body, fds, keep)) {
            link->sender->Sent(false);
            return NewError("Message cannot be sent");
        }
        r = link->ipc->Request(kMessageType, body.get(), timeout, fds);
        // A time-out counts as sent: the message went out and the peer may still be using its
        // surfaces, only the answer is late. The three statuses named here count as not delivered.
        link->sender->Sent(r.status != pyxa_ipc::kSendFailed && r.status != pyxa_ipc::kPeerClosed &&
                           r.status != pyxa_ipc::kBadMessage);
    }
    switch (r.status) {
    case pyxa_ipc::kOk:
        break;
    case pyxa_ipc::kTimedOut:
        return NewError("Reply timed out");
    case pyxa_ipc::kPeerClosed:
    case pyxa_ipc::kSendFailed:
        return XPC_ERROR_CONNECTION_INTERRUPTED;
    default:
        return NewError("No reply");
    }
    xpc_object_t reply = Decode(r.body.get(), r.fds, *link);
    return reply ? reply : NewError("Reply is not a dictionary");
}

pid_t xpc_connection_get_pid(xpc_connection_t c)
{
    if (!c || c->type != XPC_TYPE_CONNECTION)
        return 0;
    std::lock_guard<std::mutex> lock(c->connection->mutex);
    return c->connection->link ? c->connection->link->ipc->Peer().pid : 0;
}

// Without a link the answer is the largest uid_t, not 0, because 0 is root and a caller could take
// a missing peer for a privileged one.
uid_t xpc_connection_get_euid(xpc_connection_t c)
{
    if (!c || c->type != XPC_TYPE_CONNECTION)
        return static_cast<uid_t>(-1);
    std::lock_guard<std::mutex> lock(c->connection->mutex);
    return c->connection->link ? c->connection->link->ipc->Peer().uid : static_cast<uid_t>(-1);
}

} // extern "C"
