#include "FakeCamera.h"
#include "FakeMedia.h"
#include "settings/QOverlayControl.h"

#include <QGraphicsScene>
#include <QTest>

#include <gtest/gtest.h>

using namespace settingstest;

namespace {

// A focus-point control whose range spans (left..right) x (top..bottom).
std::shared_ptr<FakeControl> FocusPoint(uint16_t left, uint16_t right, uint16_t top, uint16_t bottom,
                                        FakeControl::Kind kind = FakeControl::Kind::Network)
{
    auto c = std::make_shared<FakeControl>(cid::TapToFocus, CValue::Point, kind);
    const uint16_t cx = uint16_t((left + right) / 2), cy = uint16_t((top + bottom) / 2);
    c->SetAll(PointControl{cy, cx, cy, cx, 0}, PointControl{top, left, 0, 0, 0},
              PointControl{0, 0, bottom, right, 0}, PointControl{1, 1, 1, 1, 0}, PointControl{});
    return c;
}

struct Overlay
{
    explicit Overlay(const std::shared_ptr<FakeControl>& control)
        : root(new QGraphicsRectItem(0, 0, 1920, 1080)), overlay(control, root, nullptr, QSizeF(1920, 1080))
    {
        scene.addItem(root);
    }
    // The overlay is the fixture's own: out of the scene before the scene deletes its items.
    ~Overlay() { scene.removeItem(&overlay); }

    QGraphicsScene scene;
    QGraphicsRectItem* root;
    QOverlayControl overlay;
};

} // namespace

