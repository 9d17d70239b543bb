/*
 * Relays UDP datagrams between one client and one server on a single background thread, impairing
 * each direction separately. Run reads both sockets and hands each datagram to Admit, which
 * decides loss, duplication, link time and delay, then puts the surviving copies in one
 * time-ordered queue; Release sends those that are due and tells Run how long to poll. One mutex
 * guards the queue, the client address and the per-direction state, so counters and impairments
 * can be accessed from other threads while the relay runs. The sockets are closed only after the
 * thread has been joined.
 */
#include "relay/UdpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <queue>
#include <random>
#include <stdexcept>
#include <vector>

namespace relay {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in MakeAddress(const std::string& host, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("relay: not an IPv4 address: " + host);
    return a;
}

struct SQueued
{
    Clock::time_point release;
    uint64_t sequence;
    int direction;
    std::vector<uint8_t> bytes;
    // With std::greater this makes the priority queue yield the earliest release first. Equal
    // release times fall back to the admission number, so ties leave in the order they were
    // admitted.
    bool operator>(const SQueued& o) const
    {
        return release != o.release ? release > o.release : sequence > o.sequence;
    }
};

} // namespace

struct CUdpRelay::Impl
{
    struct Direction
    {
        SImpairment impairment;
        std::mt19937_64 rng;
        // Burst state, carried from one datagram to the next; it selects which of the two loss
        // rates applies.
        bool bad = false;
        // When the modelled link finishes sending the last accepted copy. The default lies in the
        // past, so the first copy starts at once.
        Clock::time_point linkFree{};
        // Payload bytes of this direction now in the shared queue: Admit adds, Release subtracts,
        // and both must stay in step for the tail-drop limit to hold.
        size_t queuedBytes = 0;
        SCounters counters;
    };

    int listenFd = -1;
    int serverFd = -1;
    sockaddr_in client{};
    bool haveClient = false;
    Direction directions[2];
    std::priority_queue<SQueued, std::vector<SQueued>, std::greater<SQueued>> queue;
    uint64_t sequence = 0;
    mutable std::mutex mutex;
    std::atomic<bool> stop{false};
    std::thread thread;

    double Uniform(Direction& d) { return std::uniform_real_distribution<double>(0, 1)(d.rng); }

    // Decides the fate of one datagram and queues its copies.
    void Admit(int dir, const uint8_t* data, size_t size, Clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Direction& d = directions[dir];
        const SImpairment& im = d.impairment;
        d.counters.received++;
        d.counters.receivedBytes += size;
        if (im.burstEnter > 0) {
            // The state moves before the loss rate is chosen, so the datagram that enters a burst
            // is already subject to burstLossRate. With burstLeave 0.3 a burst lasts 1 / 0.3,
            // about 3.3 datagrams on average.
            if (d.bad ? Uniform(d) < im.burstLeave : Uniform(d) < im.burstEnter)
                d.bad = !d.bad;
        }
        const double loss = d.bad ? im.burstLossRate : im.lossRate;
        // Every draw is made whatever the outcome, so that a seed gives the same pattern.
        const double lossDraw = Uniform(d), dupDraw = Uniform(d), reorderDraw = Uniform(d),
                     jitterDraw = Uniform(d), jitterDraw2 = Uniform(d);
        // A datagram lost by the random draw never reaches dropIf, so a scripted drop sees only
        // the ones that survived it.
        if (lossDraw < loss || (im.dropIf && im.dropIf(data, size))) {
            d.counters.dropped++;
            return;
        }
        const int copies = dupDraw < im.duplicateRate ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            // Checked per copy: the first may be queued and its duplicate dropped. A copy refused
            // here takes up no link time.
            if (d.queuedBytes + size > im.queueLimitBytes) {
                d.counters.tailDropped++;
                continue;
            }
            auto release = now;
            if (im.bandwidthBitsPerSecond) {
                // Copies go over the link one after another, each starting when the previous one
                // has finished. At 100000 bit/s a 100-byte datagram takes 800 bits, or 8 ms, so
                // two arriving together are released 8 and 16 ms later, before any delay is added.
                const auto start = std::max(now, d.linkFree);
                d.linkFree =
                    start + std::chrono::nanoseconds(size * 8 * 1000000000ull / im.bandwidthBitsPerSecond);
                release = d.linkFree;
            }
            // Each copy has its own jitter, so a duplicate can arrive before the first copy.
            const double jitter = (c == 0 ? jitterDraw : jitterDraw2) * im.jitterMs;
            release += std::chrono::microseconds(uint64_t(im.delayMs) * 1000 + uint64_t(jitter * 1000));
            // Only the first copy is held back; later datagrams with an earlier release time
            // overtake it.
            if (c == 0 && reorderDraw < im.reorderRate)
                release += std::chrono::milliseconds(im.reorderMs);
            if (c == 1)
                d.counters.duplicated++;
            d.queuedBytes += size;
            queue.push(SQueued{release, sequence++, dir, std::vector<uint8_t>(data, data + size)});
        }
    }

    // Sends what is due; returns the time until the next release (capped).
    int Release(Clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex);
        while (!queue.empty() && queue.top().release <= now) {
            // This reference points into the queue, so the pop must come after the last use of q.
            const SQueued& q = queue.top();
            Direction& d = directions[q.direction];
            d.queuedBytes -= q.bytes.size();
            // Stays -1 when a reply is due but no client has written yet. Such a datagram, like
            // one whose send fails, is discarded without being counted as forwarded.
            ssize_t rc = -1;
            if (q.direction == kToServer)
                rc = send(serverFd, q.bytes.data(), q.bytes.size(), 0);
            else if (haveClient)
                rc = sendto(listenFd, q.bytes.data(), q.bytes.size(), 0,
                            reinterpret_cast<const sockaddr*>(&client), sizeof(client));
            if (rc >= 0) {
                d.counters.forwarded++;
                d.counters.forwardedBytes += q.bytes.size();
            }
            queue.pop();
        }
        if (queue.empty())
            return 20;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(queue.top().release - now).count();
        // Rounded down to whole milliseconds: 3.7 ms gives 3, and under 1 ms gives 0, so Run polls
        // without sleeping until the release is due. The 20 ms cap bounds how long poll can delay
        // noticing stop.
        return int(std::max<int64_t>(0, std::min<int64_t>(20, wait)));
    }

    void Run()
    {
        // Larger than any UDP payload over IPv4, so no datagram is cut short.
        std::vector<uint8_t> buf(65536);
        int timeout = 20;
        while (!stop) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {serverFd, POLLIN, 0}};
            poll(fds, 2, timeout);
            // Read a bounded batch from each side, then release what is due.
            for (int i = 0; i < 64; ++i) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = recvfrom(listenFd, buf.data(), buf.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &len);
                // An empty socket ends the batch here. A zero-length datagram returns 0 and is
                // relayed like any other.
                if (n < 0)
                    break;
                {
                    // The lock must end with this block, because Admit takes the same
                    // non-recursive mutex.
                    std::lock_guard<std::mutex> lock(mutex);
                    client = from;
                    haveClient = true;
                }
                Admit(kToServer, buf.data(), size_t(n), Clock::now());
            }
            for (int i = 0; i < 64; ++i) {
                const ssize_t n = recv(serverFd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0)
                    break;
                Admit(kToClient, buf.data(), size_t(n), Clock::now());
            }
            timeout = Release(Clock::now());
        }
    }
};

