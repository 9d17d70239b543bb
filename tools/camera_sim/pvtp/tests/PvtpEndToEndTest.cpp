#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "PvtpLoopback.h"

using namespace pvtpe2e;
using camera_sim::CPvtpSender;

namespace {

struct SCase
{
    const char* name;
    uint32_t variant;
    pvtp::SWidths widths;
    double loss;
    double burstEnter; // 0: random loss only
    uint32_t delayMs;
};

// Streams `clip` at 30 frames per second (audio beside it) and waits for the tail.
void Stream(CPvtpSender& sender, const std::vector<Bytes>& clip, const std::vector<Bytes>& audio)
{
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < clip.size(); ++i) {
        ASSERT_TRUE(sender.SendFrame(CPvtpSender::kVideo, i % 30 == 0, i * 1001, clip[i]));
        if (i < audio.size()) {
            ASSERT_TRUE(sender.SendFrame(CPvtpSender::kAudio, true, i * 1600, audio[i]));
        }
        next += std::chrono::microseconds(33367);
        std::this_thread::sleep_until(next);
    }
}

} // namespace

TEST(PvtpEndToEnd, LosslessLinkDeliversEveryFrameIdentically)
{
    CCollector observer;
    camera_sim::SPvtpSenderOptions options;
    SLink link(observer, options, relay::SImpairment{}, relay::SImpairment{}, 1);
    ASSERT_TRUE(link.sender->WaitConnected(10s));
    link.sender->StartSession(CPvtpSender::kVideo, 11);
    link.sender->StartSession(CPvtpSender::kAudio, 12);
    ASSERT_TRUE(link.sender->WaitEchoed(11, 10s));
    ASSERT_TRUE(link.sender->WaitEchoed(12, 10s));
    const auto clip = MakeClip(60, 3);
    const auto audio = MakeClip(60, 4, 400, 400);
    Stream(*link.sender, clip, audio);
    ASSERT_TRUE(observer.WaitFor(
        [&] { return observer.video.size() == clip.size() && observer.audio.size() == 60; }, 30s));
    for (size_t i = 0; i < clip.size(); ++i) {
        EXPECT_EQ(observer.video[i].data, clip[i]) << i;
        EXPECT_EQ(observer.video[i].key, i % 30 == 0) << i;
        EXPECT_EQ(observer.video[i].timestamp, i * 1001);
    }
    for (size_t i = 0; i < audio.size(); ++i)
        EXPECT_EQ(observer.audio[i].data, audio[i]);
    EXPECT_EQ(link.sender->Counters().packetsResent, 0u);
    const auto hello = link.sender->HelloConfig();
    EXPECT_EQ(hello.frameDelayMs, 133u);
    EXPECT_EQ(hello.keyFrameDelayMs, 266u);
}

// Loss of 1 to 5 %, random and in bursts, in both variants and with counters that wrap within
// seconds: frames come out in order, byte-identical, and (nearly) all of them. The receiver's delay
// is a second so that a loaded machine's scheduling stalls do not decide which frames make it:
// what is judged is the recovery, with room for a lost request or resend to be asked again.
TEST(PvtpEndToEnd, LossIsRecoveredWithinTheDelay)
{
    const SCase cases[] = {
        {"variant 0, 2 % random", 0, pvtp::SWidths{}, 0.02, 0, 10},
        {"variant 1, 3 % bursts", 1, pvtp::SWidths{}, 0, 0.01, 10},
        {"variant 1, 5 % random, narrow counters", 1, pvtp::SWidths{2, 1, 1, 1}, 0.05, 0, 5},
        {"variant 0, 1 % bursts, narrow counters", 0, pvtp::SWidths{2, 2, 2, 1}, 0, 0.004, 5},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CCollector observer;
        camera_sim::SPvtpSenderOptions options;
        options.description.variant = c.variant;
        options.description.widths = c.widths;
        options.description.statisticsWanted = c.variant == 1;
        options.frameFlagReports = c.variant == 1;
        options.resentReports = c.variant == 1;
        relay::SImpairment media;
        media.lossRate = c.loss;
        media.burstEnter = c.burstEnter;
        media.burstLeave = 0.3;
        media.delayMs = c.delayMs;
        media.jitterMs = 2;
        relay::SImpairment feedback = media;
        SLink link(observer, options, media, feedback, 17, 1000);
        ASSERT_TRUE(link.sender->WaitConnected(10s));
        link.sender->StartSession(CPvtpSender::kVideo, 1);
        ASSERT_TRUE(link.sender->WaitEchoed(1, 10s));
        const auto clip = MakeClip(75, 9);
        Stream(*link.sender, clip, {});
        const uint64_t last = (clip.size() - 1) * 1001;
        observer.WaitFor(
            [&] { return !observer.video.empty() && observer.video.back().timestamp == last; }, 20s);
        std::lock_guard<std::mutex> l(observer.m);
        // Delivered frames are a subsequence of the clip, unchanged.
        size_t at = 0;
        for (const auto& f : observer.video) {
            const size_t index = size_t(f.timestamp / 1001);
            ASSERT_LT(index, clip.size());
            ASSERT_GE(index, at);
            EXPECT_EQ(f.data, clip[index]);
            at = index + 1;
        }
        EXPECT_GE(observer.video.size(), clip.size() - 2);
        EXPECT_GT(link.sender->Counters().packetsResent, 0u);
        if (c.variant == 1) {
            EXPECT_GT(link.sender->Counters().statisticsRecords, 0u);
        }
    }
}

