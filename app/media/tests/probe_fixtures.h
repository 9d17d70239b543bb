// Loopback helpers shared by the poller and probe tests.
#pragma once

#include "media/SyncPacket.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace probe_test {

// A plain IPv4 loopback UDP socket standing in for the camera.
struct LoopbackPeer
{
    int fd = -1;
    uint16_t port = 0;
    sockaddr_in last{}; // where the last datagram came from

    LoopbackPeer()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in));
        socklen_t len = sizeof(in);
        getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
        port = ntohs(in.sin_port);
    }
    ~LoopbackPeer() { close(fd); }

    void SendTo(uint16_t toPort, const std::vector<uint8_t>& bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(toPort);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    void Reply(const std::vector<uint8_t>& bytes) const
    {
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&last), sizeof(last));
    }
    // One datagram within the time, or an empty vector.
    std::vector<uint8_t> Receive(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return {};
        std::vector<uint8_t> buf(64);
        socklen_t len = sizeof(last);
        const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&last), &len);
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }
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
