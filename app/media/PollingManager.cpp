/*
 * Runs one thread that waits in kevent for readable descriptors, reads fixed-size packets from
 * them and hands these to the observer on that same thread. Other threads may register and remove
 * descriptors meanwhile: the kqueue and the watched set change together under one mutex, which is
 * also held around the check and recv of a read. To stop, the destructor raises a flag, writes to
 * a pipe that is registered like a socket, and joins the thread.
 */
#include "media/PollingManager.h"

#include "media/LogStream.h"
#include "media/SyncPacket.h"
#include "media/ThreadName.h"

#include <sys/event.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::runtime_error BreakerError(const std::string& what, int err)
{
    const std::string text = what + std::to_string(err) + "] - " + strerror(err);
    std::cerr << text << std::endl;
    return std::runtime_error(text);
}

bool NothingToRead(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// An ICMP report (the camera's port closed for a moment, a route gone): later datagrams may
// still come, so the socket stays watched.
bool IsTransient(int err)
{
    return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH;
}

} // namespace

CPollBreaker::CPollBreaker()
{
    int fds[2];
    // Close-on-exec has to be set at creation; as a status flag it would be ignored.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw BreakerError("CPollBreaker() failed: [", errno);
    m_ReadFd = fds[0];
    m_WriteFd = fds[1];
    // Non-blocking ends mean that Break() returns with an error instead of hanging should the pipe
    // be full.
    for (int fd : {m_ReadFd, m_WriteFd}) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0) {
            // The destructor does not run when a constructor throws, so both ends are closed by
            // hand; errno is saved first because close may change it.
            const int err = errno;
            close(m_ReadFd);
            close(m_WriteFd);
            throw BreakerError("CPollBreaker() failed F_GETFL():[", err);
        }
        if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            const int err = errno;
            close(m_ReadFd);
            close(m_WriteFd);
            throw BreakerError("CPollBreaker() failed F_SETFL():[", err);
        }
    }
}

CPollBreaker::~CPollBreaker()
{
    if (m_ReadFd >= 0)
        close(m_ReadFd);
    if (m_WriteFd >= 0)
        close(m_WriteFd);
}

void CPollBreaker::Break()
{
    // The poller does not read this byte back, so the pipe stays readable: a Break() that comes
    // before the thread enters kevent still ends that wait.
    if (write(m_WriteFd, "X", 1) != 1) {
        const int err = errno;
        std::cerr << "CSynchroPacketsManager::ReceiverThread: write(pipeFd[1], x, 1) failes: " << err << " - "
                  << strerror(err) << std::endl;
    }
}

long CPollingManagerBase::ReceiveIfWatched(int fd, void* buffer, size_t size)
{
    // One lock covers the check and the read, so RemoveEvent cannot complete between them. A
    // caller that removes a descriptor first and closes it afterwards therefore never has a reused
    // number read here.
    std::lock_guard<std::mutex> lock(m_WatchMutex);
    if (m_Watched.count(fd) == 0) {
        errno = ENOENT;
        return -1;
    }
    // Never blocks while holding the lock, whatever mode the socket is in.
    return recv(fd, buffer, size, MSG_DONTWAIT);
}

void CPollingManagerBase::OnReadable(uint16_t fd, const uint64_t& arrivalNs)
{
    // A longer datagram is cut to this size; recv discards the rest of it.
    uint8_t buffer[SSyncPacket::kSize];
    // Reads until the socket is empty. Once one packet has been read, an error or a zero result
    // merely ends the loop, without a call to the observer.
    for (bool first = true;; first = false) {
        const long received = ReceiveIfWatched(fd, buffer, sizeof(buffer));
        if (received < 0) {
            const int err = errno;
            if (!first || err == ENOENT || NothingToRead(err))
                return;
            if (IsTransient(err)) {
                m_Observer->onError(fd, err);
                return;
            }
            std::cerr << "SynchroPacketsReceiver::ReceiverThread:recv():fd:[" << fd << "] returned error - "
                      << err << " - " << strerror(err) << std::endl;
            // Unregistered before the observer hears of it, so the callback finds the descriptor
            // no longer watched. RemoveEvent takes m_WatchMutex, which ReceiveIfWatched has
            // released by now.
            RemoveEvent(fd);
            m_Observer->onError(fd, err);
            return;
        }
        if (received == 0) {
            if (!first)
                return;
            RemoveEvent(fd);
            m_Observer->onClosed(fd);
            return;
        }
        // A short read is dropped and ends this round. Datagrams still queued keep the socket
        // readable, so the next wait reports it again.
        if (received < static_cast<long>(SSyncPacket::kSize))
            return;
        // Packets drained in one round share one arrival time. A packet the observer does not move
        // out is deleted at the end of the pass.
        std::unique_ptr<CSyncPacket> packet(new CSyncPacket(buffer, SSyncPacket::kSize, arrivalNs));
        if (packet->GetTimestamp() != CSyncPacket::kNoTimestamp)
            m_Observer->onPacket(fd, packet);
    }
}

