#include "streaming/MediaTimelines.h"

#include <gtest/gtest.h>

#include <vector>

using namespace streaming;

namespace {

constexpr int64_t c_Ms = 1000000;

// Camera ticks map onto the host line unchanged.
SClockMapping Identity()
{
    return SClockMapping{true, 0, 0, 0, 0};
}

SStreamTiming Timing()
{
    SStreamTiming t;
    EXPECT_TRUE(StreamTimingFor(30000, 1001, 48000, 1, t));
    return t;
}

std::vector<float> Stereo(size_t frames)
{
    std::vector<float> v(frames * 2);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = float(i);
    return v;
}

} // namespace

TEST(VideoTimeline, PictureDueWithinFiveMillisecondsIsDropped)
{
    CVideoTimeline v;
    v.Configure(32, 32032);
    const int64_t base = 1000 * c_Ms;
    // Time stamp 30000 (one second) is host time base + 1 s; with 100 ms latency it is due then.
    const int64_t due = base + 1000 * c_Ms + 100 * c_Ms;
    struct
    {
        int64_t decodeNs;
        CVideoTimeline::EAction action;
    } cases[] = {
        {due - 5 * c_Ms, CVideoTimeline::EAction::Late},
        {due - 5 * c_Ms - 1, CVideoTimeline::EAction::Deliver},
        {due, CVideoTimeline::EAction::Late},
    };
    for (const auto& c : cases) {
        v.Restart();
        const auto p = v.Place(30000, c.decodeNs, Identity(), 100, base);
        EXPECT_EQ(p.action, c.action) << c.decodeNs - due;
        EXPECT_EQ(p.presentationNs, due);
    }
    EXPECT_EQ(v.counters.beforeDriver, 2u);
}

TEST(VideoTimeline, GapsOverlapsAndTheFirstPicture)
{
    CVideoTimeline v;
    v.Configure(32, 32032);
    v.Restart();
    auto p = v.Place(1001 * 10, 0, SClockMapping(), 200, 0); // no model yet: placed on nothing
    EXPECT_EQ(p.action, CVideoTimeline::EAction::Unmapped);
    EXPECT_EQ(v.counters.initial, 10);
    EXPECT_EQ(v.counters.validFrames, 1u);
    v.Place(1001 * 12, 0, SClockMapping(), 200, 0);     // one frame missing
    EXPECT_EQ(v.counters.gapTotal, 32032 * 11);         // from 0 to the first (10 frames), then one frame
    p = v.Place(1001 * 11, 0, SClockMapping(), 200, 0); // late arrival: overlaps, still shown
    EXPECT_TRUE(p.overlapped);
    EXPECT_EQ(v.counters.overlapTotal, 32032); // at most one frame's worth
    EXPECT_EQ(v.counters.gapTotal, 32032 * 9);
    EXPECT_EQ(v.NextTicks(), 32032 * 12);
    v.Stop();
    EXPECT_EQ(v.NextTicks(), INT64_MAX);
}

TEST(AudioResampling, OneFrameMoreOrLessKeepsTheEnds)
{
    std::vector<float> out;
    const std::vector<float> one = {0.5f, -0.5f};
    StretchStereo(one.data(), 1, out);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4),
              (std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f}));

    const std::vector<float> three = {1, 10, 2, 20, 3, 30};
    ShrinkStereo(three.data(), 3, out);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4), (std::vector<float>{1, 10, 3, 30}));

    // A ramp stays a ramp: 4 frames 0..3 stretched to 5 frames from 0 to 3.
    const std::vector<float> ramp = {0, 0, 1, 1, 2, 2, 3, 3};
    StretchStereo(ramp.data(), 4, out);
    const float expected[] = {0, 0.75f, 1.5f, 2.25f, 3};
    for (int k = 0; k < 5; ++k)
        EXPECT_FLOAT_EQ(out[2 * k], expected[k]) << k;
    ShrinkStereo(ramp.data(), 4, out); // 3 frames from 0 to 3
    EXPECT_FLOAT_EQ(out[0], 0);
    EXPECT_FLOAT_EQ(out[2], 1.5f);
    EXPECT_FLOAT_EQ(out[4], 3);
}

TEST(AudioResampling, MonoAndManyChannelsBecomeStereo)
{
    std::vector<float> out;
    const std::vector<float> mono = {0.1f, 0.2f};
    EXPECT_EQ(ToStereo(mono.data(), 2, 1, out), 2u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4), (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f}));
    // Six channels: left, right and the centre into both; the rest left out; never above full scale.
    const std::vector<float> six = {1, 0, 1, 1, 1, 1};
    ToStereo(six.data(), 1, 6, out);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_NEAR(out[1], 0.7071f / 1.7071f, 1e-4);
}

