// The hold of encoded video frames in simulated time: when each frame leaves, in what order, and
// what bounds the hold.
#include "streaming/DecodeHold.h"

#include <gtest/gtest.h>

#include <vector>

using namespace streaming;

namespace {

constexpr int64_t c_Ms = 1000000;
// Latency 200 ms less a lead of 100 ms.
constexpr int64_t c_Wait = 100 * c_Ms;

CDecodeHold::FramePtr Frame(uint64_t timestamp)
{
    return std::make_shared<CEncodedFrame>(timestamp, MakeByteVector(16), false);
}

std::vector<uint64_t> Timestamps(const std::vector<CDecodeHold::FramePtr>& frames)
{
    std::vector<uint64_t> t;
    for (const auto& f : frames)
        t.push_back(f->GetTimestamp());
    return t;
}

} // namespace

TEST(DecodeHoldTest, FramesLeaveAtTheirCaptureInstantPlusTheWaitInOrder)
{
    CDecodeHold hold;
    std::vector<CDecodeHold::FramePtr> out;
    // Three frames captured 33 ms apart, each arriving 20 ms after its capture.
    for (uint64_t i = 0; i < 3; ++i) {
        const int64_t capture = 1000 * c_Ms + int64_t(i) * 33 * c_Ms;
        hold.Add(Frame(i), capture, capture + 20 * c_Ms, c_Wait, out);
    }
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(hold.NextReleaseNs(c_Wait), 1100 * c_Ms);

    struct SStep
    {
        int64_t nowNs;
        std::vector<uint64_t> released;
    };
    const SStep steps[] = {
        {1100 * c_Ms - 1, {}}, {1100 * c_Ms, {0}}, {1132 * c_Ms, {}},
        {1200 * c_Ms, {1, 2}}, {1300 * c_Ms, {}},
    };
    for (const SStep& s : steps) {
        hold.TakeDue(s.nowNs, c_Wait, out);
        EXPECT_EQ(Timestamps(out), s.released) << "at " << s.nowNs;
        out.clear();
    }
    EXPECT_EQ(hold.Size(), 0u);
    EXPECT_EQ(hold.NextReleaseNs(c_Wait), INT64_MAX);
}

TEST(DecodeHoldTest, LateAndUntimedFramesLeaveAtOnceAfterThoseHeldBeforeThem)
{
    const int64_t now = 2000 * c_Ms;
    struct SCase
    {
        const char* name;
        int64_t captureNs;
        int64_t waitNs;
    };
    const SCase cases[] = {
        {"late", now - 150 * c_Ms, c_Wait},
        {"due exactly now", now - c_Wait, c_Wait},
        {"no clock model", CDecodeHold::c_Unmapped, c_Wait},
        {"latency shorter than the lead", now, -5 * c_Ms},
    };
    for (const SCase& c : cases) {
        CDecodeHold hold;
        std::vector<CDecodeHold::FramePtr> out;
        hold.Add(Frame(1), now - 10 * c_Ms, now, c_Wait, out);
        hold.Add(Frame(2), now - 5 * c_Ms, now, c_Wait, out);
        ASSERT_TRUE(out.empty()) << c.name;
        hold.Add(Frame(3), c.captureNs, now, c.waitNs, out);
        EXPECT_EQ(Timestamps(out), (std::vector<uint64_t>{1, 2, 3})) << c.name;
        EXPECT_EQ(hold.Size(), 0u) << c.name;
    }
}

TEST(DecodeHoldTest, TheHoldIsBoundedInFramesAndInTime)
{
    CDecodeHold hold;
    std::vector<CDecodeHold::FramePtr> out;
    const int64_t now = 3000 * c_Ms;
    // A capture instant far after the arrival (a clock model gone wrong) waits no longer than one
    // captured at the arrival.
    hold.Add(Frame(0), now + 3600 * 1000 * c_Ms, now, c_Wait, out);
    EXPECT_EQ(hold.NextReleaseNs(c_Wait), now + c_Wait);

    // Past the bound the oldest leave first, whatever their time.
    for (uint64_t i = 1; i <= CDecodeHold::c_MaxFrames + 2; ++i)
        hold.Add(Frame(i), now, now, c_Wait, out);
    EXPECT_EQ(Timestamps(out), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(hold.Size(), CDecodeHold::c_MaxFrames);

    hold.Clear();
    EXPECT_EQ(hold.Size(), 0u);
    EXPECT_EQ(hold.NextReleaseNs(c_Wait), INT64_MAX);
}
