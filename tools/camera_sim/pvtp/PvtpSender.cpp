/*
 * A background thread receives while callers send from their own threads, with one mutex over the
 * shared state. Run takes in datagrams, makes a hello's source the peer and hands each to
 * OnDatagram, which answers at once and wakes the Wait calls; RepeatLocked then sends again what
 * is still unanswered. Data packets are numbered and kept for a while so that a resend request can
 * fetch them, whereas descriptions, session starts and reports carry packet number 0 and are
 * simply repeated. Log, OnDatagram, OnResendRequest, WidenPacket and the functions ending in
 * Locked need m_Mutex held by the caller.
 */
#include "camera_sim/pvtp/PvtpSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace camera_sim {

using namespace pvtp;

namespace {

// The steady clock does not jump when the wall clock is set, which the age and repeat checks rely
// on.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int BoundSocket(const std::string& address, uint16_t port, uint16_t* boundPort)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("sender: socket failed");
    // Asks for 8 MiB each way; the results are not checked, so the kernel may grant less without
    // an error here.
    const int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        throw std::runtime_error("sender: cannot bind " + address);
    }
    // With port 0 the kernel picks the port, so the real number has to be read back from the
    // socket.
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (boundPort)
        *boundPort = ntohs(a.sin_port);
    return fd;
}

// Appends `v` in `width` bytes; the width must not exceed 8, the size of the scratch array.
void Put(std::vector<uint8_t>& b, uint64_t v, unsigned width)
{
    uint8_t t[8];
    WriteLE(t, v, width);
    b.insert(b.end(), t, t + width);
}

} // namespace

CPvtpSender::CPvtpSender(const SPvtpSenderOptions& options) : m_Options(options)
{
    // The widths of the description count only when flag bit 0x2 is set, as it is in the default
    // 0x7FE; otherwise m_Widths keeps its own defaults.
    if (m_Options.description.flags & 0x2)
        m_Widths = m_Options.description.widths;
    m_Fd = BoundSocket(m_Options.address, m_Options.port, &m_Port);
    try {
        m_SecondFd = BoundSocket(m_Options.address, 0, nullptr);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the first socket must be closed by
        // hand.
        close(m_Fd);
        throw;
    }
    // Started last, because Run uses the socket and the widths straight away.
    m_Thread = std::thread(&CPvtpSender::Run, this);
}

CPvtpSender::~CPvtpSender()
{
    // Run looks at the flag once per turn and polls for at most 10 ms, so the join is short. The
    // sockets are closed only after it, while no thread can still be reading from them.
    m_Stop = true;
    if (m_Thread.joinable())
        m_Thread.join();
    close(m_Fd);
    close(m_SecondFd);
}

bool CPvtpSender::WaitConnected(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // An existing connection returns true at once, so a timeout of zero is a plain check.
    // m_Connected is never cleared again.
    return m_Changed.wait_for(lock, timeout, [this] { return m_Connected; });
}

bool CPvtpSender::WaitEchoed(uint32_t id, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Ids stay in m_Echoed for good, so a wait begun after the echo succeeds at once, and so does
    // one for an id used a second time.
    return m_Changed.wait_for(lock, timeout, [&] { return m_Echoed.count(id) > 0; });
}

uint64_t CPvtpSender::NextPacketNumber() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_NextPacket;
}

pvtp::SConfig CPvtpSender::HelloConfig() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_HelloConfig;
}

SSenderCounters CPvtpSender::Counters() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Counters;
}

pvtp::SProtocolStatistics CPvtpSender::LastStatistics() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Statistics;
}

std::vector<SWireEntry> CPvtpSender::WireLog() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return std::vector<SWireEntry>(m_WireLog.begin(), m_WireLog.end());
}

void CPvtpSender::Log(bool outgoing, const uint8_t* data, size_t size, int64_t now)
{
    if (!m_Options.wireLogLimit)
        return;
    if (m_WireLog.size() >= m_Options.wireLogLimit)
        m_WireLog.pop_front();
    // The bytes are copied because Run reuses its receive buffer for the next datagram.
    m_WireLog.push_back(SWireEntry{now, outgoing, std::vector<uint8_t>(data, data + size)});
}

void CPvtpSender::SendLocked(const std::vector<uint8_t>& d, int64_t now)
{
    if (!m_HavePeer)
        return;
    // Only a successful send is counted, but the log entry below is written either way.
    if (sendto(m_Fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(m_PeerAddress.data()),
               socklen_t(m_PeerAddress.size())) >= 0) {
        m_Counters.datagramsSent++;
        m_Counters.bytesSent += d.size();
    }
    Log(true, d.data(), d.size(), now);
}

