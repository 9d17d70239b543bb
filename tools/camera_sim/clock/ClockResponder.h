// The simulated camera's clock-probe responder: answers each 16-byte "CMRP" request with a
// 24-byte record (magic, session, camera time in 960 kHz ticks, the request's packet id), after
// an adjustable delay, and can misbehave on request.
#pragma once

#include "camera_sim/clock/CameraClock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace camera_sim {

enum class EReplyShape
{
    Normal,      // 24 bytes
    Short,       // 23 bytes
    Long,        // 25 bytes
    Empty,       // 0 bytes
    NoTimestamp, // the time stamp all ones
    UnknownId,   // answers an identifier that was never asked
};

struct ClockResponderOptions
{
    std::string address = "127.0.0.1"; // loopback unless a test namespace says otherwise
    uint16_t port = 0;                 // 0: any free port
    int64_t offsetNs = 0;
    double driftPpm = 0;
    // Each answer leaves after delay + a uniform share of jitter. A small delay by default: an
    // answer faster than the prober can note its request is of no use to anyone.
    uint32_t delayUs = 200;
    uint32_t jitterUs = 0;
    double dropRate = 0;      // answers never sent
    double duplicateRate = 0; // answers sent twice
    EReplyShape shape = EReplyShape::Normal;
    bool silent = false; // read requests, answer none
    uint64_t seed = 1;
};

class CClockResponder
{
public:
    // Binds and starts answering; throws std::runtime_error when the address cannot be bound.
    explicit CClockResponder(const ClockResponderOptions& options = {});
    ~CClockResponder();

    uint16_t GetPort() const { return m_Port; }
    CCameraClock& Clock() { return m_Clock; }

    void SetDelay(uint32_t delayUs, uint32_t jitterUs);
    void SetShape(EReplyShape shape);
    void SetSilent(bool silent);
    void SetDropRate(double rate);
    void SetDuplicateRate(double rate);
    // Closes the port: the prober's sends are then refused.
    void ClosePort();

    uint64_t GetRequestCount() const { return m_Requests.load(); }
    uint64_t GetAnswerCount() const { return m_Answers.load(); }
    // Packet identifiers of the latest requests (at most 1024), oldest first.
    std::vector<uint64_t> GetPacketIds() const;

private:
    struct Pending
    {
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> to; // socket address of the requester
    };

    void Run();
    void OnRequest(const uint8_t* data, size_t size, const void* from, unsigned fromLength);
    void SendDue(uint64_t nowNs);

    CCameraClock m_Clock;
    int m_Fd = -1;
    int m_WakeFd = -1;
    uint16_t m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::atomic<uint64_t> m_Requests{0};
    std::atomic<uint64_t> m_Answers{0};

    mutable std::mutex m_Mutex; // options, ids and the outgoing queue
    ClockResponderOptions m_Options;
    std::mt19937_64 m_Random;
    std::vector<uint64_t> m_Ids;
    std::multimap<uint64_t, Pending> m_Outgoing; // by due host time
    std::thread m_Thread;
};

} // namespace camera_sim
