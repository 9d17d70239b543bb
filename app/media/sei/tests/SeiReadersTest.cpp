/*
 * Checks the finders and readers on frames built byte by byte. Payload puts type, size and
 * identifier before a body, H264Sei or H265Sei adds start code and NAL unit header, and Cat joins
 * the units into a frame. ReadCrop264 and ReadLens264 then run the whole chain from finder to
 * reader. Where no record may be accepted, a default value is expected.
 */
#include "media/sei/SeiReaders.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Written out again rather than taken from sei::, so that a changed identifier makes the tests
// fail.
const Bytes kLensId = {0xe3, 0x8a, 0x68, 0x89, 0xe8, 0x3a, 0x40, 0x9d,
                       0xaa, 0x0f, 0x9b, 0xdb, 0xa3, 0x22, 0xeb, 0x72};
const Bytes kCropId = {0x7a, 0x57, 0x22, 0xfe, 0xa2, 0x57, 0x45, 0x8f,
                       0x8f, 0xc5, 0x57, 0xb2, 0x93, 0xbd, 0xc0, 0xef};

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// SEI payload: type 5, size, identifier, body.
Bytes Payload(uint8_t size, const Bytes& id, const Bytes& body) { return Cat({{5, size}, id, body}); }

Bytes H264Sei(const Bytes& payload) { return Cat({{0, 0, 0, 1, 0x06}, payload}); }
// The type sits in bits 1 to 6 of the first header byte: 39 << 1 is 0x4e, and shifting back gives
// 39.
Bytes H265Sei(const Bytes& payload) { return Cat({{0, 0, 0, 1, 39 << 1, 0x01}, payload}); }
const Bytes kH264Slice = {0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0};

Rectf ReadCrop264(const Bytes& frame)
{
    FindNalH264 nal;
    FindSeiH264 sei(&nal);
    return ReadCropSeiH264(&sei).Read(frame.data(), frame.size());
}

MftLensSei ReadLens264(const Bytes& frame)
{
    FindNalH264 nal;
    FindSeiH264 sei(&nal);
    return ReadLensSeiH264(&sei).Read(frame.data(), frame.size());
}

// 30-bit code for value v * 32768, with the two unused high bits set to show they are ignored.
Bytes Code30(uint32_t code)
{
    // 2.25 is code 73728 and becomes 80 02 a0 00; the reader gets back 2 * 32768 + 32 * 256 =
    // 73728.
    return {uint8_t(0x80 | ((code >> 23) & 0x7F)), uint8_t(code >> 15), uint8_t(0x80 | ((code >> 8) & 0x7F)),
            uint8_t(code)};
}

Bytes LensBody(uint8_t flags)
{
    // Nine codes of 4 bytes and 2 closing bytes make 38, which with the 16-byte identifier is the
    // payload size 54. The reader must mask off the high bit of the flags byte.
    return Cat({Code30(100 * 32768), Code30(2000 * 32768), Code30(1500 * 32768 + 16384), Code30(32768 * 2),
                Code30(32768 * 16), Code30(32768 * 4), Code30(32768), Code30(32768 * 3), Code30(32768 * 2 + 8192),
                {0x00, uint8_t(0x80 | flags)}});
}

} // namespace

TEST(FindNal, SplitsThreeAndFourByteStartCodes)
{
    // The units start at 4, 10 and 16. The second has size 2: the first zero of the following
    // four-byte start code does not count as its data.
    const Bytes frame = Cat({{0, 0, 0, 1, 0x67, 1, 2}, {0, 0, 1, 0x68, 3}, {0, 0, 0, 1, 0x65, 4, 5, 6}});
    FindNalH264 nal;
    const auto units = nal.Find(frame.data(), frame.size());
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].offset, 4u);
    EXPECT_EQ(units[0].size, 3u);
    EXPECT_EQ(units[0].type, 7);
    EXPECT_EQ(units[1].offset, 10u);
    EXPECT_EQ(units[1].size, 2u);
    EXPECT_EQ(units[1].type, 8);
    EXPECT_EQ(units[2].offset, 16u);
    EXPECT_EQ(units[2].size, 4u);
    EXPECT_EQ(units[2].type, 5);
}

TEST(FindNal, NoStartCodeOrTooShortGivesNothing)
{
    // 00 00 01 does occur here, but at index 1; nothing may be found unless the data begins with a
    // start code.
    const Bytes noStart = {1, 0, 0, 1, 0x66, 5, 24};
    // A single byte after the start code is expected to give no unit.
    const Bytes tooShort = {0, 0, 1, 6};
    FindNalH264 nal;
    EXPECT_TRUE(nal.Find(noStart.data(), noStart.size()).empty());
    EXPECT_TRUE(nal.Find(tooShort.data(), tooShort.size()).empty());
    EXPECT_EQ(ReadCrop264(noStart), Rectf{});
    EXPECT_EQ(ReadLens264(noStart), MftLensSei{});
}