void CPvtpSender::SendRaw(const std::vector<uint8_t>& d)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    SendLocked(d, NowNs());
}

void CPvtpSender::SendRawFromSecondPort(const std::vector<uint8_t>& d)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Bypasses SendLocked, so these datagrams appear neither in the counters nor in the wire log.
    if (m_HavePeer)
        sendto(m_SecondFd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(m_PeerAddress.data()),
               socklen_t(m_PeerAddress.size()));
}

void CPvtpSender::DropNextPackets(uint32_t count)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Replaces what is left of an earlier count rather than adding to it.
    m_DropNext = count;
}

void CPvtpSender::StartSession(EStream stream, uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<uint8_t> payload;
    // The next packet number is announced but not used up: the next data record of either stream
    // will carry it.
    Put(payload, m_NextPacket, m_Widths.packet);
    Put(payload, id, 4);
    Put(payload, 0, 8);
    std::vector<uint8_t> record;
    const uint8_t selector = stream == kVideo ? 0 : 1;
    AppendRecord(record, kSessionStart, selector, m_Widths, 0, payload.data(), payload.size());
    // Stored whether or not a peer is known. Without one SendLocked does nothing, and RepeatLocked
    // delivers the record once a receiver has greeted.
    m_Starts[id] = {selector, record};
    SendLocked(record, NowNs());
}

void CPvtpSender::SendDataLocked(std::vector<uint8_t>&& d, uint64_t packet, int64_t now)
{
    // Without a set value, packets are kept for twice the receiver's frame delay but at least 200
    // ms: a delay of 133 gives 266 ms, one of 50 gives 200 ms.
    const uint32_t keepMs =
        m_Options.keepMs ? m_Options.keepMs : std::max<uint32_t>(200, 2 * m_HelloConfig.frameDelayMs);
    // Packet numbers grow with time, so the map's first entry is the oldest and the loop can stop
    // at the first one young enough. Old packets are removed only here, when new data goes out.
    while (!m_Kept.empty() && now - m_Kept.begin()->second.sentNs > int64_t(keepMs) * 1000000)
        m_Kept.erase(m_Kept.begin());
    if (m_DropNext) {
        --m_DropNext;
        Log(true, d.data(), 0, now); // an empty entry marks the dropped transmission
    } else {
        SendLocked(d, now);
    }
    // Must come after the send, since the move empties `d`. Dropped packets are stored too, which
    // lets a resend request recover them.
    m_Kept[packet] = SKept{std::move(d), now};
}

bool CPvtpSender::SendFrame(EStream stream, bool keyFrame, uint64_t timestamp,
                            const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_HavePeer)
        return false;
    const int64_t now = NowNs();
    const uint64_t frame = m_NextFrame[stream]++;
    m_Counters.mediaBytes += bytes.size();
    // A chunk of 0 would never advance `at`, and the loop below would not end.
    const size_t chunk = std::max<size_t>(1, m_Options.datagramPayload);
    unsigned sizeWidth = 1;
    // Finds the fewest bytes, up to 4, that hold the frame size: 200 takes 1, 60000 takes 2, 70000
    // takes 3. The head's selector carries this width minus one.
    while (sizeWidth < 4 && (bytes.size() >> (8 * sizeWidth)))
        ++sizeWidth;
    const uint8_t headType = stream == kAudio ? kAudioHead : keyFrame ? kVideoKeyHead : kVideoHead;
    const uint8_t fragmentType = stream == kAudio ? kAudioFragment : kVideoFragment;
    size_t at = 0;
    bool head = true;
    // The `head` test lets an empty frame still send its head. A frame of 60000 bytes in chunks of
    // 1400 makes 43 records, the last with 1200 bytes.
    while (head || at < bytes.size()) {
        std::vector<uint8_t> payload;
        if (head) {
            Put(payload, frame, m_Widths.frame);
            Put(payload, timestamp, m_Widths.timestamp);
            Put(payload, bytes.size(), sizeWidth);
        }
        // Fragment numbers run on from frame to frame within a stream, while packet numbers are
        // shared by both streams.
        Put(payload, m_NextFragment[stream]++, m_Widths.fragment);
        const size_t take = std::min(chunk, bytes.size() - at);
        payload.insert(payload.end(), bytes.begin() + long(at), bytes.begin() + long(at + take));
        at += take;
        const uint64_t packet = m_NextPacket++;
        std::vector<uint8_t> d;
        AppendRecord(d, head ? headType : fragmentType, head ? uint8_t(sizeWidth - 1) : 0, m_Widths, packet,
                     payload.data(), payload.size());
        SendDataLocked(std::move(d), packet, now);
        head = false;
    }
    if (keyFrame && stream == kVideo && m_Options.frameFlagReports && m_Options.description.variant == 1) {
        std::vector<uint8_t> payload;
        const uint16_t id = m_NextReportId++;
        Put(payload, id, 2);
        Put(payload, frame, m_Widths.frame);
        Put(payload, 1, 2);
        std::vector<uint8_t> record;
        AppendRecord(record, kFrameFlags, 0, m_Widths, 0, payload.data(), payload.size());
        m_Reports[id] = record;
        // Sent outside SendDataLocked, so a report takes no packet number and is untouched by
        // DropNextPackets; its recovery is the repeat from m_Reports.
        SendLocked(record, now);
    }
    return true;
}

