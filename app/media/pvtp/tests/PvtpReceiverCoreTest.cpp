#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>

#include "PvtpCoreFixture.h"

using namespace pvtp;
using namespace pvtptest;

namespace {

Bytes Fill(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed * 31 + i);
    return b;
}

} // namespace

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class PvtpReassembly : public CoreFixture
{
protected:
    void SetUp() override
    {
        Make();
        Start(0, 1, 77);
        Start(1, 1, 78);
    }
    // Frame n at its media time (30000/1001), arriving on time.
    void ArriveOnTime(uint64_t n) { At(int64_t(n) * 1001 / 30); }
};

TEST_F(PvtpReassembly, DescriptionIsAcceptedOnceAndThenOnlyAnswered)
{
    EXPECT_TRUE(core->Connected());
    EXPECT_EQ(listener.accepted, 1);
    Feed(DescriptionRecord(FullDescription(w, 1, true)));
    EXPECT_EQ(listener.accepted, 1);
    EXPECT_EQ(listener.repeated, 1);
    EXPECT_EQ(core->Variant(), 0u); // the first description holds

    Make({}, 0, false, false);
    SSessionDescription bad = FullDescription(w, 0, false);
    bad.magic = 0x32504455;
    Feed(DescriptionRecord(bad));
    EXPECT_FALSE(core->Connected());
    SSessionDescription zero = FullDescription(w, 0, false);
    zero.videoRateNumerator = 0;
    Feed(DescriptionRecord(zero));
    EXPECT_FALSE(core->Connected());
    EXPECT_EQ(listener.accepted, 0);
}

TEST_F(PvtpReassembly, SingleRecordFrameIsReadyAtOnceAndFragmentsFillInAnyOrder)
{
    const Bytes f0 = Fill(100, 0);
    Feed(Head(kVideoKeyHead, 1, 0, 0, 100, 0, f0));
    const auto first = Delivered(); // no output pass needed
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(*first.front()->data, f0);
    EXPECT_TRUE(first.front()->keyFrame);

    // Frame 1: head 10 bytes, fragments 2 and 3 arrive first (3 before 2), 3 carries too much.
    const Bytes f1 = Fill(30, 1);
    ArriveOnTime(1);
    Feed(Fragment(kVideoFragment, 4, 3, Bytes(f1.begin() + 20, f1.end()) + Bytes{9, 9, 9}));
    Feed(Fragment(kVideoFragment, 3, 2, Bytes(f1.begin() + 10, f1.begin() + 20)));
    EXPECT_EQ(core->Statistics().videoBytes, 100u + 13 + 10); // head copy, then waiting bytes
    Feed(Head(kVideoHead, 2, 1, 1001, 30, 1, Bytes(f1.begin(), f1.begin() + 10)));
    auto out = Output();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(*out[0]->data, f1);
    EXPECT_FALSE(out[0]->keyFrame);
    EXPECT_EQ(core->FrameCounters(kVideo).lost, 0u);
}

