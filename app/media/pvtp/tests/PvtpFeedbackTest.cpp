#include <gtest/gtest.h>

#include <random>

#include "PvtpCoreFixture.h"

using namespace pvtp;
using namespace pvtptest;

class PvtpFeedback : public CoreFixture
{
protected:
    void Receive(std::initializer_list<uint64_t> packets)
    {
        for (uint64_t p : packets)
            Feed(Record(20, 0, w, p, Bytes{}));
    }
    // Checks the record structure of a feedback datagram; returns its records.
    std::vector<SRecord> Records(const Bytes& d)
    {
        std::vector<SRecord> out;
        CRecordIterator it(d.data(), d.size(), w);
        SRecord r;
        size_t total = 0;
        while (it.Next(r)) {
            EXPECT_LE(r.length, 255u);
            total += 2 + r.length;
            out.push_back(r);
        }
        EXPECT_EQ(total, d.size());
        return out;
    }
};

TEST_F(PvtpFeedback, ResendRequestsByteForByte)
{
    struct Case
    {
        uint32_t variant;
        std::vector<uint64_t> received;
        Bytes expected;
    } cases[] = {
        {0, {10, 11, 14}, {0x07, 7, 0, 0, 12, 0, 0, 0, 1}},
        {1, {10, 11, 14}, {0x07, 7, 0, 0, 12, 0, 0, 0, 1}},
        {0, {10, 11, 15, 17}, {0x07, 9, 0, 0, 12, 0, 0, 0, 1, 2, 4}},
        {1, {10, 11, 15, 17}, {0x07, 12, 0, 0, 12, 0, 0, 0, 2, 16, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Make({}, c.variant);
        for (uint64_t p : c.received)
            Receive({p});
        Bytes fb = Feedback();
        // Variant 1 adds confirmations after the request; compare the request record only.
        ASSERT_GE(fb.size(), c.expected.size());
        EXPECT_EQ(Bytes(fb.begin(), fb.begin() + long(c.expected.size())), c.expected) << c.variant;
        EXPECT_EQ(core->Statistics().packetsRequested,
                  c.variant == 1 ? (c.received.size() == 3 ? 2u : 4u) : 0u);
        // Every number asked for is tracked: once it is old, each one that never came is lost.
        At(int64_t(config.frameDelayMs) + 1);
        core->Housekeeping(now);
        EXPECT_EQ(core->Statistics().packetsLost, c.received.size() == 3 ? 2u : 4u) << c.variant;
        At(0);
    }
}

TEST_F(PvtpFeedback, LongGapsAreSplitWithinRecordLimits)
{
    Make({}, 1);
    Receive({0, 301});
    Bytes fb = Feedback();
    auto recs = Records(fb);
    ASSERT_GE(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, kResendRequest);
    // Two runs: 1..256 and 257..300.
    EXPECT_EQ(Bytes(recs[0].payload, recs[0].payload + recs[0].length),
              (Bytes{0, 0, 1, 0, 0, 0, 255, 1, 1, 0, 0, 43}));

    Make({}, 0);
    Receive({0, 301});
    fb = Feedback();
    recs = Records(fb);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].length, 255u); // id, first number, 249 distances
    EXPECT_EQ(ReadLE(recs[1].payload + 2, 4), 251u);
    EXPECT_EQ(recs[1].length, 2u + 4 + 49);
    // All 300 missing numbers were asked for: nothing is left to ask for.
    EXPECT_TRUE(Feedback().empty());
}

TEST_F(PvtpFeedback, RandomGapsNeverBreakTheLimits)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        const uint8_t w2 = uint8_t(1u << (rng() % 3));
        Make(SWidths{8, w2, 4, 4}, rng() % 2, true);
        uint64_t p = rng() % 50;
        for (int i = 0; i < 400; ++i) {
            Receive({p});
            p += 1 + (rng() % 4 == 0 ? rng() % 40 : 0);
        }
        for (int pass = 0; pass < 4; ++pass) {
            At(pass * 60);
            Records(Feedback());
        }
    }
}

TEST_F(PvtpFeedback, RequestsRepeatUntilAcknowledgedOrOld)
{
    Make();
    Receive({10, 11, 14});
    const Bytes first = Feedback();
    At(49);
    EXPECT_TRUE(Feedback().empty());
    At(50);
    EXPECT_EQ(Feedback(), first); // repeated as it was
    At(100);
    EXPECT_EQ(Feedback(), first);
    At(134);
    core->Housekeeping(now);
    EXPECT_TRUE(Feedback().empty());
    At(150);
    EXPECT_TRUE(Feedback().empty()); // the request is gone, not only waiting for its interval
    // 12 and 13 never came: each counted lost once, with the received ones aged out.
    EXPECT_EQ(core->Statistics().packetsLost, 2u);
    At(500);
    core->Housekeeping(now);
    EXPECT_EQ(core->Statistics().packetsLost, 2u);

    // An acknowledged request is not repeated.
    At(1000);
    Make({}, 0);
    Receive({10, 12});
    Feedback();
    Feed(Record(kConfirmation, 1, w, 0, Bytes{0, 0}));
    At(1060);
    EXPECT_TRUE(Feedback().empty());
}

