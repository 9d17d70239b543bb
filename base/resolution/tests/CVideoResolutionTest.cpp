/*
 * Checks the format table in both directions, type to row and size to type, including the 720p
 * answer for inputs without a row. The expected numbers are written out here again, so a change to
 * the table has to be made in both places.
 */
#include "CVideoResolution.h"

#include <gtest/gtest.h>

namespace {

TEST(CVideoResolution, RowsOfTheTable)
{
    struct
    {
        // A raw number, so that values without an enumerator, such as 0xFFFFFFFF, can be cast and
        // tried.
        uint32_t type;
        SVideoResolution expected;
    } cases[] = {
        {1, {640, 360, 800, 1500}},   {2, {848, 480, 2000, 2000}},   {3, {960, 540, 2000, 2000}},
        {4, {1280, 720, 4000, 4000}}, {5, {1920, 1080, 6000, 6000}}, {6, {3840, 2160, 14000, 14000}},
        {0, {1280, 720, 4000, 4000}}, {7, {1280, 720, 4000, 4000}},  {0xFFFFFFFF, {1280, 720, 4000, 4000}},
    };
    for (const auto& c : cases) {
        const SVideoResolution r = CVideoResolution::forType(VideoResolutionType(c.type));
        EXPECT_EQ(r.width, c.expected.width) << c.type;
        EXPECT_EQ(r.height, c.expected.height) << c.type;
        EXPECT_EQ(r.lowerBitrate, c.expected.lowerBitrate) << c.type;
        EXPECT_EQ(r.upperBitrate, c.expected.upperBitrate) << c.type;
    }
}

TEST(CVideoResolution, TypeOfASizeIsAnExactMatchOr720p)
{
    EXPECT_EQ(CVideoResolution::TypeForResolution(1920, 1080), VideoResolutionType1080p);
    EXPECT_EQ(CVideoResolution::TypeForResolution(848, 480), VideoResolutionType480p);
    EXPECT_EQ(CVideoResolution::TypeForResolution(1080, 1920), VideoResolutionType720p);
    // Shares its width with 360p and its height with 480p, but no row has both.
    EXPECT_EQ(CVideoResolution::TypeForResolution(640, 480), VideoResolutionType720p);
    EXPECT_EQ(CVideoResolution::TypeForResolution(0, 0), VideoResolutionType720p);
    // Every row maps back to its own type.
    for (uint32_t t = 1; t <= 6; ++t) {
        const SVideoResolution r = CVideoResolution::forType(VideoResolutionType(t));
        EXPECT_EQ(CVideoResolution::TypeForResolution(r.width, r.height), VideoResolutionType(t));
    }
}

} // namespace
