/*
 * Tests the relay over real loopback sockets, using numbered datagrams so that loss, order and
 * duplication can be read from the numbers that arrive. RunThrough builds a new relay for each
 * run, which lets runs with equal seeds be compared. Results are collected until the socket has
 * been quiet for a while, so that quiet time must exceed the gaps the impairment creates.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "relay/UdpRelay.h"
#include "support/LoopbackPeer.h"

using namespace std::chrono_literals;

namespace {

// A loopback peer that sends numbered datagrams, the number in their first four bytes.
struct Endpoint : test_support::CLoopbackPeer
{
    // The tests send everything before they read, so the datagrams must fit in the receive buffer
    // until Drain.
    Endpoint() { SetReceiveBuffer(4 << 20); }
    void SendTo(uint16_t to, uint32_t value)
    {
        test_support::Bytes b(100, uint8_t(value));
        memcpy(b.data(), &value, 4);
        CLoopbackPeer::SendTo(to, b);
    }
    void Reply(uint32_t value)
    {
        test_support::Bytes b(10);
        memcpy(b.data(), &value, 4);
        CLoopbackPeer::Reply(b);
    }
    // Numbers received until nothing came for `quiet`.
    std::vector<uint32_t> Drain(std::chrono::milliseconds quiet = 300ms)
    {
        std::vector<uint32_t> out;
        for (const test_support::Bytes& b : CLoopbackPeer::Drain(quiet)) {
            if (b.size() < 4)
                continue;
            uint32_t v;
            memcpy(&v, b.data(), 4);
            out.push_back(v);
        }
        return out;
    }
    const uint16_t port = Port();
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
    // The relay learns the client's address from the datagrams above, so the reply has to come
    // after them.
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
    // Loss of 0.1 leaves 2700 of 3000 on average, with a standard deviation of about 16, so 120 is
    // a wide margin.
    EXPECT_NEAR(double(a.size()), 2700.0, 120.0);
    EXPECT_NE(RunThrough(random, 6, 3000), a);

    // Bursts: the same average loss comes in runs.
    relay::SImpairment bursty;
    // The bad state holds 0.03 / (0.03 + 0.3), about 9% of the time, and loses everything: some
    // 270 of 3000, in runs of about 3.3. Independent loss at that rate would give runs of about
    // 1.1.
    bursty.burstEnter = 0.03;
    bursty.burstLeave = 0.3;
    const auto c = RunThrough(bursty, 5, 3000);
    std::set<uint32_t> got(c.begin(), c.end());
    int runs = 0, lost = 0;
    for (uint32_t i = 0; i < 3000; ++i)
        if (!got.count(i)) {
            ++lost;
            // A run begins at a lost number whose predecessor arrived.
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
    // Polling waits for the first arrival without reading it, so Drain still counts it among the
    // 200.
    pollfd p{server.Descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 29ms);
    auto got = server.Drain();
    EXPECT_EQ(got.size(), 200u);
    EXPECT_FALSE(std::is_sorted(got.begin(), got.end())); // jitter reorders

    // A cap with a small queue drops the tail of a burst.
    im = relay::SImpairment{};
    // A 100-byte datagram takes 8 ms at this rate and 2000 bytes hold 20 of them, so a quick burst
    // of 100 gets little more than 20 through. The 8 ms spacing is well within the 500 ms of
    // quiet.
    im.bandwidthBitsPerSecond = 100000;
    im.queueLimitBytes = 2000;
    r.SetImpairment(relay::CUdpRelay::kToServer, im);
    for (uint32_t i = 0; i < 100; ++i)
        client.SendTo(r.Port(), i);
    got = server.Drain(500ms);
    EXPECT_LT(got.size(), 40u);
    EXPECT_GT(r.Counters(relay::CUdpRelay::kToServer).tailDropped, 50u);
}
