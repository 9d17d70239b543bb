/*
 * Checks the search for parameter sets in H.264 and H.265 access units and the rewriting of Annex
 * B start codes into 4-byte lengths. Small hand-built units pin down exact offsets, lengths and
 * edge cases; the last test repeats the conversion on real encoder output. Expected results are
 * built from the same units by a helper that writes the lengths itself, so they do not depend on
 * the code under test.
 */
#include "media/decoders/ParameterSets.h"

#include "camera_sim/media/MediaEncoder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts as they are and adds no start codes, so a case spells out the code before each
// unit.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes k4 = {0, 0, 0, 1};
const Bytes k3 = {0, 0, 1};
// The inner zeros check that a search does not take them for a start code and cut the set short of
// its 9 bytes.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0x00, 0x00, 0x03, 0x00, 0x80}; // holds 00 00 03
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21, 0x43, 0x11};

// Copies the bytes, so an in-place conversion of the frame leaves the caller's buffer alone. The
// time stamp 42 is there to be found again on a converted copy.
std::shared_ptr<CEncodedFrame> Frame(const Bytes& bytes, bool key = true)
{
    return std::make_shared<CEncodedFrame>(42, std::make_shared<ByteVector>(bytes), key);
}

// Writes each length in 4 bytes, high byte first; kSps gets 00 00 00 09. The two upper bytes stay
// zero, which limits a unit to 65535 bytes.
Bytes LengthPrefixed(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, static_cast<uint8_t>(u.size() >> 8), static_cast<uint8_t>(u.size())});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

} // namespace

