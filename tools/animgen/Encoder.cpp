/*
 * Codes frames region by region and packs the coded frames into one file. EncodeFrame walks the
 * picture in a fixed order and has CFrameCoder append a code, with its data where needed, for each
 * region. Neither positions nor lengths are stored in the stream, so a decoder has to walk the
 * same regions in the same order. WriteAnimationFile then puts the header and two tables in front
 * of the frames, and the tables say where each frame starts and how long it is.
 */
#include "Encoder.h"

#include <cstring>

#include "streaming/animation/AnimationFormat.h"

namespace animgen {

using namespace animation;

namespace {

class CFrameCoder
{
public:
    // Keeps references to the palette and the output, so both must outlive the coder.
    CFrameCoder(const uint8_t* frame, size_t stride, const Palette& palette, std::vector<uint8_t>& out)
        : m_Frame(frame), m_Stride(stride), m_Palette(palette), m_Out(out)
    {
    }

    void Block(uint32_t x, uint32_t y)
    {
        if (Uniform(x, y, c_Block, c_Block)) {
            Fill(x, y);
            return;
        }
        bool raw[4];
        bool allRaw = true;
        for (int i = 0; i < 4; ++i) {
            // Sub-blocks go left to right, then down: i = 2 is the lower left one. The second loop
            // must keep this order, as the stream does not name them.
            raw[i] = !Uniform(x + (i % 2) * c_SubBlock, y + (i / 2) * c_SubBlock, c_SubBlock, c_SubBlock);
            allRaw = allRaw && raw[i];
        }
        // One raw block is shorter than four raw sub-blocks: 1 + 2048 bytes against 1 + 4 x (1 +
        // 512).
        if (allRaw) {
            Raw(x, y, c_Block, c_Block);
            return;
        }
        m_Out.push_back(c_CodeSplit);
        for (int i = 0; i < 4; ++i) {
            const uint32_t sx = x + (i % 2) * c_SubBlock, sy = y + (i / 2) * c_SubBlock;
            if (raw[i])
                Raw(sx, sy, c_SubBlock, c_SubBlock);
            else
                Fill(sx, sy);
        }
    }

    // For regions at the right and bottom, which are either uniform or raw. They are not split,
    // whatever their size.
    void Edge(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
    {
        if (Uniform(x, y, w, h))
            Fill(x, y);
        else
            Raw(x, y, w, h);
    }

private:
    const uint8_t* At(uint32_t x, uint32_t y) const { return m_Frame + size_t(y) * m_Stride + size_t(x) * 2; }

    // Compares whole pixel pairs, so the two lumas of a pair may differ in a uniform region. The
    // width must be even.
    bool Uniform(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const
    {
        const uint8_t* first = At(x, y);
        for (uint32_t line = 0; line < h; ++line) {
            const uint8_t* row = At(x, y + line);
            for (uint32_t i = 0; i < w * 2; i += c_BytesPerPair) {
                if (std::memcmp(row + i, first, c_BytesPerPair) != 0)
                    return false;
            }
        }
        return true;
    }

    // A uniform region, coded by the colour of its first pixel pair.
    void Fill(uint32_t x, uint32_t y)
    {
        const uint8_t* word = At(x, y);
        // The first matching entry wins, so a colour that is in the palette twice gets the lower
        // index. A match costs one byte, a colour written out five.
        for (uint8_t i = 0; i < c_PaletteWords; ++i) {
            if (std::memcmp(m_Palette.data() + i * c_BytesPerPair, word, c_BytesPerPair) == 0) {
                m_Out.push_back(i);
                return;
            }
        }
        m_Out.push_back(c_CodeColour);
        m_Out.insert(m_Out.end(), word, word + c_BytesPerPair);
    }

    // Lines are packed without the padding of the stride. No length is written, since the region
    // gives it.
    void Raw(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
    {
        m_Out.push_back(c_CodeRaw);
        for (uint32_t line = 0; line < h; ++line)
            m_Out.insert(m_Out.end(), At(x, y + line), At(x, y + line) + w * 2);
    }

    const uint8_t* m_Frame;
    size_t m_Stride;
    const Palette& m_Palette;
    std::vector<uint8_t>& m_Out;
};

} // namespace

std::vector<uint8_t> EncodeFrame(const uint8_t* frame, size_t stride, uint32_t width, uint32_t height,
                                 const Palette& palette)
{
    std::vector<uint8_t> out;
    CFrameCoder coder(frame, stride, palette, out);
    const uint32_t blocks = width / c_Block, bands = height / c_Block;
    const uint32_t stripWidth = width % c_Block, bottomHeight = height % c_Block;
    // A 48 x 40 frame gives four regions: the 32 x 32 block, the 16 x 32 strip beside it, the 32 x
    // 8 piece below and the 16 x 8 corner. Each strip follows the blocks of its own band.
    for (uint32_t band = 0; band < bands; ++band) {
        for (uint32_t block = 0; block < blocks; ++block)
            coder.Block(block * c_Block, band * c_Block);
        if (stripWidth)
            coder.Edge(blocks * c_Block, band * c_Block, stripWidth, c_Block);
    }
    if (bottomHeight) {
        for (uint32_t block = 0; block < blocks; ++block)
            coder.Edge(block * c_Block, bands * c_Block, c_Block, bottomHeight);
        if (stripWidth)
            coder.Edge(blocks * c_Block, bands * c_Block, stripWidth, bottomHeight);
    }
    return out;
}

void PutLE32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    // 0x12345678 is stored as 78 56 34 12. The four bytes must already exist, as the vector is not
    // grown.
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = uint8_t(value >> (8 * i));
}

std::vector<uint8_t> WriteAnimationFile(const SAnimation& animation)
{
    const uint32_t count = uint32_t(animation.frames.size());
    const uint32_t offsetTable = uint32_t(c_HeaderSize);
    const uint32_t sizeTable = offsetTable + 4 * count;
    // Covers the header and both tables, so that PutLE32 has room; the frames are appended behind.
    // Without frames both tables are empty and start at the same offset.
    std::vector<uint8_t> bytes(sizeTable + 4 * count, 0);
    std::memcpy(bytes.data(), c_Magic, sizeof c_Magic);
    PutLE32(bytes, c_OffsetTag1, c_Tag1);
    PutLE32(bytes, c_OffsetTag2, c_Tag2);
    PutLE32(bytes, c_OffsetVersion, c_Version);
    PutLE32(bytes, c_OffsetWidth, animation.width);
    PutLE32(bytes, c_OffsetHeight, animation.height);
    PutLE32(bytes, c_OffsetFrameCount, count);
    PutLE32(bytes, c_OffsetOffsetTable, offsetTable);
    PutLE32(bytes, c_OffsetSizeTable, sizeTable);
    std::memcpy(bytes.data() + c_OffsetPalette, animation.palette.data(), animation.palette.size());
    for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint8_t>& frame = animation.frames[i];
        // The current size is where this frame will start, so it must be noted before the insert.
        PutLE32(bytes, offsetTable + 4 * i, uint32_t(bytes.size()));
        PutLE32(bytes, sizeTable + 4 * i, uint32_t(frame.size()));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

} // namespace animgen
