// What the facade's pieces do on their own: the command dictionaries, the sample buffers pushed
// into a sink queue, and the play-out ring with its read position.
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <vector>

#include "ManagerFixture.h"
#include "streaming/CMIOHelper.h"
#include "streaming/PlugInCommands.h"
#include "streaming/SPlayoutRing.h"

using manager_test::CLogLines;

namespace {

// The command as the camera extension reads it back: only dictionaries, strings, arrays and
// numbers may be in the archive.
NSRef<NSObject> ThroughArchive(const NSDictionary* command)
{
    // The archive is written without requiring secure coding, so the class check takes place on
    // the reading side below.
    NSRef<NSData> archive = NSKeyedArchiver::archivedDataWithRootObject(command, false);
    if (!archive)
        return nullptr;
    // Secure decoding refuses an archive holding a class outside this set and gives null, which
    // the callers catch with ASSERT_TRUE. A command that gains a value of another type, such as
    // NSData, would therefore fail here.
    const std::set<Class> allowed{NSClassFromString("NSDictionary"), NSClassFromString("NSString"),
                                  NSClassFromString("NSArray"), NSClassFromString("NSNumber")};
    return NSKeyedUnarchiver::unarchivedObjectOfClasses(allowed, archive.get());
}

// The cast is unchecked, so the argument must be a dictionary. A missing key gives null, and the
// result is borrowed: it must not be used after the dictionary is released.
const NSObject* Value(const NSObject* dictionary, const char* key)
{
    return static_cast<const NSDictionary*>(dictionary)
        ->objectForKey(NSString::stringWithUTF8String(key).get());
}

// CFGetTypeID is asked before the cast, so a missing or wrongly typed value shows up as a failed
// comparison instead of a crash inside utf8().
std::string Text(const NSObject* value)
{
    return value && CFGetTypeID(value) == CFStringGetTypeID() ? static_cast<const NSString*>(value)->utf8()
                                                              : "<not a text>";
}

// The count checks matter as much as the values: they fail when a command carries a key beyond the
// expected ones, which looking up known keys would not reveal.
TEST(PlugInCommands, DecodeBackFromTheirArchiveWithTheirKeysOnly)
{
    NSRef<NSObject> connect = ThroughArchive(plugin_commands::Connect(4242).get());
    ASSERT_TRUE(connect);
    EXPECT_EQ(static_cast<const NSDictionary*>(connect.get())->count(), 2u);
    EXPECT_EQ(Text(Value(connect.get(), "cmd")), "connect");
    const auto* pid = static_cast<const NSNumber*>(Value(connect.get(), "pid"));
    ASSERT_TRUE(pid);
    // The number must come back as an integer, not as a floating-point value that merely compares
    // equal.
    EXPECT_FALSE(pid->isFloat());
    EXPECT_EQ(pid->longLongValue(), 4242);

    // Two lengths are tried, and the list must keep the caller's order as well as its size: 5, 4,
    // 2 has to come back as 5, 4, 2.
    for (const std::vector<uint32_t>& resolutions :
         {std::vector<uint32_t>{5, 4, 2}, std::vector<uint32_t>{5}}) {
        NSRef<NSObject> create = ThroughArchive(
            plugin_commands::CreateDevice("Desk (Wireless)", "Desk._pyxa._udp", resolutions).get());
        ASSERT_TRUE(create);
        EXPECT_EQ(static_cast<const NSDictionary*>(create.get())->count(), 4u);
        EXPECT_EQ(Text(Value(create.get(), "cmd")), "create_device");
        EXPECT_EQ(Text(Value(create.get(), "name")), "Desk (Wireless)");
        EXPECT_EQ(Text(Value(create.get(), "uuid")), "Desk._pyxa._udp");
        const auto* list = static_cast<const NSArray*>(Value(create.get(), "resolutions"));
        ASSERT_TRUE(list);
        ASSERT_EQ(list->count(), resolutions.size());
        for (size_t i = 0; i < resolutions.size(); ++i)
            EXPECT_EQ(static_cast<const NSNumber*>(list->objectAtIndex(i))->longLongValue(), resolutions[i]);
    }

    NSRef<NSObject> destroy = ThroughArchive(plugin_commands::DestroyDevice("Desk._pyxa._udp").get());
    ASSERT_TRUE(destroy);
    EXPECT_EQ(static_cast<const NSDictionary*>(destroy.get())->count(), 2u);
    EXPECT_EQ(Text(Value(destroy.get(), "uuid")), "Desk._pyxa._udp");
    NSRef<NSObject> all = ThroughArchive(plugin_commands::DestroyAllDevices().get());
    ASSERT_TRUE(all);
    EXPECT_EQ(static_cast<const NSDictionary*>(all.get())->count(), 1u);
    EXPECT_EQ(Text(Value(all.get(), "cmd")), "destroy_all_devices");
}

// ---- sample buffers into a sink queue ----

class PushFrame : public testing::Test
{
protected:
    void SetUp() override
    {
        // Four places are few enough for a test to fill the queue by hand and see what happens on
        // the next push.
        ASSERT_EQ(CMSimpleQueueCreate(nullptr, 4, &m_Queue), noErr);
        ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 36, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                      nullptr, &m_Picture),
                  kCVReturnSuccess);
    }
    void TearDown() override
    {
        // A CMSimpleQueue holds bare pointers and releases nothing itself, so samples a test left
        // behind are released here before the queue goes.
        while (const void* sample = CMSimpleQueueDequeue(m_Queue))
            CFRelease(sample);
        CFRelease(m_Queue);
        CVPixelBufferRelease(m_Picture);
    }
    // Removes the oldest sample and hands its reference to the caller, who must release it. An
    // empty queue gives null.
    CMSampleBufferRef Take()
    {
        return static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(m_Queue)));
    }

    CLogLines m_Log;
    CMSimpleQueueRef m_Queue = nullptr;
    CVPixelBufferRef m_Picture = nullptr;
    // PushFrame updates this and the sequence number through its arguments, so both carry over
    // from one push to the next within a test. Starting out invalid is what makes the first push a
    // resync.
    CMTime m_Next = kCMTimeInvalid;
    uint64_t m_Sequence = 0;
};

