/*
 * Carries messages over Unix sequenced-packet sockets, for a client that connects and for a
 * service that accepts. Once a connection starts, a reader thread takes in datagrams and completes
 * waiting requests itself, while requests and notifications normally pass through a bounded inbox
 * to a delivery thread that runs the handlers. Sending happens on the caller's thread until the
 * socket is full; then a writer thread empties an outbox in order. The threads share Core, whose
 * sendMutex is taken before mutex when both are needed. Closing only shuts the socket down, which
 * wakes the threads so that they finish by themselves.
 */
#include <ipc/Connection.h>

#include <os/log.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace pyxa_ipc {
namespace {

os_log_t Log()
{
    static os_log_t log = os_log_create("pyxa.ipc", "transport");
    return log;
}

// Returns false so that a bool function can report and leave in one statement. `error` may be
// null, as when Listen only probes a path, and the reason is then lost.
bool Fail(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
    return false;
}

// Listeners with the removal rule of the header.
class ListenerRegistry
{
public:
    // Ids start at 1 and are not reused, so 0 can stand for "nothing runs" in m_Running. The map
    // is ordered by id, so listeners are called in the order they were added.
    Connection::ListenerId Add(uint32_t type, Connection::Listener fn)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const Connection::ListenerId id = m_Next++;
        m_Entries.emplace(id, Entry{type, std::make_shared<Connection::Listener>(std::move(fn))});
        return id;
    }

    // After this returns, the listener neither runs nor will run, so its owner may destroy what it
    // uses. The exception is a listener that removes itself: waiting for its own end would hang,
    // so it returns at once. A caller must not hold a lock that the running listener needs.
    void Remove(Connection::ListenerId id)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Entries.erase(id);
        m_Idle.wait(lock, [&] { return m_Running != id || m_RunningThread == std::this_thread::get_id(); });
    }

    // Works on a snapshot of ids and looks each one up again just before its call, so listeners
    // may add or remove others while a message is handed round. One added during the round first
    // sees the next message. The calls run without the lock, because a listener may call Add or
    // Remove itself.
    void Invoke(const Message& m)
    {
        std::vector<Connection::ListenerId> ids;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            for (auto& [id, e] : m_Entries)
                if (e.type == 0 || e.type == m.type)
                    ids.push_back(id);
        }
        for (Connection::ListenerId id : ids) {
            std::shared_ptr<Connection::Listener> fn;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                auto it = m_Entries.find(id);
                if (it == m_Entries.end())
                    continue; // removed meanwhile
                // This second reference keeps the function alive when the listener removes itself
                // during its own call and the map entry goes.
                fn = it->second.fn;
                m_Running = id;
                m_RunningThread = std::this_thread::get_id();
            }
            (*fn)(m);
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Running = 0;
            }
            // Wakes a Remove that waits for the listener that just ended; its condition compares
            // ids, so a wake-up for another listener does no harm.
            m_Idle.notify_all();
        }
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Entries.clear();
    }

private:
    struct Entry
    {
        uint32_t type;
        std::shared_ptr<Connection::Listener> fn;
    };
    std::mutex m_Mutex;
    std::condition_variable m_Idle;
    std::map<Connection::ListenerId, Entry> m_Entries;
    Connection::ListenerId m_Next = 1;
    Connection::ListenerId m_Running = 0;
    std::thread::id m_RunningThread;
};

// SO_PEERCRED tells who the peer was when the connection was made, not who writes to it now. The
// uid serves the user check in Adopt; the pid is replaced by Identify at the first message.
bool ReadPeer(int fd, PeerCredentials& peer, std::string* error)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
        return Fail(error, std::string("no peer credentials: ") + std::strerror(errno));
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    return true;
}

// Reads field 22 of the stat line, the start time in clock ticks since boot. Together with the pid
// it tells a process from a later one that got the same number.
bool ReadStartTime(pid_t pid, uint64_t& startTime)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return false;
    // The command name (field 2) is in parentheses and may hold any character: count from the last.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    // The text after the last parenthesis begins with field 3, so 20 reads, from 3 to 22, leave
    // field 22 in `field`. For "7 (a) b) S 1 ..." the first read gives "S", although the name
    // itself holds a parenthesis.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field))
            return false;
    char* end = nullptr;
    startTime = std::strtoull(field.c_str(), &end, 10);
    return end && *end == '\0' && !field.empty();
}

bool FillAddress(const std::string& path, sockaddr_un& addr, std::string* error)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too, hence ">=": where sun_path has 108 bytes, as on Linux, a
    // path of 107 characters is the longest accepted.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return Fail(error, "socket path is empty or too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

// The state of one connection, apart from Connection itself so that the reader and delivery
// threads can outlive that object. Those two hold a shared reference to it; the writer has only a
// plain pointer and is joined before the Connection is gone.
struct Connection::Core
{
    // The meeting point of a waiting Request and the reader thread. Both fields are written and
    // read under `mutex`; the shared pointer keeps it valid whether the requester or the reader
    // lets go first.
    struct Pending
    {
        bool done = false;
        Result result;
    };

