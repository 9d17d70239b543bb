/*
 * Checks an animation file held in memory, decodes its frames into 4:2:2 pictures and converts
 * such pictures to two-plane 4:2:0. Open and OpenInPlace both go through Check, which bounds the
 * tables and the frames once, so that DecodeFrame can index them directly. During decoding one
 * CCodeReader advances through the frame's data while CFrameWriter fills rectangles, so the
 * rectangles have to be visited in exactly the order they were stored.
 */
#include "CAnimationFile.h"

#include <cstring>

#include "AnimationFormat.h"

namespace animation {

bool CheckHeader(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height, uint32_t& reserved)
{
    // The size test stands before the reads, as the fields and the palette reach up to byte 96.
    // The outputs are written only on success.
    if (!data || size < c_HeaderSize || std::memcmp(data, c_Magic, sizeof c_Magic) != 0 ||
        ReadLE32(data + c_OffsetTag1) != c_Tag1 || ReadLE32(data + c_OffsetTag2) != c_Tag2 ||
        ReadLE32(data + c_OffsetVersion) != c_Version)
        return false;
    width = ReadLE32(data + c_OffsetWidth);
    height = ReadLE32(data + c_OffsetHeight);
    reserved = ReadLE32(data + c_OffsetReserved);
    return true;
}

std::shared_ptr<const CAnimationFile> CAnimationFile::Open(std::vector<uint8_t> bytes, uint32_t width,
                                                           uint32_t height, std::string& error)
{
    std::shared_ptr<CAnimationFile> file = Check(bytes.data(), bytes.size(), width, height, error);
    if (file) {
        file->m_Owned = std::move(bytes); // the buffer moves, its address stays
        // Repeats the pointer Check stored, now taken from the vector that the object itself keeps
        // alive.
        file->m_Bytes = file->m_Owned.data();
    }
    return file;
}

std::shared_ptr<const CAnimationFile> CAnimationFile::OpenInPlace(const uint8_t* data, size_t size,
                                                                  uint32_t width, uint32_t height,
                                                                  std::string& error)
{
    // Nothing is copied: the object keeps this pointer and DecodeFrame reads through it, so the
    // data must outlive the object.
    return Check(data, size, width, height, error);
}

std::shared_ptr<CAnimationFile> CAnimationFile::Check(const uint8_t* data, size_t bytes, uint32_t width,
                                                      uint32_t height, std::string& error)
{
    const uint64_t size = bytes;
    uint32_t fileWidth = 0, fileHeight = 0, reserved = 0;
    if (!data || !CheckHeader(data, bytes, fileWidth, fileHeight, reserved)) {
        error = "not an animation file";
        return nullptr;
    }
    // The width must be even because one colour word covers two neighbouring pixels.
    if (fileWidth != width || fileHeight != height || width == 0 || height == 0 || width % 2 != 0) {
        error = "pictures of " + std::to_string(fileWidth) + "x" + std::to_string(fileHeight) +
                " instead of " + std::to_string(width) + "x" + std::to_string(height);
        return nullptr;
    }
    const uint32_t count = ReadLE32(data + c_OffsetFrameCount);
    const uint64_t offsetTable = ReadLE32(data + c_OffsetOffsetTable);
    const uint64_t sizeTable = ReadLE32(data + c_OffsetSizeTable);
    // DecodeFrame takes its index modulo the frame count, so a count of 0 would divide by zero.
    if (count == 0) {
        error = "no frames";
        return nullptr;
    }
    // In 64 bits a 32-bit offset plus four times a 32-bit count cannot wrap. Ten frames with a
    // table at 96 need at least 136 bytes.
    if (offsetTable + 4ull * count > size || sizeTable + 4ull * count > size) {
        error = "frame tables past the end";
        return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t offset = ReadLE32(data + offsetTable + 4ull * i);
        const uint64_t length = ReadLE32(data + sizeTable + 4ull * i);
        // An empty frame passes here, but decoding it fails at the first code.
        if (offset + length > size) {
            error = "frame " + std::to_string(i) + " past the end";
            return nullptr;
        }
    }
    std::shared_ptr<CAnimationFile> file(new CAnimationFile);
    file->m_Bytes = data;
    file->m_Width = width;
    file->m_Height = height;
    file->m_FrameCount = count;
    file->m_OffsetTable = size_t(offsetTable);
    file->m_SizeTable = size_t(sizeTable);
    return file;
}

bool CAnimationFile::DecodeFrame(uint32_t index, uint8_t* dst, size_t stride) const
{
    // The index wraps, so a caller can keep counting up: with 30 frames, 31 shows frame 1.
    index %= m_FrameCount;
    const uint8_t* data = m_Bytes;
    const uint32_t offset = ReadLE32(data + m_OffsetTable + 4ull * index);
    const uint32_t length = ReadLE32(data + m_SizeTable + 4ull * index);
    // dst must have room for m_Height rows of stride bytes. When this returns false, part of the
    // picture may already have been overwritten.
    return DecodeFrameCodes(data + offset, length, data + c_OffsetPalette, m_Width, m_Height, dst, stride);
}

namespace {

// Reads a frame's codes; every read is checked against the end of the frame's data.
class CCodeReader
{
public:
    CCodeReader(const uint8_t* p, size_t size) : m_P(p), m_End(p + size) {}