TEST_F(PushFrame, TheFirstPictureMarksADiscontinuityAndEveryOneCarriesItsTiming)
{
    CMIOHelper::PushFrame(m_Picture, 5000000000, m_Next, m_Sequence, m_Queue, false);
    EXPECT_TRUE(m_Log.Contains("----- resync"));
    CMIOHelper::PushFrame(m_Picture, 5033366700, m_Next, m_Sequence, m_Queue, false);
    EXPECT_EQ(m_Sequence, 2u);
    EXPECT_TRUE(CMTIME_IS_VALID(m_Next));
    // The expected next time is the last picture's time plus one frame of 33366700 ns. The second
    // picture arrives at 5000000000 + 33366700 = 5033366700, exactly as predicted, and so carries
    // no discontinuity.
    EXPECT_EQ(m_Next.value, 5033366700 + 33366700);
    EXPECT_EQ(m_Next.timescale, 1000000000);

    const struct
    {
        int64_t pts;
        uint64_t sequence;
        UInt32 discontinuity;
    } expected[] = {{5000000000, 0, kCMIOSampleBufferDiscontinuityFlag_UnknownDiscontinuity},
                    {5033366700, 1, kCMIOSampleBufferNoDiscontinuities}};
    for (const auto& e : expected) {
        CMSampleBufferRef sample = Take();
        ASSERT_TRUE(sample);
        const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sample);
        EXPECT_EQ(pts.value, e.pts);
        EXPECT_EQ(pts.timescale, 1000000000);
        // The duration is kept as the fraction 1000/29970 s, about 33.3667 ms, rather than in the
        // nanosecond scale used for the presentation time.
        const CMTime duration = CMSampleBufferGetDuration(sample);
        EXPECT_EQ(duration.value, 1000);
        EXPECT_EQ(duration.timescale, 29970);
        EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDecodeTimeStamp(sample)));
        EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(sample), e.sequence);
        EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(sample), e.discontinuity);
        EXPECT_EQ(CMSampleBufferGetImageBuffer(sample), m_Picture); // not copied
        CFRelease(sample);
    }
}

