#pragma once

// A UDP socket on 127.0.0.1 that plays the other side in a test (a camera, a client): it sends
// where it is told, and replies to whoever wrote to it last.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace test_support {

using Bytes = std::vector<uint8_t>;

class CLoopbackPeer
{
public:
    // Binds 127.0.0.1:`port` (0: any free port); throws std::runtime_error when it cannot.
    explicit CLoopbackPeer(uint16_t port = 0);
    ~CLoopbackPeer();
    CLoopbackPeer(const CLoopbackPeer&) = delete;
    CLoopbackPeer& operator=(const CLoopbackPeer&) = delete;

    uint16_t Port() const { return m_Port; }
    int Descriptor() const { return m_Fd; }
    // Room for a burst that arrives before the test reads it.
    void SetReceiveBuffer(int bytes);

    // The next datagram within the time; empty when none came.
    Bytes Receive(std::chrono::milliseconds timeout);
    // The next datagram that `match` accepts within the time, skipping the others; empty if none.
    Bytes ReceiveMatching(const std::function<bool(const Bytes&)>& match,
                          std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Every datagram until none came for `quiet`.
    std::vector<Bytes> Drain(std::chrono::milliseconds quiet);

    void SendTo(uint16_t port, const Bytes& bytes); // to 127.0.0.1:port
    void SendTo(const sockaddr_in& to, const Bytes& bytes);
    // To where the last datagram came from.
    void Reply(const Bytes& bytes) { SendTo(m_LastSender, bytes); }
    const sockaddr_in& LastSender() const { return m_LastSender; }

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
    sockaddr_in m_LastSender{};
    Bytes m_Buffer = Bytes(65536); // the largest datagram, made once: replies should not wait on it
};

} // namespace test_support