CPollingKQueue::CPollingKQueue(IObserver* observer) : CPollingManagerBase(observer)
{
    m_Kq = kqueue();
    if (m_Kq < 0) {
        const int err = errno;
        CoreLogError("SynchroPacketsReceiver::ReceiverThread: kqueue() failes: %d - %s", err, strerror(err));
        // Without a kqueue no thread starts, m_Kq stays -1 and later registrations fail with
        // EBADF.
        return;
    }
    // Registered before the thread starts, so even its first wait can be broken. The pipe counts
    // in m_Count like a socket.
    AddEvent(static_cast<uint16_t>(m_Breaker.GetReadFd()));
    m_Thread = std::thread(&CPollingKQueue::ThreadEntryPoint, this);
}

CPollingKQueue::~CPollingKQueue()
{
    // The flag goes up before the byte is written, so that the thread woken by the byte finds it
    // set and leaves the loop.
    m_Stop.store(true);
    m_Breaker.Break();
    if (m_Thread.joinable())
        m_Thread.join();
    std::lock_guard<std::mutex> lock(m_WatchMutex);
    if (m_Kq >= 0) {
        close(m_Kq);
        m_Kq = -1;
    }
}

bool CPollingKQueue::Change(uint16_t fd, bool add)
{
    std::lock_guard<std::mutex> lock(m_WatchMutex);
    struct kevent change;
    // Without EV_CLEAR the event is level-triggered: data left unread is reported again by the
    // next wait.
    EV_SET(&change, fd, EVFILT_READ, add ? (EV_ADD | EV_ENABLE) : EV_DELETE, 0, 0, nullptr);
    int result = -1;
    if (m_Kq < 0)
        errno = EBADF;
    else
        result = kevent(m_Kq, &change, 1, nullptr, 0, nullptr);
    // A refused change leaves the set and the count as they were. Remove a descriptor before
    // closing it: close drops its event, the delete then fails and the number stays in m_Watched.
    if (result < 0) {
        const int err = errno;
        CoreLogError(
            add ? "SynchroPacketsReceiver:: kevent(2):fd:[%d] - add event returned error - %d - %s"
                : "SynchroPacketsReceiver:: kevent(2):fd:[%d] - remove event returned error - %d - %s",
            int(fd), err, strerror(err));
        return false;
    }
    // Adding a watched descriptor again only updates it; the count stays one per descriptor.
    if (add && m_Watched.insert(fd).second)
        m_Count.fetch_add(1);
    else if (!add && m_Watched.erase(fd) > 0)
        m_Count.fetch_sub(1);
    return true;
}

bool CPollingKQueue::AddEvent(uint16_t fd)
{
    return Change(fd, true);
}

bool CPollingKQueue::RemoveEvent(uint16_t fd)
{
    return Change(fd, false);
}

void CPollingKQueue::ThreadEntryPoint()
{
    SetCurrentThreadName("CPollingKQueueThread");
    CMachClock clock;
    std::vector<struct kevent> events;
    const int breakFd = m_Breaker.GetReadFd();
    while (!m_Stop.load()) {
        // Room for one event at least, so that the wait never degenerates into a spin.
        events.assign(static_cast<size_t>(std::max<int32_t>(m_Count.load(), 1)), {});
        // Waits without the mutex, as holding it would block AddEvent and RemoveEvent until
        // something became readable. Ready descriptors beyond the room in the array come with the
        // next wait.
        const int n = kevent(m_Kq, nullptr, 0, events.data(), static_cast<int>(events.size()), nullptr);
        // Taken before any recv, so that time spent draining one socket does not count towards the
        // arrival time of the next.
        const uint64_t arrivalNs = clock.NowNs();
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            std::cerr << "SynchroPacketsReceiver::ReceiverThread: kevent() error: " << err << " - "
                      << strerror(err) << std::endl;
            // The observer gets the number of the kqueue here, not that of a socket.
            m_Observer->onError(static_cast<uint16_t>(m_Kq), err);
            break;
        }
        if (n == 0) {
            std::cerr << "SynchroPacketsReceiver::ReceiverThread:kevent() TIMEOUT" << std::endl;
            m_Observer->onError(static_cast<uint16_t>(m_Kq), 0);
            continue;
        }
        // An event may be out of date if another thread removed the socket after the wait;
        // ReceiveIfWatched then gives ENOENT and OnReadable returns quietly.
        for (int i = 0; i < n; ++i) {
            if (events[i].filter == EVFILT_READ && static_cast<int>(events[i].ident) != breakFd)
                OnReadable(static_cast<uint16_t>(events[i].ident), arrivalNs);
        }
    }
    // Closed under the lock, so that no registration call uses the number afterwards.
    std::lock_guard<std::mutex> lock(m_WatchMutex);
    close(m_Kq);
    m_Kq = -1;
}