// The square written around the point under the pointer, or around the nearest point that keeps
// the marker inside the picture; every field stays within the control's range.
TEST(FocusOverlay, ReleaseWritesTheSquareAroundTheMarkersCentre)
{
    struct Case
    {
        const char* what;
        double scale;
        uint16_t left, right, top, bottom; // control range
        QPointF release;
        PointControl written;
        QPointF mark;
    };
    const Case cases[] = {
        {"centre, range of the scene",
         0.25,
         0,
         1920,
         0,
         1080,
         {960, 540},
         {524, 944, 556, 976, 0},
         {960, 540}},
        {"top-left edge: the marker stays inside",
         1.0,
         0,
         1920,
         0,
         1080,
         {0, 0},
         {1, 1, 33, 33, 0},
         {17, 17}},
        // A marker smaller than the square near the low edge would give -7: held at the range's end.
        {"large view at the low edge", 2.0, 0, 1920, 0, 1080, {-50, 500}, {484, 0, 516, 25, 0}, {9, 500}},
        {"narrow range at the low edge", 1.0, 100, 200, 50, 60, {0, 0}, {50, 100, 60, 116, 0}, {17, 17}},
        {"narrow range at the high edge",
         1.0,
         0,
         1000,
         0,
         500,
         {1920, 1080},
         {476, 975, 500, 1000, 0},
         {1903, 1063}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto control = FocusPoint(c.left, c.right, c.top, c.bottom);
        Overlay o(control);
        o.overlay.SetScale(c.scale, c.scale);
        EXPECT_DOUBLE_EQ(o.overlay.MarkerSize().width(), 32 / c.scale);
        o.overlay.mouseReleased(c.release.x(), c.release.y());
        EXPECT_EQ(o.overlay.MarkPoint(), c.mark);
        ASSERT_EQ(control->Writes().size(), 1u);
        EXPECT_EQ(control->Written<PointControl>(), c.written);
    }
}

TEST(FocusOverlay, ADragMovesTheMarkAndWritesOnceAtTheRelease)
{
    auto control = FocusPoint(0, 1920, 0, 1080);
    Overlay o(control);
    o.overlay.mouseMoved(false, 300, 200);
    EXPECT_EQ(o.overlay.HoverPoint(), QPointF(300, 200));
    EXPECT_EQ(o.overlay.MarkPoint(), QPointF(960, 540));
    for (int x = 300; x <= 700; x += 100) {
        o.overlay.mouseMoved(true, x, 200);
        EXPECT_EQ(o.overlay.MarkPoint(), QPointF(x, 200));
    }
    EXPECT_TRUE(control->Writes().empty());
    o.overlay.mouseReleased(700, 200);
    ASSERT_EQ(control->Writes().size(), 1u);
    EXPECT_EQ(control->Written<PointControl>(), (PointControl{184, 684, 216, 716, 0}));

    o.overlay.mouseLeft();
    EXPECT_TRUE(o.overlay.HoverPoint().isNull());
    EXPECT_EQ(o.overlay.MarkPoint(), QPointF(700, 200));
}

TEST(FocusOverlay, TheCamerasPointMovesTheMarkThroughTheCurrentRange)
{
    auto control = FocusPoint(0, 100, 0, 100);
    Overlay o(control);
    control->SetCurrentValue(PointControl{20, 40, 30, 60, 0}); // centre (50, 25)
    control->Notify();
    EXPECT_EQ(o.overlay.MarkPoint(), QPointF(960, 270));

    // A new range re-maps the same camera point.
    control->SetRange(PointControl{0, 0, 0, 0, 0}, PointControl{0, 0, 50, 200, 0});
    control->Notify();
    EXPECT_EQ(o.overlay.MarkPoint(), QPointF(480, 540));

    // A confirmed write leaves the mark where the user released the button.
    o.overlay.mouseReleased(1000, 300);
    control->Notify();
    EXPECT_NEAR(o.overlay.MarkPoint().x(), 1000, 20);
    EXPECT_NEAR(o.overlay.MarkPoint().y(), 300, 20);
}

// A control that reports no range keeps the mark where it was, and its writes never wrap.
TEST(FocusOverlay, AControlWithoutARangeKeepsTheMarkAndWritesItsMinimum)
{
    auto control = FocusPoint(0, 1920, 0, 1080);
    control->Refuse(IControl::GetMin);
    control->Refuse(IControl::GetMax);
    Overlay o(control);
    control->SetCurrentValue(PointControl{100, 100, 200, 200, 0});
    control->Notify();
    EXPECT_EQ(o.overlay.MarkPoint(), QPointF(960, 540));
    o.overlay.mouseReleased(300, 300);
    ASSERT_EQ(control->Writes().size(), 1u);
    EXPECT_EQ(control->Written<PointControl>(), (PointControl{0, 0, 0, 0, 0}));
}

TEST(FocusOverlay, PollsItsControlOnlyWhileShown)
{
    auto control = FocusPoint(0, 1920, 0, 1080, FakeControl::Kind::Usb);
    Overlay o(control);
    o.overlay.SetShown(true);
    EXPECT_TRUE(o.overlay.isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return control->RefreshCount() >= 3; }, 20000));
    o.overlay.SetShown(false);
    EXPECT_FALSE(o.overlay.isVisible());
    const int refreshes = control->RefreshCount();
    QTest::qWait(3 * BaseControlSetting::c_PollIntervalMs);
    EXPECT_EQ(control->RefreshCount(), refreshes);
}

// At a quarter scale the markers are 128 scene units and still 32 pixels on screen.
TEST(FocusOverlay, MarkersKeepTheirSizeOnScreen)
{
    CameraCatalogueScope catalogue({std::make_shared<FakeCameraBackend>()});
    QPreviewWidget view;
    view.setFrameShape(QFrame::NoFrame);
    view.setStyleSheet("background: black;");
    view.resize(480, 270);
    view.AddOverlay(0, FocusPoint(0, 1920, 0, 1080), nullptr);
    view.SetActiveOverlay(0);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const QImage grab = view.viewport()->grab().toImage();
    // The mark's outline at (240, 135) on screen: a white ring 16 pixels out, dark inside and
    // beyond it.
    const auto bright = [&](int x, int y) { return qGray(grab.pixel(x, y)) > 100; };
    int lit = 0;
    for (int dx = -16; dx <= 16; ++dx)
        lit += bright(240 + dx, 135) ? 1 : 0;
    EXPECT_GE(lit, 2);
    EXPECT_TRUE(bright(240 - 15, 135) || bright(240 - 14, 135));
    EXPECT_TRUE(bright(240 + 14, 135) || bright(240 + 13, 135));
    EXPECT_FALSE(bright(240, 135));
    EXPECT_FALSE(bright(240 - 19, 135));
    EXPECT_FALSE(bright(240 + 19, 135));
}