TEST_F(PvtpReassembly, PlayoutDeadlines)
{
    // The first frame sets the stream's position and comes out at once: the numbers before it
    // were never the stream's, and are not lost.
    Feed(Head(kVideoHead, 1, 5000, 0, 4, 0, Fill(4, 0)));
    ASSERT_EQ(Delivered().size(), 1u);

    // Frame 5001 never comes; 5002 is complete and waits for its deadline (133 ms after its time).
    ArriveOnTime(2);
    Feed(Head(kVideoHead, 2, 5002, 2002, 4, 1, Fill(4, 2)));
    At(66 + 100);
    EXPECT_TRUE(Output().empty());
    At(66 + 140);
    auto out = Output();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->timestamp, 2002u);
    EXPECT_EQ(core->FrameCounters(kVideo).lost, 1u);

    // Frames 5003 and 5004 incomplete: once overdue, 5003 is dropped and 5004 (the newest) is
    // kept: its last fragment still completes it, and it comes out next.
    ArriveOnTime(3);
    Feed(Head(kVideoHead, 3, 5003, 3003, 8, 2, Fill(4, 3)));
    ArriveOnTime(4);
    Feed(Head(kVideoHead, 5, 5004, 4004, 8, 4, Fill(4, 4)));
    At(133 + 140);
    EXPECT_TRUE(Output().empty());
    EXPECT_EQ(core->FrameCounters(kVideo).lost, 2u);
    Feed(Fragment(kVideoFragment, 6, 5, Fill(4, 44)));
    out = Output();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->timestamp, 4004u);
    EXPECT_EQ(core->FrameCounters(kVideo).lost, 2u);

    // A key-frame head gets twice the delay; a frame-flags report can make an ordinary head key.
    ArriveOnTime(6);
    Feed(Head(kVideoKeyHead, 7, 5006, 6006, 4, 6, Fill(4, 6)));
    At(200 + 200);
    EXPECT_TRUE(Output().empty());
    At(200 + 270);
    out = Output();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->timestamp, 6006u);

    ArriveOnTime(8);
    Feed(Head(kVideoHead, 9, 5008, 8008, 4, 8, Fill(4, 8)));
    Bytes report;
    Put(report, 1, 2);
    Put(report, 5008, w.frame);
    Put(report, 1, 2);
    Feed(Record(kFrameFlags, 0, w, 0, report));
    At(266 + 200);
    EXPECT_TRUE(Output().empty());
    At(266 + 270);
    ASSERT_EQ(Output().size(), 1u);
    EXPECT_EQ(core->FrameCounters(kVideo).lost, 4u);

    // Whatever its timestamp says, a frame waits no longer than both delays together: then the
    // frames before it are given up.
    ArriveOnTime(11);
    Feed(Head(kVideoHead, 12, 5011, 11011 + 3 * 30000, 4, 11, Fill(4, 11)));
    At(366 + 390);
    EXPECT_TRUE(Output().empty());
    At(366 + 400);
    ASSERT_EQ(Output().size(), 1u);
    EXPECT_EQ(core->FrameCounters(kVideo).lost, 6u);
}

TEST(PvtpMediaClock, DeadlineFromOnTimeSamples)
{
    MediaSession m;
    m.clockRate = 30000;
    for (int k = 0; k <= 30; ++k)
        m.AddSample(uint64_t(k) * 1001, int64_t(k) * 1001 * 1000000 / 30);
    EXPECT_EQ(m.EstimateTimestamp(1000000000 - 133000000), 26010);

    MediaSession empty;
    empty.clockRate = 30000;
    EXPECT_EQ(empty.EstimateTimestamp(5), -1);

    // Timestamps anywhere in 64 bits must not overflow the arithmetic.
    MediaSession hostile;
    hostile.clockRate = 1;
    hostile.AddSample(0, 0);
    hostile.AddSample(~uint64_t(0) / 2, 1);
    hostile.AddSample(~uint64_t(0), INT64_MAX);
    (void)hostile.EstimateTimestamp(INT64_MIN);
    (void)hostile.EstimateTimestamp(INT64_MAX);
}

TEST_F(PvtpReassembly, RecordsOutsideAnySessionAndUnknownTypes)
{
    // Sessions start at packet 1: a head at packet 0 belongs to none, and nothing of it is taken.
    Feed(Head(kVideoHead, 0, 0, 0, 4, 0, Fill(4, 0)));
    At(1000);
    EXPECT_TRUE(Output().empty());
    EXPECT_EQ(core->Statistics().videoBytes, 0u);
    // A type-20 record is a data packet and nothing else: the packets between 0 and it are asked for.
    const uint64_t received = core->Statistics().packetsReceived;
    Feed(Record(20, 0, w, 40, Bytes(5, 1)));
    EXPECT_EQ(core->Statistics().packetsReceived, received + 1);
    const Bytes feedback = Feedback();
    ASSERT_EQ(feedback.size(), 2 * kEchoSize + 2 + 2 + 4 + 38); // the echoes of both starts, then the request
    EXPECT_EQ(Bytes(feedback.begin() + 2 * kEchoSize, feedback.begin() + 2 * kEchoSize + 8),
              (Bytes{0x07, 2 + 4 + 38, 0, 0, 1, 0, 0, 0}));
    // A head with s = 1 carries a two-byte frame size.
    Bytes p;
    Put(p, 0, w.frame);
    Put(p, 0, w.timestamp);
    Put(p, 3, 2);
    Put(p, 0, w.fragment);
    p.insert(p.end(), {1, 2, 3});
    Feed(Record(kVideoHead, 1, w, 41, p));
    const auto frames = Delivered();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(*frames.front()->data, (Bytes{1, 2, 3}));
}

