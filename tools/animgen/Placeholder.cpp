#include "Placeholder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Canvas.h"

namespace animgen {

namespace {

constexpr SRgb c_Black{0, 0, 0};
constexpr SRgb c_Body{72, 72, 76};
constexpr SRgb c_Ring{128, 128, 134};
constexpr SRgb c_Caption{200, 200, 204};
constexpr SRgb c_Track{40, 40, 42};

// The body's box lies on the coder's 16-pixel grid, so that mostly the lens, the corners and the
// caption need raw sub-blocks.
constexpr int c_Grid = 16;

int Snap(int v)
{
    return v / c_Grid * c_Grid;
}

void DrawCamera(CCanvas& canvas, int cx, int cy, int width)
{
    const int w = Snap(width), h = Snap(w * 3 / 5);
    const int left = Snap(cx - w / 2), top = Snap(cy - h / 2);
    const int corner = w / 16;
    // Body with cut corners, the viewfinder on top, the lens in the middle.
    canvas.FillRect(left + corner, top, w - 2 * corner, h, c_Body);
    canvas.FillRect(left, top + corner, w, h - 2 * corner, c_Body);
    canvas.FillRect(left + w / 6, top - w / 20, w / 4, w / 20, c_Body);
    const int radius = h * 3 / 10;
    canvas.FillCircle(left + w / 2, top + h / 2, radius, c_Ring);
    canvas.FillCircle(left + w / 2, top + h / 2, radius * 3 / 4, c_Black);
}

} // namespace

Palette PlaceholderPalette()
{
    Palette palette{};
    const SRgb colours[] = {c_Black, c_Body, c_Ring, c_Caption, c_Track};
    for (size_t i = 0; i < std::size(colours); ++i) {
        const auto word = ColourWord(colours[i], colours[i]);
        std::memcpy(palette.data() + 4 * i, word.data(), word.size());
    }
    return palette;
}

std::vector<uint8_t> DrawPlaceholderFrame(uint32_t width, uint32_t height, uint32_t index)
{
    CCanvas canvas(width, height, c_Black);
    const int h = int(height);
    DrawCamera(canvas, int(width) / 2, h / 2, std::max(96, h / 4));

    // Caption in the lower left: "Connecting" with 0 to 3 dots, and under it a track with a mark
    // that crosses it once per loop.
    const int scale = std::max(2, h / 540);
    const int margin = std::max(c_Grid, Snap(h / 24));
    const std::string base = "Connecting";
    const std::string caption = base + std::string((index * 4 / c_PlaceholderFrames) % 4, '.');
    const int textTop = Snap(h - margin - 12 * scale);
    canvas.DrawText(margin, textTop, caption, scale, c_Caption);
    const int trackWidth = CCanvas::TextWidth(base + "...", scale);
    const int trackTop = textTop + 11 * scale;
    canvas.FillRect(margin, trackTop, trackWidth, scale, c_Track);
    const int markWidth = trackWidth / 5;
    const int markLeft = margin + int((trackWidth - markWidth) * int(index) / int(c_PlaceholderFrames - 1));
    canvas.FillRect(markLeft, trackTop, markWidth, scale, c_Caption);
    return canvas.To422();
}

std::vector<uint8_t> MakePlaceholderFile(uint32_t width, uint32_t height)
{
    SAnimation animation;
    animation.width = width;
    animation.height = height;
    animation.palette = PlaceholderPalette();
    for (uint32_t i = 0; i < c_PlaceholderFrames; ++i) {
        const std::vector<uint8_t> frame = DrawPlaceholderFrame(width, height, i);
        animation.frames.push_back(
            EncodeFrame(frame.data(), size_t(width) * 2, width, height, animation.palette));
    }
    return WriteAnimationFile(animation);
}

} // namespace animgen
