/*
 * Turns a two-plane camera picture into an RGB32 image, at full size or reduced to fit a bound.
 * ToImage checks the format and planes, takes the reduction from Factor, then converts pixel by
 * pixel or averages blocks. Both routes end in Rgb, where Clamp keeps each channel within its
 * byte.
 */
#include "VirtualCameraPicture.h"

#include <algorithm>
#include <cstdint>

namespace vcam {
namespace {

inline uint32_t Clamp(int v)
{
    return static_cast<uint32_t>(std::clamp(v, 0, 255));
}

// Fixed point with 8 fractional bits: a preview converts every frame it shows.
inline uint32_t Rgb(int y, int u, int v)
{
    // The added 128 is one half in this scale, so the later shifts by 8 round to nearest; a grey
    // sample (u = v = 128) gives y back exactly.
    const int Y = y * 256 + 128, U = u - 128, V = v - 128;
    // Strong colours leave the byte range: y = 255 with v = 255 gives 433 for red, which must be
    // cut to 255 before it is shifted into place.
    return 0xFF000000u | Clamp((Y + 359 * V) >> 8) << 16 | Clamp((Y - 88 * U - 183 * V) >> 8) << 8 |
           Clamp((Y + 454 * U) >> 8);
}

// Sizes are rounded up, as ToImage does for its output: 1920x1080 in 640x480 fails at 2 (960 wide)
// and fits at 3 (640x360). An empty bound means no reduction, and would otherwise never be met.
int Factor(int width, int height, QSize bound)
{
    if (!bound.isValid() || bound.isEmpty())
        return 1;
    int n = 1;
    while ((width + n - 1) / n > bound.width() || (height + n - 1) / n > bound.height())
        ++n;
    return n;
}

} // namespace

QImage ToImage(CVPixelBufferRef pixels, QSize bound)
{
    const OSType format = CVPixelBufferGetPixelFormatType(pixels);
    if (format != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange || CVPixelBufferGetPlaneCount(pixels) != 2)
        return QImage();
    const int width = static_cast<int>(CVPixelBufferGetWidth(pixels));
    const int height = static_cast<int>(CVPixelBufferGetHeight(pixels));
    const auto* y = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, 0));
    const auto* uv = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, 1));
    if (!y || !uv || width <= 0 || height <= 0)
        return QImage();
    const size_t ys = CVPixelBufferGetBytesPerRowOfPlane(pixels, 0);
    const size_t uvs = CVPixelBufferGetBytesPerRowOfPlane(pixels, 1);
    const int n = Factor(width, height, bound);
    if (n == 1) {
        QImage image(width, height, QImage::Format_RGB32);
        for (int r = 0; r < height; ++r) {
            auto* out = reinterpret_cast<uint32_t*>(image.scanLine(r));
            const uint8_t* yr = y + size_t(r) * ys;
            const uint8_t* uvr = uv + size_t(r / 2) * uvs;
            for (int x = 0; x < width; ++x)
                out[x] = Rgb(yr[x], uvr[x & ~1], uvr[(x & ~1) + 1]);
        }
        return image;
    }
    // Each output pixel is the mean of its n x n block of lightness and of the colour samples
    // that cover it; blocks at the right and bottom edges may be cut short.
    const int ow = (width + n - 1) / n, oh = (height + n - 1) / n;
    QImage image(ow, oh, QImage::Format_RGB32);
    for (int r = 0; r < oh; ++r) {
        auto* out = reinterpret_cast<uint32_t*>(image.scanLine(r));
        const int r0 = r * n, r1 = std::min(r0 + n, height);
        for (int c = 0; c < ow; ++c) {
            const int c0 = c * n, c1 = std::min(c0 + n, width);
            int sy = 0;
            for (int rr = r0; rr < r1; ++rr) {
                const uint8_t* yr = y + size_t(rr) * ys;
                for (int cc = c0; cc < c1; ++cc)
                    sy += yr[cc];
            }
            int su = 0, sv = 0, chroma = 0;
            // Halved inclusive limits take in every colour sample the block touches: rows 3 to 5
            // use colour rows 1 and 2.
            for (int rr = r0 / 2; rr <= (r1 - 1) / 2; ++rr) {
                const uint8_t* uvr = uv + size_t(rr) * uvs;
                for (int cc = c0 / 2; cc <= (c1 - 1) / 2; ++cc, ++chroma) {
                    su += uvr[2 * cc];
                    sv += uvr[2 * cc + 1];
                }
            }
            const int count = (r1 - r0) * (c1 - c0);
            // Adding half the divisor rounds each mean to nearest.
            out[c] = Rgb((sy + count / 2) / count, (su + chroma / 2) / chroma, (sv + chroma / 2) / chroma);
        }
    }
    return image;
}

} // namespace vcam
