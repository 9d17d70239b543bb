// A seeded UDP relay that stands between a client and a server and impairs what passes: random
// and bursty loss, delay with jitter (which reorders), extra reordering, duplication and a
// bandwidth cap with a tail-drop queue. Protocol-agnostic; one client (the last one that wrote).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace relay {

struct SImpairment
{
    double lossRate = 0;        // per datagram, in the good state
    double burstEnter = 0;      // good -> bad per datagram (0: no bursts)
    double burstLeave = 0.3;    // bad -> good per datagram
    double burstLossRate = 1.0; // per datagram, in the bad state
    uint32_t delayMs = 0;
    uint32_t jitterMs = 0;  // uniform extra delay in [0, jitter]
    double reorderRate = 0; // chance to hold a datagram back by reorderMs more
    uint32_t reorderMs = 5;
    double duplicateRate = 0;
    uint64_t bandwidthBitsPerSecond = 0; // 0: unlimited
    size_t queueLimitBytes = 4u << 20;   // tail drop beyond this many queued bytes
    // Scripted drops (tests): true drops the datagram. Called on the relay's thread with its lock
    // held, so it must not call the relay.
    std::function<bool(const uint8_t* data, size_t size)> dropIf;
};

struct SConfig
{
    uint64_t seed = 1;
    std::string listenAddress = "127.0.0.1"; // the client writes here
    uint16_t listenPort = 0;                 // 0: any free port
    std::string serverAddress = "127.0.0.1";
    uint16_t serverPort = 0;
    SImpairment toServer;
    SImpairment toClient;
};

struct SCounters
{
    uint64_t received = 0;
    uint64_t receivedBytes = 0;
    uint64_t dropped = 0; // lost by the impairment
    uint64_t tailDropped = 0;
    uint64_t duplicated = 0;
    uint64_t forwarded = 0;
    uint64_t forwardedBytes = 0;
};

class CUdpRelay
{
public:
    enum EDirection
    {
        kToServer = 0,
        kToClient = 1
    };

    // Throws std::runtime_error when a socket cannot be set up. Starts forwarding at once.
    explicit CUdpRelay(const SConfig& config);
    ~CUdpRelay();

    uint16_t Port() const { return m_Port; }
    SCounters Counters(EDirection direction) const;
    // Impairments can change while running (takes effect for datagrams received afterwards).
    void SetImpairment(EDirection direction, const SImpairment& impairment);
    void Stop();

private:
    struct Impl;
    Impl* m_Impl;
    uint16_t m_Port = 0;
};

} // namespace relay