    // A message that waits for room in the peer's socket, with its own copies of the descriptors.
    struct Outgoing
    {
        std::vector<uint8_t> bytes;
        std::vector<Fd> fds;
        uint32_t type = 0;
    };

    Fd fd;
    PeerCredentials peer;          // under `mutex`: its identity comes with the first message
    std::atomic<pid_t> peerPid{0}; // for log lines
    Handlers handlers;             // used on the delivery thread only, once started
    std::chrono::milliseconds firstMessageTimeout{0}; // set before Start; 0: no deadline
    bool identified = false;                          // reader thread: the first message came
    bool identityDelivered = false;                   // delivery thread: onIdentified ran
    bool refused = false;                             // delivery thread: onIdentified said no
    std::function<bool(const Message&)> onArrival;    // set before Start; the reader's only

    // Sending. Taken before `mutex` when both are held.
    std::mutex sendMutex;
    std::condition_variable outboxChanged;
    std::deque<Outgoing> outbox;
    size_t outboxBytes = 0, outboxFds = 0;
    std::thread writer; // started the first time the peer's socket is full

    std::mutex mutex;
    std::condition_variable inboxChanged;
    std::condition_variable replied;
    std::deque<Message> inbox;
    size_t inboxFds = 0; // descriptors of the messages in the inbox
    std::map<uint64_t, std::shared_ptr<Pending>> pending;
    uint64_t nextId = 1;
    bool readerDone = false;
    bool accepted = false;   // onIdentified said yes (or there is none): onArrival may be offered
    bool delivering = false; // the delivery thread holds a message
    bool closing = false;
    bool started = false;
    std::thread reader, delivery;
    ListenerRegistry listeners;

