// The animation decoder against the generator's files: round trips, block layout, refused files
// and frames, and the conversion into a bi-planar 4:2:0 picture.
#include <algorithm>
#include <cstring>
#include <map>

#include <QFile>
#include <QResource>
#include <gtest/gtest.h>

#include "animgen/Encoder.h"
#include "animgen/Fixtures.h"
#include "animgen/Placeholder.h"
#include "resources/AppResources.h"
#include "streaming/animation/AnimationFormat.h"
#include "streaming/animation/CAnimationFile.h"

using animation::CAnimationFile;

namespace {

// Keyed by name, so a test that asks for an unknown fixture fails with the exception of at().
std::map<std::string, std::vector<uint8_t>> Fixtures()
{
    std::map<std::string, std::vector<uint8_t>> out;
    for (auto& fixture : animgen::MakeFixtures())
        out[fixture.name] = fixture.bytes;
    return out;
}

// Returns null after recording the failure, so callers must assert the result before they use it.
std::shared_ptr<const CAnimationFile> OpenFixture(const std::string& name, uint32_t width, uint32_t height)
{
    // Generated once and shared by the tests that come through here. Open takes its bytes by
    // value, so each call gets a copy and the map stays intact.
    static const auto fixtures = Fixtures();
    std::string error;
    auto file = CAnimationFile::Open(fixtures.at(name), width, height, error);
    EXPECT_TRUE(file) << name << ": " << error;
    return file;
}

std::vector<uint8_t> Decode(const CAnimationFile& file, uint32_t index)
{
    // The filler makes bytes that the decoder leaves unwritten show up when the frame is compared.
    std::vector<uint8_t> frame(file.DecodedSize(), 0xEE);
    EXPECT_TRUE(file.DecodeFrame(index, frame.data(), size_t(file.Width()) * 2)) << "frame " << index;
    return frame;
}

} // namespace

// The sizes cover whole and partial 32 x 32 blocks: 64 x 64 is four whole ones, 48 x 40 leaves a
// strip of 16 pixels and a bottom of 8 lines, and 40 x 32 leaves a strip of 8 pixels.
TEST(AnimationFile, GeneratedFramesDecodeToTheirPictures)
{
    const struct
    {
        const char* name;
        uint32_t width, height;
    } cases[] = {
        {"roundtrip_48x40.bin", 48, 40}, {"roundtrip_64x64.bin", 64, 64}, {"roundtrip_40x32.bin", 40, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = OpenFixture(c.name, c.width, c.height);
        ASSERT_TRUE(file);
        ASSERT_EQ(file->FrameCount(), animgen::c_RoundTripFrames);
        for (uint32_t i = 0; i < file->FrameCount(); ++i)
            EXPECT_EQ(Decode(*file, i), animgen::RoundTripFrame(c.width, c.height, i)) << "frame " << i;
    }
}

// The generator's placeholders, written at build time and compiled in uncompressed (the
// application reads them in place), decode to the pictures it drew, with full-range black around
// the symbol.
TEST(AnimationFile, CompiledPlaceholdersRoundTrip)
{
    InitAppResources();
    const struct
    {
        const char* path;
        uint32_t width, height;
    } cases[] = {{":/animation/images/animation_1080p.bin", 1920, 1080},
                 {":/animation/images/animation_720p.bin", 1280, 720},
                 {":/animation/images/animation_480p.bin", 848, 480}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const QResource resource(c.path);
        ASSERT_TRUE(resource.isValid());
        // data() gives the stored bytes as they are, so a compressed resource could not be read in
        // place.
        ASSERT_EQ(resource.compressionAlgorithm(), QResource::NoCompression);
        std::string error;
        auto file =
            CAnimationFile::OpenInPlace(resource.data(), size_t(resource.size()), c.width, c.height, error);
        ASSERT_TRUE(file) << error;
        ASSERT_EQ(file->FrameCount(), 52u);
        std::vector<uint8_t> frame(file->DecodedSize());
        for (uint32_t i = 0; i < file->FrameCount(); ++i) {
            // Refilled for each frame, so that what the previous one left in the buffer cannot
            // pass for this one's output.
            std::fill(frame.begin(), frame.end(), 0xEE);
            ASSERT_TRUE(file->DecodeFrame(i, frame.data(), size_t(c.width) * 2)) << "frame " << i;
            // The first pixel pair in byte order Y, Cb, Y, Cr: luma 0 with neutral chroma 128 is
            // black.
            ASSERT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 4),
                      (std::vector<uint8_t>{0, 128, 0, 128}));
            // Of the 52 frames this picks 0 and 51, the first and the last, for a full comparison;
            // the others are checked for decoding and for their corner.
            if (i % 51 == 0) {
                EXPECT_EQ(frame, animgen::DrawPlaceholderFrame(c.width, c.height, i)) << "frame " << i;
            }
        }
    }
}