// The receiver greets only until it has a description; the camera repeats the description until
// it hears the answer, so lost answers delay the session but do not leave it unstarted.
TEST(PvtpEndToEnd, SessionStartsWhenTheFirstAnswersAreLost)
{
    CCollector observer;
    camera_sim::SPvtpSenderOptions options;
    relay::SImpairment feedback;
    auto lostAnswers = std::make_shared<std::atomic<int>>(0);
    feedback.dropIf = [lostAnswers](const uint8_t* data, size_t size) {
        const bool answer = size == 2 && data[0] == 0x01 && data[1] == 0x00;
        return answer && lostAnswers->fetch_add(1) < 3;
    };
    SLink link(observer, options, relay::SImpairment{}, feedback, 1);
    ASSERT_TRUE(link.sender->WaitConnected(10s));
    EXPECT_GE(lostAnswers->load(), 4);
    link.sender->StartSession(CPvtpSender::kVideo, 5);
    ASSERT_TRUE(link.sender->WaitEchoed(5, 10s));
    const auto clip = MakeClip(3, 8, 5000, 5000);
    for (size_t i = 0; i < clip.size(); ++i)
        ASSERT_TRUE(link.sender->SendFrame(CPvtpSender::kVideo, i == 0, i * 1001, clip[i]));
    ASSERT_TRUE(observer.WaitFor([&] { return observer.video.size() == clip.size(); }, 10s));
    std::lock_guard<std::mutex> l(observer.m);
    EXPECT_EQ(observer.video[2].data, clip[2]);
    EXPECT_EQ(observer.connects, 1);
}

TEST(PvtpEndToEnd, ScriptedDropIsRequestedAndResent)
{
    CCollector observer;
    camera_sim::SPvtpSenderOptions options;
    SLink link(observer, options, relay::SImpairment{}, relay::SImpairment{}, 1);
    ASSERT_TRUE(link.sender->WaitConnected(10s));
    link.sender->StartSession(CPvtpSender::kVideo, 1);
    ASSERT_TRUE(link.sender->WaitEchoed(1, 10s));
    const auto clip = MakeClip(3, 5, 5000, 5000);
    ASSERT_TRUE(link.sender->SendFrame(CPvtpSender::kVideo, true, 0, clip[0]));
    const uint64_t dropped = link.sender->NextPacketNumber();
    link.sender->DropNextPackets(2);
    ASSERT_TRUE(link.sender->SendFrame(CPvtpSender::kVideo, false, 1001, clip[1]));
    ASSERT_TRUE(link.sender->SendFrame(CPvtpSender::kVideo, false, 2002, clip[2]));
    ASSERT_TRUE(observer.WaitFor([&] { return observer.video.size() == 3; }, 30s));
    EXPECT_EQ(observer.video[1].data, clip[1]);
    EXPECT_EQ(link.sender->Counters().packetsResent, 2u);
    // The request names exactly the two dropped packets: first number and distance 1.
    bool seen = false;
    for (const auto& e : link.sender->WireLog())
        if (!e.outgoing && e.bytes.size() >= 9 && e.bytes[0] == 0x07 && e.bytes[1] == 7)
            seen = seen || (pvtp::ReadLE(e.bytes.data() + 4, 4) == dropped && e.bytes[8] == 1);
    EXPECT_TRUE(seen);
}