TEST_F(PvtpReassembly, NarrowCountersWrapAcrossManyFrames)
{
    Make(SWidths{2, 1, 1, 1});
    Start(0, 1, 5);
    uint64_t packet = 1, fragment = 0;
    for (uint64_t n = 0; n < 300; ++n) {
        ArriveOnTime(n);
        const Bytes frame = Fill(20, uint8_t(n));
        Feed(Cat({Head(kVideoHead, packet & 0xFF, n & 0xFF, (n * 1001) & 0xFFFF, 20, fragment & 0xFF,
                       Bytes(frame.begin(), frame.begin() + 10)),
                  Fragment(kVideoFragment, (packet + 1) & 0xFF, (fragment + 1) & 0xFF,
                           Bytes(frame.begin() + 10, frame.end()))}));
        packet += 2;
        fragment += 2;
        auto out = Output();
        ASSERT_EQ(out.size(), 1u) << n;
        EXPECT_EQ(*out[0]->data, frame);
        EXPECT_EQ(out[0]->timestamp, n * 1001);
        core->Housekeeping(now);
    }
    EXPECT_EQ(core->FrameCounters(kVideo).lost, 0u);
}

// Records of N frames shuffled, duplicated and partly lost: exactly the frames whose records all
// arrived come out, in order and byte-identical.
TEST_F(PvtpReassembly, RandomArrivalMatchesReference)
{
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        At(0);
        Make();
        Start(0, 1, seed);
        std::mt19937 rng(seed);
        const int frames = 40;
        std::vector<Bytes> originals;
        std::vector<std::pair<int, Bytes>> records; // (frame, record)
        uint64_t packet = 1, fragment = 0;
        for (int n = 0; n < frames; ++n) {
            const size_t size = 1 + rng() % 600;
            originals.push_back(Fill(size, uint8_t(n + seed)));
            const Bytes& f = originals.back();
            size_t at = std::min<size_t>(size, 50);
            records.emplace_back(n, Head(kVideoHead, packet++, uint64_t(n), uint64_t(n) * 1001, size,
                                         fragment++, Bytes(f.begin(), f.begin() + long(at))));
            while (at < size) {
                const size_t take = std::min<size_t>(size - at, 100);
                records.emplace_back(n, Fragment(kVideoFragment, packet++, fragment++,
                                                 Bytes(f.begin() + long(at), f.begin() + long(at + take))));
                at += take;
            }
        }
        std::vector<bool> complete(frames, true);
        std::vector<std::pair<int, Bytes>> arrivals;
        for (auto& r : records) {
            if (rng() % 20 == 0) {
                complete[size_t(r.first)] = false;
                continue;
            }
            arrivals.push_back(r);
            if (rng() % 10 == 0)
                arrivals.push_back(r);
        }
        // Local reordering within a window of 8, after the stream's first head.
        for (size_t i = 1; i + 1 < arrivals.size(); ++i)
            std::swap(arrivals[i], arrivals[std::min(arrivals.size() - 1, i + rng() % 8)]);
        for (auto& a : arrivals)
            Feed(a.second);
        At(100000);
        auto out = Output();
        std::vector<Bytes> expected;
        for (int n = 0; n < frames; ++n)
            if (complete[size_t(n)])
                expected.push_back(originals[size_t(n)]);
        ASSERT_EQ(out.size(), expected.size()) << "seed " << seed;
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(*out[i]->data, expected[i]) << "seed " << seed << " frame " << i;
    }
}

