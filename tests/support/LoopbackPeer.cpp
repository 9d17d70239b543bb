/*
 * Wraps one unconnected UDP socket, so a single peer can exchange datagrams with several ports.
 * Each receive notes the sender, which is where Reply sends; a reply therefore needs a datagram
 * received first.
 */
#include "LoopbackPeer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

CLoopbackPeer::CLoopbackPeer(uint16_t port)
{
    m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (m_Fd < 0 || bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        // The destructor does not run when the constructor throws, so the socket is closed here.
        if (m_Fd >= 0)
            close(m_Fd);
        throw std::runtime_error("loopback peer: cannot bind");
    }
    socklen_t len = sizeof(a);
    // With port 0 the system chooses the port, and only the bound socket can tell which.
    getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_Port = ntohs(a.sin_port);
}

CLoopbackPeer::~CLoopbackPeer()
{
    close(m_Fd);
}

void CLoopbackPeer::SetReceiveBuffer(int bytes)
{
    setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

Bytes CLoopbackPeer::Receive(std::chrono::milliseconds timeout)
{
    pollfd p{m_Fd, POLLIN, 0};
    // A timeout and a poll error both end as an empty result.
    if (poll(&p, 1, int(timeout.count())) <= 0)
        return {};
    socklen_t len = sizeof(m_LastSender);
    const ssize_t n =
        recvfrom(m_Fd, m_Buffer.data(), m_Buffer.size(), 0, reinterpret_cast<sockaddr*>(&m_LastSender), &len);
    return Bytes(m_Buffer.begin(), m_Buffer.begin() + (n > 0 ? n : 0));
}

Bytes CLoopbackPeer::ReceiveMatching(const std::function<bool(const Bytes&)>& match,
                                     std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // Short slices let the deadline be checked, so the call may overrun it by up to 200 ms.
        // Datagrams that do not match are consumed.
        Bytes b = Receive(std::chrono::milliseconds(200));
        if (!b.empty() && match(b))
            return b;
    }
    return {};
}

std::vector<Bytes> CLoopbackPeer::Drain(std::chrono::milliseconds quiet)
{
    std::vector<Bytes> out;
    for (;;) {
        // Polls itself rather than trusting an empty Receive, because a datagram without content
        // also looks empty and would end the drain early.
        pollfd p{m_Fd, POLLIN, 0};
        if (poll(&p, 1, int(quiet.count())) <= 0)
            return out;
        out.push_back(Receive(std::chrono::milliseconds(0)));
    }
}

void CLoopbackPeer::SendTo(uint16_t port, const Bytes& bytes)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    SendTo(to, bytes);
}

void CLoopbackPeer::SendTo(const sockaddr_in& to, const Bytes& bytes)
{
    sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

} // namespace test_support