// Pushes 0 and 1 wait in the queue, the reset drops them and leaves push 2, and pushes 3 to 5 fill
// the four places. Push 6 finds no room, so the queue is emptied first and holds that sample
// alone. Dropped samples keep their numbers, hence sequence 6 for the newest.
TEST_F(PushFrame, AResetOrAFullQueueIsEmptiedSoThatTheNewestPictureGetsThrough)
{
    for (int i = 0; i < 2; ++i)
        CMIOHelper::PushFrame(m_Picture, 1000 + i, m_Next, m_Sequence, m_Queue, false);
    EXPECT_FALSE(m_Log.Contains("reset queue"));
    CMIOHelper::PushFrame(m_Picture, 2000, m_Next, m_Sequence, m_Queue, true);
    EXPECT_TRUE(m_Log.Contains("reset queue"));
    ASSERT_EQ(CMSimpleQueueGetCount(m_Queue), 1);
    for (int i = 0; i < 3; ++i)
        CMIOHelper::PushFrame(m_Picture, 3000 + i, m_Next, m_Sequence, m_Queue, false);
    ASSERT_EQ(CMSimpleQueueGetCount(m_Queue), 4); // full
    CMIOHelper::PushFrame(m_Picture, 4000, m_Next, m_Sequence, m_Queue, false);
    ASSERT_EQ(CMSimpleQueueGetCount(m_Queue), 1);
    CMSampleBufferRef newest = Take();
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(newest).value, 4000);
    EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(newest), 6u);
    CFRelease(newest);
}

// The two cases differ on purpose: a null picture uses up a number, so a reader can see that one
// is missing, while a call without a queue leaves the number at 1.
TEST_F(PushFrame, APictureThatMakesNoSampleStillAdvancesTheSequenceAndNoQueueTakesNothing)
{
    CMIOHelper::PushFrame(nullptr, 1000, m_Next, m_Sequence, m_Queue, false);
    EXPECT_EQ(CMSimpleQueueGetCount(m_Queue), 0);
    EXPECT_EQ(m_Sequence, 1u);
    CMIOHelper::PushFrame(m_Picture, 2000, m_Next, m_Sequence, nullptr, false);
    EXPECT_EQ(m_Sequence, 1u);
}

// ---- the play-out ring ----

// Frame k of the stream holds the values k and -k.
std::vector<float> Block(int64_t from, int64_t frames)
{
    // Samples are interleaved, left then right. The values stay far below 2^24, so a float holds
    // them exactly and the tests may compare with ==.
    std::vector<float> samples(size_t(frames) * 2);
    for (int64_t k = 0; k < frames; ++k) {
        samples[size_t(2 * k)] = float(from + k);
        samples[size_t(2 * k + 1)] = -float(from + k);
    }
    return samples;
}

void Write(SPlayoutRing& ring, int64_t from, int64_t frames)
{
    const std::vector<float> samples = Block(from, frames);
    // The size is passed in bytes, and the vector is gone once this returns, so the ring has to
    // take its own copy of the samples.
    ring.Write(from, uint64_t(frames), samples.data(), samples.size() * sizeof(float));
}

// How the frames of [from, to) read back: 'v' their own values, '0' silence, 'x' anything else.
std::string Shape(const SPlayoutRing& ring, int64_t from, int64_t to)
{
    // The fill value exposes frames that Read leaves untouched: two equal values of 7 match
    // neither k and -k nor silence, so they show as 'x'.
    std::vector<float> out(size_t(to - from) * 2, 7.0f); // what a platform might hand over
    ring.Read(from, uint64_t(to - from), out.data());
    std::string shape;
    for (int64_t k = 0; k < to - from; ++k) {
        const float l = out[size_t(2 * k)], r = out[size_t(2 * k + 1)];
        // The test for 'v' comes first because frame 0 holds 0 and -0, which would pass for
        // silence too.
        const char c = l == float(from + k) && r == -float(from + k) ? 'v' : l == 0 && r == 0 ? '0' : 'x';
        // Runs collapse into one letter, so 1024 written, 1024 silent and 1024 written frames read
        // as "v0v".
        if (shape.empty() || shape.back() != c)
            shape += c;
    }
    return shape;
}

