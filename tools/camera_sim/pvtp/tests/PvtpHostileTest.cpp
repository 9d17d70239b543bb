#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "PvtpLoopback.h"

using namespace pvtpe2e;
using camera_sim::CPvtpSender;

namespace {

// Resident memory of this process in kilobytes.
long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

void Put(Bytes& b, uint64_t v, unsigned width)
{
    uint8_t t[8];
    pvtp::WriteLE(t, v, width);
    b.insert(b.end(), t, t + width);
}

Bytes Rec(uint8_t type, uint8_t selector, uint64_t packet, const Bytes& payload)
{
    Bytes out;
    pvtp::AppendRecord(out, type, selector, pvtp::SWidths{}, packet, payload.data(), payload.size());
    return out;
}

Bytes Head(uint64_t packet, uint64_t frame, uint64_t ts, uint64_t size, uint64_t fragment)
{
    Bytes p;
    Put(p, frame, 4);
    Put(p, ts, 8);
    Put(p, size, 4);
    Put(p, fragment, 4);
    p.resize(p.size() + 100, 0xAB);
    return Rec(pvtp::kVideoHead, 3, packet, p);
}

} // namespace

// Descriptions the receiver must refuse: it keeps greeting and connects on the first good one.
TEST(PvtpHostile, RefusedDescriptionsKeepTheReceiverGreeting)
{
    struct Case
    {
        const char* name;
        std::function<void(pvtp::SSessionDescription&)> spoil;
    } cases[] = {
        {"bad magic", [](pvtp::SSessionDescription& d) { d.magic = 0x32504455; }},
        {"zero video rate", [](pvtp::SSessionDescription& d) { d.videoRateNumerator = 0; }},
        {"zero audio rate", [](pvtp::SSessionDescription& d) { d.audioRateNumerator = 0; }},
        {"width above 8", [](pvtp::SSessionDescription& d) { d.widths.timestamp = 16; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCollector observer;
        camera_sim::SPvtpSenderOptions options;
        c.spoil(options.description);
        SLink link(observer, options, relay::SImpairment{}, relay::SImpairment{}, 1);
        // Each hello is answered with the description: a third hello shows two refused.
        ASSERT_TRUE(WaitUntil([&] { return link.sender->Counters().hellos >= 3; }, 30s));
        EXPECT_FALSE(link.sender->WaitConnected(0ms));
        std::lock_guard<std::mutex> l(observer.m);
        EXPECT_EQ(observer.connects, 0);
    }
    // A description shorter than its flags announce (the sender's own ones are refused).
    CCollector observer;
    camera_sim::SPvtpSenderOptions options;
    options.description.magic = 0;
    SLink link(observer, options, relay::SImpairment{}, relay::SImpairment{}, 1);
    Bytes shortDescription;
    Put(shortDescription, 0x7FE, 4);
    Put(shortDescription, pvtp::kMagicUDP1, 4);
    Put(shortDescription, 0x3333, 4);
    ASSERT_TRUE(WaitUntil([&] { return link.sender->Counters().hellos >= 1; }, 30s));
    const uint64_t hellos = link.sender->Counters().hellos;
    link.sender->SendRaw(Rec(pvtp::kSessionDescription, 0, 0, shortDescription));
    ASSERT_TRUE(WaitUntil([&] { return link.sender->Counters().hellos >= hellos + 2; }, 30s));
    std::lock_guard<std::mutex> l(observer.m);
    EXPECT_EQ(observer.connects, 0);
}

// Forged and malformed input of every kind, then a genuine stream: the stream still comes
// through, nothing crashes (this runs under AddressSanitizer in CI) and memory stays bounded.
TEST(PvtpHostile, HostileInputLeavesTheStreamWorkingAndMemoryBounded)
{
    CCollector observer;
    camera_sim::SPvtpSenderOptions options;
    options.description.variant = 1;
    // A latency long enough that a loaded machine's stalls and the resends they cause still
    // land in time: how many genuine frames come out must not depend on the machine's speed.
    SLink link(observer, options, relay::SImpairment{}, relay::SImpairment{}, 1, 2000);
    ASSERT_TRUE(link.sender->WaitConnected(10s));
    link.sender->StartSession(CPvtpSender::kVideo, 1);
    ASSERT_TRUE(link.sender->WaitEchoed(1, 10s));
    const long before = ResidentKb();
    auto& s = *link.sender;
    std::mt19937 rng(99);
    for (int round = 0; round < 20; ++round) {
        // Session-start flood: about 100 distinct starts per datagram.
        Bytes flood;
        for (int i = 0; i < 100; ++i) {
            Bytes p;
            Put(p, 1000000 + round * 100 + i, 4);
            Put(p, uint32_t(rng()), 4);
            Put(p, 0, 8);
            const Bytes r = Rec(pvtp::kSessionStart, uint8_t(i % 2), 0, p);
            flood.insert(flood.end(), r.begin(), r.end());
        }
        s.SendRaw(flood);
        // Heads announcing 4 GB and 16 MB frames, far-ahead frame numbers, duplicates.
        s.SendRaw(Head(10 + round, 5, 0, 0xFFFFFFFF, 500 + round));
        s.SendRaw(Head(11 + round, 5000 + 10 * round, 0, 16u << 20, 600 + round));
        s.SendRaw(Head(12 + round, 0x7FFFFFF0, 0, 64, 700 + round));
        s.SendRaw(Head(12 + round, 0x7FFFFFF0, 0, 64, 700 + round));
        // A record longer than its datagram, 1-byte and empty datagrams, fragments without heads.
        Bytes longRecord = Rec(pvtp::kVideoFragment, 0, 20 + round, Bytes(50, 1));
        longRecord[5] = 0xFF;
        s.SendRaw(longRecord);
        s.SendRaw(Bytes{0x09});
        s.SendRaw(Bytes{});
        Bytes frag;
        Put(frag, 900 + round, 4);
        frag.resize(1000, 7);
        s.SendRaw(Rec(pvtp::kVideoFragment, 0, 30 + round, frag));
        // Random bytes.
        for (int i = 0; i < 50; ++i) {
            Bytes junk(rng() % 1500);
            for (auto& x : junk)
                x = uint8_t(rng());
            s.SendRaw(junk);
        }
        s.SendRawFromSecondPort(Head(40 + round, 0, 0, 0xFFFFFFFF, 800 + round));
        std::this_thread::sleep_for(10ms);
    }
    // Now the camera's genuine stream, in a new session.
    std::this_thread::sleep_for(400ms);
    s.StartSession(CPvtpSender::kVideo, 2);
    ASSERT_TRUE(s.WaitEchoed(2, 10s));
    const auto clip = MakeClip(45, 21);
    for (size_t i = 0; i < clip.size(); ++i) {
        s.SendFrame(CPvtpSender::kVideo, i % 30 == 0, 100000 + i * 1001, clip[i]);
        std::this_thread::sleep_for(33ms);
    }
    ASSERT_TRUE(observer.WaitFor(
        [&] { return !observer.video.empty() && observer.video.back().timestamp == 100000 + 44 * 1001; },
        30s));
    std::lock_guard<std::mutex> l(observer.m);
    size_t genuine = 0;
    for (const auto& f : observer.video)
        if (f.timestamp >= 100000 && (f.timestamp - 100000) % 1001 == 0 &&
            (f.timestamp - 100000) / 1001 < 45) {
            EXPECT_EQ(f.data, clip[(f.timestamp - 100000) / 1001]);
            ++genuine;
        }
    EXPECT_GE(genuine, 43u);
    // The receiver's bounded structures (a 64 MB frame budget among them) fit well inside this.
    EXPECT_LT(ResidentKb() - before, 400 * 1024);
}
