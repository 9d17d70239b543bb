// Loopback helpers shared by the poller and probe tests.
#pragma once

#include "media/SyncPacket.h"
#include "support/LoopbackPeer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace probe_test {

// The shared loopback peer standing in for the camera, as these tests call it.
struct LoopbackPeer : test_support::CLoopbackPeer
{
    const uint16_t port = Port();
    // One datagram within the time, or an empty vector.
    std::vector<uint8_t> Receive(int ms) { return CLoopbackPeer::Receive(std::chrono::milliseconds(ms)); }
};

inline std::vector<uint8_t> Answer(uint64_t cameraTimestamp, uint64_t packetId, size_t size = 24)
{
    SSyncPacket record;
    record.magic = SSyncPacket::kMagicValue;
    record.sessionId = 7;
    record.packetId = cameraTimestamp;
    record.sendTimeNs = packetId;
    std::vector<uint8_t> bytes(SSyncPacket::kSize);
    record.Serialize(bytes.data());
    bytes.resize(size, 0xAA);
    return bytes;
}

inline uint64_t Le64At(const std::vector<uint8_t>& b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[at + size_t(i)];
    return v;
}

// Waits, bounded, until the predicate over the guarded state holds.
template <typename Pred> bool WaitFor(std::mutex& m, std::condition_variable& cv, Pred pred, int ms = 3000)
{
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

} // namespace probe_test