    bool Byte(uint8_t& out)
    {
        if (m_P == m_End)
            return false;
        out = *m_P++;
        return true;
    }
    const uint8_t* Take(size_t n)
    {
        // Comparing with the bytes left avoids forming a pointer past the end for a large n. A
        // failed call consumes nothing.
        if (size_t(m_End - m_P) < n)
            return nullptr;
        const uint8_t* at = m_P;
        m_P += n;
        return at;
    }

private:
    const uint8_t* m_P;
    const uint8_t* m_End;
};

// Decodes into one rectangle of the frame; `x` and `w` are in pixels and even.
class CFrameWriter
{
public:
    CFrameWriter(CCodeReader& reader, const uint8_t* palette, uint8_t* dst, size_t stride)
        : m_Reader(reader), m_Palette(palette), m_Dst(dst), m_Stride(stride)
    {
    }

    // A 32 x 32 block: palette, colour, raw or four sub-blocks.
    bool Block(uint32_t x, uint32_t y)
    {
        uint8_t code;
        if (!m_Reader.Byte(code))
            return false;
        if (code != c_CodeSplit)
            return Region(code, x, y, c_Block, c_Block);
        // The sub-blocks come top left, top right, bottom left, bottom right, each code directly
        // followed by its own data.
        for (uint32_t sy = 0; sy < 2; ++sy) {
            for (uint32_t sx = 0; sx < 2; ++sx) {
                uint8_t sub;
                if (!m_Reader.Byte(sub))
                    return false;
                // A split cannot nest: code 10 here means 512 raw bytes, 16 lines of 32.
                if (sub > c_CodeRaw)
                    sub = c_CodeRaw;
                if (!Region(sub, x + sx * c_SubBlock, y + sy * c_SubBlock, c_SubBlock, c_SubBlock))
                    return false;
            }
        }
        return true;
    }