TEST(ParameterSetsTest, H264SetsAreFoundWithTheirExactLengths)
{
    struct Case
    {
        const char* name;
        Bytes data;
        size_t spsOffset, spsLength, ppsOffset, ppsLength;
    };
    // 0xE7 is the 0x67 of kSps with the top bit set. The unit must be passed over without ending
    // the search for the set behind it.
    const Bytes forbidden = {0xE7, 0x42, 0xC0, 0x1E};
    // Offsets point at the unit's first byte, behind its code or length. With 4-byte codes the
    // second set starts at 4 + 9 + 4 = 17, with 3-byte codes at 3 + 9 + 3 = 15. In the replacement
    // case the last set runs to the end of the data and so takes in the extra 0x11. In the case
    // with a length past the end, 9 bytes are announced and one is left, so that unit is not
    // reported.
    const std::vector<Case> cases = {
        {"4-byte codes", Cat({k4, kSps, k4, kPps, k4, kIdr}), 4, kSps.size(), 17, kPps.size()},
        {"3-byte codes after the sets", Cat({k4, kSps, k4, kPps, k3, kIdr}), 4, kSps.size(), 17, kPps.size()},
        {"3-byte codes throughout", Cat({k3, kSps, k3, kPps, k3, kIdr}), 3, kSps.size(), 15, kPps.size()},
        {"forbidden bit set", Cat({k4, forbidden, k4, kPps, k4, kIdr}), 0, 0, 12, kPps.size()},
        {"later set replaces earlier", Cat({k4, kPps, k4, kSps, k4, kPps, {0x11}}), 12, kSps.size(), 25,
         kPps.size() + 1},
        {"length-prefixed", LengthPrefixed({kSps, kPps, kIdr}), 4, kSps.size(), 17, kPps.size()},
        {"length past the end", Cat({LengthPrefixed({kSps}), {0, 0, 0, 9, 0x68}}), 4, kSps.size(), 0, 0},
        {"too short", {0, 0, 0, 1}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SH264ParameterSets sets = H264FindParameterSets(c.data.data(), c.data.size());
        EXPECT_EQ(sets.sps.length, c.spsLength) << c.name;
        EXPECT_EQ(sets.pps.length, c.ppsLength) << c.name;
        // Length 0 means the set was not found; its offset is then left unchecked.
        if (c.spsLength) {
            EXPECT_EQ(sets.sps.offset, c.spsOffset) << c.name;
        }
        if (c.ppsLength) {
            EXPECT_EQ(sets.pps.offset, c.ppsOffset) << c.name;
        }
    }
}

TEST(ParameterSetsTest, H265SetsEndAtTheFirstPicture)
{
    const Bytes vps = {0x40, 0x01, 0x0C, 0x01};
    const Bytes sps = {0x42, 0x01, 0x01, 0x01, 0x60};
    const Bytes pps = {0x44, 0x01, 0xC1, 0x72};
    const Bytes idr = {0x26, 0x01, 0xAF, 0x09, 0x40};
    const Bytes trail = {0x02, 0x01, 0xD0, 0x09, 0x7E};

    // The result holds offsets and lengths, not pointers, so it stays usable after both temporary
    // buffers are gone.
    SH265ParameterSets all = H265FindParameterSets(Cat({k4, vps, k4, sps, k4, pps, k3, idr}).data(),
                                                   Cat({k4, vps, k4, sps, k4, pps, k3, idr}).size());
    EXPECT_EQ(all.vps.offset, 4u);
    EXPECT_EQ(all.vps.length, vps.size());
    EXPECT_EQ(all.sps.length, sps.size());
    EXPECT_EQ(all.pps.offset, 4u + vps.size() + 4 + sps.size() + 4);
    EXPECT_EQ(all.pps.length, pps.size());

    Bytes noVps = Cat({k4, sps, k4, pps, k4, idr});
    EXPECT_EQ(H265FindParameterSets(noVps.data(), noVps.size()).vps.length, 0u);
    // A picture ahead of the sets ends the search before it reaches them.
    Bytes pictureFirst = Cat({k4, trail, k4, vps, k4, sps, k4, pps});
    EXPECT_EQ(H265FindParameterSets(pictureFirst.data(), pictureFirst.size()).sps.length, 0u);
    // One stray byte before the first start code is enough for nothing to be found.
    Bytes notAtStart = Cat({{0x55}, k4, vps, k4, sps, k4, pps, k4, idr});
    EXPECT_EQ(H265FindParameterSets(notAtStart.data(), notAtStart.size()).vps.length, 0u);
}

TEST(ParameterSetsTest, ConversionIsInPlaceOnlyWithFourByteCodes)
{
    // H.264, all 4-byte: rewritten in place.
    Bytes four = Cat({k4, kSps, k4, kPps, k4, kIdr});
    // A 4-byte code and a 4-byte length take the same room, so nothing has to move.
    ASSERT_TRUE(H264AnnexBToLengthPrefixed(four.data(), four.size()));
    EXPECT_EQ(four, LengthPrefixed({kSps, kPps, kIdr}));

    // H.264 with a 3-byte code: untouched, and the frame conversion makes a longer copy.
    Bytes three = Cat({k4, kSps, k4, kPps, k3, kIdr});
    const Bytes original = three;
    // A 3-byte code is one byte too short for a length. The refusal must come before the first
    // write, or the buffer would be left half converted.
    EXPECT_FALSE(H264AnnexBToLengthPrefixed(three.data(), three.size()));
    EXPECT_EQ(three, original);
    Bytes leadingThree = Cat({k3, kIdr, k4, kIdr});
    EXPECT_FALSE(H264AnnexBToLengthPrefixed(leadingThree.data(), leadingThree.size()));
    // One short code makes the copy one byte longer: 19 bytes become 20.
    EXPECT_EQ(H265AnnexBToLengthPrefixed(Frame(leadingThree))->GetSize(), leadingThree.size() + 1);

    auto frame = Frame(three);
    auto converted = H265AnnexBToLengthPrefixed(frame);
    EXPECT_NE(converted, frame);
    EXPECT_EQ(converted->GetSize(), three.size() + 1);
    EXPECT_EQ(Bytes(converted->GetData(), converted->GetData() + converted->GetSize()),
              LengthPrefixed({kSps, kPps, kIdr}));
    EXPECT_EQ(converted->GetTimestamp(), 42u);
    EXPECT_TRUE(converted->IsKeyFrame());

    auto inPlace = Frame(Cat({k4, kSps, k4, kIdr}), false);
    // The same pointer comes back, with the frame's own bytes rewritten.
    EXPECT_EQ(H265AnnexBToLengthPrefixed(inPlace), inPlace);
    EXPECT_EQ(Bytes(inPlace->GetData(), inPlace->GetData() + inPlace->GetSize()),
              LengthPrefixed({kSps, kIdr}));

    // Without a start code the frame is passed through unchanged.
    auto plain = Frame({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    EXPECT_EQ(H265AnnexBToLengthPrefixed(plain), plain);
    EXPECT_EQ(plain->GetData()[0], 0x12);
}

TEST(ParameterSetsTest, RealEncoderOutputConvertsUnitForUnit)
{
    using namespace camera_sim::media;
    for (EVideoCodec codec : {EVideoCodec::H264, EVideoCodec::H265}) {
        SVideoEncoderConfig config;
        config.codec = codec;
        config.width = 160;
        config.height = 96;
        CVideoEncoder encoder(config);
        for (int i = 0; i < 2; ++i) {
            SAccessUnit au = encoder.EncodeNext();
            auto frame = Frame(au.data, au.keyFrame);
            auto converted = H265AnnexBToLengthPrefixed(frame);
            // Walk the lengths: they must tile the frame exactly, each unit starting with a header.
            size_t pos = 0, units = 0;
            const uint8_t* p = converted->GetData();
            // A start code left in place would read as length 1 and throw the walk off, so ending
            // exactly at the frame's size shows that the units were converted.
            while (pos + 4 <= converted->GetSize()) {
                size_t n = (size_t(p[pos]) << 24) | (size_t(p[pos + 1]) << 16) | (size_t(p[pos + 2]) << 8) |
                           p[pos + 3];
                ASSERT_GT(n, 0u);
                EXPECT_EQ(p[pos + 4] & 0x80, 0);
                pos += 4 + n;
                ++units;
            }
            EXPECT_EQ(pos, converted->GetSize());
            EXPECT_GE(units, au.keyFrame ? 4u : 2u);
            if (au.keyFrame && codec == EVideoCodec::H264) {
                // The search can still run on au.data, because the frame was built from a copy.
                SH264ParameterSets sets = H264FindParameterSets(au.data.data(), au.data.size());
                EXPECT_EQ(au.data[sets.sps.offset], 0x67);
                EXPECT_EQ(au.data[sets.pps.offset], 0x68);
                EXPECT_EQ(au.data[sets.pps.offset + sets.pps.length], 0); // ends at the next start code
            }
        }
    }
}
