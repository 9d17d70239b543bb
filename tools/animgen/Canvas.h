// An RGB drawing surface with integer-only shapes and a built-in bitmap font, so that the
// pictures come out the same on every machine; and its conversion to 4:2:2 Y'CbCr.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace animgen {

struct SRgb
{
    uint8_t r, g, b;
};

// Full-range BT.601 colour word of two pixels: Y0 Cb Y1 Cr (black is 0, 128, 0, 128).
std::array<uint8_t, 4> ColourWord(SRgb left, SRgb right);

class CCanvas
{
public:
    CCanvas(uint32_t width, uint32_t height, SRgb background);

    uint32_t Width() const { return m_Width; }
    uint32_t Height() const { return m_Height; }

    // Shapes are clipped to the canvas.
    void FillRect(int x, int y, int w, int h, SRgb colour);
    void FillCircle(int cx, int cy, int radius, SRgb colour);
    // Text in the 5 x 9 font, each font pixel drawn as a `scale` x `scale` square; (x, y) is the
    // top left of the first character. Characters without a glyph advance as blanks.
    void DrawText(int x, int y, const std::string& text, int scale, SRgb colour);
    static int TextWidth(const std::string& text, int scale);

    // The picture as 4:2:2 lines of 2 x width bytes; the width must be even.
    std::vector<uint8_t> To422() const;

private:
    uint32_t m_Width;
    uint32_t m_Height;
    std::vector<SRgb> m_Pixels;
};

} // namespace animgen