    bool IsClosing()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return closing;
    }

    // One datagram, never waiting: kOk, kBusy when the socket has no room, or a failure.
    int32_t SendNow(uint32_t type, const std::vector<uint8_t>& bytes, const int* fds, size_t fdCount)
    {
        iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // The kernel expects a cmsghdr at the start, so the bytes need its alignment. The buffer
        // has room for kMaxDescriptors, and `fdCount` must not exceed that.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
        if (fdCount) {
            msg.msg_control = control;
            // The space includes trailing padding while cmsg_len below does not. On a 64-bit
            // system three descriptors take 16 + 12 = 28 bytes of length, but 32 of space.
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
            std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
        }
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would
        // end the process. MSG_DONTWAIT keeps the caller from blocking, since the socket itself is
        // in blocking mode.
        ssize_t n;
        do
            n = sendmsg(fd.Get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n >= 0)
            return kOk;
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK)
            return kBusy;
        if (e == EPIPE || e == ECONNRESET || e == ENOTCONN)
            return kPeerClosed;
        os_log_error(Log(), "ipc: message %u not sent: %{errno}d", type, e);
        return kSendFailed;
    }

    // Ends a connection whose peer does not take what it is sent; with `sendMutex` held.
    void DropSlowPeer(const char* why)
    {
        os_log_error(Log(), "ipc: peer %d dropped: %s", peerPid.load(), why);
        // Shutdown takes `mutex` inside `sendMutex`, which is the permitted order. The writer is
        // notified directly because WakeWriter would lock `sendMutex` a second time.
        Shutdown();
        outboxChanged.notify_all();
    }

    // Sends `m` without ever waiting for the peer. What the socket cannot take now waits in the
    // peer's own queue (Queue), or is not sent at all (Skip: kBusy). A peer whose queue is full
    // is dropped.
    enum class Mode
    {
        Queue,
        Skip,
    };
    // kOk means that the socket took the message or that it waits in the outbox, not that the peer
    // has read it. The caller may close its descriptors after the return in either case.
    int32_t Send(const Message& m, const std::vector<int>& fds, Mode mode = Mode::Queue)
    {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!Encode(m, fds.size(), bytes, &error)) {
            os_log_error(Log(), "ipc: message %u not sent: %s", m.type, error.c_str());
            return kBadMessage;
        }
        std::lock_guard<std::mutex> lock(sendMutex);
        if (IsClosing())
            return kPeerClosed;
        // A message may go straight to the socket only when nothing waits, or it would overtake
        // earlier ones. `sendMutex` stays held over the test and the send, so that two callers
        // cannot swap places either.
        if (outbox.empty()) {
            const int32_t sent = SendNow(m.type, bytes, fds.data(), fds.size());
            if (sent != kBusy || mode == Mode::Skip)
                return sent;
        } else if (mode == Mode::Skip) {
            return kBusy;
        }
        if (outbox.size() >= kMaxQueuedSends || outboxBytes + bytes.size() > kMaxQueuedSendBytes ||
            outboxFds + fds.size() > kMaxQueuedSendDescriptors) {
            DropSlowPeer("its send queue is full");
            return kSendFailed;
        }
        Outgoing out;
        out.type = m.type;
        for (int f : fds) {
            // The queue needs duplicates because the caller may close its own descriptors as soon
            // as Send returns. If one cannot be made, `out` closes those already duplicated on the
            // way out.
            out.fds.emplace_back(fcntl(f, F_DUPFD_CLOEXEC, 0));
            if (!out.fds.back()) {
                DropSlowPeer("no descriptor left to queue a message");
                return kSendFailed;
            }
        }
        // The sizes are added before the moves below, which would leave the containers empty and
        // the totals wrong.
        outboxBytes += bytes.size();
        outboxFds += out.fds.size();
        out.bytes = std::move(bytes);
        outbox.push_back(std::move(out));
        // Started at most once and kept until the connection ends; it sleeps while the outbox is
        // empty. It cannot touch the outbox before this call releases `sendMutex`.
        if (!writer.joinable()) {
            try {
                writer = std::thread([this] { WriteLoop(); });
            } catch (const std::system_error&) {
                outbox.clear();
                outboxBytes = outboxFds = 0;
                DropSlowPeer("no thread left to send what waits");
                return kSendFailed;
            }
        }
        outboxChanged.notify_one();
        return kOk;
    }

    // On the writer thread: sends what waits, in order, as the peer makes room.
    void WriteLoop()
    {
        for (;;) {
            // The entry is used below without the lock, so that Send can go on queueing while the
            // peer is slow. Adding to the end of a std::deque leaves references to its elements
            // valid.
            const Outgoing* next = nullptr;
            {
                std::unique_lock<std::mutex> lock(sendMutex);
                outboxChanged.wait(lock, [&] { return !outbox.empty() || IsClosing(); });
                // Closing wins over a filled outbox: messages still waiting at that moment are
                // discarded, not sent.
                if (IsClosing())
                    break;
                next = &outbox.front(); // stays in place: only this thread removes entries
            }
            std::vector<int> fds;
            for (const Fd& f : next->fds)
                fds.push_back(f.Get());
            // The time allowed starts anew for each queued message, so a slow peer that keeps
            // reading is not dropped for the length of its queue.
            const auto giveUp = std::chrono::steady_clock::now() + kSendStall;
            int32_t sent = kBusy;
            while (sent == kBusy) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    giveUp - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    break;
                pollfd p{fd.Get(), POLLOUT, 0};
                // A time-out or an interruption leaves revents at 0 and falls through to one more
                // attempt to send. If that is still busy, the loop looks at the time again and
                // ends once none is left.
                if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                    break;
                if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
                    sent = kPeerClosed;
                    break;
                }
                sent = SendNow(next->type, next->bytes, fds.data(), fds.size());
            }
            std::lock_guard<std::mutex> lock(sendMutex);
            if (sent == kBusy) {
                DropSlowPeer("it has not read for too long");
                break;
            }
            if (sent != kOk) {
                Shutdown();
                break;
            }
            // The entry must be counted out before pop_front destroys it. It stayed at the front
            // during the send, so a Send meanwhile saw a filled outbox and queued behind it.
            outboxBytes -= outbox.front().bytes.size();
            outboxFds -= outbox.front().fds.size();
            outbox.pop_front();
        }
        // The breaks above left the loop's scope and so released its lock, which makes locking
        // again possible here. Clearing closes the duplicated descriptors now rather than when
        // Core is destroyed.
        std::lock_guard<std::mutex> lock(sendMutex);
        outbox.clear();
        outboxBytes = outboxFds = 0;
    }

    // On the reader thread.
    void Route(Message m)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (m.kind == Kind::Reply) {
            auto it = pending.find(m.id);
            if (it == pending.end())
                return; // its requester gave up waiting
            // The requester reads the result only after it sees `done`, under the same lock. All
            // waiting requesters are woken, and those whose own `done` is still false go back to
            // sleep.
            it->second->done = true;
            it->second->result = Result{m.status, std::move(m.body), std::move(m.fds)};
            replied.notify_all();
            return;
        }
        // The shortcut is open only when nothing is queued or being handled, since otherwise a
        // notification would overtake an earlier message. `accepted` is set after the first
        // message was delivered, so that one goes through the inbox and onIdentified gets its say.
        if (m.kind == Kind::Notification && onArrival && accepted && !delivering && inbox.empty()) {
            // Only this thread adds to the inbox, so it stays empty, and the delivery thread idle,
            // while the message is offered.
            lock.unlock();
            if (onArrival(m))
                return;
            lock.lock();
        }
        // Checked for the sum including this message, so the limit is never passed even by one
        // that carries several descriptors. Returning destroys `m` and closes its own.
        if (inboxFds + m.fds.size() > kMaxInboxDescriptors) {
            // Descriptors it sends faster than they are handled would fill this process's table.
            lock.unlock();
            os_log_error(Log(), "ipc: peer %d dropped: more than %zu descriptors wait to be handled",
                         peerPid.load(), kMaxInboxDescriptors);
            Shutdown();
            WakeWriter();
            return;
        }
        if (inbox.size() >= kMaxInbox) {
            lock.unlock();
            os_log_error(Log(), "ipc: peer %d sends faster than it is served; message %u dropped",
                         peerPid.load(), m.type);
            // A requester would otherwise wait for its whole time-out, so it gets kBusy at once. A
            // notification has nobody waiting and is dropped with only a log line. The lock is
            // released first because Send takes `sendMutex`, which must come before `mutex`.
            if (m.kind == Kind::Request) {
                Message busy;
                busy.kind = Kind::Reply;
                busy.type = m.type;
                busy.id = m.id;
                busy.status = kBusy;
                Send(busy, {});
            }
            return;
        }
        inboxFds += m.fds.size();
        inbox.push_back(std::move(m));
        inboxChanged.notify_one();
    }

    PeerCredentials PeerCopy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return peer;
    }

    // On the reader thread, at the first message: who sent it is who the peer is. A message that
    // does not say (sent before credentials were asked for) leaves the peer unknown: the process
    // that connected may have handed the socket on.
    void Identify(pid_t sender)
    {
        // Starts from a copy to keep the uid and gid that the connection was made with, and
        // replaces only what tells the process. The slow reads of /proc happen on the copy,
        // without the lock.
        PeerCredentials who = PeerCopy();
        who.identified = true;
        who.executable.clear();
        who.startTime = 0;
        who.pid = 0;
        if (sender > 0) {
            who.pid = sender;
            // If the process has ended or cannot be read, its pid stays but the executable is
            // empty, and IsTrustedPeer then answers no.
            if (!ReadProcessIdentity(sender, who.executable, who.startTime)) {
                who.executable.clear();
                who.startTime = 0;
            }
        }
        if (who.pid > 0)
            peerPid = who.pid;
        std::lock_guard<std::mutex> lock(mutex);
        peer = std::move(who);
    }

    // While the first message is awaited, a read waits at most until `deadline`.
    void WaitAtMostUntil(std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        // A time-out of zero would mean "wait without end" to the socket, so a deadline already
        // past becomes one microsecond. 1,500,000 microseconds left become 1 second and 500,000
        // microseconds.
        const long long us = std::max<long long>(left.count(), 1);
        timeval timeout{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    void ReadLoop()
    {
        std::vector<uint8_t> buffer(kMaxMessageSize);
        // Room for the descriptors and the sender's credentials together: the kernel adds the
        // credentials to each message once SO_PASSCRED is set, and without their share it would
        // cut the control data.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors) + CMSG_SPACE(sizeof(ucred))];
        const bool deadline = firstMessageTimeout.count() > 0;
        const auto firstBy = std::chrono::steady_clock::now() + firstMessageTimeout;
        for (;;) {
            // Set again before each read with what is left until a fixed moment, so that malformed
            // datagrams, which do not identify a peer, cannot stretch the deadline.
            if (deadline && !identified)
                WaitAtMostUntil(firstBy);
            iovec iov{buffer.data(), buffer.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(fd.Get(), &msg, MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline && !identified) {
                if (std::chrono::steady_clock::now() < firstBy)
                    continue;
                os_log_error(Log(), "ipc: peer %d said nothing for %lld ms: closed", peerPid.load(),
                             static_cast<long long>(firstMessageTimeout.count()));
                Shutdown();
                break;
            }
            // Descriptors are taken into ownership before anything is judged: they are open in
            // this process already, and on each path below that drops the message this vector
            // closes them.
            std::vector<Fd> fds;
            pid_t sender = 0;
            for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET)
                    continue;
                if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    ucred cred;
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    sender = cred.pid;
                    continue;
                }
                if (c->cmsg_type != SCM_RIGHTS)
                    continue;
                // The length includes the header: on a 64-bit system a cmsg_len of 28 gives (28 -
                // 16) / 4 = 3 descriptors.
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int received;
                    std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    fds.emplace_back(received);
                }
            }
            if (n <= 0)
                break;
            // The rest of a cut datagram is lost, but the next read starts at a new message, so
            // the connection can stay open. A request dropped here gets no reply and ends by its
            // time-out.
            if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
                os_log_error(Log(), "ipc: message of peer %d dropped: too large or too many descriptors",
                             peerPid.load());
                continue;
            }
            Message m;
            std::string error;
            if (!Decode(buffer.data(), static_cast<size_t>(n), std::move(fds), m, &error)) {
                os_log_error(Log(), "ipc: message of peer %d dropped: %s", peerPid.load(), error.c_str());
                continue;
            }
            m.sender = sender;
            // Must come before Route: once the message is in the inbox, the delivery thread may
            // take it and hand the peer's identity to onIdentified.
            if (!identified) {
                Identify(sender);
                identified = true;
                if (deadline) {
                    timeval none{0, 0};
                    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
                }
            }
            Route(std::move(m));
        }
        onArrival = nullptr; // what it holds goes with the reader
        {
            std::lock_guard<std::mutex> lock(mutex);
            readerDone = true;
            closing = true; // nothing more can be sent either
            // Ends the wait of all outstanding requests. Entries are left in the map, because each
            // Request erases its own after waking.
            for (auto& [id, p] : pending) {
                p->done = true;
                p->result = Result{kPeerClosed, {}, {}};
            }
            replied.notify_all();
            inboxChanged.notify_all();
        }
        // Outside the block above, since WakeWriter takes `sendMutex` and that may not be locked
        // while `mutex` is held.
        WakeWriter();
    }

    // Runs the handlers one message at a time, without `mutex`, so they may send, request or
    // close. `self` is the same object as `this`, needed to give requests a weak reference.
    void DeliveryLoop(const std::shared_ptr<Core>& self)
    {
        for (;;) {
            Message m;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The end of the reader alone does not stop delivery: what arrived before the
                // close is still handled, and the loop ends only when the inbox is empty.
                inboxChanged.wait(lock, [&] { return !inbox.empty() || readerDone; });
                if (inbox.empty())
                    break;
                m = std::move(inbox.front());
                inbox.pop_front();
                inboxFds -= m.fds.size();
                delivering = true;
            }
            // The question is put at the first message, not at Start, because the sender is known
            // only then. A connection that closes without a message gets onClosed but no
            // onIdentified.
            if (!identityDelivered) {
                identityDelivered = true;
                if (handlers.onIdentified && !handlers.onIdentified(PeerCopy())) {
                    os_log_error(Log(), "ipc: peer %d refused", peerPid.load());
                    refused = true;
                    Shutdown();
                    WakeWriter();
                }
            }
            if (refused) {
                // nothing of a refused peer is delivered
            } else if (m.kind == Kind::Request) {
                // The request answers for itself: if there is no handler, or the handler lets it
                // go unanswered, its destructor replies kNotHandled.
                IncomingRequest request(self, std::move(m), PeerCopy());
                if (handlers.onRequest)
                    handlers.onRequest(std::move(request));
            } else {
                listeners.Invoke(m);
            }
            std::lock_guard<std::mutex> lock(mutex);
            accepted = !refused;
            delivering = false;
        }
        if (handlers.onClosed)
            handlers.onClosed();
        // Releases whatever the handlers captured, which could otherwise keep objects alive, even
        // the Connection itself, for as long as Core exists.
        handlers = Handlers();
        listeners.Clear();
    }

    void Shutdown()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing)
            return;
        closing = true;
        // Wakes a reader blocked in recvmsg and a writer in poll. The descriptor is not closed
        // here but with Core: its number could otherwise go to another file while a thread still
        // uses it.
        shutdown(fd.Get(), SHUT_RDWR);
    }

    // Tells the writer that the connection ends; not with `sendMutex` held.
    void WakeWriter()
    {
        // The lock is what makes the wake-up certain. Without it the writer could find the
        // connection open, miss this notification, and then sleep for good.
        std::lock_guard<std::mutex> lock(sendMutex);
        outboxChanged.notify_all();
    }
};