TEST(AudioTimeline, DecisionsFollowTheOffsetWithHysteresis)
{
    CAudioTimeline a;
    a.Configure(Timing(), 2);
    a.Restart();
    const std::vector<float> block = Stereo(1024);
    const size_t bytes = block.size() * sizeof(float);
    const uint32_t tolerance = 192;
    using A = CAudioTimeline::EAction;
    // Time stamps in samples; the identity mapping places sample s at position s.
    auto place = [&](uint64_t ts) { return a.Place(block.data(), bytes, ts, Identity(), tolerance, 0); };
    auto b = place(0);
    EXPECT_EQ(b.action, A::Jump);
    EXPECT_EQ(a.OutputPosition(), 1024);
    b = place(1024);
    EXPECT_EQ(b.action, A::Unchanged);

    // The mapping now puts the next block tolerance samples ahead: within the bounds.
    SClockMapping ahead = Identity();
    ahead.b = double(tolerance * 20);
    b = a.Place(block.data(), bytes, 2048, ahead, tolerance, 0);
    EXPECT_EQ(b.offset, tolerance);
    EXPECT_EQ(b.action, A::Unchanged);
    // One sample more: stretched, and then stretched until the offset is 0 or less.
    ahead.b = double((tolerance + 1) * 20);
    b = a.Place(block.data(), bytes, 3072, ahead, tolerance, 0);
    EXPECT_EQ(b.action, A::Stretch);
    EXPECT_EQ(b.frames, 1025u);
    EXPECT_EQ(a.UpperBound(), 0u);
    EXPECT_EQ(a.LowerBound(), tolerance);
    int stretches = 1;
    uint64_t ts = 4096;
    while ((b = a.Place(block.data(), bytes, ts, ahead, tolerance, 0)).action == A::Stretch) {
        ++stretches;
        ts += 1024;
    }
    EXPECT_EQ(stretches, int(tolerance) + 1);
    EXPECT_EQ(b.offset, 0);
    EXPECT_EQ(b.action, A::Unchanged);
    EXPECT_EQ(a.counters.stretches, uint64_t(stretches));

    // Behind by more than the tolerance: shrunk by one frame.
    SClockMapping behind = ahead;
    behind.b = -20.0 * 2;
    ts += 1024;
    b = a.Place(block.data(), bytes, ts, behind, 1, 0);
    EXPECT_EQ(b.action, A::Shrink);
    EXPECT_EQ(b.frames, 1023u);

    // Further than the jump threshold (240 samples): moved there at once.
    behind.b = -20.0 * 1000;
    ts += 1024;
    b = a.Place(block.data(), bytes, ts, behind, tolerance, 0);
    EXPECT_EQ(b.action, A::Jump);
    EXPECT_LT(a.counters.backwardJumps, 0);
}

TEST(AudioTimeline, OverlapsAreDroppedAndGapsJump)
{
    CAudioTimeline a;
    a.Configure(Timing(), 2);
    a.Restart();
    const std::vector<float> block = Stereo(1024);
    const size_t bytes = block.size() * sizeof(float);
    using A = CAudioTimeline::EAction;
    EXPECT_EQ(a.Place(block.data(), bytes, 48000, Identity(), 192, 0).action, A::Jump);
    const auto overlap = a.Place(block.data(), bytes, 48000 + 512, Identity(), 192, 0);
    EXPECT_EQ(overlap.action, A::Overlap);
    EXPECT_EQ(a.counters.overlapTotal, 512 * 20);
    const auto gap = a.Place(block.data(), bytes, 48000 + 4096, Identity(), 192, 0);
    EXPECT_TRUE(gap.gap);
    EXPECT_EQ(gap.action, A::Jump);
    EXPECT_EQ(a.counters.gapTotal, 48000 * 20 + 3072 * 20);
    // Without a model the block is counted but goes nowhere.
    EXPECT_EQ(a.Place(block.data(), bytes, 48000 + 5120, SClockMapping(), 192, 0).action, A::Unmapped);
}

TEST(AudioTimeline, ShortAndOddBlocksAreSafe)
{
    using A = CAudioTimeline::EAction;
    // Blocks of 0, 1 and 2 frames, in mono, stereo and six channels, under every decision.
    for (uint32_t channels : {1u, 2u, 6u}) {
        CAudioTimeline a;
        a.Configure(Timing(), channels);
        a.Restart();
        std::vector<float> samples(channels * 2, 0.25f);
        EXPECT_EQ(a.Place(samples.data(), 0, 0, Identity(), 192, 0).action, A::Empty);
        EXPECT_EQ(a.Place(samples.data(), 3, 0, Identity(), 192, 0).action, A::Empty); // not a whole frame
        SClockMapping m = Identity();
        auto b = a.Place(samples.data(), channels * 4, 0, m, 0, 0);
        EXPECT_EQ(b.action, A::Jump);
        EXPECT_EQ(b.frames, 1u);
        m.b = 20.0 * 10; // ahead: one frame stretched to two
        b = a.Place(samples.data(), channels * 4, 1, m, 0, 0);
        EXPECT_EQ(b.action, A::Stretch);
        ASSERT_EQ(b.frames, 2u);
        EXPECT_FLOAT_EQ(b.samples[3], 0.25f);
        m.b = -20.0 * 100; // far behind, but only two frames: nothing to lose
        b = a.Place(samples.data(), channels * 8, 2, m, 0, 0);
        EXPECT_EQ(b.action, A::Unchanged);
        EXPECT_EQ(b.frames, 2u);
    }
}

TEST(AudioTimeline, FirstBlockOfAStreamJumpsEvenWithoutAGap)
{
    // Time stamp 0 right after a restart is no gap, and an offset of 100 samples is within the
    // jump threshold: the block must still be placed where it belongs, not stretched towards it.
    CAudioTimeline a;
    a.Configure(Timing(), 2);
    a.Restart();
    const std::vector<float> block = Stereo(1024);
    SClockMapping m = Identity();
    m.b = 100 * 20;
    const auto b = a.Place(block.data(), block.size() * sizeof(float), 0, m, 192, 0);
    EXPECT_EQ(b.action, CAudioTimeline::EAction::Jump);
    EXPECT_EQ(b.outputPosition, 100);
}