TEST(FindSei, KeepsSeiUnitsOfEachCodec)
{
    // 0x66 is type 6 with reference bits set.
    const Bytes h264 = Cat({{0, 0, 1, 0x66, 9, 9}, kH264Slice});
    FindNalH264 nal264;
    FindSeiH264 sei264(&nal264);
    ASSERT_EQ(sei264.Find(h264.data(), h264.size()).size(), 1u);

    const Bytes h265 = Cat({{0, 0, 1, 39 << 1, 1, 9}, {0, 0, 1, 40 << 1, 1, 9}, {0, 0, 1, 1 << 1, 1, 9, 9}});
    FindNalH265 nal265;
    FindSeiH265 sei265(&nal265);
    const auto units = sei265.Find(h265.data(), h265.size());
    ASSERT_EQ(units.size(), 1u); // the suffix SEI (40) is not read
    EXPECT_EQ(units[0].type, 39);
}

TEST(ReadCropSei, DecodesFifteenBitCodes)
{
    // The body order is width, x, height, y. 80 00 is code 0, and c0 00 is 0x4000, so 16384 /
    // 32768 = 0.5.
    const Bytes frame = Cat({H264Sei(Payload(24, kCropId, {0x80, 0x00, 0x80, 0x00, 0xc0, 0x00, 0xc0, 0x00})), kH264Slice});
    const Rectf crop = ReadCrop264(frame);
    EXPECT_FLOAT_EQ(crop.x, 0.0f);
    EXPECT_FLOAT_EQ(crop.y, 0.5f);
    EXPECT_FLOAT_EQ(crop.width, 0.0f);
    EXPECT_FLOAT_EQ(crop.height, 0.5f);

    // A clear high bit counts one more.
    const Bytes plusOne = H264Sei(Payload(24, kCropId, {0x00, 0x00, 0x40, 0x00, 0x80, 0x01, 0xff, 0xff}));
    // The codes are 0 + 1, 16384 + 1, 1 and 32767; the last two have the high bit set.
    const Rectf r = ReadCrop264(plusOne);
    EXPECT_FLOAT_EQ(r.width, 1.0f / 32768);
    EXPECT_FLOAT_EQ(r.x, 16385.0f / 32768);
    EXPECT_FLOAT_EQ(r.height, 1.0f / 32768);
    EXPECT_FLOAT_EQ(r.y, 32767.0f / 32768);
}

TEST(ReadCropSei, LastRecordWinsAndOthersAreSkipped)
{
    const Bytes first = H264Sei(Payload(24, kCropId, {0x80, 0x00, 0x80, 0x00, 0xc0, 0x00, 0xc0, 0x00}));
    const Bytes second = H264Sei(Payload(24, kCropId, {0xc0, 0x00, 0xa0, 0x00, 0xc0, 0x00, 0x80, 0x00}));
    // A crop record must state exactly 24, so 25 is refused; were this or the next one accepted,
    // width would come out as 0.
    const Bytes wrongSize = H264Sei(Payload(25, kCropId, {0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0}));
    const Bytes otherId = H264Sei(Payload(24, kLensId, {0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00}));
    const Rectf r = ReadCrop264(Cat({first, second, wrongSize, otherId, kH264Slice}));
    EXPECT_FLOAT_EQ(r.width, 0.5f);
    EXPECT_FLOAT_EQ(r.x, 0.25f);
    EXPECT_FLOAT_EQ(r.height, 0.5f);
    EXPECT_FLOAT_EQ(r.y, 0.0f);
}

TEST(ReadLensSei, DecodesThirtyBitCodesAndFlags)
{
    // The flags byte is written as d5 and read as 55. The apertures and zooms are exact in a
    // float, so they can be compared as doubles.
    const Bytes frame = Cat({H264Sei(Payload(54, kLensId, LensBody(0x55))), kH264Slice});
    const MftLensSei lens = ReadLens264(frame);
    EXPECT_EQ(lens.focus1, 100);
    EXPECT_EQ(lens.focus2, 2000);
    EXPECT_EQ(lens.focus3, 1500); // 1500.5 truncated
    EXPECT_DOUBLE_EQ(lens.aperture1, 2.0);
    EXPECT_DOUBLE_EQ(lens.aperture2, 16.0);
    EXPECT_DOUBLE_EQ(lens.aperture3, 4.0);
    EXPECT_DOUBLE_EQ(lens.zoom1, 1.0);
    EXPECT_DOUBLE_EQ(lens.zoom2, 3.0);
    EXPECT_DOUBLE_EQ(lens.zoom3, 2.25);
    EXPECT_EQ(lens.flags, 0x55);
}

