/*
 * Receives the synthetic clip over PVTP, SRT or plain UDP and prints when each frame first
 * arrived, with its size and hash. RunReceiver sets the receive-buffer cap, runs the loop for the
 * chosen transport until standard input signals a stop, then measures CPU time and reports. PVTP
 * hands over whole frames through an observer, while SRT and UDP messages pass through a chunk
 * assembler first. All three end in the same CDeliveries table, so their results have one form.
 * The cap must be set before a socket is made, since it acts only on requests that come later.
 */
#include "BenchReceivers.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <srt/srt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "media/pvtp/UDPReceiver.h"

namespace {

// Zero means no cap. Atomic because setsockopt may be called from a library's own threads.
std::atomic<int> g_ReceiveBufferLimit{0};

} // namespace

// Stands for a host whose net.core.rmem_max is the kernel's default, without changing the
// machine's setting: every receive-buffer request of this process (ours and libsrt's) is capped.
extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    using Real = int (*)(int, int, int, const void*, socklen_t);
    // RTLD_NEXT finds the definition after this one, the C library's; an ordinary call by name
    // would come back here and recurse.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
    const int limit = g_ReceiveBufferLimit.load();
    if (limit > 0 && level == SOL_SOCKET && name == SO_RCVBUF && length == sizeof(int)) {
        // The caller's value is const, so a copy is lowered. With a limit of 212992, a request for
        // 33554432 goes on as 212992, and one for 65536 stays as it is.
        int capped;
        std::memcpy(&capped, value, sizeof(int));
        capped = std::min(capped, limit);
        return real(fd, level, name, &capped, length);
    }
    return real(fd, level, name, value, length);
}

