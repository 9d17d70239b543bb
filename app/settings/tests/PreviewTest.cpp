/*
 * Drives the preview scene and its view against in-memory camera backends and a fake control, then
 * checks what was opened, drawn or written. The camera tests give the scene a name, wait for its
 * lookups to settle, and read the open, load and start counts kept by the backend. The overlay
 * tests attach a focus point control to a numbered page, select that page, send mouse events and
 * inspect the control's writes and observer. Scene coordinates span 1920 by 1080 whatever the
 * view's size, so expected points are view pixels divided by the view's scale.
 */
#include "FakeCamera.h"
#include "FakeMedia.h"
#include "settings/QOverlayControl.h"
#include "settings/QPreviewWidget.h"

#include <QGraphicsPathItem>
#include <QGraphicsVideoItem>
#include <QTest>

#include <gtest/gtest.h>

using namespace settingstest;

namespace {

// Only an upper bound for a wait: qWaitFor returns as soon as its condition holds, so a passing
// test doesn't spend this long.
constexpr int c_WaitMs = 20000;

// The caller keeps the returned pointer beside the catalogue's copy, so it can read what was
// listed and opened while the scene is using the backend.
std::shared_ptr<FakeCameraBackend> Backend(std::vector<FakeCameraBackend::Device> devices)
{
    auto backend = std::make_shared<FakeCameraBackend>();
    backend->m_devices = std::move(devices);
    return backend;
}

QColor Pixel(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y);
}

// Compares each colour channel separately with an inclusive tolerance and ignores alpha. With the
// default of 8, a red of 200 accepts 192 to 208.
bool Near(const QColor& a, const QColor& b, int tolerance = 8)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The current rectangle is 32 wide and high around (540, 960), the middle of the range. A click in
// the middle of the view therefore produces this same value again.
std::shared_ptr<FakeControl> FocusPoint()
{
    auto c = std::make_shared<FakeControl>(cid::TapToFocus, CValue::Point, FakeControl::Kind::Network);
    c->SetAll(PointControl{524, 944, 556, 976, 0}, PointControl{0, 0, 0, 0, 0},
              PointControl{0, 0, 1080, 1920, 0}, PointControl{1, 1, 1, 1, 0}, PointControl{});
    return c;
}

} // namespace

TEST(Preview, OpensTheFirstDeviceWhoseNameMatchesExactlyLetterCaseAside)
{
    struct Case
    {
        const char* name;
        std::vector<FakeCameraBackend::Device> first, second;
        const char* opened; // id, or null: still searching
    };
    // The second row has names that merely begin or end with the wanted one, and neither may
    // match. In the third, two devices share the name and the one listed first wins.
    const Case cases[] = {
        {"Studio (Wireless)", {{"studio (WIRELESS)", "a"}}, {}, "a"},
        {"Studio (Wireless)", {{"Studio (Wireless) 2", "a"}, {"My Studio (Wireless)", "b"}}, {}, nullptr},
        {"Studio", {{"Studio", "a"}, {"Studio", "b"}}, {}, "a"},
        // The virtual cameras' backend is asked first.
        {"Studio", {{"Studio", "virtual"}}, {{"Studio", "real"}}, "virtual"},
        {"Studio", {}, {{"Desk", "x"}, {"STUDIO", "real"}}, "real"},
        {"Studio", {}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = Backend(c.first), second = Backend(c.second);
        QPreviewScene scene(nullptr, std::make_shared<CPreviewCameraCatalogue>(
                                         std::vector<std::shared_ptr<IPreviewCameraBackend>>{first, second}));
        scene.SetCameraName(c.name);
        // Opens are recorded as lookups complete, so they may be read only after this holds.
        ASSERT_TRUE(LookupsSettled());
        // Ids from both backends go into one list, so a size of 1 also proves that the other
        // backend's device of the same name was left alone.
        std::vector<QString> opened;
        for (auto* b : {first.get(), second.get()})
            for (const auto& o : b->m_opened)
                opened.push_back(o.first);
        if (c.opened) {
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0], c.opened);
            EXPECT_FALSE(scene.IsSearching());
        } else {
            EXPECT_TRUE(opened.empty());
            EXPECT_TRUE(scene.IsSearching());
        }
    }
}

TEST(Preview, OpensItsCameraForTheVideoItemAndRunsItOnlyWhileActive)
{
    auto backend = Backend({{"Studio", "a"}});
    QPreviewScene scene(nullptr, std::make_shared<CPreviewCameraCatalogue>(
                                     std::vector<std::shared_ptr<IPreviewCameraBackend>>{backend}));
    scene.SetCameraName("Studio");
    ASSERT_TRUE(LookupsSettled());
    ASSERT_EQ(backend->m_opened.size(), 1u);
    const auto& camera = *backend->m_opened[0].second;
    EXPECT_EQ(camera.surface, scene.VideoItem()->videoSurface());
    EXPECT_EQ(camera.loads, 1);
    EXPECT_EQ(camera.resolution, QSize(1920, 1080));
    EXPECT_EQ(camera.format, QVideoFrame::Format_ARGB32);
    // Finding the camera opens, loads and configures it, but does not start it before the scene is
    // active.
    EXPECT_EQ(camera.starts, 0);

    scene.SetActive(true);
    // Repeating the current state must have no effect: the counts stay at one start and, below,
    // one stop.
    scene.SetActive(true);
    EXPECT_EQ(camera.starts, 1);
    scene.SetActive(false);
    scene.SetActive(false);
    EXPECT_EQ(camera.stops, 1);
}