IncomingRequest::IncomingRequest(std::weak_ptr<void> core, Message m, PeerCredentials peer)
    : message(std::move(m)), m_Core(std::move(core)), m_Peer(std::move(peer))
{
}

// The source is marked as answered, so that its destructor does not send a kNotHandled for a
// request that now lives here.
IncomingRequest::IncomingRequest(IncomingRequest&& other) noexcept
    : message(std::move(other.message)), m_Core(std::move(other.m_Core)), m_Peer(std::move(other.m_Peer)),
      m_Answered(std::exchange(other.m_Answered, true))
{
}

IncomingRequest& IncomingRequest::operator=(IncomingRequest&& other) noexcept
{
    if (this != &other) {
        // The request held so far must be answered before its message, with the id the reply
        // needs, is overwritten.
        if (!m_Answered)
            Reply(kNotHandled);
        message = std::move(other.message);
        m_Core = std::move(other.m_Core);
        m_Peer = std::move(other.m_Peer);
        m_Answered = std::exchange(other.m_Answered, true);
    }
    return *this;
}

IncomingRequest::~IncomingRequest()
{
    if (!m_Answered)
        Reply(kNotHandled);
}

// Only the first call counts, even when sending fails: a second returns false and sends nothing.
// It also returns false when the connection's Core is gone, which the request does not keep alive.
bool IncomingRequest::Reply(int32_t status, CFTypeRef body, const std::vector<int>& fds)
{
    if (m_Answered)
        return false;
    m_Answered = true;
    auto core = std::static_pointer_cast<Connection::Core>(m_Core.lock());
    if (!core)
        return false;
    Message reply;
    reply.kind = Kind::Reply;
    reply.type = message.type;
    reply.status = status;
    reply.id = message.id;
    reply.body = MakeBody(body);
    return core->Send(reply, fds) == kOk;
}

