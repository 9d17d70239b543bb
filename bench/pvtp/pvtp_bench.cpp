// pvtp_bench: the PVTP receiver side by side with a libsrt live-mode receiver and a plain UDP
// receiver without recovery, over the same seeded relay on loopback, with the same clip and seeds.
//
//   pvtp_bench [--seconds N] [--seed S] [--latency MS] [--quick]
//
// For each loss rate (0, 1, 2, 5, 10 %, random, both directions) and added round trip (0, 20,
// 50 ms) it streams a synthetic 1080p30 clip at 8 Mbit/s and prints, per receiver: residual
// frame loss, p50/p99 frame latency (from the sender's last datagram of a frame to the frame's
// delivery), feedback overhead (bytes sent by the receiver side, per media byte) and the
// receiving process's CPU time per second of stream. Then the highest loss-free throughput.
// Each receiver runs in a child process of its own (this program, re-run with --child), so that
// its CPU time is its own. Run by hand; nothing here is a test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <srt/srt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_sim/pvtp/PvtpSender.h"
#include "media/pvtp/UDPReceiver.h"
#include "relay/UdpRelay.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---- the clip: seeded frame sizes and bytes, the same in every process ----

struct SClip
{
    uint32_t seed;
    double scale; // 1.0 = 8 Mbit/s at 30 frames per second

    static uint64_t Mix(uint64_t x)
    {
        x += 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }
    bool Key(uint32_t i) const { return i % 30 == 0; }
    size_t Size(uint32_t i) const
    {
        // Key frames about 150 KB, others about 29 KB: 1 MB per second.
        const double base = Key(i) ? 150000 : 29300;
        const double jitter = 0.7 + 0.6 * double(Mix(seed * 1000003ull + i) % 1000) / 1000.0;
        return std::max<size_t>(16, size_t(base * jitter * scale));
    }
    Bytes Frame(uint32_t i) const
    {
        Bytes b(Size(i));
        uint64_t s = Mix(uint64_t(seed) << 32 | i);
        for (size_t k = 0; k < b.size(); k += 8) {
            s = Mix(s);
            std::memcpy(b.data() + k, &s, std::min<size_t>(8, b.size() - k));
        }
        // The frame index in the first bytes, for the receivers that need it.
        std::memcpy(b.data(), &i, 4);
        return b;
    }
};

// ---- child side: the receivers ----

struct SDelivery
{
    int64_t ns = 0;
    bool intact = false;
};

struct SChildArgs
{
    std::string system;
    uint16_t port = 0;
    uint32_t frames = 0;
    SClip clip{};
    uint32_t latencyMs = 200;
    uint32_t playoutMs = 133;
    int64_t runNs = 0; // how long to receive
};

