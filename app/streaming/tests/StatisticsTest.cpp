/*
 * Checks the statistics texts and the bit rate smoothing on fixed numbers, without a camera or a
 * session. The sync text comes from snapshots of a real clock filter, whose second reply builds on
 * the state left by the first; the video and audio snapshots are filled in by hand. Camera time
 * counts 960000 ticks to the second and host time is in nanoseconds, while the texts show seconds
 * and milliseconds.
 */
#include "streaming/ClockFilter.h"
#include "streaming/StreamStatistics.h"

#include <gtest/gtest.h>

using namespace streaming;

TEST(StreamStatistics, SyncTextWithoutAndWithAModel)
{
    CClockFilter f;
    // A 13 ms reply is no point: the model stays empty and the sync error is not measured.
    auto r = f.OnReply(960000, 1000000000, 1013000000, 0);
    // Set by hand so that the printed current time is fixed.
    r.snapshot.nowNs = 2000000000;
    const QString none = SyncText(r.snapshot);
    EXPECT_EQ(none,
              QStringLiteral("timestamp_sec=1.000000\nrequest_host_time_sec=1.000000\n"
                             "now_host_time_sec=2.000000\n\nround_trip_time_msec: min=13.000000, "
                             "max=13.000000, avg=13.000000, filter_barrier=6.00\n"
                             "sample points - overall (since barrier update): total=1 (1), passed=0 (0), "
                             "discarded=1 (1)\n\ntimescale_resets=0\n\ntimescale: NONE"));
    EXPECT_EQ(r.snapshot.counters.syncErrorTicks.count, 0u);

    // This reply took 2 ms, below the 6.00 barrier printed above, so it becomes the model's first
    // point.
    r = f.OnReply(1056000, 1100000000, 1102000000, 0);
    const QString text = SyncText(r.snapshot);
    EXPECT_TRUE(text.contains(QStringLiteral("timescale: Y0_sec=")));
    EXPECT_TRUE(text.contains(QStringLiteral("K-1=0.000000e+00, dy_msec=")));
    EXPECT_TRUE(text.contains(QStringLiteral("N=1\nsync_error_msec: min=")));
    EXPECT_EQ(r.snapshot.counters.syncErrorTicks.count, 1u);
}

TEST(StreamStatistics, VideoTextNamesTheCodecTwice)
{
    SVideoSnapshot s;
    s.hevc = true;
    s.cameraTicks = 960000 * 2;
    // 30 valid frames of 32032 ticks make 960960 ticks, shown as 1.001 s.
    s.frameDuration = 32032;
    s.decoderQueue = 3;
    s.onPvtp = 4;
    s.onDriver = 5;
    s.counters.validFrames = 30;
    s.counters.receiveDelayNs.Add(2000000);
    s.counters.decodeDelayNs.Add(1500000);
    s.counters.initial = 7;
    const QString text = VideoText(s);
    EXPECT_TRUE(text.startsWith(QStringLiteral("codec_type=H265\ntimestamp_sec=2.000000\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("recv_delay_msec: min=2.000000, max=2.000000, avg=2.000000\n"
                                             "H265_decode_delay_msec: min=1.500000")));
    EXPECT_TRUE(text.contains(QStringLiteral("decoder_queue=3\n\nvalid_duration_sec=1.001000\n")));
    EXPECT_TRUE(
        text.endsWith(QStringLiteral("drops: on_pvtp=4 on_decoder=0 before_driver=0 on_driver=5 initial=7")));
}

TEST(StreamStatistics, AudioTextShowsBlocksOffsetsAndJumps)
{
    SAudioSnapshot s;
    // 48000 samples of 20 ticks are 960000 ticks, exactly one second.
    s.ticksPerSample = 20;
    s.offset = -3;
    s.tolerance = 192;
    s.counters.validSamples = 48000;
    s.counters.blockFrames.Add(1024);
    s.counters.blockFrames.Add(1025);
    // Counted as a negative number but printed without its sign, unlike the offset.
    s.counters.backwardJumps = -12;
    s.counters.forwardJumps = 40;
    const QString text = AudioText(s);
    EXPECT_TRUE(text.contains(QStringLiteral("valid_duration_sec=1.000000\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("packet_samples: min=1024, max=1025, avg=1024.500\n"
                                             "latency_reserve_msec=400\n\ntarget_sample_offset=-3, "
                                             "tolerance_sample_offset=192\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("jump_samples: forward=40, backward=12")));
}

TEST(StreamStatistics, BitRateSmoothing)
{
    // new = old x 0.38 + measured x 0.62, truncated toward zero at every step.
    int64_t smoothed = 0;
    const int64_t measured[] = {1000000, 1000000, 0, 3333333};
    // The last step tells where truncation happens: 123548.64 + 2066666.46 = 2190215.10 gives
    // 2190215, while truncating each product first would give 2190214.
    const int64_t expected[] = {620000, 855600, 325128, 2190215};
    for (size_t i = 0; i < 4; ++i) {
        smoothed = SmoothBitrate(smoothed, measured[i]);
        EXPECT_EQ(smoothed, expected[i]) << i;
    }
}
