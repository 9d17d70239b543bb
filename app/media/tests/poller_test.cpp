#include "media/PollingManager.h"
#include "media/Socket.h"
#include "probe_fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace probe_test;

namespace {

struct Recorder : IPollingManager::IObserver
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint64_t, uint64_t>> packets; // (camera time stamp, arrival)
    std::vector<uint16_t> closed;
    std::vector<std::pair<uint16_t, int>> errors;

    void onClosed(uint16_t fd) override
    {
        std::lock_guard<std::mutex> l(m);
        closed.push_back(fd);
        cv.notify_all();
    }
    void onError(uint16_t fd, int err) override
    {
        std::lock_guard<std::mutex> l(m);
        errors.emplace_back(fd, err);
        cv.notify_all();
    }
    void onPacket(uint16_t, std::unique_ptr<CSyncPacket>& packet) override
    {
        std::lock_guard<std::mutex> l(m);
        packets.emplace_back(packet->GetTimestamp(), packet->GetArrivalTime());
        cv.notify_all();
    }
    size_t PacketCount()
    {
        std::lock_guard<std::mutex> l(m);
        return packets.size();
    }
};

// A connected, non-blocking client socket and its camera on loopback.
struct Link
{
    LoopbackPeer camera;
    UDPSocket client{"127.0.0.1", 0};
    uint16_t clientPort = 0;
    Link()
    {
        EXPECT_TRUE(client.createDescriptor());
        EXPECT_TRUE(client.bind("127.0.0.1", 0));
        EXPECT_TRUE(client.connect("127.0.0.1", camera.port, ""));
        EXPECT_TRUE(client.setNonBlockMode());
        sockaddr_in in{};
        socklen_t len = sizeof(in);
        getsockname(client.getDescriptor(), reinterpret_cast<sockaddr*>(&in), &len);
        clientPort = ntohs(in.sin_port);
    }
    uint16_t Fd() const { return uint16_t(client.getDescriptor()); }
    // Sent datagrams are queued on loopback before this returns.
    void Queue(const std::vector<uint8_t>& bytes) { camera.SendTo(clientPort, bytes); }
};

TEST(Poller, DrainsOneWakeUpWithOneArrivalTime)
{
    Recorder rec;
    Link link;
    for (uint64_t ts : {10, 11, 12})
        link.Queue(Answer(ts, ts));
    CPollingKQueue poller(&rec);
    ASSERT_TRUE(poller.IsRunning());
    ASSERT_TRUE(poller.AddEvent(link.Fd()));
    ASSERT_TRUE(WaitFor(rec.m, rec.cv, [&] { return rec.packets.size() == 3; }));
    std::lock_guard<std::mutex> l(rec.m);
    EXPECT_EQ(rec.packets[0].first, 10u);
    EXPECT_EQ(rec.packets[2].first, 12u);
    EXPECT_EQ(rec.packets[0].second, rec.packets[1].second);
    EXPECT_EQ(rec.packets[1].second, rec.packets[2].second);
    EXPECT_TRUE(rec.errors.empty());
}

TEST(Poller, OddDatagrams)
{
    Recorder rec;
    Link link;
    CPollingKQueue poller(&rec);
    ASSERT_TRUE(poller.AddEvent(link.Fd()));
    link.Queue(Answer(1, 1, 23));                     // short: dropped, ends the drain
    link.Queue(Answer(2, 2, 25));                     // long: read as its first 24 bytes
    link.Queue(Answer(CSyncPacket::kNoTimestamp, 3)); // no time stamp: reaches no observer
    link.Queue(Answer(4, 4));
    ASSERT_TRUE(WaitFor(rec.m, rec.cv, [&] { return rec.packets.size() == 2; }));
    usleep(50000);
    std::lock_guard<std::mutex> l(rec.m);
    ASSERT_EQ(rec.packets.size(), 2u);
    EXPECT_EQ(rec.packets[0].first, 2u);
    EXPECT_EQ(rec.packets[1].first, 4u);
    EXPECT_TRUE(rec.closed.empty());
}

