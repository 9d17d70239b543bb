// The animation's tick grid, the painter against a recording host, and the thread's start and
// stop.
#include <algorithm>
#include <chrono>
#include <condition_variable>

#include <gtest/gtest.h>

#include "animgen/Encoder.h"
#include "streaming/animation/AnimationFormat.h"
#include "streaming/animation/CFrameAnimationThread.h"

using animation::CAnimationTicker;
using animation::CPlaceholderPainter;

namespace {

constexpr int64_t c_Start = 5'000'000'000;

// An animation of `count` uniform frames; frame i has luma 10 x (i + 1). Frames listed in
// `broken` hold an invalid code.
std::shared_ptr<const animation::CAnimationFile> Uniform(uint32_t width, uint32_t height, uint32_t count,
                                                         std::vector<uint32_t> broken = {})
{
    animgen::SAnimation file;
    file.width = width;
    file.height = height;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t luma = uint8_t(10 * (i + 1));
        std::vector<uint8_t> frame;
        for (size_t p = 0; p < size_t(width) * height / 2; ++p)
            frame.insert(frame.end(), {luma, 128, luma, 128});
        file.frames.push_back(animgen::EncodeFrame(frame.data(), width * 2, width, height, file.palette));
        if (std::find(broken.begin(), broken.end(), i) != broken.end())
            file.frames.back() = {animation::c_CodeSplit + 1};
    }
    std::string error;
    auto opened = animation::CAnimationFile::Open(animgen::WriteAnimationFile(file), width, height, error);
    EXPECT_TRUE(opened) << error;
    return opened;
}

class CRecordingHost : public animation::IPlaceholderHost
{
public:
    struct SPush
    {
        std::string id;
        size_t width, height;
        OSType pixelFormat;
        uint8_t luma, chroma;
        int64_t timestamp;
        uint64_t presentationNs;
    };

    std::mutex& AnimationMutex() override { return m_Mutex; }
    void CollectWaiting_locked(WaitingDevices& waiting) override
    {
        ++collects;
        for (auto& [format, ids] : this->waiting)
            waiting[format] = ids;
    }
    void PushPlaceholder_locked(const std::string& id, CVPixelBufferRef picture, int64_t timestamp,
                                uint64_t presentationNs) override
    {
        CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
        SPush push{id,
                   CVPixelBufferGetWidth(picture),
                   CVPixelBufferGetHeight(picture),
                   CVPixelBufferGetPixelFormatType(picture),
                   *static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(picture, 0)),
                   *static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(picture, 1)),
                   timestamp,
                   presentationNs};
        CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
        lastPicture = picture;
        {
            std::lock_guard<std::mutex> lock(m_PushesMutex);
            m_Pushes.push_back(push);
        }
        m_Pushed.notify_all();
    }
    uint64_t HostNowNs() override
    {
        if (watched)
            lumaAtNow.push_back(*static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(watched, 0)));
        return now;
    }

    std::vector<SPush> Pushes()
    {
        std::lock_guard<std::mutex> lock(m_PushesMutex);
        return m_Pushes;
    }
    bool WaitForPushes(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_PushesMutex);
        return m_Pushed.wait_for(lock, std::chrono::seconds(30), [&] { return m_Pushes.size() >= count; });
    }

    WaitingDevices waiting;
    uint64_t now = 7'000'000'000;
    // A picture whose first luma value each clock reading notes.
    CVPixelBufferRef watched = nullptr;
    std::vector<uint8_t> lumaAtNow;
    CVPixelBufferRef lastPicture = nullptr; // the painter's, as last pushed
    int collects = 0;

private:
    std::mutex m_Mutex;
    std::mutex m_PushesMutex;
    std::condition_variable m_Pushed;
    std::vector<SPush> m_Pushes;
};

} // namespace