CUdpRelay::CUdpRelay(const SConfig& config) : m_Impl(new Impl)
{
    Impl& im = *m_Impl;
    im.directions[kToServer].impairment = config.toServer;
    im.directions[kToServer].rng.seed(config.seed);
    im.directions[kToClient].impairment = config.toClient;
    // A different seed for each direction keeps their draws from mirroring each other; seed 1
    // gives 7920 here.
    im.directions[kToClient].rng.seed(config.seed * 7919 + 1);
    try {
        im.listenFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        im.serverFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (im.listenFd < 0 || im.serverFd < 0)
            throw std::runtime_error("relay: socket failed");
        const int size = 8 << 20;
        for (int fd : {im.listenFd, im.serverFd}) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        }
        sockaddr_in listen = MakeAddress(config.listenAddress, config.listenPort);
        if (bind(im.listenFd, reinterpret_cast<sockaddr*>(&listen), sizeof(listen)) != 0)
            throw std::runtime_error(std::string("relay: bind failed: ") + std::strerror(errno));
        socklen_t len = sizeof(listen);
        // With listen port 0 the system picks the port at bind, so the real one has to be read
        // back for Port().
        getsockname(im.listenFd, reinterpret_cast<sockaddr*>(&listen), &len);
        m_Port = ntohs(listen.sin_port);
        sockaddr_in server = MakeAddress(config.serverAddress, config.serverPort);
        // Connecting a UDP socket sends nothing; it fixes the destination for send and limits recv
        // to datagrams from that address.
        if (connect(im.serverFd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0)
            throw std::runtime_error(std::string("relay: connect failed: ") + std::strerror(errno));
    } catch (...) {
        // The destructor does not run when a constructor throws, so the sockets and Impl are
        // released here.
        if (im.listenFd >= 0)
            close(im.listenFd);
        if (im.serverFd >= 0)
            close(im.serverFd);
        delete m_Impl;
        throw;
    }
    // Started last, since the setup above touches the shared state without the lock.
    im.thread = std::thread([this] { m_Impl->Run(); });
}

CUdpRelay::~CUdpRelay()
{
    Stop();
    close(m_Impl->listenFd);
    close(m_Impl->serverFd);
    delete m_Impl;
}

void CUdpRelay::Stop()
{
    // Run sees the flag at its next turn. Copies still queued then are not sent. A second call
    // does nothing more, which lets the destructor call Stop again.
    m_Impl->stop = true;
    if (m_Impl->thread.joinable())
        m_Impl->thread.join();
}

SCounters CUdpRelay::Counters(EDirection direction) const
{
    std::lock_guard<std::mutex> lock(m_Impl->mutex);
    return m_Impl->directions[direction].counters;
}

void CUdpRelay::SetImpairment(EDirection direction, const SImpairment& impairment)
{
    std::lock_guard<std::mutex> lock(m_Impl->mutex);
    // Only the settings are replaced: the random sequence, burst state, link time and release
    // times of queued copies carry on.
    m_Impl->directions[direction].impairment = impairment;
}

} // namespace relay