    // A strip, bottom block or corner: palette, colour or raw.
    bool Edge(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
    {
        uint8_t code;
        return m_Reader.Byte(code) && Region(code, x, y, w, h);
    }

private:
    bool Region(uint8_t code, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
    {
        // A four-byte word holds two pixels, so a line takes two bytes per pixel: 64 for a
        // 32-pixel block, and 2048 for the whole block when raw.
        const size_t lineBytes = size_t(w) * 2;
        uint8_t* row = m_Dst + size_t(y) * m_Stride + size_t(x) * 2;
        if (code == c_CodeRaw) {
            const uint8_t* raw = m_Reader.Take(lineBytes * h);
            if (!raw)
                return false;
            // Raw lines are packed in the file but lie a stride apart in the picture, so the two
            // pointers advance by different steps.
            for (uint32_t line = 0; line < h; ++line, row += m_Stride, raw += lineBytes)
                std::memcpy(row, raw, lineBytes);
            return true;
        }
        const uint8_t* word;
        // Palette code 3 uses bytes 12 to 15 of the palette and reads nothing more from the frame,
        // while the colour code takes its word from there. A split code coming from Edge is
        // refused here.
        if (code < c_PaletteWords)
            word = m_Palette + size_t(code) * c_BytesPerPair;
        else if (code == c_CodeColour)
            word = m_Reader.Take(c_BytesPerPair);
        else
            return false;
        if (!word)
            return false;
        // One line of the colour, then copies of it.
        for (size_t i = 0; i < lineBytes; i += c_BytesPerPair)
            std::memcpy(row + i, word, c_BytesPerPair);
        for (uint32_t line = 1; line < h; ++line)
            std::memcpy(row + line * m_Stride, row, lineBytes);
        return true;
    }

    // A reference, so the position carries over from one rectangle to the next.
    CCodeReader& m_Reader;
    const uint8_t* m_Palette;
    uint8_t* m_Dst;
    size_t m_Stride;
};

} // namespace

bool DecodeFrameCodes(const uint8_t* codes, size_t size, const uint8_t* palette, uint32_t width,
                      uint32_t height, uint8_t* dst, size_t stride)
{
    // The stride may be larger than a line but not smaller, or rows would overlap.
    if (width % 2 != 0 || stride < size_t(width) * 2)
        return false;
    CCodeReader reader(codes, size);
    CFrameWriter writer(reader, palette, dst, stride);
    // 1920 x 1080 gives 60 blocks across and 33 bands, no right strip and 24 bottom rows.
    const uint32_t blocks = width / c_Block, bands = height / c_Block;
    const uint32_t stripWidth = width % c_Block, bottomHeight = height % c_Block;
    for (uint32_t band = 0; band < bands; ++band) {
        const uint32_t y = band * c_Block;
        for (uint32_t block = 0; block < blocks; ++block) {
            if (!writer.Block(block * c_Block, y))
                return false;
        }
        // The strip's code follows its own band's blocks, so it must be read before the next band
        // starts.
        if (stripWidth && !writer.Edge(blocks * c_Block, y, stripWidth, c_Block))
            return false;
    }
    // The bottom rows go through Edge even at full block width, because a rectangle lower than 32
    // lines has no split.
    if (bottomHeight) {
        const uint32_t y = bands * c_Block;
        for (uint32_t block = 0; block < blocks; ++block) {
            if (!writer.Edge(block * c_Block, y, c_Block, bottomHeight))
                return false;
        }
        if (stripWidth && !writer.Edge(blocks * c_Block, y, stripWidth, bottomHeight))
            return false;
    }
    // Bytes left over after the last rectangle do not count as an error.
    return true;
}

void ConvertToBiPlanar420(const uint8_t* src, size_t srcStride, uint32_t width, uint32_t height,
                          uint8_t* luma, size_t lumaStride, uint8_t* chroma, size_t chromaStride)
{
    const uint32_t pairs = width / 2;
    // Rows are taken in twos, since two source rows share one chroma row: 1080 rows give 540
    // passes. An odd last row has no partner and is not converted.
    for (uint32_t r = 0; 2 * r + 1 < height; ++r) {
        const uint8_t* top = src + size_t(2 * r) * srcStride;
        const uint8_t* bottom = top + srcStride;
        uint8_t* yTop = luma + size_t(2 * r) * lumaStride;
        uint8_t* yBottom = yTop + lumaStride;
        uint8_t* uv = chroma + size_t(r) * chromaStride;
        // Each step reads one four-byte word per row and writes two luma bytes to each row and one
        // Cb Cr pair.
        for (uint32_t p = 0; p < pairs; ++p, top += 4, bottom += 4, yTop += 2, yBottom += 2, uv += 2) {
            yTop[0] = top[0];
            yTop[1] = top[2];
            yBottom[0] = bottom[0];
            yBottom[1] = bottom[2];
            // The sum is formed as int, so it cannot overflow a byte, and the shift rounds down:
            // 255 and 254 give 254.
            uv[0] = uint8_t((top[1] + bottom[1]) >> 1);
            uv[1] = uint8_t((top[3] + bottom[3]) >> 1);
        }
    }
}

} // namespace animation
