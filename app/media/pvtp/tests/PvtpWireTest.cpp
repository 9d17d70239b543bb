/*
 * Exercises the wire layer on buffers in memory, with no socket or thread. Truncated counters are
 * widened against a running reference, session descriptions are built, parsed and cut short, and
 * fixed records are compared with literal bytes. The last test walks a datagram of three records
 * at every possible length. Building and parsing are checked against each other as well as against
 * constants, so a change to the layout has to be made on both sides and in the expected bytes
 * here.
 */
#include <gtest/gtest.h>

#include "PvtpTestRecords.h"
#include "media/pvtp/PvtpWire.h"

using namespace pvtp;
using pvtptest::Bytes;

// A candidate is accepted only when it lies close enough to the reference. For mask 0xFF,
// reference 496 and raw 5, the same block gives 261, which is too far behind, while the next gives
// 517, only 21 ahead. For reference 600 and raw 250, the same block gives 762, 162 ahead, so the
// previous block's 506, 94 behind, wins. The reference moves only forward, so a late value leaves
// it alone.
TEST(PvtpWidening, CandidatesAndReference)
{
    struct Case
    {
        uint64_t mask, ref, raw, value, newRef;
    } cases[] = {
        {0xFF, 496, 5, 517, 517},   // wraps forward (c1)
        {0xFF, 496, 200, 456, 496}, // an older value (c0), reference stays
        {0xFFFF, 0x1FFF0, 5, 0x20005, 0x20005},
        {0xFF, 0, 200, 200, 0},       // nothing qualifies: the raw value, reference stays
        {0xFF, 600, 250, 506, 600},   // behind across a wrap (c2)
        {~uint64_t(0), 10, 7, 7, 10}, // full width: never widened
        {~uint64_t(0), 10, 70, 70, 70},
    };
    for (const Case& c : cases) {
        // WidenCounter may advance the reference it is given, so it works on a copy and c.ref
        // still shows the starting value in a failure message.
        uint64_t r = c.ref;
        EXPECT_EQ(WidenCounter(r, c.raw, c.mask), c.value) << c.mask << " " << c.ref << " " << c.raw;
        EXPECT_EQ(r, c.newRef) << c.mask << " " << c.ref << " " << c.raw;
    }
}

// With a plain reference of 0, a raw 200 would not move the reference, and the raw 0 that follows
// 255 would come out as 0 again. CWidener has to start from the first value it sees, so that raw 0
// becomes 256. The 600 steps cross three wraps, at 256, 512 and 768, and end at 200 + 599 = 799.
TEST(PvtpWidening, SeededCounterStartingInUpperHalfRunsOnAcrossWrap)
{
    CWidener w;
    uint64_t last = 0;
    for (uint64_t i = 0; i < 600; ++i) {
        const uint64_t v = w.Widen((200 + i) & 0xFF, 0xFF);
        EXPECT_EQ(v, 200 + i);
        last = v;
    }
    EXPECT_EQ(last, 799u);
}

TEST(PvtpSessionDescription, OptionalFieldsAndRefusals)
{
    SSessionDescription d;
    Bytes bare;
    // Zero flags mean that no optional field follows, so eight bytes are a complete description
    // and the values checked below are the parser's defaults.
    pvtptest::Put(bare, 0, 4);
    pvtptest::Put(bare, kMagicUDP1, 4);
    ASSERT_EQ(ParseSessionDescription(bare.data(), bare.size(), d), EDescriptionResult::Ok);
    EXPECT_EQ(d.codec, kCodecH264);
    EXPECT_EQ(d.videoRateNumerator, 30000u);
    EXPECT_EQ(d.videoRateDenominator, 1001u);
    EXPECT_EQ(d.audioRateNumerator, 48000u);
    EXPECT_EQ(d.audioRateDenominator, 1u);
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.variant, 0u);
    EXPECT_FALSE(d.statisticsWanted);
    EXPECT_FALSE(d.hasWidths);

    SSessionDescription full = pvtptest::FullDescription(SWidths{8, 2, 2, 1}, 1, true);
    full.codec = kCodecH265;
    full.videoRateNumerator = 60000;
    full.channels = 1;
    Bytes p = BuildSessionDescriptionPayload(full);
    ASSERT_EQ(p.size(), 8u + 10 * 4);
    ASSERT_EQ(ParseSessionDescription(p.data(), p.size(), d), EDescriptionResult::Ok);
    EXPECT_TRUE(d.hasWidths);
    EXPECT_EQ(d.widths.packet, 2);
    EXPECT_EQ(d.widths.frame, 1);
    EXPECT_EQ(d.codec, kCodecH265);
    EXPECT_EQ(d.videoRateNumerator, 60000u);
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.variant, 1u);
    EXPECT_TRUE(d.statisticsWanted);

    // Every cut of a full description is refused as short, never read past its end.
    for (size_t n = 0; n < p.size(); ++n) {
        // Each cut gets its own vector, so a memory checker can notice a read beyond n. At n = 0
        // data() may be null, which means the size has to be tested before the first read.
        Bytes cut(p.begin(), p.begin() + long(n));
        EXPECT_NE(ParseSessionDescription(cut.data(), cut.size(), d), EDescriptionResult::Ok) << n;
    }
    Bytes bad = p;
    // The flags take bytes 0 to 3, so byte 4 is the first of the magic and byte 8, changed next,
    // begins the first optional field.
    bad[4] = 'X';
    EXPECT_EQ(ParseSessionDescription(bad.data(), bad.size(), d), EDescriptionResult::BadMagic);
    Bytes wide = p;
    wide[8] = 0x0F; // W1 = 16
    EXPECT_EQ(ParseSessionDescription(wide.data(), wide.size(), d), EDescriptionResult::BadWidth);
    SSessionDescription zero = full;
    zero.audioRateNumerator = 0;
    Bytes z = BuildSessionDescriptionPayload(zero);
    EXPECT_EQ(ParseSessionDescription(z.data(), z.size(), d), EDescriptionResult::ZeroRate);
}