// Checks the four 16 x 16 quarters of one 32 x 32 block separately. A frame line is 64 bytes, so a
// quarter takes 32 bytes of it, and 16 such lines make the 512 bytes of a raw pattern.
TEST(AnimationFile, SubBlockCodesAboveNineAreRaw)
{
    auto file = OpenFixture("subblock_codes_32x32.bin", 32, 32);
    ASSERT_TRUE(file);
    const std::vector<uint8_t> frame = Decode(*file, 0);
    const animgen::Palette palette = animgen::FixturePalette();
    const std::vector<uint8_t> topLeft = animgen::RawPattern(1, 512),
                               bottomRight = animgen::RawPattern(2, 512);
    for (uint32_t line = 0; line < 16; ++line) {
        const uint8_t* top = frame.data() + line * 64;
        const uint8_t* bottom = frame.data() + (16 + line) * 64;
        EXPECT_EQ(std::memcmp(top, topLeft.data() + line * 32, 32), 0) << line;
        EXPECT_EQ(std::memcmp(bottom + 32, bottomRight.data() + line * 32, 32), 0) << line;
        for (int pair = 0; pair < 8; ++pair) {
            // The top right quarter repeats palette word 7, which starts at byte 28, once per
            // pixel pair.
            EXPECT_EQ(std::memcmp(top + 32 + 4 * pair, palette.data() + 4 * 7, 4), 0);
            // The bottom left quarter is one colour; the first and last byte of each of its pairs
            // are compared.
            EXPECT_EQ(bottom[4 * pair], 1);
            EXPECT_EQ(bottom[4 * pair + 3], 4);
        }
    }
}

TEST(AnimationFile, InvalidOrTruncatedCodesFailTheFrame)
{
    const struct
    {
        const char* name;
        uint32_t width, height;
    } cases[] = {
        {"split_in_strip_48x32.bin", 48, 32},       {"split_in_bottom_32x48.bin", 32, 48},
        {"split_in_corner_48x48.bin", 48, 48},      {"code11_in_block_32x32.bin", 32, 32},
        {"code9_in_strip_short_48x32.bin", 48, 32}, {"truncated_raw_32x32.bin", 32, 32},
        {"truncated_subblock_32x32.bin", 32, 32},   {"truncated_colour_32x32.bin", 32, 32},
        {"missing_codes_64x32.bin", 64, 32},
    };
    for (const auto& c : cases) {
        auto file = OpenFixture(c.name, c.width, c.height);
        // Opening must succeed here: it checks the header and the tables, while bad codes are
        // found only when the frame is decoded.
        ASSERT_TRUE(file);
        std::vector<uint8_t> frame(file->DecodedSize());
        EXPECT_FALSE(file->DecodeFrame(0, frame.data(), size_t(c.width) * 2)) << c.name;
    }
}