namespace pvtpbench {

namespace {

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct SDelivery
{
    // Zero marks a frame that has not arrived; Deliver and the report both rely on it.
    int64_t ns = 0;
    size_t size = 0;
    uint64_t hash = 0;
};

// One slot per expected frame, sized once, so an index read from the data is checked against the
// table and never grows it.
class CDeliveries
{
public:
    explicit CDeliveries(uint32_t frames) : m_Got(frames) {}
    void Deliver(const uint8_t* data, size_t size)
    {
        // Taken before hashing and locking, so that neither adds to the arrival time.
        const int64_t now = NowNs();
        uint32_t index = 0;
        if (size < 4)
            return;
        // The clip writes each frame's index into its first four bytes, so no transport has to
        // pass it on separately.
        std::memcpy(&index, data, 4);
        if (index >= m_Got.size())
            return;
        const uint64_t hash = Hash(data, size);
        // The hash is computed before the lock to keep the locked part short. Only the first
        // delivery of a frame counts; a repeat leaves time, size and hash alone.
        std::lock_guard<std::mutex> l(m_Mutex);
        if (!m_Got[index].ns)
            m_Got[index] = SDelivery{now, size, hash};
    }
    void Report(long long cpuNs)
    {
        std::lock_guard<std::mutex> l(m_Mutex);
        // The header gives CPU time and the number of lines to follow. Line k after it belongs to
        // frame k, and a frame that never came prints as "0 0 0".
        std::printf("RESULT %lld %zu\n", cpuNs, m_Got.size());
        for (const auto& d : m_Got)
            std::printf("%lld %zu %llu\n", (long long)d.ns, d.size, (unsigned long long)d.hash);
        std::fflush(stdout);
    }

private:
    std::vector<SDelivery> m_Got;
    std::mutex m_Mutex;
};

class CPvtpObserver : public IMediaReceiverObserver
{
public:
    explicit CPvtpObserver(CDeliveries& d) : m_D(d) {}
    void mediaReceiverOnConnect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t) override {}
    void mediaReceiverOnVideoPacket(CEncodedFrame& f, uint32_t) override
    {
        m_D.Deliver(f.GetData(), f.GetSize());
    }
    void mediaReceiverOnAudioPacket(CEncodedFrame&, uint32_t) override {}
    void mediaReceiverOnDidFailWithError(const std::string&, int32_t) override {}
    void mediaReceiverOnStatistics(const MediaReceiverStatistics*) override {}

private:
    CDeliveries& m_D;
};

// Reassembles chunked frames; a frame not complete `giveUpNs` after its first chunk is dropped.
class CChunkAssembler
{
public:
    CChunkAssembler(CDeliveries& d, size_t body, int64_t giveUpNs) : m_D(d), m_Body(body), m_GiveUp(giveUpNs)
    {
    }
    void Add(const uint8_t* p, size_t n, int64_t now)
    {
        if (n < kChunkHeader)
            return;
        uint32_t index, size;
        uint16_t chunk, chunks;
        std::memcpy(&index, p, 4);
        std::memcpy(&chunk, p + 4, 2);
        std::memcpy(&chunks, p + 6, 2);
        std::memcpy(&size, p + 8, 4);
        // Bounds the allocation below to 64 MiB. The chunk test also refuses a header with zero
        // chunks, as no chunk number is below zero.
        if (index < m_Floor || size > (64u << 20) || chunk >= chunks)
            return;
        auto& f = m_Frames[index];
        if (f.data.empty()) {
            // Whichever chunk comes first sizes the frame and starts its give-up time, so chunks
            // may arrive in any order.
            f.data.resize(size);
            f.have.assign(chunks, false);
            f.first = now;
        }
        // A duplicate must not raise the count, or the frame would pass as complete with a hole in
        // it.
        if (chunk >= f.have.size() || f.have[chunk])
            return;
        // With a body of 1400, a 3000-byte frame has chunks at 0, 1400 and 2800, the last holding
        // 200 bytes. Both clamps keep the copy inside the frame whatever the header says.
        const size_t at = std::min(size_t(chunk) * m_Body, f.data.size());
        std::memcpy(f.data.data() + at, p + kChunkHeader, std::min(n - kChunkHeader, f.data.size() - at));
        f.have[chunk] = true;
        if (++f.count == f.have.size()) {
            m_D.Deliver(f.data.data(), f.data.size());
            m_Frames.erase(index);
            // Delivering frame 7 moves the floor to 8: late copies of 7 are refused, and so are
            // further chunks of an unfinished frame 5.
            m_Floor = std::max(m_Floor, index + 1);
        }
        // Runs only when a chunk arrives, from the lowest index up, and stops at the first frame
        // still within its time.
        while (!m_Frames.empty() && now - m_Frames.begin()->second.first > m_GiveUp) {
            m_Floor = std::max(m_Floor, m_Frames.begin()->first + 1);
            m_Frames.erase(m_Frames.begin());
        }
    }

private:
    struct SFrame
    {
        Bytes data;
        std::vector<bool> have;
        size_t count = 0;
        int64_t first = 0;
    };
    CDeliveries& m_D;
    size_t m_Body;
    int64_t m_GiveUp;
    uint32_t m_Floor = 0; // frames below were delivered or given up
    std::map<uint32_t, SFrame> m_Frames;
};

// True once the parent closed our standard input, or after `waitMs` without that.
bool StopRequested(int waitMs)
{
    pollfd p{0, POLLIN, 0};
    // A timeout gives 0 and so false. A closed pipe is reported as a hang-up though only POLLIN is
    // asked for.
    return poll(&p, 1, waitMs) > 0;
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void RunPvtp(const SChildArgs& a, CDeliveries& deliveries)
{
    CPvtpObserver observer(deliveries);
    // The same give-up time for key frames as for the others: every receiver gets one deadline.
    CUDPReceiver::Config config = CUDPReceiver::ConfigForLatency(a.giveUpMs + 67.0);
    config.frameDelayMs = a.giveUpMs;
    config.keyFrameDelayMs = a.giveUpMs;
    // Declared after the observer, so it is destroyed first and the observer outlives it.
    CUDPReceiver receiver(&observer, "127.0.0.1", "127.0.0.1", a.port, "bench", config);
    while (!StopRequested(50)) {
    }
}

void RunSrt(const SChildArgs& a, CDeliveries& deliveries)
{
    SRTSOCKET s = srt_create_socket();
    if (ApplySrtOptions(s, a.giveUpMs) != 0) {
        std::fprintf(stderr, "srt options: %s\n", srt_getlasterror_str());
        return;
    }
    const int connectMs = int(a.setupMs);
    // Must precede srt_connect, which this timeout bounds.
    srt_setsockflag(s, SRTO_CONNTIMEO, &connectMs, sizeof(connectMs));
    sockaddr_in to = Loopback(a.port);
    if (srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == SRT_ERROR) {
        // Without a connection the process still waits for the stop, then reports every frame as
        // missing.
        srt_close(s);
        while (!StopRequested(50)) {
        }
        return;
    }
    CChunkAssembler assembler(deliveries, kSrtChunkBody, int64_t(a.giveUpMs) * 1000000);
    std::vector<uint8_t> buf(2048);
    int64_t lastLook = 0;
    for (;;) {
        // A receive waits at most 100 ms (SRTO_RCVTIMEO); the stop request is looked for every
        // 20 ms, not per message, so that the look costs this receiver nothing the others pay not.
        const int n = srt_recvmsg(s, reinterpret_cast<char*>(buf.data()), int(buf.size()));
        const int64_t now = NowNs();
        if (n > 0)
            assembler.Add(buf.data(), size_t(n), now);
        else if (srt_getsockstate(s) != SRTS_CONNECTED)
            break;
        if (now - lastLook > 20000000) {
            lastLook = now;
            if (StopRequested(0))
                break;
        }
    }
    srt_close(s);
    while (!StopRequested(50)) {
    }
}

void RunUdp(const SChildArgs& a, CDeliveries& deliveries)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 32 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    sockaddr_in to = Loopback(a.port);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    CChunkAssembler assembler(deliveries, kUdpChunkBody, int64_t(a.giveUpMs) * 1000000);
    std::vector<uint8_t> buf(2048);
    int64_t lastHello = 0;
    for (;;) {
        const int64_t now = NowNs();
        // The 20 ms poll timeout below keeps this greeting going even while nothing arrives.
        if (now - lastHello > 200000000) { // tells the sender (and the relay) where we are
            send(fd, "hi", 2, 0);
            lastHello = now;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(p, 2, 20) <= 0)
            continue;
        if (p[1].revents)
            break;
        // Empties the socket in batches of at most 64, so a steady stream cannot hold off the
        // greeting or the stop check.
        for (int i = 0; i < 64; ++i) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0)
                break;
            assembler.Add(buf.data(), size_t(n), NowNs());
        }
    }
    close(fd);
}

} // namespace

