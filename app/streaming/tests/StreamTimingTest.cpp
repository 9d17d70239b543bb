/*
 * Pins down the number work behind a camera stream: the video request per format and encoder, the
 * text form of a client identifier, the receiver delays per latency and the conversions between
 * camera ticks, host ticks and nanoseconds. The tests call the code directly with literal inputs
 * and share no state, so they can run in any order. What links the later ones is a time line of
 * 960000 ticks per second: 3 ticks are 3125 ns, and a frame at 30000/1001 fps lasts 32032 ticks.
 */
#include "streaming/StreamTiming.h"

#include "media/pvtp/UDPReceiver.h"

#include <gtest/gtest.h>

#include <vector>

using namespace streaming;

// Formats 0, 7 and 99 share one fallback of 1280x720 at 4000 kbps. Encoder 2 sets both limits from
// the lower rate: format 1 has 1500 and 800, so both become 800 x 0.6 = 480 and the 1500 plays no
// part.
TEST(StreamTiming, VideoRequestFollowsTheFormatTableAndTheEncoder)
{
    struct
    {
        uint32_t format;
        int encoder;
        uint width, height, maxKbps, minKbps;
    } cases[] = {
        {5, 2, 1920, 1080, 3600, 3600}, // H.265: the lower rate x 0.6 for both
        {5, 1, 1920, 1080, 6000, 6000}, {1, 1, 640, 360, 1500, 800},   {1, 2, 640, 360, 480, 480},
        {0, 1, 1280, 720, 4000, 4000},  {7, 1, 1280, 720, 4000, 4000}, {99, 1, 1280, 720, 4000, 4000},
    };
    for (const auto& c : cases) {
        const SVideoRequest r = VideoRequest(c.format, c.encoder);
        SCOPED_TRACE(testing::Message() << "format " << c.format << " encoder " << c.encoder);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.encoderType, c.encoder);
        EXPECT_EQ(r.bitrateMaxKbps, c.maxKbps);
        EXPECT_EQ(r.bitrateMinKbps, c.minKbps);
        EXPECT_EQ(r.audioBitrateKbps, 128u);
        EXPECT_EQ(r.frameRate.time_scale, 30000u);
        EXPECT_EQ(r.frameRate.value, 1001u);
    }
    EXPECT_EQ(FormatName(5), "1080p");
    EXPECT_EQ(FormatName(0), "None");
    EXPECT_EQ(FormatName(7), "unknown");
}

TEST(StreamTiming, ClientIdentifierWritesEveryByteAsTwoDigits)
{
    const std::array<uint8_t, 16> bytes = {0x00, 0x0f, 0xab, 0x01, 0x23, 0xff, 0, 0,
                                           0,    0,    0,    0x10, 0,    0,    0, 0x0a};
    // The 16 bytes are grouped as 1, 1, 1, 2, 6 and 5, which is not the usual UUID layout.
    EXPECT_EQ(ClientIdentifier(bytes), "00-0f-ab-0123-ff0000000000-100000000a");
    // Unpadded, these two would both read "1-23..." and "12-3...": the identifier must tell them apart.
    std::array<uint8_t, 16> a{}, b{};
    // Bytes 3 and 4 share a group without a hyphen, so unpadded both arrays would give "123";
    // padded they give 0123 and 1203.
    a[3] = 0x01, a[4] = 0x23;
    b[3] = 0x12, b[4] = 0x03;
    EXPECT_NE(ClientIdentifier(a), ClientIdentifier(b));
}

TEST(StreamTiming, ReceiverConfigurationFromTheClampedLatency)
{
    struct
    {
        int latency;
        std::vector<uint32_t> front; // the first eight fields
    } cases[] = {
        {200, {133, 266, 66, 66, 50, 50, 44, 250}},
        {100, {33, 66, 16, 16, 50, 50, 11, 250}},
        // Below the range (also 0, which a setting never written reads as): clamped to 99 ms.
        {67, {32, 64, 16, 16, 50, 50, 10, 250}},
        {0, {32, 64, 16, 16, 50, 50, 10, 250}},
        {-40, {32, 64, 16, 16, 50, 50, 10, 250}},
        {5000, {933, 1866, 466, 466, 50, 50, 311, 250}},
    };
    for (const auto& c : cases) {
        // The frame delay is the clamped latency less 67; the other derived fields are its double,
        // half and third, cut to whole numbers. So 200 gives 133, 266, 66 and 44, and 5000 gives
        // the 933 that 1000 would. Unclamped, 67 would leave no delay at all.
        const CUDPReceiver::Config k = CUDPReceiver::ConfigForLatency(ClampLatency(c.latency));
        const std::vector<uint32_t> got = {k.frameDelayMs, k.keyFrameDelayMs,     k.peerParam2,
                                           k.peerParam3,   k.confirmIntervalMs,   k.repeatIntervalMs,
                                           k.peerParam6,   k.statisticsIntervalMs};
        EXPECT_EQ(got, c.front) << "latency " << c.latency;
        EXPECT_EQ(std::vector<uint32_t>({k.peerParam8, k.peerParam9, k.peerParam10, k.peerParam11,
                                         k.peerParam12, k.peerParam13}),
                  std::vector<uint32_t>({2, 1, 5000, 250000, 1000, 1000000}));
    }
}

