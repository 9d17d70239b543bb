#include "media/LogStream.h"
#include "media/Socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

int FamilyOf(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family;
}

uint16_t PortOf(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A plain loopback peer bound to a free port.
struct Peer
{
    int fd = -1;
    uint16_t port = 0;
    explicit Peer(int family)
    {
        fd = socket(family, SOCK_DGRAM, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            len = sizeof(*in6);
        }
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
        port = PortOf(fd);
    }
    ~Peer() { ::close(fd); }
    void SendTo(uint16_t toPort, const std::string& text)
    {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        if (ss.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(toPort);
        else
            reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(toPort);
        ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
                  static_cast<ssize_t>(text.size()));
    }
};

std::string ReceiveWithin(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return {};
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

TEST(UDPSocket, DescriptorFamilyFollowsHostText)
{
    const struct
    {
        const char* host;
        bool ok;
        int family;
        bool looksUp;
    } cases[] = {
        {"127.0.0.1", true, AF_INET, true},
        {"::1", true, AF_INET6, true},
        {"", true, AF_INET6, false},
        {"localhost", false, 0, true}, // numeric hosts only
    };
    for (const auto& c : cases) {
        UDPSocket s(c.host, 0);
        EXPECT_EQ(s.createDescriptor(), c.ok) << c.host;
        if (!c.ok) {
            EXPECT_EQ(s.getDescriptor(), -1);
            continue;
        }
        EXPECT_EQ(FamilyOf(s.getDescriptor()), c.family) << c.host;
        EXPECT_EQ(s.getLocalAddress() != nullptr, c.looksUp) << c.host;
        if (c.looksUp) {
            EXPECT_EQ(s.getLocalAddress()->addressText, c.host);
        }

        // A second call leaves the open descriptor as it is.
        const int fd = s.getDescriptor();
        EXPECT_FALSE(s.createDescriptor());
        EXPECT_EQ(s.getDescriptor(), fd);
        EXPECT_GE(fcntl(fd, F_GETFD), 0);
    }
}

TEST(UDPSocket, ConnectedSocketTakesOnlyItsPeer)
{
    for (const auto& [host, family] :
         {std::pair<std::string, int>{"127.0.0.1", AF_INET}, {"::1", AF_INET6}}) {
        Peer camera(family), stranger(family);
        UDPSocket s(host, 0);
        ASSERT_TRUE(s.createDescriptor());
        ASSERT_TRUE(s.bind(host, 0)) << host;
        ASSERT_TRUE(s.connect(host, camera.port, "")) << host;
        ASSERT_TRUE(s.setNonBlockMode());
        const uint16_t local = PortOf(s.getDescriptor());

        stranger.SendTo(local, "forged");
        camera.SendTo(local, "genuine");
        EXPECT_EQ(ReceiveWithin(s.getDescriptor(), 1000), "genuine") << host;
        EXPECT_EQ(ReceiveWithin(s.getDescriptor(), 50), "") << host;

        ASSERT_EQ(send(s.getDescriptor(), "hi", 2, 0), 2);
        EXPECT_EQ(ReceiveWithin(camera.fd, 1000), "hi");
    }
}

TEST(UDPSocket, FailuresReportedByResult)
{
    UDPSocket closed("127.0.0.1", 0);
    EXPECT_FALSE(closed.bind("127.0.0.1", 0));
    EXPECT_FALSE(closed.connect("127.0.0.1", 9, ""));
    EXPECT_FALSE(closed.setNonBlockMode());
    EXPECT_FALSE(closed.setReuseAddress(1));
    EXPECT_FALSE(closed.setReceiveLowWatermark(1));

    // The local address owns no interface: no scope for a link-local peer, so no connect.
    UDPSocket any("::", 0);
    ASSERT_TRUE(any.createDescriptor());
    EXPECT_FALSE(any.connect("fe80::1", 9, ""));

    // An IPv6 bind needs an address of an interface.
    UDPSocket unowned("::", 0);
    ASSERT_TRUE(unowned.createDescriptor());
    EXPECT_FALSE(unowned.bind("::", 0));

    UDPSocket bad("127.0.0.1", 0);
    ASSERT_TRUE(bad.createDescriptor());
    EXPECT_FALSE(bad.connect("camera.invalid", 9, ""));
}

std::vector<std::string> g_lines;
void Collect(const char* text)
{
    g_lines.emplace_back(text);
}

TEST(UDPSocket, OptionsAndTheirLogLines)
{
    g_lines.clear();
    LogStream::SetLineSink(&Collect);
    {
        UDPSocket s("127.0.0.1", 5000);
        ASSERT_TRUE(s.createDescriptor());
        EXPECT_TRUE(s.setNetServiceType(4));
        EXPECT_FALSE(s.setNetServiceType(99));
        EXPECT_TRUE(s.setReuseAddress(1));
        // Already 1: no set call, which this system would refuse for the send side.
        EXPECT_TRUE(s.setSendLowWatermark(1));
        EXPECT_TRUE(s.setReceiveLowWatermark(1));
    }
    LogStream::SetLineSink(nullptr);
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], "Creating UDP socket with host: 127.0.0.1 and port: 5000\n");
    EXPECT_EQ(g_lines[1].rfind("Socket::setNetServiceType 99 failed with errno ", 0), 0u) << g_lines[1];
    EXPECT_EQ(g_lines[2], "UDPSocket::~UDPSocket()\n");
}

TEST(UDPSocket, OpenConnectedReplacesDescriptor)
{
    Peer camera(AF_INET);
    UDPSocket s("127.0.0.1", 0);
    ASSERT_TRUE(s.createDescriptor());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(s.openConnected(reinterpret_cast<sockaddr*>(&to), camera.port));
    ASSERT_EQ(send(s.getDescriptor(), "x", 1, 0), 1);
    EXPECT_EQ(ReceiveWithin(camera.fd, 1000), "x");
}

} // namespace
