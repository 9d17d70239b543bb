// The preview of a virtual camera through the platform's camera client, against the camera
// service run in this process with cameras of the test's own.
#include "FakeCamera.h"
#include "FakeMedia.h"
#include "settings/QPreviewWidget.h"

#include <cmio_fake/CMIOFakeService.h>
#include <cmio_fake/ScriptedProvider.h>

#include <CoreMediaIO/CMIOHardware.h>
#include <mach/mach_time.h>

#include <QAbstractVideoSurface>
#include <QGraphicsVideoItem>
#include <QTest>
#include <QVideoSurfaceFormat>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace settingstest;

namespace {

// An upper bound only: each wait ends as soon as its condition holds.
constexpr int c_WaitMs = 30000;
// A full-range BT.601 picture of one colour, and that colour in RGB.
constexpr uint8_t c_Y = 81, c_Cb = 90, c_Cr = 240;
// With Cb 38 below and Cr 112 above the midpoint of 128, red is 81 + 1.402 * 112 = 238, green 81 +
// 0.344 * 38 - 0.714 * 112 = 14 and blue 81 - 1.772 * 38 = 14, all rounded.
const QColor c_Shown(238, 14, 14);

bool Near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 &&
           std::abs(a.blue() - b.blue()) <= 8;
}

void AddFormat(cmio_test::ScriptedStream& stream, int width, int height)
{
    CMVideoFormatDescriptionRef description = nullptr;
    CMVideoFormatDescriptionCreate(nullptr, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, width, height,
                                   nullptr, &description);
    stream.list.push_back(CMIOExtensionStreamFormat::streamFormatWithFormatDescription(
        description, CMTimeMake(1001, 30000), CMTimeMake(1001, 30000)));
    CFRelease(description);
}

void SendFrame(cmio_test::ScriptedStream& stream)
{
    // The picture takes the size of the format active at this moment, so a test changes the frames
    // by setting activeIndex.
    CMVideoFormatDescriptionRef active = stream.list[size_t(stream.activeIndex.load())]->formatDescription();
    const CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(active);
    CVPixelBufferRef pixels = nullptr;
    CVPixelBufferCreate(nullptr, size_t(size.width), size_t(size.height),
                        kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &pixels);
    // The base addresses may be used by the CPU only while the buffer is locked.
    CVPixelBufferLockBaseAddress(pixels, 0);
    for (size_t plane = 0; plane < 2; ++plane) {
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, plane));
        // Rows can be padded, so the offset uses the stride and not the width. Both planes fill
        // width bytes per row: the second holds Cb and Cr in turn for every two pixels, so a width
        // of 1280 gives 640 pairs, again 1280 bytes, in half as many rows.
        const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(pixels, plane);
        for (size_t r = 0; r < CVPixelBufferGetHeightOfPlane(pixels, plane); ++r)
            for (size_t x = 0; x < size_t(size.width); ++x)
                base[r * stride + x] = plane == 0 ? c_Y : x % 2 ? c_Cr : c_Cb;
    }
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    CMVideoFormatDescriptionRef d = nullptr;
    CMVideoFormatDescriptionCreateForImageBuffer(nullptr, pixels, &d);
    // One reading in nanoseconds serves as the presentation time, with a timescale of 1000000000,
    // and as the host time passed along with the sample.
    const int64_t now = static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
    CMSampleTimingInfo timing{CMTimeMake(1001, 30000), CMTimeMake(now, 1000000000), kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    CMSampleBufferCreateReadyWithImageBuffer(nullptr, pixels, d, &timing, &sample);
    stream.stream->sendSampleBuffer(sample, CMIOExtensionStreamDiscontinuityFlagNone, uint64_t(now));
    CFRelease(sample);
    CFRelease(d);
    CVPixelBufferRelease(pixels);
}

// Runs the camera service in the test process with one scripted provider, and a feeder thread that
// plays the part of the cameras. Tests add cameras from their own thread while the feeder walks
// the same list, so m_devices is reached through m_mutex.
class VirtualPreview : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_service.Ready());
        m_provider = cmio_test::ScriptedProvider::Create();
        ASSERT_TRUE(m_service.AddProvider(m_provider->provider, "org.pyxa.test.preview"));
        // Every started stream gets a frame about every 30 ms.
        m_feeder = std::thread([this] {
            while (!m_stop) {
                // Devices returns a copy, so the mutex is not held while frames are sent. More
                // starts than stops means that the stream is running now.
                for (const auto& device : Devices())
                    if (device->streams[0]->starts > device->streams[0]->stops)
                        SendFrame(*device->streams[0]);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    }
    void TearDown() override
    {
        // The feeder uses the members, so it has to end before they are destroyed. It is not
        // joinable when SetUp failed before starting it, as TearDown runs even then.
        m_stop = true;
        if (m_feeder.joinable())
            m_feeder.join();
    }

    // A camera with a source stream of 1280 x 720 and 640 x 360, and the extra size when given.
    std::shared_ptr<cmio_test::ScriptedDevice> AddCamera(const std::string& name, const std::string& uid,
                                                         QSize extra = QSize())
    {
        auto device = m_provider->MakeDevice(name, uid, false);
        if (extra.isValid())
            AddFormat(*device->streams[0], extra.width(), extra.height());
        {
            // The extra format is added before this point, so the feeder sees the device only with
            // its list complete. The lock ends before the device is announced to the service.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_devices.push_back(device);
        }
        EXPECT_TRUE(m_provider->provider->addDevice(device->device));
        return device;
    }
    std::vector<std::shared_ptr<cmio_test::ScriptedDevice>> Devices()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_devices;
    }

    pyxa_cmio::FakeCameraService m_service;
    std::shared_ptr<cmio_test::ScriptedProvider> m_provider;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<cmio_test::ScriptedDevice>> m_devices;
    std::atomic<bool> m_stop{false};
    std::thread m_feeder;
};