TEST(AnimationTicker, TicksLieOnTheGridAndLateOnesAreSkipped)
{
    CAnimationTicker ticker(c_Start);
    auto tick = ticker.Next(c_Start);
    EXPECT_EQ(tick.n, 1u);
    EXPECT_EQ(tick.deadlineNs, c_Start + 33366666);
    // On time: the deadline itself is not late.
    tick = ticker.Next(c_Start + 66733333);
    EXPECT_EQ(tick.n, 2u);
    EXPECT_EQ(tick.deadlineNs, c_Start + 66733333);
    // A stall of several ticks: the next tick is the first one still ahead, on the same grid.
    tick = ticker.Next(c_Start + 10 * 33366667);
    EXPECT_EQ(tick.n, 11u);
    EXPECT_EQ(tick.deadlineNs, c_Start + 1101100000 / 3);
    // Far ahead the grid has not drifted: 30000 ticks last exactly 1001 s.
    tick = ticker.Next(c_Start + 1001'000'000'000 - 1);
    EXPECT_EQ(tick.n, 30000u);
    EXPECT_EQ(tick.deadlineNs, c_Start + 1001'000'000'000);
}

TEST(PlaceholderPainter, PushesTheTicksFrameOfEachFormatToItsWaitingDevices)
{
    CRecordingHost host;
    CPlaceholderPainter painter(host, {{2, Uniform(64, 32, 4)}, {5, Uniform(96, 64, 3)}});
    host.waiting = {{2, {"a", "b"}}, {5, {"c"}}, {3, {"no-animation"}}, {4, {}}};

    painter.Paint(1);
    auto pushes = host.Pushes();
    ASSERT_EQ(pushes.size(), 3u);
    EXPECT_EQ(pushes[0].id, "a");
    EXPECT_EQ(pushes[1].id, "b");
    EXPECT_EQ(pushes[2].id, "c");
    EXPECT_EQ(pushes[0].width, 64u);
    EXPECT_EQ(pushes[0].height, 32u);
    EXPECT_EQ(pushes[0].pixelFormat, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_EQ(pushes[2].width, 96u);
    // The first tick shows frame 1 of each animation.
    EXPECT_EQ(pushes[0].luma, 20);
    EXPECT_EQ(pushes[0].chroma, 128);
    EXPECT_EQ(pushes[2].luma, 20);
    // Due one tick later; the time stamp is the same instant in 1/960000 s.
    EXPECT_EQ(pushes[0].presentationNs, host.now + 33366666);
    EXPECT_EQ(pushes[0].timestamp, int64_t((host.now + 33366666) * 3 / 3125));

    // Tick 4 wraps the 4-frame animation to frame 0 and the 3-frame one to frame 1.
    painter.Paint(4);
    pushes = host.Pushes();
    ASSERT_EQ(pushes.size(), 6u);
    EXPECT_EQ(pushes[3].luma, 10);
    EXPECT_EQ(pushes[5].luma, 20);
}

// Painting can take longer than a period on a slow machine: a time stamp read before it would
// make the picture too late for the virtual camera by the time it is pushed.
TEST(PlaceholderPainter, TheTimeStampIsReadOnceThePictureIsPainted)
{
    CRecordingHost host;
    CPlaceholderPainter painter(host, {{2, Uniform(64, 32, 4)}});
    host.waiting = {{2, {"a"}}};
    painter.Paint(1);
    ASSERT_NE(host.lastPicture, nullptr);
    // The painter paints the same buffer every tick: the clock is read once tick 2's frame is in.
    host.watched = host.lastPicture;
    painter.Paint(2);
    EXPECT_EQ(host.lumaAtNow, std::vector<uint8_t>{30});
    ASSERT_EQ(host.Pushes().size(), 2u);
    EXPECT_EQ(host.Pushes()[1].luma, 30);
}

TEST(PlaceholderPainter, BrokenFrameIsNotPushedAndTheNextTickIs)
{
    CRecordingHost host;
    CPlaceholderPainter painter(host, {{4, Uniform(64, 64, 52, {1})}});
    host.waiting = {{4, {"cam"}}};
    painter.Paint(1);
    EXPECT_TRUE(host.Pushes().empty());
    painter.Paint(52);
    ASSERT_EQ(host.Pushes().size(), 1u);
    EXPECT_EQ(host.Pushes()[0].luma, 10);
}

TEST(PlaceholderPainter, NothingWaitingDecodesNothing)
{
    CRecordingHost host;
    CPlaceholderPainter painter(host, {{4, Uniform(64, 64, 2)}});
    painter.Paint(1);
    host.waiting = {{4, {"cam"}}};
    painter.Paint(2);
    host.waiting.clear();
    painter.Paint(3);
    EXPECT_EQ(host.collects, 3);
    ASSERT_EQ(host.Pushes().size(), 1u);
}

// Its pictures and decoding buffer take memory only while a device shows the placeholder, and
// only for the formats shown.
TEST(PlaceholderPainter, HoldsPicturesOnlyWhileAPlaceholderIsShown)
{
    CRecordingHost host;
    CPlaceholderPainter painter(host, {{2, Uniform(64, 32, 4)}, {5, Uniform(96, 64, 3)}});
    painter.Paint(1);
    EXPECT_EQ(painter.PicturesHeld(), 0u);
    EXPECT_EQ(painter.WorkBytes(), 0u);

    host.waiting = {{2, {"cam"}}};
    painter.Paint(2);
    EXPECT_EQ(painter.PicturesHeld(), 1u);
    EXPECT_GE(painter.WorkBytes(), 64u * 2 * 32);
    ASSERT_EQ(host.Pushes().size(), 1u);

    // The client switches to the larger format: its picture comes, the other one goes when idle.
    host.waiting = {{5, {"cam"}}};
    uint64_t tick = 3;
    painter.Paint(tick++);
    EXPECT_EQ(painter.PicturesHeld(), 2u);
    for (uint32_t i = 1; i < CPlaceholderPainter::c_IdleTicks; ++i)
        painter.Paint(tick++);
    EXPECT_EQ(painter.PicturesHeld(), 1u);
    EXPECT_EQ(host.Pushes().back().width, 96u);

    // The camera's pictures came: nothing is held once the placeholder has been idle a while.
    host.waiting.clear();
    for (uint32_t i = 1; i < CPlaceholderPainter::c_IdleTicks; ++i)
        painter.Paint(tick++);
    EXPECT_EQ(painter.PicturesHeld(), 1u);
    painter.Paint(tick++);
    EXPECT_EQ(painter.PicturesHeld(), 0u);
    EXPECT_EQ(painter.WorkBytes(), 0u);

    // And again when a device waits once more.
    host.waiting = {{2, {"cam"}}};
    const size_t pushed = host.Pushes().size();
    painter.Paint(tick++);
    EXPECT_EQ(painter.PicturesHeld(), 1u);
    EXPECT_EQ(host.Pushes().size(), pushed + 1);
}

TEST(FrameAnimationThread, PaintsUntilStopped)
{
    CRecordingHost host;
    host.waiting = {{2, {"cam"}}};
    CFrameAnimationThread thread(host, {{2, Uniform(64, 32, 4)}});
    ASSERT_TRUE(host.WaitForPushes(3));
    thread.Stop();
    const size_t pushed = host.Pushes().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(host.Pushes().size(), pushed);
}