uint64_t CPvtpSender::WidenPacket(uint64_t raw) const
{
    // Requests carry numbers cut to the packet width, but m_Kept is keyed by the full count, so
    // they are widened against the last number handed out.
    uint64_t r = m_NextPacket ? m_NextPacket - 1 : 0;
    return WidenCounter(r, raw, WidthMask(m_Widths.packet));
}

void CPvtpSender::OnResendRequest(const SRecord& rec, int64_t now)
{
    CReader r(rec.payload, rec.length);
    uint16_t id = 0;
    if (!r.Read16(id))
        return;
    m_Counters.resendRequests++;
    std::vector<uint64_t> packets;
    uint64_t first = 0;
    // Variant 0 lists one number and then one-byte distances, each from that first number: 100
    // followed by 1 and 3 means 100, 101 and 103.
    if (m_Options.description.variant == 0) {
        if (!r.Read(m_Widths.packet, first))
            return;
        first = WidenPacket(first);
        packets.push_back(first);
        uint64_t d = 0;
        while (r.Read(1, d))
            packets.push_back(first + d);
    } else {
        uint64_t count = 0;
        // Variant 1 lists pairs of a number and how many more follow it: 100 with 2 means 100, 101
        // and 102.
        while (r.Read(m_Widths.packet, first) && r.Read(1, count)) {
            first = WidenPacket(first);
            for (uint64_t i = 0; i <= count; ++i)
                packets.push_back(first + i);
        }
    }
    std::vector<uint64_t> resent;
    for (uint64_t p : packets) {
        auto it = m_Kept.find(p);
        // The packet has expired or was never sent; it is skipped without a word to the receiver.
        if (it == m_Kept.end())
            continue;
        // The stored datagram goes out unchanged under its old number. Its sentNs is not renewed,
        // so a resend does not extend how long it is kept.
        SendLocked(it->second.datagram, now);
        m_Counters.packetsResent++;
        resent.push_back(p);
    }
    // Acknowledge the request id, and in variant 0 also the packet numbers dealt with.
    std::vector<uint8_t> ack;
    const uint8_t idBytes[2] = {uint8_t(id), uint8_t(id >> 8)};
    // The request id is acknowledged even if none of its packets was still held.
    AppendRecord(ack, kConfirmation, 1, m_Widths, 0, idBytes, 2);
    if (m_Options.description.variant != 1 && !packets.empty()) {
        std::vector<uint8_t> numbers;
        for (uint64_t p : packets) {
            if (numbers.size() + m_Widths.frame > 255)
                break;
            Put(numbers, p, m_Widths.frame);
        }
        AppendRecord(ack, kConfirmation, 0, m_Widths, 0, numbers.data(), numbers.size());
    }
    if (m_Options.description.variant == 1 && m_Options.resentReports && !resent.empty()) {
        std::vector<uint8_t> payload;
        const uint16_t reportId = m_NextReportId++;
        Put(payload, reportId, 2);
        // Packs consecutive numbers into runs of first number and length minus one: 5, 6, 7, 9
        // becomes (5, 2) and (9, 0). A run stops at 256 so that its length fits one byte, and runs
        // that would take the payload past 255 bytes are left out.
        for (size_t i = 0; i < resent.size() && payload.size() + m_Widths.packet + 1 <= 255;) {
            size_t run = 1;
            while (i + run < resent.size() && run < 256 && resent[i + run] == resent[i] + run)
                ++run;
            Put(payload, resent[i], m_Widths.packet);
            Put(payload, run - 1, 1);
            i += run;
        }
        std::vector<uint8_t> record;
        AppendRecord(record, kConfirmation, 2, m_Widths, 0, payload.data(), payload.size());
        m_Reports[reportId] = record;
        // The report shares the acknowledgement's datagram now; later repeats send it alone.
        ack.insert(ack.end(), record.begin(), record.end());
    }
    SendLocked(ack, now);
}