Connection::Connection(std::shared_ptr<Core> core) : m_Core(std::move(core)) {}

std::shared_ptr<Connection> Connection::Connect(const std::string& path, std::string* error)
{
    sockaddr_un addr;
    if (!FillAddress(path, addr, error))
        return nullptr;
    Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) {
        Fail(error, std::string("socket: ") + std::strerror(errno));
        return nullptr;
    }
    // Asked before connecting, so that every message either way says who sent it.
    const int on = 1;
    if (setsockopt(fd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        Fail(error, std::string("SO_PASSCRED: ") + std::strerror(errno));
        return nullptr;
    }
    int r;
    do
        r = connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        Fail(error, "cannot connect to " + path + ": " + std::strerror(errno));
        return nullptr;
    }
    return Adopt(std::move(fd), error);
}

// Takes ownership of `fd` and closes it on failure. Refuses a peer that connected as another user.
// The connection returned has no threads yet: messages wait in the socket until Start.
std::shared_ptr<Connection> Connection::Adopt(Fd fd, std::string* error)
{
    auto core = std::make_shared<Core>();
    if (!ReadPeer(fd.Get(), core->peer, error))
        return nullptr;
    if (!IsSameUser(core->peer, geteuid())) {
        Fail(error, "peer " + std::to_string(core->peer.pid) + " runs as another user (" +
                        std::to_string(core->peer.uid) + ")");
        return nullptr;
    }
    // Every message then says which process sent it.
    const int on = 1;
    if (setsockopt(fd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        Fail(error, std::string("SO_PASSCRED: ") + std::strerror(errno));
        return nullptr;
    }
    core->peerPid = core->peer.pid;
    core->fd = std::move(fd);
    return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

// After this no thread uses the Connection, and unless it runs in a handler, none of its handlers
// is still running. It therefore waits for a handler that is busy on the delivery thread.
Connection::~Connection()
{
    m_Core->Shutdown();
    m_Core->WakeWriter(); // no sender can start it any more
    const auto self = std::this_thread::get_id();
    for (std::thread* t : {&m_Core->reader, &m_Core->delivery, &m_Core->writer}) {
        if (!t->joinable())
            continue;
        // A handler may drop the last reference to the connection, and a thread cannot join
        // itself. The detached thread finishes on its own, with Core kept alive by its shared
        // pointer. The writer runs no handlers, so it is always joined.
        if (t->get_id() == self)
            t->detach();
        else
            t->join();
    }
}

// Only the first call has an effect; the handlers of a later one are ignored.
void Connection::Start(Handlers handlers)
{
    {
        std::lock_guard<std::mutex> lock(m_Core->mutex);
        if (m_Core->started)
            return;
        m_Core->started = true;
    }
    // The reader gets its own copy before the move, because `handlers` belongs to the delivery
    // thread, which clears it at its end.
    m_Core->onArrival = handlers.onArrival;
    m_Core->handlers = std::move(handlers);
    std::shared_ptr<Core> core = m_Core;
    try {
        m_Core->reader = std::thread([core] { core->ReadLoop(); });
        m_Core->delivery = std::thread([core] { core->DeliveryLoop(core); });
    } catch (const std::system_error& e) {
        // Out of threads: the connection ends at once, its closed handler on this thread.
        os_log_error(Log(), "ipc: connection of peer %d not started: %s", m_Core->peerPid.load(), e.what());
        m_Core->Shutdown();
        m_Core->WakeWriter();
        // Joinable when the reader started but the delivery thread did not. It ends because the
        // socket was shut down, and it must be done before the closed handler tells the owner.
        if (m_Core->reader.joinable())
            m_Core->reader.join();
        if (m_Core->handlers.onClosed)
            m_Core->handlers.onClosed();
        m_Core->handlers = Handlers();
    }
}

PeerCredentials Connection::Peer() const
{
    return m_Core->PeerCopy();
}

// Also true before Start. The answer may be out of date on return, so senders rely on the result
// of their call instead.
bool Connection::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_Core->mutex);
    return !m_Core->readerDone && !m_Core->closing;
}