TEST_F(VirtualPreview, ListsEachCameraByItsNameAndOpensItByItsUID)
{
    AddCamera("Studio (Wireless)", "uid-a");
    AddCamera("Desk (Wireless)", "uid-b");
    CVirtualPreviewCameraBackend backend;
    const QList<SPreviewCameraInfo> cameras = backend.Cameras();
    ASSERT_EQ(cameras.size(), 2);
    EXPECT_EQ(cameras[0].description, "Studio (Wireless)");
    EXPECT_EQ(cameras[0].id, "uid-a");
    EXPECT_EQ(cameras[1].description, "Desk (Wireless)");
    EXPECT_EQ(cameras[1].id, "uid-b");
    EXPECT_EQ(backend.Open("uid-c"), nullptr);
    const auto camera = backend.Open("uid-b");
    ASSERT_NE(camera, nullptr);
    EXPECT_TRUE(camera->Error().isEmpty());
}

// The preview asks for 1920 x 1080, but a virtual camera is shown in the format it runs in, the
// one its readers chose, even when it offers that size: switching it would change the picture
// every other application gets. Either camera is found when it appears after the preview looked.
TEST_F(VirtualPreview, ShowsTheCamerasFramesWhileActiveInTheFormatItRunsIn)
{
    struct Case
    {
        const char* name;
        QSize extra;
        long activeIndex;
        QSize shown;
    };
    const Case cases[] = {
        {"Studio (Wireless)", QSize(1920, 1080), 0, QSize(640, 360)},
        {"Desk (Wireless)", QSize(), 1, QSize(640, 360)},
    };
    // The backend is created before any camera exists and serves both rounds, so it has to notice
    // cameras that are added later.
    CameraCatalogueScope catalogue({std::make_shared<CVirtualPreviewCameraBackend>()});
    // The first camera stays registered during the second round, so the preview has to pick by
    // name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QPreviewWidget view;
        view.resize(430, 242);
        // The upper-case name still has to find the camera, so case must not matter in the match.
        view.SetCameraName(QString(c.name).toUpper());
        view.SetActive(true);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        EXPECT_TRUE(view.Scene()->IsSearching());

        auto device = AddCamera(c.name, std::string("uid-") + c.name, c.extra);
        auto& stream = *device->streams[0];
        stream.activeIndex = c.activeIndex; // what an application reading it chose
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.Scene()->HasCamera(); }, c_WaitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return stream.starts == 1; }, c_WaitMs));
        EXPECT_EQ(stream.activeIndex.load(), c.activeIndex);
        // The point is the centre of the 430 x 242 view. It is polled because frames arrive from
        // the feeder thread at their own pace.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return Near(view.viewport()->grab().toImage().pixelColor(215, 121), c_Shown); }, c_WaitMs));
        QAbstractVideoSurface* surface = view.Scene()->VideoItem()->videoSurface();
        EXPECT_EQ(surface->surfaceFormat().frameSize(), c.shown);

        view.SetActive(false);
        // Read without waiting: SetActive must have stopped the stream by the time it returns, and
        // the second start below is held to the same rule.
        EXPECT_EQ(stream.stops.load(), 1);
        EXPECT_FALSE(surface->isActive());
        view.SetActive(true);
        EXPECT_EQ(stream.starts.load(), 2);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return Near(view.viewport()->grab().toImage().pixelColor(215, 121), c_Shown); }, c_WaitMs));
    }
}

TEST_F(VirtualPreview, AStreamThatDoesNotStartIsLoggedAndShowsNothing)
{
    auto device = AddCamera("Studio (Wireless)", "uid-a");
    // The exception makes the start fail, so starts stays at 0 and the feeder sends this stream no
    // frames.
    device->streams[0]->SetOnStart([] { throw std::runtime_error("Camera is asleep"); });
    CameraCatalogueScope catalogue({std::make_shared<CVirtualPreviewCameraBackend>()});
    LogCapture log;
    QPreviewWidget view;
    view.SetCameraName("Studio (Wireless)");
    view.SetActive(true);
    ASSERT_TRUE(LookupsSettled());
    // Finding the camera and starting its stream are separate: the scene keeps the camera although
    // no picture comes.
    EXPECT_TRUE(view.Scene()->HasCamera());
    EXPECT_EQ(device->streams[0]->starts.load(), 0);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix, which leaves the rest of the line, after the fixed
    // text, open.
    EXPECT_EQ(lines[0].rfind("Preview of Studio (Wireless): the stream did not start", 0), 0u) << lines[0];
    view.SetActive(false);
    // A stream that never started must not be stopped either.
    EXPECT_EQ(device->streams[0]->stops.load(), 0);
}

} // namespace