TEST(ReadLensSei, ShortPayloadIsReportedAndIgnored)
{
    // Only the stated size is short; all 54 bytes are there, so the refusal comes from the size
    // byte alone.
    const Bytes frame = H264Sei(Payload(53, kLensId, LensBody(1)));
    testing::internal::CaptureStderr();
    const MftLensSei lens = ReadLens264(frame);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ReadLensSei] wrong SEI size 54 != 53\n");
    EXPECT_EQ(lens, MftLensSei{});
}

TEST(ReadLensSei, CropRecordIsNotReportedAsShortLensRecord)
{
    // Its size 24 is below 54, so testing the size before the identifier would print the message.
    const Bytes frame = H264Sei(Payload(24, kCropId, {0x80, 0x00, 0x80, 0x00, 0xc0, 0x00, 0xc0, 0x00}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadLens264(frame), MftLensSei{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ReadSei, RecordsCutAtAnyByteAreSkipped)
{
    const Bytes lens = H264Sei(Payload(54, kLensId, LensBody(3)));
    const Bytes crop = H264Sei(Payload(24, kCropId, {0x80, 0x00, 0x80, 0x00, 0xc0, 0x00, 0xc0, 0x00}));
    // Even the longest cut must fail: the frame has 61 bytes, and 60 leave 55 after the header,
    // one below the 56 of a lens record.
    for (size_t cut = 0; cut < lens.size(); ++cut) {
        // Copy into a buffer of exactly `cut` bytes so that AddressSanitizer sees any overread.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[cut + 1]);
        std::copy(lens.begin(), lens.begin() + cut, buf.get());
        FindNalH264 nal;
        FindSeiH264 sei(&nal);
        EXPECT_EQ(ReadLensSeiH264(&sei).Read(buf.get(), cut), MftLensSei{}) << cut;
    }
    for (size_t cut = 0; cut < crop.size(); ++cut) {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[cut + 1]);
        std::copy(crop.begin(), crop.begin() + cut, buf.get());
        FindNalH264 nal;
        FindSeiH264 sei(&nal);
        EXPECT_EQ(ReadCropSeiH264(&sei).Read(buf.get(), cut), Rectf{}) << cut;
    }
}

TEST(ReadSei, H265UsesTwoByteHeaderAndIgnoresForeignUserData)
{
    // With a one-byte header the payload would seem to begin at 0x01, not at type 5, and no record
    // would match.
    const Bytes foreign = H265Sei(Payload(24, Bytes(16, 0x11), Bytes(8, 0x80)));
    const Bytes crop = H265Sei(Payload(24, kCropId, {0x80, 0x00, 0x80, 0x00, 0xc0, 0x00, 0xc0, 0x00}));
    // The lens size is only a minimum, so 60 is accepted and the 6 bytes after the flags are not
    // read.
    const Bytes lens = H265Sei(Payload(60, kLensId, Cat({LensBody(7), Bytes(6, 0x55)})));
    const Bytes frame = Cat({foreign, crop, lens});
    FindNalH265 nal;
    FindSeiH265 sei(&nal);
    const Rectf r = ReadCropSeiH265(&sei).Read(frame.data(), frame.size());
    EXPECT_FLOAT_EQ(r.height, 0.5f);
    EXPECT_FLOAT_EQ(r.y, 0.5f);
    const MftLensSei l = ReadLensSeiH265(&sei).Read(frame.data(), frame.size());
    EXPECT_EQ(l.focus2, 2000);
    EXPECT_EQ(l.flags, 7);
}

TEST(ReadSei, EmulationPreventionBytesAreReadAsTheyStand)
{
    // The camera's records are read without removing emulation-prevention bytes: 00 00 03 keeps
    // the 03 as a byte of the record.
    const Bytes crop = H264Sei(Payload(24, kCropId, {0x00, 0x00, 0x03, 0x00, 0xc0, 0x00, 0xc0, 0x00}));
    // x is 03 00, so 768 + 1 for the clear high bit.
    const Rectf r = ReadCrop264(crop);
    EXPECT_FLOAT_EQ(r.width, 1.0f / 32768);
    EXPECT_FLOAT_EQ(r.x, 769.0f / 32768);
}
