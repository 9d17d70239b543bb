/*
 * Draws with integer arithmetic into a plain array of RGB pixels and converts the result to 4:2:2
 * colour words. Circles and text are both built from FillRect, so the clipping there covers every
 * shape. Text comes from a small table of glyphs that holds just the characters of the captions.
 * To422 passes the pixels in pairs to ColourWord, where two pixels share one Cb and one Cr.
 */
#include "Canvas.h"

#include <algorithm>
#include <cstring>

namespace animgen {

namespace {

constexpr int c_GlyphWidth = 5;
constexpr int c_GlyphHeight = 9;
// The glyph width and one blank column between characters.
constexpr int c_Advance = 6;

struct SGlyph
{
    char c;
    const char* rows[c_GlyphHeight];
};

// The characters of the captions.
constexpr SGlyph c_Font[] = {
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###.", ".....", "....."}},
    {'c', {".....", ".....", ".####", "#....", "#....", "#....", ".####", ".....", "....."}},
    {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###.", ".....", "....."}},
    {'g', {".....", ".....", ".####", "#...#", "#...#", "#...#", ".####", "....#", ".###."}},
    {'i', {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###.", ".....", "....."}},
    {'n', {".....", ".....", "####.", "#...#", "#...#", "#...#", "#...#", ".....", "....."}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###.", ".....", "....."}},
    {'t', {".#...", ".#...", "####.", ".#...", ".#...", ".#..#", "..##.", ".....", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##..", ".....", "....."}},
};

const SGlyph* Glyph(char c)
{
    for (const SGlyph& glyph : c_Font) {
        if (glyph.c == c)
            return &glyph;
    }
    return nullptr;
}

uint8_t Clamp(int v)
{
    return uint8_t(std::min(255, std::max(0, v)));
}

// Fixed-point full-range BT.601 (coefficients x 256).
int Luma(SRgb p)
{
    // The weights add up to 256, so white stays 255; the 128 rounds.
    return (77 * p.r + 150 * p.g + 29 * p.b + 128) >> 8;
}
int Cb(SRgb p)
{
    // The weights add up to 0, so any grey gives the middle value 128. Pure blue gives 256, one
    // too many for a byte, which is why ColourWord clamps.
    return ((-43 * p.r - 85 * p.g + 128 * p.b + 128 + (128 << 8)) >> 8);
}
int Cr(SRgb p)
{
    return ((128 * p.r - 107 * p.g - 21 * p.b + 128 + (128 << 8)) >> 8);
}

} // namespace

// Each pixel keeps its luma and the chroma is averaged, halves rounded up: red beside black has Cr
// (256 + 128 + 1) >> 1 = 192.
std::array<uint8_t, 4> ColourWord(SRgb left, SRgb right)
{
    return {Clamp(Luma(left)), Clamp((Cb(left) + Cb(right) + 1) >> 1), Clamp(Luma(right)),
            Clamp((Cr(left) + Cr(right) + 1) >> 1)};
}

CCanvas::CCanvas(uint32_t width, uint32_t height, SRgb background)
    : m_Width(width), m_Height(height), m_Pixels(size_t(width) * height, background)
{
}

void CCanvas::FillRect(int x, int y, int w, int h, SRgb colour)
{
    // A rectangle at x = -3 with w = 5 fills columns 0 and 1. One that lies outside leaves an
    // empty range, and nothing is drawn.
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(int(m_Width), x + w), y1 = std::min(int(m_Height), y + h);
    for (int row = y0; row < y1; ++row) {
        for (int col = x0; col < x1; ++col)
            m_Pixels[size_t(row) * m_Width + col] = colour;
    }
}

void CCanvas::FillCircle(int cx, int cy, int radius, SRgb colour)
{
    for (int dy = -radius; dy <= radius; ++dy) {
        int half = 0;
        // Finds the widest half row still inside the circle: with radius 5 and dy = 3, half is 4
        // and the row 9 pixels. The full width is 2 x radius + 1.
        while ((half + 1) * (half + 1) + dy * dy <= radius * radius)
            ++half;
        FillRect(cx - half, cy + dy, 2 * half + 1, 1, colour);
    }
}

void CCanvas::DrawText(int x, int y, const std::string& text, int scale, SRgb colour)
{
    for (char c : text) {
        if (const SGlyph* glyph = Glyph(c)) {
            for (int row = 0; row < c_GlyphHeight; ++row) {
                for (int col = 0; col < c_GlyphWidth; ++col) {
                    if (glyph->rows[row][col] == '#')
                        FillRect(x + col * scale, y + row * scale, scale, scale, colour);
                }
            }
        }
        // Outside the test for a glyph, so unknown characters leave a gap.
        x += c_Advance * scale;
    }
}

int CCanvas::TextWidth(const std::string& text, int scale)
{
    // The blank column after the last character is not counted: two characters at scale 3 are (12
    // - 1) x 3 = 33 wide.
    return text.empty() ? 0 : (int(text.size()) * c_Advance - 1) * scale;
}

std::vector<uint8_t> CCanvas::To422() const
{
    std::vector<uint8_t> out(size_t(m_Width) * 2 * m_Height);
    uint8_t* dst = out.data();
    // Runs through all the pixels without regard to lines; an even width keeps a pair from
    // straddling two of them.
    for (size_t i = 0; i + 1 < m_Pixels.size(); i += 2, dst += 4) {
        const std::array<uint8_t, 4> word = ColourWord(m_Pixels[i], m_Pixels[i + 1]);
        std::memcpy(dst, word.data(), word.size());
    }
    return out;
}

} // namespace animgen