// Blocks the caller until the reply, the close or the time-out. The reader thread must be running
// and free to take the reply: called from onArrival, or before Start, it can only run into its
// time-out.
Result Connection::Request(uint32_t type, CFTypeRef body, std::chrono::milliseconds timeout,
                           const std::vector<int>& fds)
{
    auto p = std::make_shared<Core::Pending>();
    Message m;
    m.kind = Kind::Request;
    m.type = type;
    m.body = MakeBody(body);
    {
        // The check and the entry are one step under `mutex`. The reader sets its end mark and
        // completes the entries under the same lock, so a request either sees the close or is
        // completed by it.
        std::lock_guard<std::mutex> lock(m_Core->mutex);
        if (m_Core->readerDone || m_Core->closing)
            return Result{kPeerClosed, {}, {}};
        m.id = m_Core->nextId++;
        // Entered before sending, because the reply can arrive before Send returns and the reader
        // would discard one with an unknown id.
        m_Core->pending.emplace(m.id, p);
    }
    const int32_t sent = m_Core->Send(m, fds);
    std::unique_lock<std::mutex> lock(m_Core->mutex);
    if (sent != kOk) {
        m_Core->pending.erase(m.id);
        return Result{sent, {}, {}};
    }
    const bool answered = m_Core->replied.wait_for(lock, timeout, [&] { return p->done; });
    // From here a late reply finds no entry and is dropped, which closes its descriptors.
    m_Core->pending.erase(m.id);
    if (!answered)
        return Result{kTimedOut, {}, {}};
    return std::move(p->result);
}

bool Connection::Notify(uint32_t type, CFTypeRef body, const std::vector<int>& fds)
{
    Message m;
    m.kind = Kind::Notification;
    m.type = type;
    m.body = MakeBody(body);
    return m_Core->Send(m, fds) == kOk;
}

// For messages that may be skipped: when the socket is full or others already wait, it returns
// false, queues nothing and leaves the connection open, where Notify would queue or in the end
// drop the peer.
bool Connection::TryNotify(uint32_t type, CFTypeRef body, const std::vector<int>& fds)
{
    Message m;
    m.kind = Kind::Notification;
    m.type = type;
    m.body = MakeBody(body);
    return m_Core->Send(m, fds, Core::Mode::Skip) == kOk;
}