void CPvtpSender::OnDatagram(const uint8_t* data, size_t size, int64_t now)
{
    Log(false, data, size, now);
    uint32_t session = 0;
    SConfig config;
    // Every hello is answered with a freshly built description, but the connection state, counters
    // and kept packets carry on.
    if (ParseHello(data, size, session, config)) {
        m_Counters.hellos++;
        m_HelloConfig = config;
        const auto payload = BuildSessionDescriptionPayload(m_Options.description);
        m_Description.clear();
        AppendRecord(m_Description, kSessionDescription, 0, m_Widths, 0, payload.data(), payload.size());
        SendLocked(m_Description, now);
        return;
    }
    m_Counters.feedbackDatagrams++;
    m_Counters.feedbackBytes += size;
    CRecordIterator it(data, size, m_Widths);
    SRecord r;
    while (it.Next(r)) {
        switch (r.type) {
        case kSessionDescription:
            // A session description of length zero is the receiver's answer; it also ends the
            // repeats of ours.
            if (r.length == 0 && !m_Connected) {
                m_Connected = true;
                m_Changed.notify_all();
            }
            break;
        case kSessionStart: {
            uint64_t id = 0;
            CReader rd(r.payload, r.length);
            if (rd.Read(4, id)) {
                auto s = m_Starts.find(uint32_t(id));
                // The selector must match as well as the id. Erasing the start ends its repeats,
                // so a duplicate echo finds nothing and is ignored.
                if (s != m_Starts.end() && s->second.first == r.selector) {
                    m_Starts.erase(s);
                    m_Echoed.insert(uint32_t(id));
                    m_Changed.notify_all();
                }
            }
            break;
        }
        case kStatistics:
            if (ParseStatistics(r.payload, r.length, m_Statistics))
                m_Counters.statisticsRecords++;
            break;
        case kResendRequest:
            OnResendRequest(r, now);
            break;
        case kConfirmation: {
            CReader rd(r.payload, r.length);
            uint16_t id = 0;
            if (r.selector == 1) {
                // One record may list several report ids; erasing one that is already gone does
                // nothing.
                while (rd.Read16(id))
                    m_Reports.erase(id);
            } else if (rd.Read16(id)) {
                // The receiver's confirmation of packets: acknowledge its id.
                m_Counters.confirmations++;
                const uint8_t idBytes[2] = {uint8_t(id), uint8_t(id >> 8)};
                std::vector<uint8_t> ack;
                AppendRecord(ack, kConfirmation, 1, m_Widths, 0, idBytes, 2);
                SendLocked(ack, now);
            }
            break;
        }
        default:
            break;
        }
    }
}

void CPvtpSender::RepeatLocked(int64_t now)
{
    // At most one round every 50 ms, though Run calls this at least about every 10 ms.
    if (now - m_LastRepeat < 50000000)
        return;
    m_LastRepeat = now;
    // The receiver greets only until it has a description: its lost answer would otherwise leave
    // this side waiting for ever.
    if (!m_Connected && !m_Description.empty())
        SendLocked(m_Description, now);
    for (auto& s : m_Starts)
        SendLocked(s.second.second, now);
    for (auto& r : m_Reports)
        SendLocked(r.second, now);
}

void CPvtpSender::Run()
{
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<uint8_t> buf(65536);
    while (!m_Stop) {
        pollfd p{m_Fd, POLLIN, 0};
        poll(&p, 1, 10);
        // The limit per turn keeps a steady inflow from holding off the repeats and the stop
        // check.
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage from{};
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(m_Fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                break;
            // Locked per datagram and not during the poll, so that sending threads get their turn.
            std::lock_guard<std::mutex> lock(m_Mutex);
            const int64_t now = NowNs();
            // The peer is whoever greets: its hello's source.
            uint32_t s;
            SConfig c;
            // The peer has to be set before OnDatagram runs, because the answer to this same hello
            // goes to m_PeerAddress.
            if (ParseHello(buf.data(), size_t(n), s, c)) {
                m_PeerAddress.assign(reinterpret_cast<uint8_t*>(&from),
                                     reinterpret_cast<uint8_t*>(&from) + len);
                m_HavePeer = true;
            }
            OnDatagram(buf.data(), size_t(n), now);
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        RepeatLocked(NowNs());
    }
}

} // namespace camera_sim