TEST(Preview, ADeviceListedLateIsOpenedByTheRetryAndStartsWhenActive)
{
    auto backend = Backend({{"Desk", "d"}});
    QPreviewScene scene(nullptr, std::make_shared<CPreviewCameraCatalogue>(
                                     std::vector<std::shared_ptr<IPreviewCameraBackend>>{backend}));
    scene.SetCameraName("Studio (Wireless)");
    scene.SetActive(true);
    EXPECT_TRUE(scene.IsSearching());
    // Several listings without a match show that the search keeps repeating, not that it merely
    // tried once more.
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend->m_listings >= 3; }, c_WaitMs));
    EXPECT_TRUE(backend->m_opened.empty());

    {
        // The list is changed under the backend's lock, and the block ends before the wait so that
        // the lock isn't held while the retry lists devices.
        auto lock = backend->Lock();
        backend->m_devices.push_back({"Studio (Wireless)", "s"});
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !backend->m_opened.empty(); }, c_WaitMs));
    EXPECT_EQ(backend->m_opened[0].first, "s");
    // The scene became active before it had a camera, so opening has to apply that earlier
    // request.
    EXPECT_EQ(backend->m_opened[0].second->starts, 1);
    EXPECT_FALSE(scene.IsSearching());
    // Once a camera is open the retries must end: the listing count stays the same over three
    // whole intervals.
    const int listings = backend->m_listings;
    QTest::qWait(3 * QPreviewScene::c_RetryIntervalMs);
    EXPECT_EQ(backend->m_listings, listings);
}

TEST(Preview, ACameraThatCannotStreamIsLoggedAndNotSearchedAgain)
{
    LogCapture log;
    // The fourth field is the error the device reports when opened, and it comes back as the
    // second log line.
    auto backend = Backend({{"Studio", "a", Qt::red, "camera service unavailable"}});
    QPreviewScene scene(nullptr, std::make_shared<CPreviewCameraCatalogue>(
                                     std::vector<std::shared_ptr<IPreviewCameraBackend>>{backend}));
    scene.SetCameraName("Studio");
    scene.SetActive(true);
    ASSERT_TRUE(LookupsSettled());
    EXPECT_FALSE(scene.HasCamera());
    // Unlike a name that isn't found, a failed open ends the search, so the device is tried once
    // only.
    EXPECT_FALSE(scene.IsSearching());
    ASSERT_EQ(backend->m_opened.size(), 1u);
    EXPECT_EQ(backend->m_opened[0].second->starts, 0);
    // The backend's record outlives the camera object, which the scene has already released here.
    EXPECT_FALSE(backend->m_opened[0].second->alive);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ERROR OPPENING CAMERA");
    EXPECT_EQ(lines[1], "camera service unavailable");
}

// The picture fills the view whatever its shape, and only its corners are masked, by 4 pixels on
// screen along each axis.
TEST(Preview, ShowsTheFramesWithRoundedCornersAtAnySize)
{
    // The view is given no catalogue of its own, so this scope supplies the backends. Declared
    // first, it outlives every view below.
    CameraCatalogueScope catalogue({Backend({{"Studio", "a", QColor(200, 30, 40)}})});
    for (const QSize size : {QSize(430, 241), QSize(300, 300)}) {
        SCOPED_TRACE(size.width());
        QPreviewWidget view;
        // Without a frame the viewport is as large as the widget, which the size check on the
        // grabbed image relies on.
        view.setFrameShape(QFrame::NoFrame);
        view.resize(size);
        view.SetCameraName("Studio");
        view.SetActive(true);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        ASSERT_TRUE(LookupsSettled());
        const QImage grab = view.viewport()->grab().toImage();
        ASSERT_EQ(grab.size(), size);
        const QColor frame(200, 30, 40), mask(0x1C, 0x1C, 0x1E);
        const int w = size.width() - 1, h = size.height() - 1;
        for (const QPoint corner : {QPoint(0, 0), QPoint(w, 0), QPoint(0, h), QPoint(w, h)})
            EXPECT_TRUE(Near(Pixel(grab, corner.x(), corner.y()), mask)) << corner.x() << "," << corner.y();
        // Points 4 pixels in from both edges are just past the corner masks. The edge midpoints
        // would show bars if the picture kept its proportions.
        for (const QPoint inside : {QPoint(4, 4), QPoint(w - 4, 4), QPoint(4, h - 4), QPoint(w - 4, h - 4),
                                    QPoint(w / 2, 0), QPoint(0, h / 2), QPoint(w / 2, h / 2)})
            EXPECT_TRUE(Near(Pixel(grab, inside.x(), inside.y()), frame)) << inside.x() << "," << inside.y();
        // The axes scale independently: at 300 by 300 they are 0.15625 and about 0.278.
        EXPECT_DOUBLE_EQ(view.Scale().x(), size.width() / 1920.0);
        EXPECT_DOUBLE_EQ(view.Scale().y(), size.height() / 1080.0);
    }
}