TEST_F(PvtpReassembly, HostileHeadsAndSessionsStayBounded)
{
    // Announced sizes beyond the cap are refused: none of their bytes is taken.
    Feed(Head(kVideoHead, 2, 0, 0, 0xFFFFFFFF, 0, Fill(8, 0)));
    Feed(Head(kAudioHead, 3, 0, 0, CFrameAssembler::kMaxAudioFrameBytes + 1, 1, Fill(8, 0)));
    EXPECT_EQ(core->Statistics().videoBytes, 0u);
    EXPECT_EQ(core->Statistics().audioBytes, 0u);

    // Heads of the largest frames: each stream makes room in its own part of the budget by
    // evicting the frames that came first, so the newest frames, of either stream, get in.
    for (uint64_t n = 1; n < 6; ++n) {
        At(int64_t(n));
        Feed(Head(kVideoHead, 3 + n, n, n, CFrameAssembler::kMaxVideoFrameBytes, 10 + n, Fill(8, 0)));
        EXPECT_LE(core->PendingBytes(), Core::kMaxPendingBytes - Core::kMaxPendingAudioBytes);
    }
    for (uint64_t n = 1; n < 10; ++n)
        Feed(Head(kAudioHead, 100 + n, n, n, CFrameAssembler::kMaxAudioFrameBytes, 100 + n, Fill(8, 0)));
    EXPECT_LE(core->PendingBytes(), Core::kMaxPendingBytes);
    EXPECT_EQ(core->Assembler(kAudio).Load().pendingBytes, Core::kMaxPendingAudioBytes);
    Feed(Head(kVideoHead, 200, 6, 6, 10, 60, Fill(10, 6)));
    EXPECT_EQ(core->Statistics().videoBytes, 5u * 8 + 10);

    // A flood of session starts keeps a few sessions, and the one the latest frame came in.
    Make();
    Start(0, 1, 77);
    Feed(Head(kVideoHead, 60, 0, 0, 4, 0, Fill(4, 0)));
    for (uint64_t n = 0; n < 500; ++n)
        Start(0, 1000 + n, uint32_t(n));
    Feed(Head(kVideoHead, 61, 1, 1001, 4, 1, Fill(4, 1)));   // still in session 77
    Feed(Head(kVideoHead, 1001, 2, 2002, 4, 2, Fill(4, 2))); // its own session (1000) is gone
    Feed(Head(kVideoHead, 1499, 3, 3003, 4, 3, Fill(4, 3))); // the newest session is kept
    EXPECT_EQ(listener.sessions[kVideo], (std::vector<uint32_t>{77, 77, 77, 499}));
}

