/*
 * Looks up video formats in a small constant table, by type or by exact size. Both lookups scan
 * the rows in order and fall back to 720p when nothing matches.
 */
#include "CVideoResolution.h"

namespace {

struct Row
{
    VideoResolutionType type;
    SVideoResolution resolution;
};

// Constant-initialised, so it is complete before any thread can read it.
constexpr Row kTable[] = {
    {VideoResolutionType360p, {640, 360, 800, 1500}},
    {VideoResolutionType480p, {848, 480, 2000, 2000}},
    {VideoResolutionType540p, {960, 540, 2000, 2000}},
    {VideoResolutionType720p, {1280, 720, 4000, 4000}},
    {VideoResolutionType1080p, {1920, 1080, 6000, 6000}},
    {VideoResolutionType2160p, {3840, 2160, 14000, 14000}},
};

constexpr VideoResolutionType kFallback = VideoResolutionType720p;

} // namespace

SVideoResolution CVideoResolution::forType(VideoResolutionType type)
{
    for (const Row& row : kTable)
        if (row.type == type)
            return row.resolution;
    // Ends after one more call because kFallback has a row; a fallback without one would recurse
    // without end. Type 0, for example, gives 1280 x 720.
    return forType(kFallback);
}

VideoResolutionType CVideoResolution::TypeForResolution(int32_t width, int32_t height)
{
    for (const Row& row : kTable)
        if (row.resolution.width == width && row.resolution.height == height)
            return row.type;
    return kFallback;
}

void CVideoResolution::initialize() {}