class CDeliveries
{
public:
    explicit CDeliveries(const SChildArgs& a) : m_Args(a), m_Got(a.frames) {}
    void Deliver(uint32_t index, const uint8_t* data, size_t size)
    {
        const int64_t now = NowNs();
        if (index >= m_Got.size())
            return;
        const Bytes expected = m_Args.clip.Frame(index);
        std::lock_guard<std::mutex> l(m_Mutex);
        if (m_Got[index].ns)
            return;
        m_Got[index].ns = now;
        m_Got[index].intact = size == expected.size() && std::memcmp(data, expected.data(), size) == 0;
    }
    void Report(FILE* out)
    {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        const int64_t cpuNs = (int64_t(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000ll +
                              (int64_t(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000ll;
        std::lock_guard<std::mutex> l(m_Mutex);
        std::fprintf(out, "RESULT %lld %zu\n", (long long)cpuNs, m_Got.size());
        for (const auto& d : m_Got)
            std::fprintf(out, "%lld %d\n", (long long)d.ns, d.intact ? 1 : 0);
        std::fflush(out);
    }

private:
    SChildArgs m_Args;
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
        m_D.Deliver(uint32_t(f.GetTimestamp() / 1001), f.GetData(), f.GetSize());
    }
    void mediaReceiverOnAudioPacket(CEncodedFrame&, uint32_t) override {}
    void mediaReceiverOnDidFailWithError(const std::string&, int32_t) override {}
    void mediaReceiverOnStatistics(const MediaReceiverStatistics*) override {}

private:
    CDeliveries& m_D;
};

// Frames cut into chunks: [index u32][chunk u16][chunks u16][size u32] + bytes.
constexpr size_t kChunkHeader = 12;

class CChunkAssembler
{
public:
    CChunkAssembler(CDeliveries& d, int64_t giveUpNs) : m_D(d), m_GiveUp(giveUpNs) {}
    void Add(const uint8_t* p, size_t n)
    {
        if (n < kChunkHeader)
            return;
        uint32_t index, size;
        uint16_t chunk, chunks;
        std::memcpy(&index, p, 4);
        std::memcpy(&chunk, p + 4, 2);
        std::memcpy(&chunks, p + 6, 2);
        std::memcpy(&size, p + 8, 4);
        auto& f = m_Frames[index];
        if (f.done || size > (64u << 20))
            return;
        if (f.data.empty()) {
            f.data.resize(size);
            f.have.assign(chunks, false);
            f.first = NowNs();
        }
        if (chunk >= f.have.size() || f.have[chunk])
            return;
        const size_t at = size_t(chunk) * m_ChunkBytes;
        const size_t take = std::min(n - kChunkHeader, f.data.size() - std::min(at, f.data.size()));
        std::memcpy(f.data.data() + at, p + kChunkHeader, take);
        f.have[chunk] = true;
        if (++f.count == f.have.size()) {
            f.done = true;
            m_D.Deliver(index, f.data.data(), f.data.size());
            f.data = Bytes();
        }
        // Forget frames that cannot complete any more.
        const int64_t now = NowNs();
        for (auto it = m_Frames.begin(); it != m_Frames.end();) {
            if (now - it->second.first > m_GiveUp && it->first != index)
                it = m_Frames.erase(it);
            else
                ++it;
        }
    }
    void SetChunkBytes(size_t c) { m_ChunkBytes = c; }

private:
    struct SFrame
    {
        Bytes data;
        std::vector<bool> have;
        size_t count = 0;
        int64_t first = 0;
        bool done = false;
    };
    CDeliveries& m_D;
    int64_t m_GiveUp;
    size_t m_ChunkBytes = 1316 - kChunkHeader;
    std::map<uint32_t, SFrame> m_Frames;
};

int SetSrtOptions(SRTSOCKET s, uint32_t latencyMs)
{
    const SRT_TRANSTYPE live = SRTT_LIVE;
    int yes = 1;
    int latency = int(latencyMs);
    int64_t maxbw = 1000000000ll / 8; // let key-frame bursts through, as the camera sends them
    int timeout = 100;
    int buffer = 32 << 20;
    if (srt_setsockflag(s, SRTO_TRANSTYPE, &live, sizeof(live)) < 0 ||
        srt_setsockflag(s, SRTO_LATENCY, &latency, sizeof(latency)) < 0 ||
        srt_setsockflag(s, SRTO_TLPKTDROP, &yes, sizeof(yes)) < 0 ||
        srt_setsockflag(s, SRTO_NAKREPORT, &yes, sizeof(yes)) < 0 ||
        srt_setsockflag(s, SRTO_MAXBW, &maxbw, sizeof(maxbw)) < 0 ||
        srt_setsockflag(s, SRTO_RCVTIMEO, &timeout, sizeof(timeout)) < 0)
        return -1;
    srt_setsockflag(s, SRTO_RCVBUF, &buffer, sizeof(buffer));
    srt_setsockflag(s, SRTO_UDP_RCVBUF, &buffer, sizeof(buffer));
    return 0;
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int RunChild(const SChildArgs& a)
{
    CDeliveries deliveries(a);
    const int64_t end = NowNs() + a.runNs;
    if (a.system == "pvtp") {
        CPvtpObserver observer(deliveries);
        CUDPReceiver receiver(&observer, "127.0.0.1", "127.0.0.1", a.port, "bench",
                              CUDPReceiver::ConfigForLatency(a.latencyMs));
        while (NowNs() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (a.system == "srt") {
        srt_startup();
        srt_setloglevel(1);
        SRTSOCKET s = srt_create_socket();
        SetSrtOptions(s, a.playoutMs);
        sockaddr_in to = Loopback(a.port);
        if (srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == SRT_ERROR) {
            std::fprintf(stderr, "srt connect: %s\n", srt_getlasterror_str());
            return 1;
        }
        CChunkAssembler assembler(deliveries, 2000000000ll);
        std::vector<uint8_t> buf(2048);
        while (NowNs() < end) {
            const int n = srt_recvmsg(s, reinterpret_cast<char*>(buf.data()), int(buf.size()));
            if (n > 0)
                assembler.Add(buf.data(), size_t(n));
            else if (srt_getlasterror(nullptr) != SRT_EASYNCRCV && srt_getsockstate(s) != SRTS_CONNECTED)
                break;
        }
        srt_close(s);
        srt_cleanup();
    } else {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int buffer = 32 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        sockaddr_in to = Loopback(a.port);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        CChunkAssembler assembler(deliveries, int64_t(a.playoutMs) * 1000000);
        assembler.SetChunkBytes(1400);
        std::vector<uint8_t> buf(2048);
        int64_t lastHello = 0;
        while (NowNs() < end) {
            if (NowNs() - lastHello > 200000000) { // tells the relay and the sender where we are
                send(fd, "hi", 2, 0);
                lastHello = NowNs();
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            for (int i = 0; i < 64; ++i) {
                const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0)
                    break;
                assembler.Add(buf.data(), size_t(n));
            }
        }
        close(fd);
    }
    deliveries.Report(stdout);
    return 0;
}

// ---- parent side: senders, relay, measurement ----

struct SCondition
{
    double loss;
    uint32_t rttMs;
};

struct SOutcome
{
    bool ok = false;
    uint32_t frames = 0;
    uint32_t lost = 0;
    double p50Ms = 0, p99Ms = 0;
    double feedbackKbps = 0, feedbackPercent = 0;
    double cpuMsPerSecond = 0;
    uint64_t resent = 0;
};

// Starts this program as a child receiver; its standard output comes back through `out`.
pid_t SpawnChild(const SChildArgs& a, int& out)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    const std::string port = std::to_string(a.port), frames = std::to_string(a.frames),
                      seed = std::to_string(a.clip.seed), scale = std::to_string(a.clip.scale),
                      latency = std::to_string(a.latencyMs), run = std::to_string(a.runNs);
    const char* argv[] = {"/proc/self/exe", "--child",     a.system.c_str(), port.c_str(), frames.c_str(),
                          seed.c_str(),     scale.c_str(), latency.c_str(),  run.c_str(),  nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    out = pipefd[0];
    return pid;
}

bool ReadChild(int fd, pid_t pid, int64_t deadlineNs, std::vector<SDelivery>& got, int64_t& cpuNs)
{
    std::string text;
    char buf[65536];
    while (NowNs() < deadlineNs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    close(fd);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    const size_t at = text.find("RESULT ");
    if (at == std::string::npos)
        return false;
    const char* p = text.c_str() + at + 7;
    char* e = nullptr;
    cpuNs = std::strtoll(p, &e, 10);
    const size_t count = std::strtoul(e, &e, 10);
    got.assign(count, SDelivery{});
    for (size_t i = 0; i < count; ++i) {
        got[i].ns = std::strtoll(e, &e, 10);
        got[i].intact = std::strtol(e, &e, 10) == 1;
    }
    return true;
}

relay::SImpairment Impairment(const SCondition& c)
{
    relay::SImpairment im;
    im.lossRate = c.loss;
    im.delayMs = c.rttMs / 2;
    return im;
}

double Percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

SOutcome RunOne(const std::string& system, const SCondition& cond, uint32_t seconds, uint64_t seed,
                double scale, uint32_t latencyMs)
{
    SOutcome o;
    const uint32_t frames = seconds * 30;
    const SClip clip{uint32_t(seed), scale};
    const uint32_t playoutMs = CUDPReceiver::ConfigForLatency(latencyMs).frameDelayMs;
    std::vector<int64_t> lastSent(frames, 0);
    uint64_t mediaBytes = 0;

    // The sender side: each system's server socket, then the relay in front of it.
    std::unique_ptr<camera_sim::CPvtpSender> pvtp;
    SRTSOCKET listener = SRT_INVALID_SOCK, srtPeer = SRT_INVALID_SOCK;
    int udp = -1;
    uint16_t serverPort = 0;
    if (system == "pvtp") {
        camera_sim::SPvtpSenderOptions options;
        options.description.variant = 1;
        options.resentReports = true;
        options.frameFlagReports = true;
        options.wireLogLimit = 0;
        pvtp = std::make_unique<camera_sim::CPvtpSender>(options);
        serverPort = pvtp->Port();
    } else if (system == "srt") {
        srt_startup();
        srt_setloglevel(1);
        listener = srt_create_socket();
        SetSrtOptions(listener, playoutMs);
        sockaddr_in a = Loopback(0);
        if (srt_bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == SRT_ERROR ||
            srt_listen(listener, 1) == SRT_ERROR)
            return o;
        int len = sizeof(a);
        srt_getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        serverPort = ntohs(a.sin_port);
    } else {
        udp = socket(AF_INET, SOCK_DGRAM, 0);
        int buffer = 32 << 20;
        setsockopt(udp, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
        sockaddr_in a = Loopback(0);
        bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
        serverPort = ntohs(a.sin_port);
    }
    relay::SConfig rc;
    rc.seed = seed;
    rc.serverPort = serverPort;
    rc.toClient = Impairment(cond);
    rc.toServer = Impairment(cond);
    relay::CUdpRelay relay(rc);

    SChildArgs a;
    a.system = system;
    a.port = relay.Port();
    a.frames = frames;
    a.clip = clip;
    a.latencyMs = latencyMs;
    a.playoutMs = playoutMs;
    a.runNs = (int64_t(seconds) + 4) * 1000000000ll;
    int childOut = -1;
    const pid_t child = SpawnChild(a, childOut);
    if (child < 0)
        return o;
    const int64_t childEnd = NowNs() + a.runNs + 3000000000ll;

    // Wait until the receiver is there.
    sockaddr_in udpPeer{};
    bool ready = false;
    if (pvtp) {
        ready = pvtp->WaitConnected(std::chrono::seconds(3));
        if (ready) {
            pvtp->StartSession(camera_sim::CPvtpSender::kVideo, 1);
            ready = pvtp->WaitEchoed(1, std::chrono::seconds(3));
        }
    } else if (system == "srt") {
        sockaddr_in peer{};
        int len = sizeof(peer);
        srtPeer = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
        ready = srtPeer != SRT_INVALID_SOCK;
    } else {
        pollfd p{udp, POLLIN, 0};
        char b[16];
        socklen_t len = sizeof(udpPeer);
        ready = poll(&p, 1, 3000) == 1 &&
                recvfrom(udp, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&udpPeer), &len) >= 0;
    }
    const auto relayBefore = relay.Counters(relay::CUdpRelay::kToServer);
    const int64_t streamStart = NowNs();
    if (ready) {
        auto next = Clock::now();
        std::vector<uint8_t> chunk(2048);
        for (uint32_t i = 0; i < frames; ++i) {
            const Bytes f = clip.Frame(i);
            mediaBytes += f.size();
            if (pvtp) {
                pvtp->SendFrame(camera_sim::CPvtpSender::kVideo, clip.Key(i), uint64_t(i) * 1001, f);
            } else {
                const size_t body = system == "srt" ? 1316 - kChunkHeader : 1400;
                const uint16_t chunks = uint16_t((f.size() + body - 1) / body);
                const uint32_t size = uint32_t(f.size());
                for (uint16_t c = 0; c < chunks; ++c) {
                    const size_t at = size_t(c) * body, take = std::min(body, f.size() - at);
                    std::memcpy(chunk.data(), &i, 4);
                    std::memcpy(chunk.data() + 4, &c, 2);
                    std::memcpy(chunk.data() + 6, &chunks, 2);
                    std::memcpy(chunk.data() + 8, &size, 4);
                    std::memcpy(chunk.data() + kChunkHeader, f.data() + at, take);
                    if (system == "srt")
                        srt_sendmsg2(srtPeer, reinterpret_cast<char*>(chunk.data()), int(kChunkHeader + take),
                                     nullptr);
                    else
                        sendto(udp, chunk.data(), kChunkHeader + take, 0,
                               reinterpret_cast<sockaddr*>(&udpPeer), sizeof(udpPeer));
                }
            }
            lastSent[i] = NowNs();
            next += std::chrono::microseconds(33367);
            std::this_thread::sleep_until(next);
        }
    }
    const double streamSeconds = double(NowNs() - streamStart) / 1e9;
    std::vector<SDelivery> got;
    int64_t cpuNs = 0;
    const bool read = ReadChild(childOut, child, childEnd, got, cpuNs);
    const auto relayAfter = relay.Counters(relay::CUdpRelay::kToServer);
    if (pvtp)
        o.resent = pvtp->Counters().packetsResent;
    relay.Stop();
    pvtp.reset();
    if (system == "srt") {
        if (srtPeer != SRT_INVALID_SOCK)
            srt_close(srtPeer);
        srt_close(listener);
        srt_cleanup();
    }
    if (udp >= 0)
        close(udp);
    if (!ready || !read || got.size() != frames)
        return o;

    o.ok = true;
    o.frames = frames;
    std::vector<double> latencies;
    for (uint32_t i = 0; i < frames; ++i) {
        if (!got[i].ns || !got[i].intact) {
            ++o.lost;
            continue;
        }
        latencies.push_back(double(got[i].ns - lastSent[i]) / 1e6);
    }
    o.p50Ms = Percentile(latencies, 0.5);
    o.p99Ms = Percentile(latencies, 0.99);
    const double feedbackBytes = double(relayAfter.receivedBytes - relayBefore.receivedBytes);
    o.feedbackKbps = feedbackBytes * 8 / 1000 / streamSeconds;
    o.feedbackPercent = mediaBytes ? 100.0 * feedbackBytes / double(mediaBytes) : 0;
    o.cpuMsPerSecond = double(cpuNs) / 1e6 / streamSeconds;
    return o;
}

void PrintRow(const char* system, const SCondition& c, const SOutcome& o)
{
    if (!o.ok) {
        std::printf("| %4.0f %% | %3u ms | %-5s | failed to run |\n", c.loss * 100, c.rttMs, system);
        return;
    }
    std::printf("| %4.0f %% | %3u ms | %-5s | %6.2f %% (%u/%u) | %7.1f | %7.1f | %7.1f kbit/s (%5.2f %%) | "
                "%6.1f ms/s |\n",
                c.loss * 100, c.rttMs, system, 100.0 * o.lost / o.frames, o.lost, o.frames, o.p50Ms, o.p99Ms,
                o.feedbackKbps, o.feedbackPercent, o.cpuMsPerSecond);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 9 && std::strcmp(argv[1], "--child") == 0) {
        SChildArgs a;
        a.system = argv[2];
        a.port = uint16_t(std::atoi(argv[3]));
        a.frames = uint32_t(std::atoi(argv[4]));
        a.clip.seed = uint32_t(std::atoi(argv[5]));
        a.clip.scale = std::atof(argv[6]);
        a.latencyMs = uint32_t(std::atoi(argv[7]));
        a.playoutMs = CUDPReceiver::ConfigForLatency(a.latencyMs).frameDelayMs;
        a.runNs = std::atoll(argv[8]);
        // Core error lines of the receiver would only slow the run down.
        std::freopen("/dev/null", "w", stderr);
        return RunChild(a);
    }
    uint32_t seconds = 6, latency = 200;
    uint64_t seed = 1;
    bool quick = false, throughputOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--seconds" && i + 1 < argc)
            seconds = uint32_t(std::atoi(argv[++i]));
        else if (k == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (k == "--latency" && i + 1 < argc)
            latency = uint32_t(std::atoi(argv[++i]));
        else if (k == "--quick")
            quick = true;
        else if (k == "--throughput")
            throughputOnly = true;
    }
    const char* systems[] = {"pvtp", "srt", "udp"};
    std::printf(
        "Latency setting %u ms (playout delay %u ms for every receiver), %u s of 1080p30 at 8 Mbit/s, "
        "seed %llu\n\n",
        latency, CUDPReceiver::ConfigForLatency(latency).frameDelayMs, seconds, (unsigned long long)seed);
    std::printf(
        "| loss | RTT | receiver | residual frame loss | p50 ms | p99 ms | feedback | receiver CPU |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    const double losses[] = {0, 0.01, 0.02, 0.05, 0.10};
    const uint32_t rtts[] = {0, 20, 50};
    for (double loss : losses) {
        if (throughputOnly)
            break;
        for (uint32_t rtt : rtts) {
            if (quick && rtt != 20)
                continue;
            for (const char* s : systems)
                PrintRow(s, SCondition{loss, rtt},
                         RunOne(s, SCondition{loss, rtt}, seconds, seed, 1.0, latency));
        }
    }
    std::printf(
        "\nHighest loss-free throughput at 0 %% loss, 0 ms added RTT (2 s per step, rate doubling):\n\n");
    std::printf("| receiver | highest loss-free rate |\n|---|---|\n");
    for (const char* s : systems) {
        double best = 0;
        for (double scale = 1; scale <= 64; scale *= 2) {
            const SOutcome o = RunOne(s, SCondition{0, 0}, 2, seed, scale, latency);
            if (throughputOnly)
                std::printf("  %s at %.0f Mbit/s: %u of %u frames lost, %llu packets resent\n", s, scale * 8,
                            o.lost, o.frames, (unsigned long long)o.resent);
            if (!o.ok || o.lost)
                break;
            best = scale;
        }
        std::printf("| %s | %s%.0f Mbit/s |\n", s, best >= 64 ? ">= " : "", best * 8);
        std::fflush(stdout);
    }
    return 0;
}
