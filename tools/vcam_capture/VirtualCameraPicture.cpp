/*
 * Converts a two-plane 4:2:0 pixel buffer to an RGB32 image with integer arithmetic, each 2x2
 * block of pixels sharing one chroma pair. Buffers of another format, or without readable planes,
 * give a null image.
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

} // namespace

QImage ToImage(CVPixelBufferRef pixels)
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
    // Rows may be padded beyond the width, so each plane is stepped by its own stride.
    const size_t ys = CVPixelBufferGetBytesPerRowOfPlane(pixels, 0);
    const size_t uvs = CVPixelBufferGetBytesPerRowOfPlane(pixels, 1);
    QImage image(width, height, QImage::Format_RGB32);
    // Fixed point with 8 fractional bits: a preview converts every frame it shows.
    for (int r = 0; r < height; ++r) {
        auto* out = reinterpret_cast<uint32_t*>(image.scanLine(r));
        const uint8_t* yr = y + size_t(r) * ys;
        const uint8_t* uvr = uv + size_t(r / 2) * uvs;
        for (int x = 0; x < width; ++x) {
            // The added 128 is half of 256 and makes the later shift round to nearest.
            const int Y = yr[x] * 256 + 128;
            // Chroma bytes alternate U, V: x = 4 and x = 5 both read bytes 4 and 5.
            const int U = uvr[x & ~1] - 128, V = uvr[(x & ~1) + 1] - 128;
            // 359 / 256 is about 1.402. Luma 200 with V = 127 gives 378 for red, which Clamp
            // limits to 255.
            out[x] = 0xFF000000u | Clamp((Y + 359 * V) >> 8) << 16 | Clamp((Y - 88 * U - 183 * V) >> 8) << 8 |
                     Clamp((Y + 454 * U) >> 8);
        }
    }
    return image;
}

} // namespace vcam