// Each case pins the exact message as well as the refusal. The odd width is refused although it
// equals the width asked for, which is why its message names the same size twice. The last two
// cases use a good file and ask for another size, once with only the height differing.
TEST(AnimationFile, BrokenFilesAreRefusedWhenOpened)
{
    const auto fixtures = Fixtures();
    const struct
    {
        const char* name;
        uint32_t width, height;
        const char* error;
    } cases[] = {
        {"zero_frames_32x32.bin", 32, 32, "no frames"},
        {"bad_magic_32x32.bin", 32, 32, "not an animation file"},
        {"bad_tag1_32x32.bin", 32, 32, "not an animation file"},
        {"bad_tag2_32x32.bin", 32, 32, "not an animation file"},
        {"bad_version_32x32.bin", 32, 32, "not an animation file"},
        {"short_header_32x32.bin", 32, 32, "not an animation file"},
        {"offset_past_end_32x32.bin", 32, 32, "frame 0 past the end"},
        {"size_past_end_32x32.bin", 32, 32, "frame 0 past the end"},
        {"tables_past_end_32x32.bin", 32, 32, "frame tables past the end"},
        {"table_offset_past_end_32x32.bin", 32, 32, "frame tables past the end"},
        {"odd_width_33x32.bin", 33, 32, "pictures of 33x32 instead of 33x32"},
        {"roundtrip_48x40.bin", 64, 64, "pictures of 48x40 instead of 64x64"},
        {"roundtrip_48x40.bin", 48, 32, "pictures of 48x40 instead of 48x32"},
    };
    for (const auto& c : cases) {
        // A fresh string per case, so that the message of an earlier one cannot match.
        std::string error;
        EXPECT_FALSE(CAnimationFile::Open(fixtures.at(c.name), c.width, c.height, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(AnimationFile, HeaderCheckGivesSizesAndReservedWord)
{
    std::vector<uint8_t> bytes = Fixtures().at("roundtrip_48x40.bin");
    // Four different bytes reveal a wrong byte order, and a nonzero value cannot be confused with
    // the initial 0 of `reserved`.
    animgen::PutLE32(bytes, animation::c_OffsetReserved, 0x01020304);
    uint32_t width = 0, height = 0, reserved = 0;
    ASSERT_TRUE(animation::CheckHeader(bytes.data(), bytes.size(), width, height, reserved));
    EXPECT_EQ(width, 48u);
    EXPECT_EQ(height, 40u);
    EXPECT_EQ(reserved, 0x01020304u);
}

// A frame of palette-0 codes, one per region, whose last region is given its own colour: the
// frame decodes only with exactly the right number of codes, and the colour lands in the last
// region.
TEST(AnimationFile, BlockLayoutOfTheThreeSizes)
{
    // Bands are 32 lines high and blocks 32 pixels wide; what is left over forms narrower or lower
    // regions. 848 is 26 x 32 + 16, so its last region starts at x = 832; 1080 is 33 x 32 + 24, so
    // the bottom row starts at y = 1056.
    const struct
    {
        uint32_t width, height, codes;
        uint32_t lastX, lastY; // top left of the last region
    } cases[] = {
        {1280, 720, 22 * 40 + 40, 1248, 704},  // 40 blocks, 22 bands, 40 bottom blocks of 16 lines
        {848, 480, 15 * 27, 832, 448},         // 26 blocks and a 16-pixel strip per band, 15 bands
        {1920, 1080, 33 * 60 + 60, 1888, 1056} // 60 blocks, 33 bands, 60 bottom blocks of 24 lines
    };
    const animgen::Palette palette = animgen::FixturePalette();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // For 1280 x 720 that is 919 one-byte codes, then the colour code with its four bytes: 920
        // codes in 924 bytes.
        std::vector<uint8_t> codes(c.codes - 1, 0);
        codes.insert(codes.end(), {animation::c_CodeColour, 11, 22, 33, 44});
        std::vector<uint8_t> frame(size_t(c.width) * 2 * c.height);
        ASSERT_TRUE(animation::DecodeFrameCodes(codes.data(), codes.size(), palette.data(), c.width, c.height,
                                                frame.data(), c.width * 2));
        // Gives the luma of a pixel, the first of its two bytes. An even x reads byte 0 of the
        // pair's four and an odd x byte 2, hence 11 and 33 for the colour 11, 22, 33, 44.
        auto pixel = [&](uint32_t x, uint32_t y) { return frame[size_t(y) * c.width * 2 + x * 2]; };
        EXPECT_EQ(pixel(c.lastX, c.lastY), 11);
        EXPECT_EQ(pixel(c.width - 1, c.height - 1), 33);
        // The neighbours to the left and above still show palette word 0, which pins the region's
        // left and top edges.
        EXPECT_EQ(pixel(c.lastX - 1, c.lastY), palette[2]);
        EXPECT_EQ(pixel(c.lastX, c.lastY - 1), palette[0]);

        // With one code fewer the data ends before the last region, and the frame must fail rather
        // than leave that region unpainted.
        std::vector<uint8_t> oneShort(c.codes - 1, 0);
        EXPECT_FALSE(animation::DecodeFrameCodes(oneShort.data(), oneShort.size(), palette.data(), c.width,
                                                 c.height, frame.data(), c.width * 2));
    }
}

TEST(AnimationFile, ConversionAveragesChromaOverLinePairs)
{
    // 4 x 3: two pixel pairs per line; the third line has no partner.
    const uint8_t src[3][8] = {
        {10, 255, 11, 0, 12, 100, 13, 7},
        {20, 0, 21, 255, 22, 101, 23, 8},
        {30, 1, 31, 2, 32, 3, 33, 4},
    };
    std::vector<uint8_t> luma(3 * 4, 0xEE), chroma(2 * 4, 0xEE);
    animation::ConvertToBiPlanar420(&src[0][0], 8, 4, 3, luma.data(), 4, chroma.data(), 4);
    // The line without a partner is dropped from the luma as well, so its four bytes keep the
    // filler.
    EXPECT_EQ(luma, (std::vector<uint8_t>{10, 11, 12, 13, 20, 21, 22, 23, 0xEE, 0xEE, 0xEE, 0xEE}));
    // The averages round down: (255 + 0) / 2 and (0 + 255) / 2 give 127, (100 + 101) / 2 gives 100
    // and (7 + 8) / 2 gives 7.
    EXPECT_EQ(chroma, (std::vector<uint8_t>{127, 127, 100, 7, 0xEE, 0xEE, 0xEE, 0xEE}));

    // A height of 1 holds no line pair at all, so neither plane may be written.
    std::vector<uint8_t> untouchedLuma(4, 0xEE), untouchedChroma(4, 0xEE);
    animation::ConvertToBiPlanar420(&src[0][0], 8, 4, 1, untouchedLuma.data(), 4, untouchedChroma.data(), 4);
    EXPECT_EQ(untouchedLuma, std::vector<uint8_t>(4, 0xEE));
    EXPECT_EQ(untouchedChroma, std::vector<uint8_t>(4, 0xEE));
}