TEST(StreamTiming, TickFactorsOfUsableAndUnusableDescriptions)
{
    SStreamTiming t;
    ASSERT_TRUE(StreamTimingFor(30000, 1001, 48000, 1, t));
    // 960000 / 30000 = 32 ticks per time unit, and 32 x 1001 = 32032 per frame; for audio 960000 /
    // 48000 = 20.
    EXPECT_EQ(t.videoTickFactor, 32u);
    EXPECT_EQ(t.frameDuration, 32032u);
    EXPECT_EQ(t.audioTickFactor, 20u);
    EXPECT_EQ(t.ticksPerSample, 20u);
    EXPECT_EQ(t.tolerance, 192u);
    EXPECT_EQ(t.jumpThreshold, 240u);

    // What a camera may announce that cannot be timed: nothing divides by it, nothing is made.
    struct
    {
        // The rows cover a zero in each position, rates above 960000, whose tick factor would
        // round down to 0, and denominators so large that factor times denominator no longer fits
        // 32 bits, such as 32000 x 0x80000000.
        uint32_t vn, vd, an, ad;
    } refused[] = {{0, 1001, 48000, 1},         {30000, 0, 48000, 1},
                   {30000, 1001, 0, 1},         {30000, 1001, 48000, 0},
                   {960001, 1, 48000, 1},       {30000, 1001, 2000000, 1},
                   {30, 0x80000000u, 48000, 1}, {30000, 1001, 48000, 0xFFFFFFFFu}};
    for (const auto& c : refused)
        EXPECT_FALSE(StreamTimingFor(c.vn, c.vd, c.an, c.ad, t))
            << c.vn << "/" << c.vd << " " << c.an << "/" << c.ad;
}

// The slope applies to the distance from the reference tick and the sum is rounded by floor(x +
// 0.5). In the last row the distance is -1000000, so 4000000 + 100 + 100 - 3 = 4000197.
TEST(StreamTiming, CameraTicksMapOntoTheHostLine)
{
    struct
    {
        SClockMapping m;
        int64_t t;
        int64_t expected;
    } cases[] = {
        {{true, 1000, -500, 0, 0}, 1000, 500},
        {{true, 1000, -500, 0, 2.5L}, 1000, 503}, // floor(2.5 + 0.5)
        {{true, 1000, -500, 0, 2.49L}, 1000, 502},
        {{true, 1000, -500, 0, -2.5L}, 1000, 498}, // floor(-2.5 + 0.5) = -2
        {{true, 1000, -500, 0, -2.51L}, 1000, 497},
        {{true, 1000, -500, 2e-4L, 0}, 1001000, 1000700}, // 200 ppm over a million ticks
        {{true, 5000000, 100, -1e-4L, -3.0L}, 4000000, 4000197},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MapCameraTicks(c.m, c.t), c.expected) << c.t << " b=" << double(c.m.b);
}

TEST(StreamTiming, HostNanosecondsAndTicksRoundTrip)
{
    const int64_t base = 7000000000;
    EXPECT_EQ(TicksToHostNs(0, base), base);
    EXPECT_EQ(TicksToHostNs(1, base), base + 1042); // (3125 + 1) / 3
    EXPECT_EQ(TicksToHostNs(3, base), base + 3125);
    EXPECT_EQ(HostNsToTicks(base + 1041, base), 1); // 3123 + 1562 = 4685 -> 1
    EXPECT_EQ(HostNsToTicks(base + 520, base), 0);  // 1560 + 1562 = 3122 -> 0
    EXPECT_EQ(HostNsToTicks(base + 521, base), 1);  // 1563 + 1562 = 3125 -> 1
    // Rounding to whole nanoseconds must not lose a tick: 1 tick becomes 1042 ns, and (3126 +
    // 1562) / 3125 gives 1 again.
    for (int64_t ticks : {int64_t(0), int64_t(1), int64_t(960000), int64_t(123456789)})
        EXPECT_EQ(HostNsToTicks(TicksToHostNs(ticks, base), base), ticks);
    // Garbage from the network saturates instead of overflowing.
    EXPECT_EQ(ToTicks(UINT64_MAX, 32), INT64_MAX);
    // A tick count already at the ceiling stays there, although scaling by 3125 / 3 and adding the
    // base would both push it past the range.
    EXPECT_EQ(TicksToHostNs(INT64_MAX, base), INT64_MAX);
}
