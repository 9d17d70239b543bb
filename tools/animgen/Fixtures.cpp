/*
 * Makes the set of animation files for testing a decoder, both valid ones and ones with a single
 * defect each. Valid pictures go through EncodeFrame, while special and broken streams are written
 * code by code with CCodes; both end in WriteAnimationFile. Damage to the header or the tables is
 * done afterwards, on the bytes of a finished file. Everything is computed from fixed seeds and
 * indices, so the same call gives the same bytes and expected pictures can be made again with
 * RoundTripFrame.
 */
#include "Fixtures.h"

#include <cstring>

#include "Placeholder.h"
#include "streaming/animation/AnimationFormat.h"

namespace animgen {

using namespace animation;

namespace {

// One coded frame written by hand.
class CCodes
{
public:
    CCodes& Code(uint8_t code)
    {
        m_Bytes.push_back(code);
        return *this;
    }
    CCodes& Bytes(const std::vector<uint8_t>& bytes)
    {
        m_Bytes.insert(m_Bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    CCodes& Colour(uint8_t y0, uint8_t cb, uint8_t y1, uint8_t cr) { return Bytes({y0, cb, y1, cr}); }
    // Moves the bytes out, so it comes last in a chain.
    std::vector<uint8_t> Take() { return std::move(m_Bytes); }

private:
    std::vector<uint8_t> m_Bytes;
};

// Takes the coded frames as they are, without checking them against the size, which is what lets
// broken frames into a file.
std::vector<uint8_t> File(uint32_t width, uint32_t height, std::vector<std::vector<uint8_t>> frames)
{
    SAnimation animation;
    animation.width = width;
    animation.height = height;
    animation.palette = FixturePalette();
    animation.frames = std::move(frames);
    return WriteAnimationFile(animation);
}

std::vector<uint8_t> RoundTripFile(uint32_t width, uint32_t height)
{
    SAnimation animation;
    animation.width = width;
    animation.height = height;
    animation.palette = FixturePalette();
    for (uint32_t i = 0; i < c_RoundTripFrames; ++i) {
        // The frame has no padding, so the stride is twice the width.
        const std::vector<uint8_t> frame = RoundTripFrame(width, height, i);
        animation.frames.push_back(
            EncodeFrame(frame.data(), size_t(width) * 2, width, height, animation.palette));
    }
    return WriteAnimationFile(animation);
}

// A valid one-frame 32 x 32 file, changed by `patch`.
template <class TPatch> std::vector<uint8_t> Patched(TPatch patch)
{
    // A single palette code fills the one block, so the frame is one byte long and is the last
    // byte of the file.
    std::vector<uint8_t> bytes = File(32, 32, {CCodes().Code(0).Take()});
    patch(bytes);
    return bytes;
}

// Mixes the bits of a number. Each step can be undone, so different seeds give different results;
// 0 stays 0.
uint32_t Noise(uint32_t seed)
{
    seed ^= seed >> 16;
    seed *= 0x7feb352d;
    seed ^= seed >> 15;
    seed *= 0x846ca68b;
    seed ^= seed >> 16;
    return seed;
}

} // namespace

Palette FixturePalette()
{
    Palette palette{};
    for (uint8_t i = 0; i < c_PaletteWords; ++i) {
        // Entry 7 is 230, 107, 230, 143: the lumas still fit in a byte, and all eight words
        // differ.
        const uint8_t word[4] = {uint8_t(20 + 30 * i), uint8_t(100 + i), uint8_t(20 + 30 * i),
                                 uint8_t(150 - i)};
        std::memcpy(palette.data() + 4 * i, word, 4);
    }
    return palette;
}

std::vector<uint8_t> RawPattern(uint8_t seed, size_t size)
{
    std::vector<uint8_t> bytes(size);
    // The seed sits in the top byte, above the index, so patterns of different seeds draw on
    // different numbers. A shorter pattern is the start of a longer one with the same seed.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(Noise(uint32_t(seed) << 24 ^ uint32_t(i)));
    return bytes;
}

std::vector<uint8_t> RoundTripFrame(uint32_t width, uint32_t height, uint32_t index)
{
    const Palette palette = FixturePalette();
    std::vector<uint8_t> frame(size_t(width) * 2 * height);
    // Each 16 x 16 cell (narrower at the right, shorter at the bottom) is a palette colour, another
    // colour or noise. Whole 32 x 32 blocks are sometimes made of one kind.
    for (uint32_t y = 0; y < height; ++y) {
        // One word covers two pixels, hence the step and the need for an even width.
        for (uint32_t x = 0; x < width; x += 2) {
            const uint32_t bx = x / 32, by = y / 32, cx = x / 16, cy = y / 16;
            // Kinds 0 to 2 hold for the whole block, and 3 lets each cell choose. In frame 3 the
            // first block is mixed, and its cells get kinds 0, 1, 1 and 2, so it is coded as a
            // split. The index shifts the pattern from frame to frame.
            const uint32_t blockKind = (bx + 3 * by + index) % 4;
            uint32_t kind = blockKind < 3 ? blockKind : (cx + cy + index) % 3;
            // A block of one kind needs one number for all its cells; with the numbers of the
            // cells its colours would differ and it would not be uniform.
            const uint32_t cell = blockKind < 3 ? bx * 7 + by * 13 : cx * 7 + cy * 13;
            uint8_t* word = frame.data() + size_t(y) * width * 2 + size_t(x) * 2;
            if (kind == 0) {
                std::memcpy(word, palette.data() + 4 * ((cell + index) % 8), 4);
            } else if (kind == 1) {
                // The fixture palette has no chroma of 7 or 9, so this colour has to be written
                // out.
                const uint8_t other[4] = {uint8_t(cell * 5 + index), 7, uint8_t(cell * 5 + index + 1), 9};
                std::memcpy(word, other, 4);
            } else {
                // Neighbouring pairs get different seeds and so different words, which makes the
                // region raw.
                const uint32_t n = Noise(index * 0x10000 + y * 0x100 + x);
                std::memcpy(word, &n, 4);
            }
        }
    }
    return frame;
}

std::vector<SFixture> MakeFixtures()
{
    std::vector<SFixture> out;
    auto add = [&](std::string name, std::vector<uint8_t> bytes) {
        out.push_back({std::move(name), std::move(bytes)});
    };

    // Valid files. 48 x 40: one 32 x 32 block and a 16-wide strip per band, 8 bottom lines and a
    // corner. 64 x 64: blocks only. 40 x 32: an 8-wide strip and no bottom rows.
    add("roundtrip_48x40.bin", RoundTripFile(48, 40));
    add("roundtrip_64x64.bin", RoundTripFile(64, 64));
    add("roundtrip_40x32.bin", RoundTripFile(40, 32));
    add("placeholder_96x64.bin", MakePlaceholderFile(96, 64));
    // Sub-block codes above 9 are raw too.
    add("subblock_codes_32x32.bin", File(32, 32,
                                         {CCodes()
                                              .Code(c_CodeSplit)
                                              .Code(200)
                                              .Bytes(RawPattern(1, 512))
                                              .Code(7)
                                              .Code(c_CodeColour)
                                              .Colour(1, 2, 3, 4)
                                              .Code(255)
                                              .Bytes(RawPattern(2, 512))
                                              .Take()}));

    // Files whose frames fail to decode.
    add("split_in_strip_48x32.bin",
        File(48, 32, {CCodes().Code(0).Code(c_CodeSplit).Code(0).Code(0).Code(0).Code(0).Take()}));
    add("split_in_bottom_32x48.bin",
        File(32, 48, {CCodes().Code(0).Code(c_CodeSplit).Code(0).Code(0).Code(0).Code(0).Take()}));
    // The three zeros stand for the block, the strip and the bottom piece, so that the split lands
    // on the corner.
    add("split_in_corner_48x48.bin",
        File(48, 48,
             {CCodes().Code(0).Code(0).Code(0).Code(c_CodeSplit).Code(0).Code(0).Code(0).Code(0).Take()}));
    // The same value would be accepted as raw in a sub-block; here it stands for a whole block.
    add("code11_in_block_32x32.bin", File(32, 32, {CCodes().Code(11).Take()}));
    // The 16 x 32 strip needs 32 x 32 = 1024 bytes and gets one less.
    add("code9_in_strip_short_48x32.bin",
        File(48, 32, {CCodes().Code(0).Code(c_CodeRaw).Bytes(RawPattern(3, 32 * 32 - 1)).Take()}));
    // A raw block needs 2048 bytes.
    add("truncated_raw_32x32.bin",
        File(32, 32, {CCodes().Code(c_CodeRaw).Bytes(RawPattern(4, 2047)).Take()}));
    add("truncated_subblock_32x32.bin",
        File(32, 32,
             {CCodes().Code(c_CodeSplit).Code(0).Code(0).Code(c_CodeRaw).Bytes(RawPattern(5, 511)).Take()}));
    add("truncated_colour_32x32.bin", File(32, 32, {CCodes().Code(c_CodeColour).Code(1).Code(2).Take()}));
    // The picture has two blocks, but the frame ends after the first.
    add("missing_codes_64x32.bin", File(64, 32, {CCodes().Code(0).Take()}));

    // Files refused when opened.
    add("zero_frames_32x32.bin", File(32, 32, {}));
    // Each of these changes one thing in a file that is otherwise valid, so a refusal can be
    // traced to that one check.
    add("bad_magic_32x32.bin", Patched([](std::vector<uint8_t>& b) { b[0] = 'Q'; }));
    add("bad_tag1_32x32.bin", Patched([](std::vector<uint8_t>& b) { PutLE32(b, c_OffsetTag1, 0); }));
    add("bad_tag2_32x32.bin", Patched([](std::vector<uint8_t>& b) { PutLE32(b, c_OffsetTag2, 0); }));
    add("bad_version_32x32.bin", Patched([](std::vector<uint8_t>& b) { PutLE32(b, c_OffsetVersion, 2); }));
    add("short_header_32x32.bin", Patched([](std::vector<uint8_t>& b) { b.resize(c_HeaderSize - 1); }));
    // The offset table starts right after the header. The only frame now begins where the file
    // ends, with its size still 1.
    add("offset_past_end_32x32.bin",
        Patched([](std::vector<uint8_t>& b) { PutLE32(b, c_HeaderSize, uint32_t(b.size())); }));
    // With one frame the size table is four bytes further on. Two bytes are claimed where one is
    // left.
    add("size_past_end_32x32.bin", Patched([](std::vector<uint8_t>& b) { PutLE32(b, c_HeaderSize + 4, 2); }));
    // Four bytes per entry make 2^32, which is 0 in 32-bit arithmetic, so the check has to be done
    // in a wider type to notice.
    add("tables_past_end_32x32.bin",
        Patched([](std::vector<uint8_t>& b) { PutLE32(b, c_OffsetFrameCount, 0x40000000); }));
    // Adding the four bytes of the table also wraps to 0 in 32 bits.
    add("table_offset_past_end_32x32.bin",
        Patched([](std::vector<uint8_t>& b) { PutLE32(b, c_OffsetSizeTable, 0xFFFFFFFC); }));
    // The two codes would cover a block and a strip one pixel wide, so it is the width that is at
    // fault: a colour word needs two pixels.
    add("odd_width_33x32.bin", File(33, 32, {CCodes().Code(0).Code(0).Take()}));
    return out;
}

} // namespace animgen