// A genuine stream of 40 frames (frame 25 lost on the way) with forged heads among them at frame
// 10: every genuine frame comes out in order, at once until the loss, and only frame 25 counts as
// lost.
TEST_F(PvtpReassembly, ForgedFramesCostTheStreamNothing)
{
    const uint64_t kBase = 3000000000; // genuine frame numbers, so that some lie behind them
    const uint64_t kBig = CFrameAssembler::kMaxVideoFrameBytes;
    const uint64_t kHour = 3600ull * 30000;
    struct SHead
    {
        int64_t frame; // from kBase
        uint64_t timestamp;
        uint64_t size;
    };
    struct Case
    {
        const char* name;
        std::vector<SHead> heads;
    } cases[] = {
        {"one complete frame some way ahead, due at once", {{210, 0, 4}}},
        {"complete frames a million ahead", {{1000000, 10010, 4}, {1000010, 10010, 4}}},
        {"complete frames two billion behind, on time", {{-2000000000, 10010, 4}, {-1999999999, 10010, 4}}},
        {"the largest frames, an hour ahead",
         {{11, kHour, kBig}, {12, kHour, kBig}, {13, kHour, kBig}, {14, kHour, kBig}}},
        {"the largest frames, a second ahead",
         {{300, 40000, kBig}, {301, 40000, kBig}, {302, 40000, kBig}, {303, 40000, kBig}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        At(0);
        Make();
        Start(0, 1, 7);
        uint64_t packet = 1, fragment = 0;
        std::vector<uint64_t> delivered;
        const auto take = [&] {
            for (const auto& frame : Output())
                if (frame->data->size() == 300)
                    delivered.push_back(frame->timestamp / 1001);
        };
        for (uint64_t n = 0; n < 40; ++n) {
            ArriveOnTime(n);
            if (n == 10) {
                uint64_t forged = 5000;
                for (const SHead& h : c.heads)
                    Feed(Head(kVideoHead, packet++, kBase + uint64_t(h.frame), h.timestamp, h.size, forged++,
                              Fill(4, 99)));
            }
            const Bytes f = Fill(300, uint8_t(n));
            if (n != 25)
                Feed(Cat(
                    {Head(kVideoHead, packet, kBase + n, n * 1001, 300, fragment,
                          Bytes(f.begin(), f.begin() + 100)),
                     Fragment(kVideoFragment, packet + 1, fragment + 1, Bytes(f.begin() + 100, f.end()))}));
            packet += 2;
            fragment += 2;
            take();
            if (n < 25) {
                ASSERT_EQ(delivered.back(), n);
            }
            core->Housekeeping(now);
        }
        At(2000);
        take();
        std::vector<uint64_t> expected;
        for (uint64_t n = 0; n < 40; ++n)
            if (n != 25)
                expected.push_back(n);
        EXPECT_EQ(delivered, expected);
        EXPECT_EQ(core->FrameCounters(kVideo).lost, 1u);
        EXPECT_LT(core->PendingBytes(), kBig);
    }
}

// Random datagrams among a stream that loses some of its packets and has them resent: every
// frame still comes out, and the receiver tells the camera what it would without them.
TEST_F(PvtpReassembly, RandomDatagramsAmongAStreamCostNothing)
{
    const auto run = [this](uint32_t seed, int junkPerFrame, size_t& delivered) {
        At(0);
        Make({}, 1);
        Start(0, 1, 7);
        std::mt19937 loss(seed), junk(seed + 100);
        std::map<uint64_t, Bytes> sent; // packet number: its record
        uint64_t packet = 1, fragment = 0;
        delivered = 0;
        Bytes feedback(kMaxFeedback);
        const int frames = 300;
        for (int n = 0; n < frames; ++n) {
            At(int64_t(n) * 1001 / 30);
            const size_t size = n % 30 == 0 ? 12000 : 2500;
            const Bytes f = Fill(size, uint8_t(n));
            for (size_t at = 0; at < size; at += 1000) {
                const Bytes bytes(f.begin() + long(at), f.begin() + long(std::min(size, at + 1000)));
                sent[packet] =
                    at == 0 ? Head(kVideoHead, packet, uint64_t(n), uint64_t(n) * 1001, size, fragment, bytes)
                            : Fragment(kVideoFragment, packet, fragment, bytes);
                if (loss() % 20)
                    Feed(sent[packet]);
                ++packet;
                ++fragment;
            }
            for (int k = 0; k < junkPerFrame; ++k) {
                Bytes datagram(junk() % 1500);
                for (auto& x : datagram)
                    x = uint8_t(junk());
                Feed(datagram);
            }
            // The camera resends what the receiver asks for.
            const size_t length = core->EndPass(feedback.data(), now);
            CRecordIterator records(feedback.data(), length, w);
            SRecord r;
            while (records.Next(r)) {
                if (r.type != kResendRequest)
                    continue;
                for (size_t i = 2; i + w.packet + 1 <= r.length; i += w.packet + 1) {
                    const uint64_t first = ReadLE(r.payload + i, w.packet);
                    for (uint64_t p = first; p <= first + r.payload[i + w.packet]; ++p)
                        if (sent.count(p))
                            Feed(sent[p]);
                }
            }
            delivered += Delivered().size();
        }
        At(int64_t(frames) * 1001 / 30 + 2000);
        delivered += Output().size();
        return core->Statistics();
    };
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        size_t clean = 0, amongJunk = 0;
        const SProtocolStatistics expected = run(seed, 0, clean);
        const SProtocolStatistics statistics = run(seed, 5, amongJunk);
        EXPECT_EQ(amongJunk, 300u);
        EXPECT_EQ(core->FrameCounters(kVideo).lost, 0u);
        EXPECT_EQ(statistics.packetsReceived, expected.packetsReceived);
        EXPECT_EQ(statistics.packetsRequested, expected.packetsRequested);
        EXPECT_EQ(statistics.packetsLost, expected.packetsLost);
    }
}

TEST_F(PvtpReassembly, SessionAnnouncedBeforeTheDescriptionLearnsItsRate)
{
    Make({}, 0, false, false);
    Start(0, 1, 9);
    Feed(Head(kVideoHead, 1, 0, 0, 4, 0, Fill(4, 0))); // no rate yet: ignored, no division
    EXPECT_TRUE(Delivered().empty());
    Feed(DescriptionRecord(FullDescription(w, 0, false)));
    Feed(Head(kVideoHead, 2, 0, 0, 4, 1, Fill(4, 0)));
    EXPECT_EQ(Delivered().size(), 1u);
}

TEST_F(PvtpReassembly, TruncatedDatagramsAreReadWithinBounds)
{
    const Bytes all =
        Cat({DescriptionRecord(FullDescription(w, 1, true)),
             Record(kSessionStart, 0, w, 0, StartPayload(w, 1, 3)),
             Head(kVideoKeyHead, 5, 0, 0, 300, 0, Fill(200, 1)), Fragment(kVideoFragment, 6, 1, Fill(100, 2)),
             Record(kFrameFlags, 0, w, 0, Bytes{1, 0, 0, 0, 0, 0, 1, 0}),
             Record(kConfirmation, 2, w, 0, Bytes{1, 0, 5, 0, 0, 0, 3})});
    for (size_t n = 0; n <= all.size(); ++n) {
        Make({}, 0, false, false);
        Bytes cut(all.begin(), all.begin() + long(n));
        // Exact-size heap copy, so that AddressSanitizer sees any read past the end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
        std::copy(cut.begin(), cut.end(), exact.get());
        core->ParseDatagram(exact.get(), n, now);
        Output();
        Feedback();
        core->Housekeeping(now);
    }
}

// A description whose clock rate the timestamps contradict (30000 ticks a second, 1001 a frame):
// after a short run of heads off the clock the stream paces its own, and every later frame plays
// out on it. A camera clock that jumps starts the clock anew at its rate. What was refused
// meanwhile is counted.
TEST_F(PvtpReassembly, HeadsOffTheMediaClockRecoverIt)
{
    const uint64_t kFrames = 600, kGap = 520, kHour = 3600ull * 30000;
    const struct
    {
        const char* name;
        uint32_t declared;
        uint64_t jumpAt; // the camera's clock jumps an hour ahead from this frame on; 0: never
    } cases[] = {
        {"one tick a second", 1, 0},
        {"seven ticks a second", 7, 0},
        {"the camera's clock jumps", 30000, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        At(0);
        Make({}, 0, false, false);
        SSessionDescription d = FullDescription(w, 0, false);
        d.videoRateNumerator = c.declared;
        Feed(DescriptionRecord(d));
        Start(0, 1, 7);
        std::vector<uint64_t> delivered;
        std::map<uint64_t, int64_t> deliveredAt; // frame: ms after its arrival
        for (uint64_t n = 0; n < kFrames + 10; ++n) {
            ArriveOnTime(n);
            const uint64_t ts = n * 1001 + (c.jumpAt && n >= c.jumpAt ? kHour : 0);
            if (n != kGap && n < kFrames)
                Feed(Head(kVideoHead, n + 1, n, ts, 4, n, Fill(4, uint8_t(n))));
            for (const auto& frame : Output()) {
                const uint64_t number = (frame->timestamp % kHour) / 1001;
                delivered.push_back(number);
                deliveredAt[number] = now / kMs - int64_t(number) * 1001 / 30;
            }
        }
        // Only a short run of heads after the first (or after the jump) is missing.
        const SFrameCounters counters = core->FrameCounters(kVideo);
        EXPECT_GT(counters.offClock, 0u);
        EXPECT_LE(counters.offClock, 10u);
        const uint64_t refusedFrom = c.jumpAt ? c.jumpAt : 1;
        std::vector<uint64_t> expected;
        for (uint64_t n = 0; n < kFrames; ++n)
            if (n != kGap && (n < refusedFrom || n >= refusedFrom + counters.offClock))
                expected.push_back(n);
        EXPECT_EQ(delivered, expected);
        EXPECT_EQ(counters.lost, counters.offClock + 1);
        // The frame after the gap waits for its deadline on the stream's clock (133 ms), no longer.
        ASSERT_TRUE(deliveredAt.count(kGap + 1));
        EXPECT_GE(deliveredAt[kGap + 1], 133);
        EXPECT_LT(deliveredAt[kGap + 1], 133 + 40);
        const MediaSession* session = core->Assembler(kVideo).FindSession(kFrames);
        ASSERT_NE(session, nullptr);
        EXPECT_NEAR(double(session->clockRate), 30000.0, 30.0);
    }
}
