// pvtp_bench: the PVTP receiver side by side with a libsrt live-mode receiver and a plain UDP
// receiver without recovery, over the same seeded relay on loopback, with the same clip, the same
// seeds and the same deadline for every frame. Run by hand; nothing here is a test.
//
//   pvtp_bench [--seconds 120] [--seeds 10] [--first-seed 1] [--jobs 3] [--latency 120]
//              [--only TEXT] [--no-throughput] [--throughput-only] [--throughput-seeds 3]
//
// Each receiver runs in a child process of its own (this program, re-run with --child), so that
// its CPU time is its own. See README.md beside this file for the method.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchReceivers.h"
#include "camera_sim/pvtp/PvtpSender.h"
#include "common/SeedSummary.h"
#include "relay/UdpRelay.h"

// Runs one binary in two roles. As the parent it streams a seeded clip through an impairing relay
// to a receiver and scores what arrived; re-run with --child it is that receiver. RunOne carries a
// whole run: a sender behind ISender, the relay, the spawned child, the paced stream, and then the
// child's report matched frame by frame against the send times, sizes and hashes kept here. RunAll
// spreads such runs over threads, and the table printers group the outcomes by system and seed.
// The order within a run matters: the sender and relay need their ports before the child starts,
// and the child reports once its standard input is closed.
extern char** environ;