Connection::ListenerId Connection::AddListener(uint32_t type, Listener listener)
{
    return m_Core->listeners.Add(type, std::move(listener));
}

void Connection::RemoveListener(ListenerId id)
{
    m_Core->listeners.Remove(id);
}

void Connection::Close()
{
    m_Core->Shutdown();
    m_Core->WakeWriter();
}

bool IsSameUser(const PeerCredentials& peer, uid_t self)
{
    return peer.uid == self;
}

// The executable read from /proc is a resolved path, so the expected one is resolved through its
// symbolic links as well before the two are compared. Anything unknown or empty gives false, as
// does an expected file that does not exist.
bool IsTrustedPeer(const PeerCredentials& peer, const std::string& trustedExecutable)
{
    if (!peer.identified || peer.executable.empty() || trustedExecutable.empty())
        return false;
    char resolved[PATH_MAX];
    if (!realpath(trustedExecutable.c_str(), resolved))
        return false;
    return peer.executable == resolved;
}

// Asks /proc again instead of relying on what was read at the first message. The start time shows
// that the pid was not reused since, and the path that the process has not begun another program.
bool IsStillTrustedPeer(const PeerCredentials& peer, pid_t sender, const std::string& trustedExecutable)
{
    if (sender != peer.pid || !IsTrustedPeer(peer, trustedExecutable))
        return false;
    std::string executable;
    uint64_t startTime = 0;
    return ReadProcessIdentity(peer.pid, executable, startTime) && startTime == peer.startTime &&
           executable == peer.executable;
}

bool ReadProcessIdentity(pid_t pid, std::string& executable, uint64_t& startTime)
{
    if (pid <= 0)
        return false;
    uint64_t before = 0, after = 0;
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (!ReadStartTime(pid, before))
        return false;
    // readlink adds no terminating zero, hence the explicit length below. The outputs are written
    // only on success.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // Read around the link: the same start time before and after means one process answered.
    if (n <= 0 || !ReadStartTime(pid, after) || after != before)
        return false;
    executable.assign(target, static_cast<size_t>(n));
    startTime = before;
    return true;
}

// An empty variable counts as unset. Only the last folder of the path is made, so its parent must
// exist. `path` is already filled in when a later check fails, so callers must go by the result.
bool RuntimeDirectory(std::string& path, std::string* error)
{
    if (const char* named = std::getenv("PYXA_RUNTIME_DIR"); named && *named)
        path = named;
    else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        path = std::string(xdg) + "/pyxa";
    else
        path = "/tmp/pyxa-" + std::to_string(geteuid());
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return Fail(error, "cannot make " + path + ": " + std::strerror(errno));
    struct stat st;
    // lstat does not follow a symbolic link, so a link in place of the folder is refused even if
    // it leads to one. mkdir accepts an existing path of any type, which is why the type is tested
    // here.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Fail(error, path + " is not a folder");
    if (st.st_uid != geteuid())
        return Fail(error, path + " belongs to another user");
    // Any right for group or others refuses the folder: 0700 & 077 is 0 and passes, 0750 & 077 is
    // 050 and fails.
    if (st.st_mode & 077)
        return Fail(error, path + " is open to other users");
    return true;
}

std::string ServiceSocketPath(const std::string& service, std::string* error)
{
    // The name must stay one entry directly in the runtime folder: a slash would lead elsewhere,
    // and the rule on the first character also covers "." and "..".
    if (service.empty() || service[0] == '.' || service.find('/') != std::string::npos) {
        Fail(error, "not a service name: " + service);
        return {};
    }
    std::string folder;
    if (!RuntimeDirectory(folder, error))
        return {};
    return folder + "/" + service;
}

// What the accept thread works with. That thread has only a plain pointer to it, so the listener's
// destructor joins before letting it go. `unidentified` is touched by that thread alone and needs
// no lock.
struct SocketListener::State
{
    Fd fd;
    Fd stopRead, stopWrite;
    Fd spare; // given up to accept and close connections when no other descriptor is left
    std::string path;
    std::thread thread;
    std::function<void(std::shared_ptr<Connection>)> onConnection;
    std::deque<std::weak_ptr<Connection>> unidentified; // accepted, first message not yet come
    rlim_t limit = RLIM_INFINITY;                       // of descriptors, when it started
    static constexpr rlim_t kDescriptorReserve = 32;