// The numbers rest on a ring of 49152 frames. Of a block of 60000 it keeps those from 60000 -
// 49152 = 10848 on, and after a wrap to 50152 the oldest one left is 1000. A block at 2048 after
// an end of 1024 leaves 1024 silent frames, while one that starts before the end is dropped and
// does not move it.
TEST(PlayoutRing, BlocksAreWrittenByTheirSampleTime)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> blocks; // sample time, frames
        int64_t end;
        const char* logged; // nullptr: neither a gap nor an overlap
        int64_t from, to;
        const char* shape;
    } cases[] = {
        {"adjacent blocks", {{0, 1024}, {1024, 1024}}, 2048, nullptr, 0, 2048, "v"},
        {"a gap is silence", {{0, 1024}, {2048, 1024}}, 3072, "data gap", 0, 3072, "v0v"},
        {"an overlap is dropped whole",
         {{0, 2048}, {512, 100}},
         2048,
         "overlapping data dicarded",
         0,
         2048,
         "v"},
        {"an over-long block keeps its newest frames", {{0, 60000}}, 60000, nullptr, 10848, 60000, "v"},
        {"blocks wrap at the ring's end", {{0, 49152}, {49152, 1000}}, 50152, nullptr, 1000, 50152, "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLogLines log;
        SPlayoutRing ring(0, 1, 1);
        for (const auto& [from, frames] : c.blocks)
            Write(ring, from, frames);
        EXPECT_EQ(ring.WriteEnd(), c.end);
        EXPECT_EQ(Shape(ring, c.from, c.to), c.shape);
        if (c.logged)
            EXPECT_TRUE(log.Contains(c.logged));
        else
            EXPECT_FALSE(log.Contains("data gap") || log.Contains("overlapping"));
    }
}

TEST(PlayoutRing, ReadsGiveSilenceForWhatTheRingNoLongerOrNotYetHolds)
{
    CLogLines log;
    SPlayoutRing ring(0, 1, 1);
    Write(ring, 0, 60000);
    // 50000 frames behind the end: the first 848 are gone.
    std::vector<float> out(2000 * 2, 7.0f);
    ring.Read(10000, 2000, out.data());
    EXPECT_EQ(out[2 * 847], 0.0f);
    EXPECT_EQ(out[2 * 848], 10848.0f);
    EXPECT_EQ(Shape(ring, 10000, 12000), "0v");
    // Past the end: silence rather than what the buffer held before.
    EXPECT_EQ(Shape(ring, 59000, 61000), "v0");

    // A block shorter than its frame count says is refused.
    const std::vector<float> samples = Block(60000, 1024);
    // 1024 stereo frames need 8192 bytes and only 8191 are announced. The whole block is refused,
    // so the end stays at 60000.
    ring.Write(60000, 1024, samples.data(), samples.size() * sizeof(float) - 1);
    EXPECT_TRUE(log.Contains("input buffer too small"));
    EXPECT_EQ(ring.WriteEnd(), 60000);
}

// Host ticks become nanoseconds through the fraction, the anchor is subtracted, and the result is
// scaled to frames with half a frame added. 10417 ns is 0.500016 frames and gives 1; 24000000
// ticks x 125 / 3 are one second, so 48000. A second before the anchor gives -48000 + 0.5, cut to
// -47999.
TEST(PlayoutRing, TheReadPositionFollowsTheHostTimeAt48kHz)
{
    const struct
    {
        uint32_t numerator;
        uint64_t denominator;
        int64_t anchorNs;
        uint64_t hostTime;
        int64_t position;
    } cases[] = {
        {1, 1, 1000000000, 2000000000, 48000},
        {1, 1, 0, 10416, 0}, // just under half a frame
        {1, 1, 0, 10417, 1},
        {1, 1, 5000000000, 4000000000, -47999}, // truncated toward zero: silence all the same
        {125, 3, 0, 24000000, 48000},           // 24 MHz ticks
    };
    for (const auto& c : cases) {
        SPlayoutRing ring(c.anchorNs, c.numerator, c.denominator);
        EXPECT_EQ(ring.PositionAt(c.hostTime), c.position) << c.hostTime << " " << c.numerator;
    }
}

} // namespace
