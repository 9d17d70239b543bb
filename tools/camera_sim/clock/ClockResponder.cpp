/*
 * Answers clock probes over UDP from one thread that the constructor starts. Run receives
 * requests, OnRequest turns each into an answer queued under its due host time, and SendDue sends
 * what has become due. The setters change the options under m_Mutex, which OnRequest also holds,
 * so a change applies from the next request on and leaves queued answers as they are. An eventfd
 * ends the thread's wait when the object is destroyed or the port closes.
 */
#include "camera_sim/clock/ClockResponder.h"

#include <mach/mach_time.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace camera_sim {

namespace {

constexpr size_t kRequestSize = 16;
constexpr size_t kAnswerSize = 24;
constexpr size_t kKeptIds = 1024;
const uint8_t kMagic[4] = {'C', 'M', 'R', 'P'};

// Host time of the simulation: the host-time layer, timebase 1/1.
uint64_t HostNs()
{
    return mach_absolute_time();
}

// Least significant byte first: 0x0102 in two bytes is stored as 02 01.
void PutLe(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLe(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

} // namespace

// The clock's epoch is the moment of construction, so drift starts from nothing here. The thread
// starts last, when the socket, the port and the eventfd are set.
CClockResponder::CClockResponder(const ClockResponderOptions& options)
    : m_Clock(options.offsetNs, options.driftPpm, HostNs()), m_Options(options), m_Random(options.seed)
{
    sockaddr_storage ss{};
    socklen_t length = 0;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, options.address.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(options.port);
        length = sizeof(*in);
    } else if (inet_pton(AF_INET6, options.address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(options.port);
        length = sizeof(*in6);
    } else {
        throw std::runtime_error("clock responder: not a numeric address: " + options.address);
    }
    m_Fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_Fd < 0 || bind(m_Fd, reinterpret_cast<sockaddr*>(&ss), length) != 0) {
        // The text is taken before close, which may overwrite errno. The destructor does not run
        // after a throw from here, so the socket is closed on the spot.
        const std::string err = strerror(errno);
        if (m_Fd >= 0)
            close(m_Fd);
        throw std::runtime_error("clock responder: cannot bind " + options.address + ": " + err);
    }
    // With port 0 the kernel picks the port at bind; reading the address back is how GetPort
    // learns it.
    getsockname(m_Fd, reinterpret_cast<sockaddr*>(&ss), &length);
    m_Port = ntohs(ss.ss_family == AF_INET ? in->sin_port : in6->sin6_port);
    m_WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_Thread = std::thread(&CClockResponder::Run, this);
}

CClockResponder::~CClockResponder()
{
    // The flag is set before the wake-up, so the woken loop sees it. The descriptors are closed
    // after the join, when the thread can no longer use them.
    m_Stop = true;
    const uint64_t one = 1;
    ssize_t ignored = write(m_WakeFd, &one, sizeof(one));
    (void)ignored;
    m_Thread.join();
    if (m_Fd >= 0)
        close(m_Fd);
    close(m_WakeFd);
}

void CClockResponder::SetDelay(uint32_t delayUs, uint32_t jitterUs)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Options.delayUs = delayUs;
    m_Options.jitterUs = jitterUs;
}

void CClockResponder::SetShape(EReplyShape shape)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Options.shape = shape;
}

void CClockResponder::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Options.silent = silent;
}

void CClockResponder::SetDropRate(double rate)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Options.dropRate = rate;
}

void CClockResponder::SetDuplicateRate(double rate)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Options.duplicateRate = rate;
}

void CClockResponder::ClosePort()
{
    // The socket belongs to the answering thread; it closes it and is woken for that.
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Options.port = 0;
    m_Options.silent = true;
    m_Outgoing.clear();
    const int fd = m_Fd;
    // With -1 stored under the lock, Run polls the eventfd alone and SendDue sends nothing more.
    m_Fd = -1;
    lock.unlock();
    const uint64_t one = 1;
    ssize_t ignored = write(m_WakeFd, &one, sizeof(one));
    (void)ignored;
    // The thread checks the descriptor under the lock before each read, and the wake-up ends its wait.
    if (fd >= 0)
        close(fd);
}

std::vector<uint64_t> CClockResponder::GetPacketIds() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Ids;
}