TEST(Preview, SelectingATabShowsItsOverlayAloneAndRoutesThePointerToIt)
{
    CameraCatalogueScope catalogue({Backend({})});
    QPreviewWidget view;
    view.setFrameShape(QFrame::NoFrame);
    view.resize(480, 270);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto focus = FocusPoint();
    view.AddOverlay(0, focus, nullptr);
    QOverlayControl* overlay = view.Overlay(0);
    ASSERT_NE(overlay, nullptr);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_FALSE(overlay->IsPolling());

    view.SetActiveOverlay(0);
    EXPECT_EQ(view.ActivePage(), 0);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_TRUE(overlay->IsPolling());
    EXPECT_EQ(view.cursor().shape(), Qt::BlankCursor);
    // The view's scale is 480 / 1920 = 0.25, so 128 scene units cover 32 pixels on screen.
    EXPECT_DOUBLE_EQ(overlay->MarkerSize().width(), 128.0);

    // A tab without overlay: hidden, not polling, the pointer visible and reaching nothing.
    view.SetActiveOverlay(1);
    EXPECT_EQ(view.ActivePage(), -1);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_FALSE(overlay->IsPolling());
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
    // The same click writes a value when the overlay is selected, so an empty list here means it
    // wasn't routed.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(240, 135));
    EXPECT_TRUE(focus->Writes().empty());

    // A rebuild while the overlay is selected: the cursor comes back and no overlay stays active.
    view.SetActiveOverlay(0);
    view.ClearOverlays();
    EXPECT_EQ(view.ActivePage(), -1);
    EXPECT_EQ(view.Overlay(0), nullptr);
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
    // Clearing must also detach the overlay from its control, or a later notification would reach
    // a removed observer.
    EXPECT_EQ(focus->Observer(), nullptr);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(240, 135));
    EXPECT_TRUE(focus->Writes().empty());
}

TEST(Preview, OnlyALeftReleaseReachesTheOverlayAndLeavingRemovesTheHoverMarker)
{
    CameraCatalogueScope catalogue({Backend({})});
    QPreviewWidget view;
    view.setFrameShape(QFrame::NoFrame);
    view.resize(480, 270);
    auto focus = FocusPoint();
    view.AddOverlay(0, focus, nullptr);
    view.SetActiveOverlay(0);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QOverlayControl* overlay = view.Overlay(0);

    // Enter and leave are sent by hand, so the test doesn't depend on where the real pointer is.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&view, &enter);
    QTest::mouseMove(view.viewport(), QPoint(100, 100));
    // At a scale of 0.25, view pixel 100 is scene coordinate 400 on both axes.
    EXPECT_EQ(overlay->HoverPoint(), QPointF(400, 400));

    QTest::mouseClick(view.viewport(), Qt::RightButton, {}, QPoint(240, 135));
    EXPECT_TRUE(focus->Writes().empty());
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(240, 135));
    // The written value equals the starting one, so the count is what proves that the left click,
    // and not the right one before it, sent something.
    ASSERT_EQ(focus->Writes().size(), 1u);
    const auto written = focus->Written<PointControl>();
    EXPECT_EQ(written, (PointControl{524, 944, 556, 976, 0}));

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&view, &leave);
    // Leaving resets only the hover point to null, while the mark for the chosen point stays at
    // the scene's centre.
    EXPECT_TRUE(overlay->HoverPoint().isNull());
    EXPECT_EQ(overlay->MarkPoint(), QPointF(960, 540));
}

// The overlays are items of the scene and shared pointers of the view: destroying the view with
// one selected must free each once (AddressSanitizer checks).
TEST(Preview, DestroyingTheViewWithAnActiveOverlayFreesEachOnce)
{
    CameraCatalogueScope catalogue({Backend({{"Studio", "a"}})});
    // Created outside the block so that its observer can still be read after the view is
    // destroyed.
    auto focus = FocusPoint();
    {
        QPreviewWidget view;
        view.resize(480, 270);
        view.SetCameraName("Studio");
        view.SetActive(true);
        view.AddOverlay(0, focus, nullptr);
        view.AddOverlay(2, focus, nullptr);
        view.SetActiveOverlay(0);
        // Replacing the selected page's overlay leaves the scene pointing at nothing stale.
        view.AddOverlay(0, focus, nullptr);
        // Sends a mouse move after the replacement and before the page is selected again, when a
        // pointer to the old overlay would be used if one were left.
        QTest::mouseMove(view.viewport(), QPoint(10, 10));
        view.SetActiveOverlay(0);
        // Both pages share one control, which must now notify the replacement overlay of page 0.
        EXPECT_EQ(focus->Observer(), static_cast<IControl::IObserver*>(view.Overlay(0)));
    }
    EXPECT_EQ(focus->Observer(), nullptr);
}
