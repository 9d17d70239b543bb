// The simulated camera's media sender: answers the receiver's hello with a session description,
// repeated until the receiver answers it, announces media sessions, splits frames into heads and
// fragments, keeps what it sent and resends on request, acknowledges requests and confirmations,
// repeats frame-flag reports until acknowledged, reads the receiver's statistics, and logs every
// datagram.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/pvtp/PvtpWire.h"

namespace camera_sim {

struct SPvtpSenderOptions
{
    std::string address = "127.0.0.1"; // loopback unless a test says otherwise
    uint16_t port = 0;                 // 0: any free port
    pvtp::SSessionDescription description = DefaultDescription();
    size_t datagramPayload = 1400; // bytes of frame data per record
    uint32_t keepMs = 0;           // how long sent records are kept; 0: 2 x the hello's frame delay
    bool frameFlagReports = false; // variant 1: report key frames, repeated until acknowledged
    bool resentReports = false;    // variant 1: report what was resent
    size_t wireLogLimit = 20000;   // entries kept in the wire log (oldest dropped)

    static pvtp::SSessionDescription DefaultDescription()
    {
        pvtp::SSessionDescription d;
        d.flags = 0x7FE;
        d.magic = pvtp::kMagicUDP1;
        return d;
    }
};

struct SWireEntry
{
    int64_t timeNs;
    bool outgoing;
    std::vector<uint8_t> bytes;
};

struct SSenderCounters
{
    uint64_t hellos = 0;
    uint64_t datagramsSent = 0;
    uint64_t bytesSent = 0;
    uint64_t mediaBytes = 0; // frame bytes handed to SendFrame
    uint64_t resendRequests = 0;
    uint64_t packetsResent = 0;
    uint64_t feedbackDatagrams = 0;
    uint64_t feedbackBytes = 0;
    uint64_t confirmations = 0;
    uint64_t statisticsRecords = 0;
};

class CPvtpSender
{
public:
    enum EStream
    {
        kVideo = 0,
        kAudio = 1
    };

    explicit CPvtpSender(const SPvtpSenderOptions& options);
    ~CPvtpSender();

    uint16_t Port() const { return m_Port; }
    // True once the receiver answered the session description.
    bool WaitConnected(std::chrono::milliseconds timeout);
    // Announces a media session starting at the next packet; repeated until echoed.
    void StartSession(EStream stream, uint32_t sessionId);
    bool WaitEchoed(uint32_t sessionId, std::chrono::milliseconds timeout);
    // Splits one frame into records and sends them; false before a receiver greeted.
    bool SendFrame(EStream stream, bool keyFrame, uint64_t timestamp, const std::vector<uint8_t>& bytes);
    // Hostile and scripted input: a datagram as it stands, from this port or from a second one.
    void SendRaw(const std::vector<uint8_t>& datagram);
    void SendRawFromSecondPort(const std::vector<uint8_t>& datagram);
    // Drops the first transmission of the next `count` data packets (they are kept for resends).
    void DropNextPackets(uint32_t count);

    uint64_t NextPacketNumber() const;
    pvtp::SConfig HelloConfig() const;
    SSenderCounters Counters() const;
    pvtp::SProtocolStatistics LastStatistics() const;
    std::vector<SWireEntry> WireLog() const;

private:
    struct SKept
    {
        std::vector<uint8_t> datagram;
        int64_t sentNs;
    };

    void Run();
    void OnDatagram(const uint8_t* data, size_t size, int64_t now);
    void OnResendRequest(const pvtp::SRecord& r, int64_t now);
    void SendLocked(const std::vector<uint8_t>& datagram, int64_t now);
    void SendDataLocked(std::vector<uint8_t>&& datagram, uint64_t packet, int64_t now);
    void RepeatLocked(int64_t now);
    uint64_t WidenPacket(uint64_t raw) const;
    void Log(bool outgoing, const uint8_t* data, size_t size, int64_t now);

    SPvtpSenderOptions m_Options;
    pvtp::SWidths m_Widths;
    int m_Fd = -1;
    int m_SecondFd = -1;
    uint16_t m_Port = 0;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_HavePeer = false;
    std::vector<uint8_t> m_PeerAddress; // sockaddr bytes
    bool m_Connected = false;
    std::vector<uint8_t> m_Description; // repeated until the receiver answers
    pvtp::SConfig m_HelloConfig;
    uint64_t m_NextPacket = 1;
    uint64_t m_NextFrame[2] = {0, 0};
    uint64_t m_NextFragment[2] = {0, 0};
    std::map<uint32_t, std::pair<uint8_t, std::vector<uint8_t>>> m_Starts; // id -> (selector, record)
    std::set<uint32_t> m_Echoed;
    std::map<uint64_t, SKept> m_Kept;
    std::map<uint16_t, std::vector<uint8_t>> m_Reports; // unacknowledged reports by id
    uint16_t m_NextReportId = 0;
    uint32_t m_DropNext = 0;
    int64_t m_LastRepeat = 0;
    SSenderCounters m_Counters;
    pvtp::SProtocolStatistics m_Statistics;
    std::deque<SWireEntry> m_WireLog;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

} // namespace camera_sim