    // Waits `ms` unless told to stop; true when told.
    bool Pause(int ms)
    {
        // The byte in the pipe is not read, so after a stop the pipe stays readable and later
        // polls notice it too.
        pollfd p{stopRead.Get(), POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    // Out of descriptors: takes what waits off the queue and closes it, so that those peers learn
    // at once and the loop does not spin on a socket that stays readable.
    void Shed()
    {
        // Closing the spare frees one number, which the accepts below use in turn, since `waiting`
        // closes at the end of each round. The listening socket does not block, so the loop ends
        // when the queue is empty.
        spare = Fd();
        int dropped = 0;
        for (;;) {
            Fd waiting(accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!waiting)
                break;
            ++dropped;
        }
        spare = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        os_log_error(Log(), "ipc: %s: no descriptor left; %d connection(s) closed unserved", path.c_str(),
                     dropped);
    }

    // At most kMaxUnidentified connections wait for their first message: the oldest goes.
    void Admit(const std::shared_ptr<Connection>& c)
    {
        // First drops the entries that no longer count: connections destroyed, closed or
        // identified by now. The order of the rest is kept, so the front is the oldest.
        unidentified.erase(std::remove_if(unidentified.begin(), unidentified.end(),
                                          [](const std::weak_ptr<Connection>& w) {
                                              std::shared_ptr<Connection> s = w.lock();
                                              return !s || !s->IsOpen() || s->Peer().identified;
                                          }),
                           unidentified.end());
        while (unidentified.size() >= Connection::kMaxUnidentified) {
            if (std::shared_ptr<Connection> oldest = unidentified.front().lock()) {
                os_log_error(Log(), "ipc: %s: too many silent connections; peer %d closed", path.c_str(),
                             oldest->Peer().pid);
                oldest->Close();
            }
            unidentified.pop_front();
        }
        unidentified.push_back(c);
    }

    void AcceptLoop()
    {
        for (;;) {
            pollfd p[2] = {{fd.Get(), POLLIN, 0}, {stopRead.Get(), POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Tested before accepting, so a stop takes effect even while new connections keep
            // arriving.
            if (p[1].revents)
                return;
            Fd accepted(accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            // The lowest free number is what a new descriptor gets: close to the limit, what is
            // left stays for the connections already served.
            const bool crowded =
                accepted && static_cast<rlim_t>(accepted.Get()) + kDescriptorReserve >= limit;
            if (!accepted || crowded) {
                const int e = errno;
                if (crowded || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                    // Closes a crowded connection before Shed. The pause that follows keeps the
                    // loop from spinning while descriptors or memory are short; other accept
                    // errors go straight back to poll.
                    accepted = Fd();
                    if (crowded || e == EMFILE || e == ENFILE)
                        Shed();
                    if (Pause(100))
                        return;
                }
                continue;
            }
            std::string error;
            std::shared_ptr<Connection> c = Connection::Adopt(std::move(accepted), &error);
            if (!c) {
                os_log_error(Log(), "ipc: connection to %s refused: %s", path.c_str(), error.c_str());
                continue;
            }
            // Must be set before onConnection, which may call Start: the reader thread reads it
            // without a lock.
            c->m_Core->firstMessageTimeout = Connection::kFirstMessageTimeout;
            Admit(c);
            onConnection(std::move(c));
        }
    }
};

SocketListener::SocketListener(std::shared_ptr<State> state) : m_State(std::move(state)) {}

std::unique_ptr<SocketListener>
SocketListener::Listen(const std::string& path, std::function<void(std::shared_ptr<Connection>)> onConnection,
                       std::string* error)
{
    sockaddr_un addr;
    if (!FillAddress(path, addr, error))
        return nullptr;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            Fail(error, path + " exists and is not a socket");
            return nullptr;
        }
        // A successful connection shows that a live program listens there. The probe is closed at
        // once, as the temporary pointer is destroyed.
        if (Connection::Connect(path, nullptr)) {
            Fail(error, "another program listens on " + path);
            return nullptr;
        }
        // A socket file outlives the process that bound it, and bind fails while the path exists,
        // so a leftover must be removed first.
        unlink(path.c_str());
    }
    auto state = std::make_shared<State>();
    // Not blocking: the accept loop polls, and takes what waits until nothing does.
    state->fd = Fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int pipeFds[2];
    if (!state->fd || pipe2(pipeFds, O_CLOEXEC) != 0) {
        Fail(error, std::string("socket: ") + std::strerror(errno));
        return nullptr;
    }
    state->stopRead = Fd(pipeFds[0]);
    state->stopWrite = Fd(pipeFds[1]);
    state->spare = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0)
        state->limit = descriptors.rlim_cur;
    // Accepted sockets inherit it: a message sent before or just after the accept says who sent
    // it, not only those sent once the connection is adopted.
    const int on = 1;
    if (setsockopt(state->fd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(state->fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(state->fd.Get(), 16) != 0) {
        Fail(error, "cannot listen on " + path + ": " + std::strerror(errno));
        return nullptr;
    }
    chmod(path.c_str(), 0600);
    state->path = path;
    state->onConnection = std::move(onConnection);
    // Started last, because the thread reads the path, the limit and the callback without a lock.
    state->thread = std::thread([s = state.get()] { s->AcceptLoop(); });
    return std::unique_ptr<SocketListener>(new SocketListener(std::move(state)));
}

// Stops and joins the accept thread first, so onConnection does not run once this returns. It must
// not be called from onConnection, where the thread would join itself. Connections already handed
// out stay open.
SocketListener::~SocketListener()
{
    const char stop = 1;
    ssize_t ignored = write(m_State->stopWrite.Get(), &stop, 1);
    static_cast<void>(ignored);
    if (m_State->thread.joinable())
        m_State->thread.join();
    unlink(m_State->path.c_str());
}

} // namespace pyxa_ipc