TEST(PvtpRecords, FixedRecordsByteForByte)
{
    SConfig c;
    c.frameDelayMs = 133;
    c.keyFrameDelayMs = 266;
    c.peerParam2 = 66;
    c.peerParam3 = 66;
    c.peerParam6 = 44;
    c.peerParam8 = 2;
    c.peerParam9 = 1;
    c.peerParam10 = 5000;
    c.peerParam11 = 250000;
    c.peerParam12 = 1000;
    c.peerParam13 = 1000000;
    // The second byte, 0x44, counts the 68 bytes after the two-byte header, 70 in all. Fields are
    // little-endian and do not follow the order of the assignments above: 266 appears as 0A 01 and
    // 5000 as 88 13. Values not assigned here, such as the 50, come from SConfig or BuildHello, so
    // changing them there changes this array too.
    const auto hello = BuildHello(7, c);
    const Bytes expected = {
        0x00, 0x44, 0xF7, 0xFF, 0x01, 0x00, 'U', 'D', 'P',  '1',  7,    0, 0,  0, 133,  0,    0,  0,
        1,    0,    0,    0,    44,   0,    0,   0,   66,   0,    0,    0, 66, 0, 0,    0,    50, 0,
        0,    0,    0x0A, 0x01, 0,    0,    2,   0,   0,    0,    1,    0, 0,  0, 0x88, 0x13, 0,  0,
        0x90, 0xD0, 0x03, 0,    0xE8, 0x03, 0,   0,   0x40, 0x42, 0x0F, 0, 1,  0, 0,    0};
    EXPECT_EQ(Bytes(hello.begin(), hello.end()), expected);
    uint32_t session = 0;
    SConfig back;
    ASSERT_TRUE(ParseHello(hello.data(), hello.size(), session, back));
    EXPECT_EQ(session, 7u);
    EXPECT_EQ(back.keyFrameDelayMs, 266u);

    // The first byte joins type and selector: type 4 plus selector 1 shifted left by five bits
    // gives 0x24. The next byte is the payload length.
    const auto echo = BuildSessionStartEcho(0x11223344, 1);
    EXPECT_EQ(Bytes(echo.begin(), echo.end()), (Bytes{0x24, 0x04, 0x44, 0x33, 0x22, 0x11}));

    // Seven counters of eight bytes make 56, or 0x38, and the header brings it to 58. Counter i
    // starts at 2 + 8 * i, so the last one is at 50.
    const auto stats = BuildStatistics({63, 1, 2, 3, 4, 5, 0x0102030405060708});
    ASSERT_EQ(stats.size(), 58u);
    EXPECT_EQ(stats[0], 0x05);
    EXPECT_EQ(stats[1], 0x38);
    EXPECT_EQ(stats[2], 63);
    EXPECT_EQ(stats[2 + 8 * 4], 4);
    EXPECT_EQ(ReadLE(stats.data() + 50, 8), 0x0102030405060708u);
}

TEST(PvtpRecords, IteratorStopsAtRecordsLongerThanTheDatagram)
{
    const SWidths w;
    // With the default widths, the first record takes 2 header bytes, 4 of packet number and 10 of
    // payload, 16 in all, and the second takes 9. The third has a 300-byte payload, a length that
    // one byte cannot hold.
    Bytes d = pvtptest::Cat({pvtptest::Record(kVideoFragment, 0, w, 9, Bytes(10, 1)),
                             pvtptest::Record(20, 0, w, 10, Bytes(3, 2)),
                             pvtptest::Record(kConfirmation, 1, w, 0, Bytes(300, 3))});
    for (size_t n = 0; n <= d.size(); ++n) {
        Bytes cut(d.begin(), d.begin() + long(n));
        CRecordIterator it(cut.data(), cut.size(), w);
        SRecord r;
        size_t records = 0;
        while (it.Next(r)) {
            // The payload pointer refers into the buffer handed to the iterator, so that buffer
            // must outlive the records read from it.
            ASSERT_LE(r.payload + r.length, cut.data() + cut.size());
            ++records;
        }
        // A record counts only once its last byte is there: n = 15 yields none, n = 16 one, n = 25
        // two, and the third needs the whole datagram.
        const size_t complete = n >= d.size() ? 3 : n >= 16 + 9 ? 2 : n >= 16 ? 1 : 0;
        EXPECT_EQ(records, complete) << n;
    }
    CRecordIterator it(d.data(), d.size(), w);
    SRecord r;
    ASSERT_TRUE(it.Next(r));
    ASSERT_TRUE(it.Next(r));
    EXPECT_EQ(r.type, 20);
    EXPECT_TRUE(r.hasPacketNumber);
    EXPECT_EQ(r.rawPacketNumber, 10u);
    ASSERT_TRUE(it.Next(r));
    EXPECT_EQ(r.length, 300u);
    EXPECT_EQ(r.selector, 1);
}
