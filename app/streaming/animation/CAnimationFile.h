// A placeholder animation file, checked once when it is opened so that decoding a frame can trust
// its tables; and the conversion of a decoded frame into a bi-planar 4:2:0 picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace animation {

// The header check: true when the magic, both tags and the version match; then gives the width,
// the height and the reserved word at offset 24.
bool CheckHeader(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height, uint32_t& reserved);

class CAnimationFile
{
public:
    // Takes the bytes of a file that must hold pictures of exactly `width` x `height`. Refuses
    // (nullptr, with the reason in `error`) a bad header, other or odd sizes, no frames, and tables
    // or frames that do not lie inside the file.
    static std::shared_ptr<const CAnimationFile> Open(std::vector<uint8_t> bytes, uint32_t width,
                                                      uint32_t height, std::string& error);
    // The same over bytes that outlive the file (a resource compiled into the program), read in
    // place rather than copied.
    static std::shared_ptr<const CAnimationFile> OpenInPlace(const uint8_t* data, size_t size, uint32_t width,
                                                             uint32_t height, std::string& error);

    uint32_t Width() const { return m_Width; }
    uint32_t Height() const { return m_Height; }
    uint32_t FrameCount() const { return m_FrameCount; }
    // Bytes of one decoded frame at the tightest line length (2 x width).
    size_t DecodedSize() const { return size_t(m_Width) * 2 * m_Height; }

    // Decodes frame `index` into `dst`: Height() lines of 2 x Width() bytes, `stride` bytes apart.
    // False when a code is invalid or the codes run past the frame's data; `dst` is then partly
    // written.
    bool DecodeFrame(uint32_t index, uint8_t* dst, size_t stride) const;

private:
    CAnimationFile() = default;
    static std::shared_ptr<CAnimationFile> Check(const uint8_t* data, size_t size, uint32_t width,
                                                 uint32_t height, std::string& error);

    std::vector<uint8_t> m_Owned;
    const uint8_t* m_Bytes = nullptr; // m_Owned's, or bytes that outlive the file
    uint32_t m_Width = 0;
    uint32_t m_Height = 0;
    uint32_t m_FrameCount = 0;
    size_t m_OffsetTable = 0;
    size_t m_SizeTable = 0;
};

// Decodes one frame's code stream (`size` bytes) with the file's 8-word palette.
bool DecodeFrameCodes(const uint8_t* codes, size_t size, const uint8_t* palette, uint32_t width,
                      uint32_t height, uint8_t* dst, size_t stride);

// Writes a 4:2:2 frame into the two planes of a '420f' picture: luma unchanged, Cb and Cr of each
// pixel pair averaged over a pair of lines. A last odd line is left out.
void ConvertToBiPlanar420(const uint8_t* src, size_t srcStride, uint32_t width, uint32_t height,
                          uint8_t* luma, size_t lumaStride, uint8_t* chroma, size_t chromaStride);

} // namespace animation
