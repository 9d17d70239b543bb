// A virtual camera's picture as an image: its colours, and its size within a bound.
#include <vcam_reader/VirtualCameraPicture.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// An NV12 picture whose lightness is `luma(x, y)` and whose colour samples are all (u, v).
template <class Luma> CVPixelBufferRef Picture(int width, int height, Luma luma, uint8_t u, uint8_t v)
{
    CVPixelBufferRef p = nullptr;
    CVPixelBufferCreate(nullptr, width, height, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &p);
    CVPixelBufferLockBaseAddress(p, 0);
    auto* y = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(p, 0));
    auto* uv = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(p, 1));
    // Rows are stepped by the buffer's own bytes per row, which may exceed the visible width.
    const size_t ys = CVPixelBufferGetBytesPerRowOfPlane(p, 0),
                 uvs = CVPixelBufferGetBytesPerRowOfPlane(p, 1);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            y[size_t(r) * ys + c] = luma(c, r);
    // Each (u, v) pair covers a 2 x 2 block of lightness, and odd sizes round up: 193 x 109 has 97
    // x 55 pairs.
    for (int r = 0; r < (height + 1) / 2; ++r)
        for (int c = 0; c < (width + 1) / 2; ++c) {
            uv[size_t(r) * uvs + 2 * c] = u;
            uv[size_t(r) * uvs + 2 * c + 1] = v;
        }
    CVPixelBufferUnlockBaseAddress(p, 0);
    return p;
}

// An empty bound leaves the size as it is, which the 192 x 108 case below relies on.
QImage Convert(CVPixelBufferRef p, QSize bound = QSize())
{
    CVPixelBufferLockBaseAddress(p, kCVPixelBufferLock_ReadOnly);
    QImage image = vcam::ToImage(p, bound);
    CVPixelBufferUnlockBaseAddress(p, kCVPixelBufferLock_ReadOnly);
    return image;
}

// Both sides are divided by one factor. For 192 x 108 within 95 x 54, two gives a width of 96, one
// too many, so three is used and gives 64 x 36. Odd sizes round up: 193 x 109 halved is 97 x 55,
// not 96 x 54.
TEST(VirtualCameraPicture, ALargePictureIsReducedByTheSmallestWholeFactorThatFits)
{
    struct Case
    {
        int width, height;
        QSize bound, expected;
    } cases[] = {
        {1920, 1080, QSize(960, 540), QSize(960, 540)}, // the preview's bound
        {192, 108, QSize(), QSize(192, 108)},
        {192, 108, QSize(95, 54), QSize(64, 36)},
        {128, 72, QSize(96, 54), QSize(64, 36)},
        {64, 36, QSize(96, 54), QSize(64, 36)}, // never enlarged
        {193, 109, QSize(97, 55), QSize(97, 55)},
    };
    for (const Case& c : cases) {
        CVPixelBufferRef p = Picture(
            c.width, c.height, [](int, int) { return 100; }, 128, 128);
        EXPECT_EQ(Convert(p, c.bound).size(), c.expected) << c.width << "x" << c.height;
        CVPixelBufferRelease(p);
    }
}

TEST(VirtualCameraPicture, AReducedPixelIsTheMeanOfItsBlock)
{
    // Lightness 40 and 200 in alternate columns, one colour all over.
    CVPixelBufferRef p = Picture(
        64, 36, [](int x, int) { return x % 2 ? 200 : 40; }, 90, 170);
    // Halving makes each block two columns wide, so it holds one dark and one light column: (40 +
    // 200) / 2 = 120.
    const QImage full = Convert(p), half = Convert(p, QSize(32, 18));
    CVPixelBufferRef mean = Picture(
        2, 2, [](int, int) { return 120; }, 90, 170);
    // The expected colour goes through the same conversion from a flat picture of lightness 120,
    // so the test needs no colour formula of its own.
    const QRgb expected = Convert(mean).pixel(0, 0);
    ASSERT_EQ(half.size(), QSize(32, 18));
    for (int r = 0; r < half.height(); ++r)
        for (int c = 0; c < half.width(); ++c)
            ASSERT_EQ(half.pixel(c, r), expected) << c << "," << r;
    // Shows that the columns do differ at full size; otherwise the equal pixels above would prove
    // nothing about averaging.
    EXPECT_NE(full.pixel(0, 0), full.pixel(1, 0));
    CVPixelBufferRelease(mean);
    CVPixelBufferRelease(p);
}

} // namespace