void CClockResponder::OnRequest(const uint8_t* data, size_t size, const void* from, unsigned fromLength)
{
    // Camera time at arrival, as a camera would stamp it.
    const uint64_t arrivalNs = HostNs();
    // Datagrams that are too short or lack the magic are neither counted nor answered; bytes past
    // the sixteenth are ignored.
    if (size < kRequestSize || memcmp(data, kMagic, 4) != 0)
        return;
    ++m_Requests;
    const uint32_t session = static_cast<uint32_t>(GetLe(data + 4, 4));
    const uint64_t packetId = GetLe(data + 8, 8);

    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Ids.push_back(packetId);
    if (m_Ids.size() > kKeptIds)
        m_Ids.erase(m_Ids.begin());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Checked after the count and the id are recorded, so a silent or dropping responder still
    // shows which requests arrived. A rate of 0 drops nothing, as the draw is never below 0.
    if (m_Options.silent || unit(m_Random) < m_Options.dropRate)
        return;

    Pending answer;
    answer.bytes.assign(kAnswerSize, 0);
    memcpy(answer.bytes.data(), kMagic, 4);
    PutLe(answer.bytes.data() + 4, session, 4);
    // Stamped with arrivalNs, taken before the lock, so neither waiting for the mutex nor the
    // answer delay shifts the reported time.
    const uint64_t ticks =
        m_Options.shape == EReplyShape::NoTimestamp ? 0xFFFFFFFFFFFFFFFFull : m_Clock.Ticks(arrivalNs);
    PutLe(answer.bytes.data() + 8, ticks, 8);
    PutLe(answer.bytes.data() + 16,
          m_Options.shape == EReplyShape::UnknownId ? packetId + (1ull << 40) : packetId, 8);
    if (m_Options.shape == EReplyShape::Short)
        answer.bytes.resize(23);
    else if (m_Options.shape == EReplyShape::Long)
        answer.bytes.push_back(0x55);
    else if (m_Options.shape == EReplyShape::Empty)
        answer.bytes.clear();
    const auto* bytes = static_cast<const uint8_t*>(from);
    answer.to.assign(bytes, bytes + fromLength);

    const uint64_t jitterNs =
        m_Options.jitterUs
            ? std::uniform_int_distribution<uint64_t>(0, uint64_t(m_Options.jitterUs) * 1000)(m_Random)
            : 0;
    // With a delay of 200 us and a jitter of 50 us the answer falls due 200000 to 250000 ns after
    // arrival.
    const uint64_t due = arrivalNs + uint64_t(m_Options.delayUs) * 1000 + jitterNs;
    // Both copies share one due time, which the multimap allows. This copy must come before the
    // move below empties the answer.
    if (unit(m_Random) < m_Options.duplicateRate)
        m_Outgoing.emplace(due, answer);
    m_Outgoing.emplace(due, std::move(answer));
}

void CClockResponder::SendDue(uint64_t nowNs)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The queue is sorted by due time, so the first entry still in the future ends the loop. An
    // entry is erased even when sendto fails: there is no retry, and it is not counted as an
    // answer.
    while (!m_Outgoing.empty() && m_Outgoing.begin()->first <= nowNs) {
        const Pending& p = m_Outgoing.begin()->second;
        if (m_Fd >= 0 &&
            sendto(m_Fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(p.to.data()),
                   static_cast<socklen_t>(p.to.size())) >= 0)
            ++m_Answers;
        m_Outgoing.erase(m_Outgoing.begin());
    }
}

void CClockResponder::Run()
{
    while (!m_Stop) {
        const uint64_t now = HostNs();
        SendDue(now);
        int fd;
        uint64_t waitNs = 100000000; // look again at least every 100 ms
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            fd = m_Fd;
            // An answer due in 200 us shortens the wait to that; one already due makes it 0.
            if (!m_Outgoing.empty())
                waitNs = m_Outgoing.begin()->first > now ? m_Outgoing.begin()->first - now : 0;
        }
        pollfd fds[2] = {{m_WakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
        const timespec timeout{static_cast<time_t>(waitNs / 1000000000),
                               static_cast<long>(waitNs % 1000000000)};
        // ppoll takes nanoseconds; the whole milliseconds of poll would be too coarse for delays
        // of a few hundred microseconds.
        if (ppoll(fds, fd >= 0 ? 2 : 1, &timeout, nullptr) <= 0)
            continue;
        // Reading resets the eventfd. Left readable, it would end every later wait at once and the
        // loop would spin.
        if (fds[0].revents & POLLIN) {
            uint64_t drained;
            ssize_t ignored = read(m_WakeFd, &drained, sizeof(drained));
            (void)ignored;
        }
        if (fd < 0 || !(fds[1].revents & POLLIN))
            continue;
        // The limit brings the loop back to SendDue even when requests keep coming.
        for (int i = 0; i < 64; ++i) {
            uint8_t buffer[64];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof(from);
            // Held across the check and the read, so ClosePort cannot retire the descriptor
            // between them. It is released before OnRequest, which locks the same mutex.
            std::unique_lock<std::mutex> lock(m_Mutex);
            if (m_Fd != fd)
                break; // closed meanwhile
            const ssize_t n =
                recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            lock.unlock();
            if (n < 0)
                break;
            OnRequest(buffer, static_cast<size_t>(n), &from, fromLength);
        }
    }
}

} // namespace camera_sim
