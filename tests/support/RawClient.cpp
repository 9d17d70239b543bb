/*
 * Speaks the services' message transport directly over a Unix SOCK_SEQPACKET socket, where one
 * sendmsg carries one whole message. Request, Notify and Flood all go through Send, which encodes
 * the message, attaches descriptors and never blocks; Read and ClosedWithin take what the other
 * end sent, and only when called. A client without a socket fails its sends and reads and counts
 * as closed.
 */
#include "RawClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace test_support {

RawClient::RawClient(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating null; a longer one leaves the client
    // unconnected.
    if (path.size() >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    pyxa_ipc::Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd && connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        m_Fd = std::move(fd);
}

RawClient::RawClient(pyxa_ipc::Fd fd) : m_Fd(std::move(fd)) {}

bool RawClient::Send(pyxa_ipc::Kind kind, uint32_t type, CFTypeRef body, const std::vector<int>& fds)
{
    pyxa_ipc::Message m;
    m.kind = kind;
    m.type = type;
    // Notifications carry the id 0. A request uses up its id even when the send fails: if 5 is
    // refused, the next try goes out as 6.
    m.id = kind == pyxa_ipc::Kind::Request ? m_NextId++ : 0;
    m.body = pyxa_ipc::MakeBody(body);
    std::vector<uint8_t> bytes;
    if (!m_Fd || !pyxa_ipc::Encode(m, fds.size(), bytes, nullptr))
        return false;
    iovec iov{bytes.data(), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * pyxa_ipc::kMaxDescriptors)];
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // cmsg_len counts the header and the data, msg_controllen also the padding: for one
        // descriptor on 64-bit Linux, 20 and 24 bytes.
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test;
    // MSG_DONTWAIT makes a full socket fail with EAGAIN, which Flood looks for.
    return sendmsg(m_Fd.Get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
}

bool RawClient::Request(uint32_t type, CFTypeRef body, const std::vector<int>& fds)
{
    return Send(pyxa_ipc::Kind::Request, type, body, fds);
}

bool RawClient::Notify(uint32_t type, CFTypeRef body, const std::vector<int>& fds)
{
    return Send(pyxa_ipc::Kind::Notification, type, body, fds);
}

int RawClient::Flood(uint32_t type, CFTypeRef body, int most, std::chrono::milliseconds patience)
{
    int sent = 0;
    while (sent < most) {
        if (Request(type, body)) {
            ++sent;
            continue;
        }
        pollfd p{m_Fd.Get(), POLLOUT, 0};
        // errno is tested before poll, which can change it. `patience` starts anew at each wait,
        // so it bounds one stall and not the whole flood.
        if (!m_Fd || errno != EAGAIN || poll(&p, 1, static_cast<int>(patience.count())) <= 0 ||
            (p.revents & (POLLHUP | POLLERR)))
            break;
    }
    return sent;
}

bool RawClient::Read(pyxa_ipc::Message& out, std::chrono::milliseconds timeout)
{
    if (!m_Fd)
        return false;
    pollfd p{m_Fd.Get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    std::vector<uint8_t> buffer(pyxa_ipc::kMaxMessageSize);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * pyxa_ipc::kMaxDescriptors) + CMSG_SPACE(64)];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(m_Fd.Get(), &msg, MSG_CMSG_CLOEXEC);
    std::vector<pyxa_ipc::Fd> fds;
    for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.emplace_back(fd);
            }
    return n > 0 && pyxa_ipc::Decode(buffer.data(), static_cast<size_t>(n), std::move(fds), out, nullptr);
}

bool RawClient::ClosedWithin(std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> buffer(pyxa_ipc::kMaxMessageSize);
    while (m_Fd) {
        // Kept from going below 0, because poll takes a negative time as no limit. At 0 the socket
        // is still looked at once more.
        const auto left = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                   .count());
        pollfd p{m_Fd.Get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0) {
            const ssize_t n = recv(m_Fd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            // A read of 0 is an orderly end; errors other than these two, such as a reset
            // connection, count as closed too.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return true;
            continue; // a message: read past it
        }
        if (left == 0)
            return false;
    }
    return true;
}

} // namespace test_support
