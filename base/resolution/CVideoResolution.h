// Video format numbers shared by the application (the "resolutions" it offers and the active
// format it reads back), the camera extension and the camera plug-in (one stream format per
// number), with each format's size and the camera's bit-rate range for it.
#pragma once

#include <cstdint>

enum VideoResolutionType : uint32_t
{
    VideoResolutionTypeNone = 0,
    VideoResolutionType360p = 1,  // 640 x 360
    VideoResolutionType480p = 2,  // 848 x 480
    VideoResolutionType540p = 3,  // 960 x 540
    VideoResolutionType720p = 4,  // 1280 x 720
    VideoResolutionType1080p = 5, // 1920 x 1080
    VideoResolutionType2160p = 6, // 3840 x 2160
    // The number of values; a virtual camera publishes it as its active format when nothing streams.
    VideoResolutionType_count = 7,
};

struct SVideoResolution
{
    int32_t width;
    int32_t height;
    int32_t lowerBitrate; // kilobits per second
    int32_t upperBitrate;
};

class CVideoResolution
{
public:
    // The row of `type`; a type without a row (none, the count, anything else) gives 720p's.
    static SVideoResolution forType(VideoResolutionType type);
    // The type whose row is exactly width x height, searched in ascending type order; 720p when
    // none is.
    static VideoResolutionType TypeForResolution(int32_t width, int32_t height);
    // The table is a constant, complete before its first use; kept for the callers that ask for it.
    static void initialize();
};
