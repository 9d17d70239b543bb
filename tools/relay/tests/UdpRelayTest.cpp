#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "relay/UdpRelay.h"

using namespace std::chrono_literals;

namespace {

struct Endpoint
{
    Endpoint()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        const int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    ~Endpoint() { close(fd); }
    void SendTo(uint16_t to, uint32_t value)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        std::vector<uint8_t> b(100, uint8_t(value));
        memcpy(b.data(), &value, 4);
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        peer = a;
    }
    void Reply(uint32_t value)
    {
        std::vector<uint8_t> b(10);
        memcpy(b.data(), &value, 4);
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    }
    // Values received until nothing came for `quiet`.
    std::vector<uint32_t> Drain(std::chrono::milliseconds quiet = 300ms)
    {
        std::vector<uint32_t> out;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, int(quiet.count())) <= 0)
                return out;
            uint8_t b[2048];
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(fd, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 4) {
                uint32_t v;
                memcpy(&v, b, 4);
                out.push_back(v);
            }
        }
    }
    int fd;
    uint16_t port;
    sockaddr_in peer{}, from{};
};

std::vector<uint32_t> RunThrough(const relay::SImpairment& im, uint64_t seed, uint32_t count)
{
    Endpoint client, server;
    relay::SConfig c;
    c.seed = seed;
    c.serverPort = server.port;
    c.toServer = im;
    relay::CUdpRelay r(c);
    for (uint32_t i = 0; i < count; ++i) {
        client.SendTo(r.Port(), i);
        if (i % 100 == 99)
            std::this_thread::sleep_for(2ms); // stay below the socket buffers
    }
    return server.Drain();
}

} // namespace

TEST(UdpRelay, ForwardsBothWaysUntouchedWithoutImpairment)
{
    Endpoint client, server;
    relay::SConfig c;
    c.serverPort = server.port;
    relay::CUdpRelay r(c);
    for (uint32_t i = 0; i < 200; ++i)
        client.SendTo(r.Port(), i);
    const auto got = server.Drain();
    ASSERT_EQ(got.size(), 200u);
    for (uint32_t i = 0; i < 200; ++i)
        EXPECT_EQ(got[i], i);
    server.Reply(4242);
    const auto back = client.Drain();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], 4242u);
    EXPECT_EQ(r.Counters(relay::CUdpRelay::kToServer).forwarded, 200u);
}

TEST(UdpRelay, SeededLossIsRepeatableAndNearItsRate)
{
    relay::SImpairment random;
    random.lossRate = 0.1;
    const auto a = RunThrough(random, 5, 3000);
    const auto b = RunThrough(random, 5, 3000);
    EXPECT_EQ(a, b);
    EXPECT_NEAR(double(a.size()), 2700.0, 120.0);
    EXPECT_NE(RunThrough(random, 6, 3000), a);

    // Bursts: the same average loss comes in runs.
    relay::SImpairment bursty;
    bursty.burstEnter = 0.03;
    bursty.burstLeave = 0.3;
    const auto c = RunThrough(bursty, 5, 3000);
    std::set<uint32_t> got(c.begin(), c.end());
    int runs = 0, lost = 0;
    for (uint32_t i = 0; i < 3000; ++i)
        if (!got.count(i)) {
            ++lost;
            runs += (i == 0 || got.count(i - 1)) ? 1 : 0;
        }
    EXPECT_GT(lost, 100);
    EXPECT_GT(double(lost) / runs, 2.0);
}

TEST(UdpRelay, DelayJitterDuplicationAndCap)
{
    relay::SImpairment im;
    im.delayMs = 30;
    im.jitterMs = 20;
    im.duplicateRate = 1.0;
    Endpoint client, server;
    relay::SConfig c;
    c.serverPort = server.port;
    c.toServer = im;
    relay::CUdpRelay r(c);
    const auto sent = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < 100; ++i)
        client.SendTo(r.Port(), i);
    pollfd p{server.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 29ms);
    auto got = server.Drain();
    EXPECT_EQ(got.size(), 200u);
    EXPECT_FALSE(std::is_sorted(got.begin(), got.end())); // jitter reorders

    // A cap with a small queue drops the tail of a burst.
    im = relay::SImpairment{};
    im.bandwidthBitsPerSecond = 100000;
    im.queueLimitBytes = 2000;
    r.SetImpairment(relay::CUdpRelay::kToServer, im);
    for (uint32_t i = 0; i < 100; ++i)
        client.SendTo(r.Port(), i);
    got = server.Drain(500ms);
    EXPECT_LT(got.size(), 40u);
    EXPECT_GT(r.Counters(relay::CUdpRelay::kToServer).tailDropped, 50u);
}