int ApplySrtOptions(int socket, uint32_t latencyMs)
{
    const SRTSOCKET s = socket;
    const SRT_TRANSTYPE live = SRTT_LIVE;
    int yes = 1;
    int latency = int(latencyMs);
    int64_t maxbw = -1; // no pacing cap: key-frame bursts go out as the camera sends them
    int timeout = 100;
    int buffer = 32 << 20;
    // The transmission type goes first because setting it resets other options to that mode's
    // defaults. The first failure ends the chain and returns -1, while the buffer sizes below are
    // requests whose result is not checked.
    if (srt_setsockflag(s, SRTO_TRANSTYPE, &live, sizeof(live)) < 0 ||
        srt_setsockflag(s, SRTO_LATENCY, &latency, sizeof(latency)) < 0 ||
        srt_setsockflag(s, SRTO_TLPKTDROP, &yes, sizeof(yes)) < 0 ||
        srt_setsockflag(s, SRTO_NAKREPORT, &yes, sizeof(yes)) < 0 ||
        srt_setsockflag(s, SRTO_MAXBW, &maxbw, sizeof(maxbw)) < 0 ||
        srt_setsockflag(s, SRTO_RCVTIMEO, &timeout, sizeof(timeout)) < 0)
        return -1;
    srt_setsockflag(s, SRTO_SNDBUF, &buffer, sizeof(buffer));
    srt_setsockflag(s, SRTO_RCVBUF, &buffer, sizeof(buffer));
    srt_setsockflag(s, SRTO_UDP_RCVBUF, &buffer, sizeof(buffer));
    srt_setsockflag(s, SRTO_UDP_SNDBUF, &buffer, sizeof(buffer));
    return 0;
}

int RunReceiver(const SChildArgs& a)
{
    g_ReceiveBufferLimit = a.receiveBufferLimit;
    CDeliveries deliveries(a.frames);
    if (a.system == "pvtp") {
        RunPvtp(a, deliveries);
    } else if (a.system == "srt") {
        srt_startup();
        srt_setloglevel(1);
        RunSrt(a, deliveries);
        srt_cleanup(); // joins libsrt's threads, so that their CPU time is in
    } else {
        RunUdp(a, deliveries);
    }
    // Read after the receiver has shut down and before the report is printed, so printing is not
    // counted. User and system time add up: 1.2 s and 0.05 s give 1250000000 ns.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const long long cpuNs = (long long)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000000ll +
                            (long long)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000ll;
    deliveries.Report(cpuNs);
    return 0;
}

} // namespace pvtpbench