TEST_F(PvtpFeedback, RecoveredPacketsAndCameraConfirmationsOfVariantZero)
{
    Make(SWidths{8, 2, 4, 4});
    Receive({10, 13});
    EXPECT_EQ(Feedback(), (Bytes{0x07, 5, 0, 0, 11, 0, 1}));
    Receive({11});
    EXPECT_EQ(core->Statistics().packetsRecovered, 1u);
    // Entries are W4 wide and compared as 32-bit values. The camera confirmed 12 is gone: it is
    // asked for again; 11 came and is not.
    Feed(Record(kConfirmation, 0, w, 0, Bytes{12, 0, 0, 0}));
    EXPECT_EQ(Feedback(), (Bytes{0x07, 4, 1, 0, 12, 0}));
}

TEST_F(PvtpFeedback, ConfirmationsAloneGoOutAtTheirInterval)
{
    Make({}, 1);
    Receive({1, 2, 3});
    At(10);
    EXPECT_TRUE(Feedback().empty());
    At(50);
    const Bytes fb = Feedback();
    EXPECT_EQ(fb, (Bytes{0x08, 7, 0, 0, 1, 0, 0, 0, 2}));
    Receive({4});
    At(60);
    EXPECT_TRUE(Feedback().empty());
    At(100);
    // The new run, then the first record repeated (not acknowledged).
    EXPECT_EQ(Feedback(), (Bytes{0x08, 7, 1, 0, 4, 0, 0, 0, 0, 0x08, 7, 0, 0, 1, 0, 0, 0, 2}));
    Feed(Record(kConfirmation, 1, w, 0, Bytes{0, 0, 1, 0}));
    At(200);
    EXPECT_TRUE(Feedback().empty()); // both acknowledged: nothing is repeated
}

TEST_F(PvtpFeedback, ReportsAcknowledgedEachTimeAndAppliedOnce)
{
    Make({}, 1);
    Start(0, 1, 5);
    Feed(Head(kVideoHead, 2, 3, 0, 8, 0, Bytes(4, 1)));
    Bytes keyReport{5, 0}, plainReport{5, 0};
    Put(keyReport, 3, 4);
    Put(keyReport, 1, 2);
    Put(plainReport, 3, 4);
    Put(plainReport, 0, 2);
    Feed(Record(kFrameFlags, 0, w, 0, keyReport));
    Bytes fb = Feedback();
    // Echo of the session start, then the acknowledgement of report 5.
    ASSERT_GE(fb.size(), 10u);
    EXPECT_EQ(Bytes(fb.begin() + 6, fb.begin() + 10), (Bytes{0x28, 2, 5, 0}));
    Feed(Record(kFrameFlags, 0, w, 0, plainReport));
    fb = Feedback();
    ASSERT_GE(fb.size(), 4u);
    EXPECT_EQ(Bytes(fb.begin(), fb.begin() + 4), (Bytes{0x28, 2, 5, 0}));
    // A frame-flags report with another selector is ignored.
    Feed(Record(kFrameFlags, 1, w, 0, Bytes{6, 0}));
    fb = Feedback();
    EXPECT_TRUE(fb.empty() || fb[0] != 0x28);
    // The repeated report was acknowledged but not applied: frame 3 comes out as a key frame.
    Feed(Fragment(kVideoFragment, 3, 1, Bytes(4, 2)));
    At(10000);
    const auto out = Output();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0]->keyFrame);
}

TEST_F(PvtpFeedback, EchoesAreCappedPerDatagramAndInTheQueue)
{
    Make();
    for (uint32_t id = 0; id < 600; ++id)
        Start(uint8_t(id % 2), 1, id);
    core->Housekeeping(now);
    Bytes fb = Feedback();
    EXPECT_EQ(fb.size(), 241u * 6);
    EXPECT_EQ(Bytes(fb.begin(), fb.begin() + 6), (Bytes{0x04, 4, 0x58, 0, 0, 0})); // id 88, oldest kept
    // The queue kept 512 of the 600: the rest follow in the next datagrams.
    size_t echoes = fb.size() / 6;
    while (!(fb = Feedback()).empty())
        echoes += fb.size() / 6;
    EXPECT_EQ(echoes, 512u);
}

TEST_F(PvtpFeedback, StatisticsAtTheirInterval)
{
    Make({}, 1, true);
    Receive({1, 2});
    At(50);
    Bytes fb = Feedback(); // confirmations only
    EXPECT_EQ(fb.size(), 9u);
    At(250);
    fb = Feedback();
    ASSERT_EQ(fb.size(), 58u + 9); // repeat of the confirmation, then statistics
    EXPECT_EQ(fb[9], 0x05);
    EXPECT_EQ(ReadLE(fb.data() + 9 + 2, 8), 63u);
    EXPECT_EQ(ReadLE(fb.data() + 9 + 10, 8), 2u);
}