namespace {

using namespace pvtpbench;
using bench::CSeedSummary;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultReceiveBufferLimit = 212992; // the kernel's net.core.rmem_max default
// Counted at the clip's normal pace and multiplied by it wherever it is used: at pace 8 the
// start-up covers 480 frames, which is still about 2 s.
constexpr uint32_t kStartUpFrames = 60;            // the first 2 s of stream are the start-up
// A frame is due one frame interval after its latency (the path's base one-way delay plus the
// receivers' latency setting): room for the hand-off to the application, and for SRT, whose
// playout time sits a few milliseconds past that sum.
constexpr uint32_t kDeliverySlackMs = 33;

// RunOne subtracts these values from the arrival times in the child's report, so both processes
// must stamp with the same clock. On Linux the steady clock is shared by the whole system, which
// makes that subtraction meaningful.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct SCondition
{
    // Also the key that ties a run to its table. PrintConditionTable compares the pointers, not
    // the text, so the runs must hold copies of the very SCondition whose table is printed, and
    // the string must outlive them.
    const char* name;
    relay::SImpairment toReceiver, toSender;
    int receiveBufferLimit = 0; // 0: what this host allows
};

struct SRun
{
    std::string system;
    SCondition condition;
    // Seeds the relay and, through the callers, the clip, so the three systems run under one seed
    // face the same settings and the same stream.
    uint64_t seed = 1;
    uint32_t seconds = 120;
    uint32_t latencyMs = 120; // every receiver's setting
    SClip clip;
    bool direct = false; // no relay in between (throughput)
};

// What one run measured. The NAN defaults stand for "not measured" and remain when a run ends
// early; without a relay the feedback and overhead figures stay NAN as well.
struct SOutcome
{
    bool started = false; // the child ran and reported
    bool setUp = false;   // the session was set up within the bound
    double setupMs = NAN;
    uint32_t frames = 0, startUpLost = 0, steadyLost = 0;
    uint32_t late = 0; // of the lost: delivered intact, but after the deadline
    double p50Ms = NAN, p99Ms = NAN;
    double feedbackKbps = NAN, forwardOverheadPercent = NAN, resentPercent = NAN;
    double cpuMsPerSecond = NAN;
};

// ---- the child ----

struct SChild
{
    pid_t pid = -1;
    int in = -1;  // its standard input: closing it asks it to finish
    int out = -1; // its standard output: the report
};

// Starts this program again as a receiver, with a pipe on its standard input and one on its
// standard output. On failure it returns pid -1 with both descriptors closed and set to -1, so the
// caller has nothing to clean up.
SChild Spawn(const SChildArgs& a)
{
    SChild c;
    int toChild[2], fromChild[2];
    // Close-on-exec matters because several runs spawn at once. Without it a child started by
    // another thread could inherit the write end of this pipe, and this child would not see end of
    // file when its parent closes it.
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return c;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return c;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on descriptors 0 and 1 do not carry the close-on-exec flag, so these two ends
    // survive the exec while the original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const std::string port = std::to_string(a.port), frames = std::to_string(a.frames),
                      giveUp = std::to_string(a.giveUpMs), setup = std::to_string(a.setupMs),
                      limit = std::to_string(a.receiveBufferLimit);
    // The order here is the one main reads back from argv[2] to argv[7], and main checks for
    // exactly these 8 arguments. A field added to SChildArgs has to be added in both places.
    const char* argv[] = {"/proc/self/exe", "--child",     a.system.c_str(), port.c_str(), frames.c_str(),
                          giveUp.c_str(),   setup.c_str(), limit.c_str(),    nullptr};
    if (posix_spawn(&c.pid, "/proc/self/exe", &actions, nullptr, const_cast<char* const*>(argv), environ) !=
        0)
        c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends. If it kept the write end of the report
    // pipe, Finish would not see end of file after the child exits and would wait out its whole
    // deadline.
    close(toChild[0]);
    close(fromChild[1]);
    c.in = toChild[1];
    c.out = fromChild[0];
    if (c.pid < 0) {
        close(c.in);
        close(c.out);
        c.in = c.out = -1;
    }
    return c;
}

struct SReport
{
    long long cpuNs = 0;
    std::vector<int64_t> ns;
    std::vector<size_t> size;
    std::vector<uint64_t> hash;
};

// Asks the child to finish and reads its report; a child that does not report within the time
// is killed.
bool Finish(SChild& c, int64_t deadlineNs, SReport& r)
{
    // Closing the child's standard input is the signal to stop and report, so it has to come
    // before the reading loop.
    close(c.in);
    std::string text;
    char buf[65536];
    // Poll waits at most 100 ms at a time so that the deadline is checked even when the child
    // stays silent. End of file or a read error ends the loop early.
    while (NowNs() < deadlineNs) {
        pollfd p{c.out, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(c.out, buf, sizeof(buf));
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    close(c.out);
    int status = 0;
    // A result of 0 means the child has not exited yet. It is killed and then waited for, so no
    // zombie is left behind. This can also hit a child that has just closed its output while
    // exiting, which does no harm because its text has been read.
    if (waitpid(c.pid, &status, WNOHANG) == 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
    }
    // Searching for the marker skips anything printed before it; the 7 added below is the length
    // of "RESULT ". A report without the marker counts as no report.
    const size_t at = text.find("RESULT ");
    if (at == std::string::npos)
        return false;
    char* e = nullptr;
    r.cpuNs = std::strtoll(text.c_str() + at + 7, &e, 10);
    // Each conversion starts where the last one stopped, and leading line breaks are skipped as
    // white space. From "RESULT 5000000 2", then "100 20 7" and "0 0 0", come 5 ms of CPU time,
    // one frame of 20 bytes and one that was not delivered.
    const size_t count = std::strtoul(e, &e, 10);
    r.ns.resize(count);
    r.size.resize(count);
    r.hash.resize(count);
    for (size_t i = 0; i < count; ++i) {
        r.ns[i] = std::strtoll(e, &e, 10);
        r.size[i] = std::strtoull(e, &e, 10);
        r.hash[i] = std::strtoull(e, &e, 10);
    }
    return true;
}

// Takes the port in host byte order. With port 0 the kernel picks a free one at bind, which is how
// parallel runs avoid clashing; the senders read the choice back afterwards.
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// ---- the sending side of each system ----

class ISender
{
public:
    // Needed because RunOne destroys the concrete senders through a pointer to this base.
    virtual ~ISender() = default;
    virtual uint16_t Port() const = 0;
    // Waits, at most until `deadlineNs`, for the receiver; true when the session is set up.
    virtual bool WaitReceiver(int64_t deadlineNs) = 0;
    // RunOne calls this after WaitReceiver has returned true, with indices rising from 0. SRT and
    // UDP put the index into each chunk; the PVTP side uses it to look up the key flag and the
    // timestamp.
    virtual void Send(uint32_t index, const SClip& clip, const Bytes& frame) = 0;
    // Data packets sent, and of those resent.
    virtual std::pair<uint64_t, uint64_t> Packets() = 0;
};

class CPvtpSide : public ISender
{
public:
    CPvtpSide()
    {
        camera_sim::SPvtpSenderOptions options;
        options.description.variant = 1;
        options.resentReports = true;
        options.frameFlagReports = true;
        options.wireLogLimit = 0;
        m_Sender = std::make_unique<camera_sim::CPvtpSender>(options);
    }
    uint16_t Port() const override { return m_Sender->Port(); }
    bool WaitReceiver(int64_t deadlineNs) override
    {
        // Recomputed at each call, so both waits below share one deadline: if connecting took 1200
        // of 5000 ms, 3800 ms are left for the echo. Clamping at 0 keeps a passed deadline from
        // becoming a negative wait.
        const auto left = [&] {
            return std::chrono::milliseconds(std::max<int64_t>(0, (deadlineNs - NowNs()) / 1000000));
        };
        if (!m_Sender->WaitConnected(left()))
            return false;
        // Being connected is not enough to count as set up. The session is started with number 1,
        // and the run begins once that same number has been echoed.
        m_Sender->StartSession(camera_sim::CPvtpSender::kVideo, 1);
        return m_Sender->WaitEchoed(1, left());
    }
    void Send(uint32_t index, const SClip& clip, const Bytes& frame) override
    {
        m_Sender->SendFrame(camera_sim::CPvtpSender::kVideo, clip.Key(index), clip.Timestamp(index), frame);
    }
    std::pair<uint64_t, uint64_t> Packets() override
    {
        const auto c = m_Sender->Counters();
        return {c.datagramsSent, c.packetsResent};
    }

private:
    std::unique_ptr<camera_sim::CPvtpSender> m_Sender;
};

// Chunks frames for SRT and plain UDP alike.
class CChunker
{
public:
    // One buffer is allocated here and reused for each chunk, so a send callback must be done with
    // the pointer before it returns.
    explicit CChunker(size_t body) : m_Body(body), m_Chunk(kChunkHeader + body) {}
    template <typename F> void Each(uint32_t index, const Bytes& f, F&& send)
    {
        // Rounds up: with a body of 1300 bytes a frame of 3000 gives (3000 + 1299) / 1300 = 3
        // chunks, of 1300, 1300 and 400 bytes. An empty frame gives none. The count has to fit 16
        // bits.
        const uint16_t chunks = uint16_t((f.size() + m_Body - 1) / m_Body);
        const uint32_t size = uint32_t(f.size());
        for (uint16_t c = 0; c < chunks; ++c) {
            const size_t at = size_t(c) * m_Body, take = std::min(m_Body, f.size() - at);
            // Header layout: frame index at 0, chunk number at 4, chunk count at 6, frame size at
            // 8, which makes 12 bytes. The fields are in host byte order, which works because both
            // ends run on one machine; the receiver must read the same offsets.
            std::memcpy(m_Chunk.data(), &index, 4);
            std::memcpy(m_Chunk.data() + 4, &c, 2);
            std::memcpy(m_Chunk.data() + 6, &chunks, 2);
            std::memcpy(m_Chunk.data() + 8, &size, 4);
            std::memcpy(m_Chunk.data() + kChunkHeader, f.data() + at, take);
            send(m_Chunk.data(), kChunkHeader + take);
        }
    }

private:
    size_t m_Body;
    Bytes m_Chunk;
};

class CSrtSide : public ISender
{
public:
    // Binds a listener to a free loopback port. If bind or listen fails, the port stays 0 and
    // WaitReceiver returns false at once. The library must have been started before this runs,
    // which main does ahead of any run.
    CSrtSide(uint32_t latencyMs)
    {
        m_Listener = srt_create_socket();
        ApplySrtOptions(m_Listener, latencyMs);
        // Accept without blocking, so that a handshake lost for good cannot hold the run.
        const bool no = false;
        srt_setsockflag(m_Listener, SRTO_RCVSYN, &no, sizeof(no));
        sockaddr_in a = Loopback(0);
        if (srt_bind(m_Listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == SRT_ERROR ||
            srt_listen(m_Listener, 1) == SRT_ERROR)
            return;
        int len = sizeof(a);
        srt_getsockname(m_Listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
    }
    ~CSrtSide() override
    {
        if (m_Peer != SRT_INVALID_SOCK)
            srt_close(m_Peer);
        srt_close(m_Listener);
    }
    uint16_t Port() const override { return m_Port; }
    bool WaitReceiver(int64_t deadlineNs) override
    {
        // The accept call returns immediately, so this polls every 5 ms until a connection arrives
        // or the deadline passes.
        while (m_Port && NowNs() < deadlineNs) {
            sockaddr_in peer{};
            int len = sizeof(peer);
            m_Peer = srt_accept(m_Listener, reinterpret_cast<sockaddr*>(&peer), &len);
            if (m_Peer != SRT_INVALID_SOCK) {
                const bool yes = true;
                // With blocking sends, srt_sendmsg2 waits for room in the send buffer instead of
                // failing when it is full, so a burst of chunks from a large frame is not cut
                // short.
                srt_setsockflag(m_Peer, SRTO_SNDSYN, &yes, sizeof(yes));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void Send(uint32_t index, const SClip&, const Bytes& frame) override
    {
        m_Chunker.Each(index, frame, [&](const uint8_t* p, size_t n) {
            srt_sendmsg2(m_Peer, reinterpret_cast<const char*>(p), int(n), nullptr);
        });
    }
    std::pair<uint64_t, uint64_t> Packets() override
    {
        // The totals cover the connection's lifetime, and the sent total includes retransmissions,
        // so the second value is a part of the first. The peer socket must still be open.
        SRT_TRACEBSTATS s{};
        if (m_Peer == SRT_INVALID_SOCK || srt_bstats(m_Peer, &s, 0) != 0)
            return {0, 0};
        return {uint64_t(s.pktSentTotal), uint64_t(s.pktRetransTotal)};
    }

private:
    SRTSOCKET m_Listener = SRT_INVALID_SOCK, m_Peer = SRT_INVALID_SOCK;
    uint16_t m_Port = 0;
    CChunker m_Chunker{kSrtChunkBody};
};

class CUdpSide : public ISender
{
public:
    CUdpSide()
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Asks for 32 MiB so that a large frame sent as a burst of datagrams has room; the kernel
        // may grant less.
        const int buffer = 32 << 20;
        setsockopt(m_Fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
        sockaddr_in a = Loopback(0);
        bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
    }
    ~CUdpSide() override { close(m_Fd); }
    uint16_t Port() const override { return m_Port; }
    bool WaitReceiver(int64_t deadlineNs) override
    {
        // UDP has no handshake: the first datagram to come in, whatever it holds, marks the
        // receiver as present, and its source address becomes the destination for Send. With a
        // relay in between, that is the relay's address.
        pollfd p{m_Fd, POLLIN, 0};
        char b[16];
        socklen_t len = sizeof(m_Peer);
        const int waitMs = int(std::max<int64_t>(0, (deadlineNs - NowNs()) / 1000000));
        return poll(&p, 1, waitMs) == 1 &&
               recvfrom(m_Fd, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&m_Peer), &len) >= 0;
    }
    void Send(uint32_t index, const SClip&, const Bytes& frame) override
    {
        m_Chunker.Each(index, frame, [&](const uint8_t* p, size_t n) {
            // Counts the datagrams the kernel accepted. Nothing is sent again, so the resent count
            // in Packets is a plain 0.
            if (sendto(m_Fd, p, n, 0, reinterpret_cast<sockaddr*>(&m_Peer), sizeof(m_Peer)) >= 0)
                ++m_Sent;
        });
    }
    std::pair<uint64_t, uint64_t> Packets() override { return {m_Sent, 0}; }

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
    sockaddr_in m_Peer{};
    uint64_t m_Sent = 0;
    CChunker m_Chunker{kUdpChunkBody};
};

// ---- one run: a sender, the relay, a receiver child, one stream ----

SOutcome RunOne(const SRun& run)
{
    // Performs one run from start to end and blocks for its whole length. A run that fails early
    // returns with its flags unset, so the tables can count it as tried but leave it out of the
    // figures.
    SOutcome o;
    const uint32_t setupMs = 5000;
    std::unique_ptr<ISender> sender;
    if (run.system == "pvtp")
        sender = std::make_unique<CPvtpSide>();
    else if (run.system == "srt")
        sender = std::make_unique<CSrtSide>(run.latencyMs);
    else
        sender = std::make_unique<CUdpSide>();
    std::unique_ptr<relay::CUdpRelay> relay;
    if (!run.direct) {
        // The local variable shares its name with the namespace, but a name in front of :: is not
        // looked up among variables, so relay::SConfig still resolves. The server side is the
        // sender here and the client side is the receiver.
        relay::SConfig rc;
        rc.seed = run.seed;
        rc.serverPort = sender->Port();
        rc.toClient = run.condition.toReceiver;
        rc.toServer = run.condition.toSender;
        relay = std::make_unique<relay::CUdpRelay>(rc);
    }
    // The nominal 30 fps is 30000/1001, rounded down to whole frames: 120 s at pace 1 give 3596,
    // and 3 s at pace 8 give 719. The child is told the same number, and its report must match it.
    const uint32_t frames = uint32_t(run.seconds * 30000.0 / 1001 * run.clip.pace);
    SChildArgs a;
    a.system = run.system;
    a.port = relay ? relay->Port() : sender->Port();
    a.frames = frames;
    a.giveUpMs = run.latencyMs;
    a.setupMs = setupMs;
    a.receiveBufferLimit = run.condition.receiveBufferLimit;
    // Taken before the spawn, so the set-up time includes starting the child process, and the
    // set-up bound runs from here too.
    const int64_t spawned = NowNs();
    SChild child = Spawn(a);
    if (child.pid < 0)
        return o;

    o.setUp = sender->WaitReceiver(spawned + int64_t(setupMs) * 1000000);
    if (o.setUp)
        o.setupMs = double(NowNs() - spawned) / 1e6;
    // Counter snapshots taken after the set-up, so that handshake traffic stays out of the
    // feedback and overhead figures.
    const auto feedbackBefore = relay ? relay->Counters(relay::CUdpRelay::kToServer) : relay::SCounters{};
    const auto forwardBefore = relay ? relay->Counters(relay::CUdpRelay::kToClient) : relay::SCounters{};
    std::vector<int64_t> sentNs(frames, 0);
    std::vector<size_t> sizes(frames, 0);
    std::vector<uint64_t> hashes(frames, 0);
    uint64_t mediaBytes = 0;
    const int64_t streamStart = NowNs();
    if (o.setUp) {
        // Frames follow an absolute schedule. Adding the interval to the previous due time, not to
        // the current time, keeps the work of making and sending a frame from slowing the stream;
        // after a delay the next frames go out at once until it has caught up.
        auto next = Clock::now();
        const auto interval = std::chrono::nanoseconds(int64_t(run.clip.IntervalUs() * 1000));
        for (uint32_t i = 0; i < frames; ++i) {
            const Bytes f = run.clip.Frame(i);
            sizes[i] = f.size();
            hashes[i] = Hash(f.data(), f.size());
            mediaBytes += f.size();
            sender->Send(i, run.clip, f);
            // Stamped after Send returns, so the latency counts from the moment the whole frame
            // was handed over and leaves out the time spent making and sending it.
            sentNs[i] = NowNs();
            next += interval;
            std::this_thread::sleep_until(next);
        }
        // Room for the last frames to arrive.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(run.condition.toReceiver.delayMs + run.latencyMs + 300));
    }
    // Includes the closing wait, 10 + 120 + 300 = 430 ms on a 10 ms path, because feedback bytes
    // and CPU time are gathered over that stretch as well.
    const double streamSeconds = double(NowNs() - streamStart) / 1e9;
    const auto feedbackAfter = relay ? relay->Counters(relay::CUdpRelay::kToServer) : relay::SCounters{};
    const auto forwardAfter = relay ? relay->Counters(relay::CUdpRelay::kToClient) : relay::SCounters{};
    // Read before Finish lets the child go and before the sender is destroyed, while the SRT
    // socket can still give its statistics.
    const auto packets = sender->Packets();
    SReport report;
    // Finish is called even when the set-up failed, since it also reaps the child. Comparing the
    // count with the frames sent is what keeps the indexing in the loop below within range.
    o.started = Finish(child, NowNs() + 10000000000ll, report) && report.ns.size() == frames;
    if (relay)
        relay->Stop();
    sender.reset();
    if (!o.started || !o.setUp)
        return o;

    o.frames = frames;
    // For a 10 ms path and a latency of 120 ms this is 10 + 120 + 33 = 163 ms. Jitter and added
    // reordering delay are not part of it, so they use up the receiver's latency.
    const int64_t deadlineNs =
        int64_t(run.condition.toReceiver.delayMs + run.latencyMs + kDeliverySlackMs) * 1000000;
    std::vector<double> latencies;
    for (uint32_t i = 0; i < frames; ++i) {
        // Meaningless for a frame that did not arrive, where the reported time is 0; the checks
        // below look at intact first. Late but intact frames do enter the percentiles.
        const int64_t latency = report.ns[i] - sentNs[i];
        const bool intact = report.ns[i] && report.size[i] == sizes[i] && report.hash[i] == hashes[i];
        const bool steady = i >= kStartUpFrames * run.clip.pace;
        if (intact && steady)
            latencies.push_back(double(latency) / 1e6);
        if (!intact || latency > deadlineNs) {
            // The flag picks which counter goes up. Within this branch an intact frame can be here
            // only for missing the deadline, so adding the flag counts late frames as a subset of
            // the lost.
            ++(steady ? o.steadyLost : o.startUpLost);
            o.late += intact;
        }
    }
    o.p50Ms = bench::Percentile(latencies, 0.5);
    o.p99Ms = bench::Percentile(latencies, 0.99);
    if (relay && mediaBytes) {
        const double feedback = double(feedbackAfter.receivedBytes - feedbackBefore.receivedBytes);
        const double forward = double(forwardAfter.receivedBytes - forwardBefore.receivedBytes);
        // Bytes to kilobits per second: 150000 bytes of feedback over 120 s make 10 kbit/s. The
        // overhead next to it is whatever the forward path carried beyond the frames themselves:
        // 1.05 MB for 1 MB of media is 5 %.
        o.feedbackKbps = feedback * 8 / 1000 / streamSeconds;
        o.forwardOverheadPercent = 100.0 * (forward - double(mediaBytes)) / double(mediaBytes);
    }
    if (packets.first)
        o.resentPercent = 100.0 * double(packets.second) / double(packets.first);
    o.cpuMsPerSecond = double(report.cpuNs) / 1e6 / streamSeconds;
    return o;
}

// Runs `runs` on `jobs` threads; the outcomes in the same order.
std::vector<SOutcome> RunAll(const std::vector<SRun>& runs, unsigned jobs)
{
    // Sized up front so that each worker writes to its own element and the vector does not move;
    // this is why no lock is needed.
    std::vector<SOutcome> outcomes(runs.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < std::max(1u, jobs); ++j)
        workers.emplace_back([&] {
            // The atomic increment hands each index to one worker, in list order. With 2 runs and
            // 3 workers, one worker draws an index past the end and leaves.
            for (size_t i; (i = next++) < runs.size();)
                outcomes[i] = RunOne(runs[i]);
        });
    for (auto& w : workers)
        w.join();
    return outcomes;
}

// ---- the conditions and the tables ----

relay::SImpairment Path(double loss, uint32_t oneWayMs)
{
    relay::SImpairment im;
    im.lossRate = loss;
    im.delayMs = oneWayMs;
    return im;
}

std::vector<SCondition> Conditions()
{
    std::vector<SCondition> c;
    // Applies the same impairment in both directions, so the receivers' feedback suffers the loss
    // too, and a one-way delay of 10 ms gives the 20 ms round trip in the name.
    const auto both = [&](const char* name, relay::SImpairment im, int limit = 0) {
        c.push_back(SCondition{name, im, im, limit});
    };
    both("clean, RTT 20 ms", Path(0, 10));
    both("random 1 %, RTT 20 ms", Path(0.01, 10));
    both("random 5 %, RTT 20 ms", Path(0.05, 10));
    both("random 10 %, RTT 20 ms", Path(0.10, 10));
    both("random 10 %, RTT 60 ms", Path(0.10, 30));
    relay::SImpairment burst = Path(0, 10);
    // The share follows from the two rates: 0.006 / (0.006 + 0.3) is 1.96 %, and the mean burst
    // length is 1 / 0.3 = 3.3.
    burst.burstEnter = 0.006; // about 2 % of datagrams, in bursts of 3.3 on average
    burst.burstLeave = 0.3;
    both("bursts ~2 % (mean 3.3), RTT 20 ms", burst);
    relay::SImpairment jitter = Path(0.02, 5);
    jitter.jitterMs = 20; // reorders whatever the jitter overtakes
    both("random 2 %, delay 5 + 0..20 ms jitter", jitter);
    relay::SImpairment reorder = Path(0.02, 10);
    reorder.reorderRate = 0.05;
    reorder.reorderMs = 10;
    both("random 2 %, 5 % reordered by 10 ms", reorder);
    relay::SImpairment capped = Path(0.01, 10);
    capped.bandwidthBitsPerSecond = 20000000;
    // 524288 bytes take about 210 ms to drain at 20 Mbit/s, longer than the default latency of 120
    // ms, so a full queue can make frames late as well as lost. The cap applies towards the
    // receiver; the way back has plain loss and delay.
    capped.queueLimitBytes = 512 << 10;
    c.push_back(SCondition{"random 1 %, 20 Mbit/s cap, RTT 20 ms", capped, Path(0.01, 10), 0});
    both("clean, RTT 20 ms, default rmem_max", Path(0, 10), kDefaultReceiveBufferLimit);
    both("random 5 %, RTT 20 ms, default rmem_max", Path(0.05, 10), kDefaultReceiveBufferLimit);
    return c;
}

const char* const kSystems[] = {"pvtp", "srt", "udp"};

// Expects out[i] to be the outcome of runs[i], as RunAll returns them. Prints one row per system,
// then a comparison of PVTP and SRT paired by seed.
void PrintConditionTable(const SCondition& c, const std::vector<SRun>& runs, const std::vector<SOutcome>& out)
{
    std::printf("\n### %s\n\n", c.name);
    std::printf("| receiver | set up | setup ms | start-up loss %% | steady loss %% | of them late %% | p50 "
                "ms | p99 ms | feedback "
                "kbit/s | forward overhead %% | resent %% | CPU ms/s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const char* system : kSystems) {
        CSeedSummary setup, startUp, steady, late, p50, p99, feedback, forward, resent, cpu;
        size_t tried = 0, setUp = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            if (runs[i].system != system || runs[i].condition.name != c.name)
                continue;
            // Runs that failed still count as tried, so they show in the "set up" column, for
            // example 9/10, but add nothing to the other columns.
            ++tried;
            const SOutcome& o = out[i];
            if (!o.setUp || !o.started)
                continue;
            ++setUp;
            // With 3596 frames at pace 1 this is 60, leaving 3536 steady ones, so 36 steady losses
            // print as 1.02 %. The minimum handles a stream shorter than the start-up, and the max
            // calls below then prevent division by zero.
            const uint32_t startFrames = std::min(o.frames, kStartUpFrames * runs[i].clip.pace);
            setup.Add(o.setupMs);
            startUp.Add(100.0 * o.startUpLost / std::max(1u, startFrames));
            steady.Add(100.0 * o.steadyLost / std::max(1u, o.frames - startFrames));
            late.Add(100.0 * o.late / std::max(1u, o.startUpLost + o.steadyLost));
            p50.Add(o.p50Ms);
            p99.Add(o.p99Ms);
            feedback.Add(o.feedbackKbps);
            forward.Add(o.forwardOverheadPercent);
            resent.Add(o.resentPercent);
            cpu.Add(o.cpuMsPerSecond);
        }
        std::printf("| %s | %zu/%zu | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", system, setUp,
                    tried, setup.Format(0).c_str(), startUp.Format(2).c_str(), steady.Format(2).c_str(),
                    late.Format(0).c_str(), p50.Format(1).c_str(), p99.Format(1).c_str(),
                    feedback.Format(1).c_str(), forward.Format(2).c_str(), resent.Format(2).c_str(),
                    cpu.Format(1).c_str());
    }
    // Seed by seed: PVTP against SRT.
    CSeedSummary cpuRatio;
    size_t compared = 0, notWorse = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].system != "pvtp" || runs[i].condition.name != c.name)
            continue;
        for (size_t j = 0; j < runs.size(); ++j) {
            if (runs[j].system != "srt" || runs[j].condition.name != c.name || runs[j].seed != runs[i].seed)
                continue;
            const SOutcome &p = out[i], &s = out[j];
            if (!p.setUp || !s.setUp || !p.started || !s.started)
                continue;
            ++compared;
            // Ties count as not worse, and late frames are included in both sums.
            notWorse += p.startUpLost + p.steadyLost <= s.startUpLost + s.steadyLost;
            cpuRatio.Add(p.cpuMsPerSecond / s.cpuMsPerSecond);
        }
    }
    std::printf("\npvtp lost no more frames than srt in %zu of %zu seeds; pvtp/srt receiver CPU %s\n",
                notWorse, compared, cpuRatio.Format(2).c_str());
    std::fflush(stdout);
}

// The highest rate, doubling, at which a 3 s stream straight to the receiver delivers every frame
// intact.
void PrintThroughput(uint32_t seeds, uint64_t firstSeed, uint32_t latencyMs)
{
    std::printf(
        "\n### Highest loss-free rate (every frame intact, late or not), loopback without the relay, 240 "
        "frames/s, 3 s per step\n\n");
    std::printf("| receiver | receive buffer | highest loss-free Mbit/s | CPU ms/s at that rate "
                "|\n|---|---|---|---|\n");
    for (int limit : {0, kDefaultReceiveBufferLimit}) {
        for (const char* system : kSystems) {
            CSeedSummary best, cpu;
            for (uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
                double rate = 0, cpuAt = NAN;
                // The clip scale is in units of 8 Mbit/s, so the steps are 64, 128, 256, 512 and
                // 1024 Mbit/s. They run one after another on this thread, so no other run competes
                // for the machine.
                for (double scale = 8; scale <= 128; scale *= 2) {
                    SRun r;
                    r.system = system;
                    r.condition = SCondition{"throughput", {}, {}, limit};
                    r.seed = seed;
                    r.seconds = 3;
                    r.latencyMs = latencyMs;
                    r.clip = SClip{uint32_t(seed), scale, 8};
                    r.direct = true;
                    const SOutcome o = RunOne(r);
                    std::fprintf(
                        stderr,
                        "%s, seed %llu, %.0f Mbit/s: %s, %u of %u frames lost (%u late), p50 %.1f ms\n",
                        system, (unsigned long long)seed, 8 * scale,
                        o.setUp && o.started ? "set up" : "not set up", o.startUpLost + o.steadyLost,
                        o.frames, o.late, o.p50Ms);
                    // Lateness is the deadline's business (the tables above); here only what never
                    // came intact counts.
                    if (!o.setUp || !o.started || o.startUpLost + o.steadyLost > o.late)
                        break;
                    // Reached when each lost frame was merely late: 5 lost with 5 late passes, 5
                    // lost with 4 late stops the search. The last passing step is kept; if the
                    // first one fails, the rate is 0 and the CPU figure NAN.
                    rate = 8 * scale;
                    cpuAt = o.cpuMsPerSecond;
                }
                best.Add(rate);
                cpu.Add(cpuAt);
            }
            std::printf("| %s | %s | %s | %s |\n", system, limit ? "default rmem_max" : "this host's",
                        best.Format(0).c_str(), cpu.Format(0).c_str());
            std::fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Set ahead of the child branch so that it holds in both roles: writing to a pipe whose reader
    // has gone gives an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc == 8 && std::strcmp(argv[1], "--child") == 0) {
        SChildArgs a;
        a.system = argv[2];
        a.port = uint16_t(std::atoi(argv[3]));
        a.frames = uint32_t(std::atoi(argv[4]));
        a.giveUpMs = uint32_t(std::atoi(argv[5]));
        a.setupMs = uint32_t(std::atoi(argv[6]));
        a.receiveBufferLimit = std::atoi(argv[7]);
        // Core error lines of the receiver would only slow the run down.
        std::freopen("/dev/null", "w", stderr);
        return RunReceiver(a);
    }
    uint32_t seconds = 120, seeds = 10, latency = 120, throughputSeeds = 3;
    uint64_t firstSeed = 1;
    unsigned jobs = 3;
    bool conditions = true, throughput = true;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        // An option that needs a value but comes last fails this test, falls through the chain and
        // is reported as unknown, so argv is not read past its end.
        const bool value = i + 1 < argc;
        if (k == "--seconds" && value)
            seconds = uint32_t(std::atoi(argv[++i]));
        else if (k == "--seeds" && value)
            seeds = uint32_t(std::atoi(argv[++i]));
        else if (k == "--first-seed" && value)
            firstSeed = std::strtoull(argv[++i], nullptr, 10);
        else if (k == "--jobs" && value)
            jobs = unsigned(std::atoi(argv[++i]));
        else if (k == "--latency" && value)
            latency = uint32_t(std::atoi(argv[++i]));
        else if (k == "--only" && value)
            only = argv[++i];
        else if (k == "--throughput-seeds" && value)
            throughputSeeds = uint32_t(std::atoi(argv[++i]));
        else if (k == "--no-throughput")
            throughput = false;
        else if (k == "--throughput-only")
            conditions = false;
        else {
            std::fprintf(stderr, "unknown argument %s\n", k.c_str());
            return 2;
        }
    }
    if (latency < 20 || latency > 2000) {
        std::fprintf(stderr, "--latency must lie within 20..2000 ms\n");
        return 2;
    }
    // Placed after the child branch, so this start-up serves the parent's senders alone. The
    // matching clean-up comes when every RunOne has returned and closed its sockets.
    srt_startup();
    srt_setloglevel(1);
    if (conditions)
        std::printf(
            "Every receiver set to a latency of %u ms (key frames too); a frame delivered later than the "
            "path's base one-way delay + %u ms + %u ms after its last datagram left the sender counts as "
            "lost. %u s of 1080p30 at 8 Mbit/s per run; seeds %llu..%llu; %u runs at once\n",
            latency, latency, kDeliverySlackMs, seconds, (unsigned long long)firstSeed,
            (unsigned long long)(firstSeed + seeds - 1), jobs);
    std::printf("Cells: median (min–max) over the seeds. Start-up: the first %u frames; steady: the rest.\n",
                kStartUpFrames);
    if (conditions) {
        for (const SCondition& c : Conditions()) {
            // A case-sensitive substring match on the condition's name: "RTT 60" picks one
            // condition, while "default rmem_max" picks two. It has no effect on the throughput
            // part.
            if (!only.empty() && std::string(c.name).find(only) == std::string::npos)
                continue;
            // The three systems of one seed side by side, so that they share the machine's load.
            std::vector<SRun> runs;
            for (uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed)
                for (const char* system : kSystems) {
                    SRun r;
                    r.system = system;
                    r.condition = c;
                    r.seed = seed;
                    r.seconds = seconds;
                    r.latencyMs = latency;
                    r.clip = SClip{uint32_t(seed), 1.0, 1};
                    runs.push_back(r);
                }
            // RunAll returns once all runs of this condition are done, so each table appears
            // complete before the next condition starts.
            PrintConditionTable(c, runs, RunAll(runs, jobs));
        }
    }
    if (throughput)
        PrintThroughput(throughputSeeds, firstSeed, latency);
    srt_cleanup();
    return 0;
}