TEST(Poller, EmptyDatagramFirstClosesTheSocket)
{
    Recorder rec;
    Link link;
    link.Queue({});
    link.Queue(Answer(5, 5));
    CPollingKQueue poller(&rec);
    ASSERT_TRUE(poller.AddEvent(link.Fd()));
    ASSERT_TRUE(WaitFor(rec.m, rec.cv, [&] { return !rec.closed.empty(); }));
    usleep(50000);
    std::lock_guard<std::mutex> l(rec.m);
    EXPECT_EQ(rec.closed, std::vector<uint16_t>{link.Fd()});
    EXPECT_TRUE(rec.packets.empty()); // no longer watched
    // Removing it again fails: it is gone already.
    EXPECT_FALSE(poller.RemoveEvent(link.Fd()));
}

TEST(Poller, EmptyDatagramAfterAnAnswerOnlyEndsTheDrain)
{
    Recorder rec;
    Link link;
    link.Queue(Answer(6, 6));
    link.Queue({});
    link.Queue(Answer(7, 7));
    CPollingKQueue poller(&rec);
    ASSERT_TRUE(poller.AddEvent(link.Fd()));
    // The empty datagram is consumed by the drain it ends; the next answer comes at the next wake-up.
    ASSERT_TRUE(WaitFor(rec.m, rec.cv, [&] { return rec.packets.size() == 2; }));
    std::lock_guard<std::mutex> l(rec.m);
    EXPECT_EQ(rec.packets[0].first, 6u);
    EXPECT_EQ(rec.packets[1].first, 7u);
    EXPECT_TRUE(rec.closed.empty());
}

TEST(Poller, RefusedPortKeepsTheSocketWatched)
{
    Recorder rec;
    uint16_t cameraPort = 0;
    {
        LoopbackPeer gone; // the camera's port, closed again
        cameraPort = gone.port;
    }
    UDPSocket client("127.0.0.1", 0);
    ASSERT_TRUE(client.createDescriptor());
    ASSERT_TRUE(client.bind("127.0.0.1", 0));
    ASSERT_TRUE(client.connect("127.0.0.1", cameraPort, ""));
    ASSERT_TRUE(client.setNonBlockMode());
    const uint16_t fd = uint16_t(client.getDescriptor());
    CPollingKQueue poller(&rec);
    ASSERT_TRUE(poller.AddEvent(fd));
    // The send draws an ICMP port-unreachable, read back as ECONNREFUSED.
    ASSERT_EQ(send(fd, "x", 1, 0), 1);
    usleep(50000);

    // The camera comes back on the same port and answers.
    const int back = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(cameraPort);
    ASSERT_EQ(bind(back, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    socklen_t len = sizeof(in);
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    const auto answer = Answer(8, 8);
    sendto(back, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&in), sizeof(in));
    close(back);
    ASSERT_TRUE(WaitFor(rec.m, rec.cv, [&] { return rec.packets.size() == 1; }));
    std::lock_guard<std::mutex> l(rec.m);
    ASSERT_EQ(rec.errors.size(), 1u); // reported, and still watched
    EXPECT_EQ(rec.errors[0], std::make_pair(fd, int(ECONNREFUSED)));
    EXPECT_TRUE(rec.closed.empty());
}

TEST(Poller, RegistrationFailuresAndPromptDestruction)
{
    Recorder rec;
    {
        CPollingKQueue poller(&rec);
        EXPECT_FALSE(poller.AddEvent(9999));    // not a descriptor
        EXPECT_FALSE(poller.RemoveEvent(9999)); // never added
        usleep(20000);                          // the thread is in its wait now
    }
    // The destructor ended the wait and the thread closed the kqueue; nothing was reported.
    EXPECT_TRUE(rec.errors.empty());
}

} // namespace
