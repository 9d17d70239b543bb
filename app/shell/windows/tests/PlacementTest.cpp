// The main window's placement, toggle and drag rules, over described screens.

#include "shell/windows/WindowPlacement.h"

#include <gtest/gtest.h>

using namespace placement;

namespace {

// A 1920 x 1080 screen with a 25-pixel menu bar, and a 2560 x 1440 one right of it at twice the
// density whose available area equals its geometry (an auto-hidden menu bar).
const std::vector<SScreen> kScreens = {
    {"left", QRect(0, 0, 1920, 1080), QRect(0, 25, 1920, 1055), 1.0},
    {"right", QRect(1920, 0, 1280, 720), QRect(1920, 0, 1280, 720), 2.0},
};
// Only the size matters to Place; the corner at (100, 100) appears in no expected result, which
// shows that the old position is dropped.
const QRect kWindow(100, 100, 460, 629);

} // namespace

TEST(Placement, PlacesTheWindowAtThePointInsideTheAvailableArea)
{
    struct Case
    {
        const char* what;
        QPoint pos;
        int screen;
        EScreenMatch match;
        QRect geometry;
    };
    // Edges are inclusive, so the left screen's area ends at x 1919 and y 1079. At (300, 900) the
    // window's bottom is 900 + 628 = 1528, and the shift of 1079 - 1528 = -449 gives y 451. The
    // point (3300, 800) lies only in the right screen's scaled rectangle, but the window is moved
    // into its unscaled area: x 3199 - 459 = 2740, y 719 - 628 = 91.
    const Case cases[] = {
        {"icon in the menu bar: shifted down", QPoint(800, 0), 0, EScreenMatch::AtPoint,
         QRect(800, 25, 460, 629)},
        {"near the right edge: shifted left and down", QPoint(1800, 3), 0, EScreenMatch::AtPoint,
         QRect(1460, 25, 460, 629)},
        {"fits: placed at the point, not left where it was", QPoint(300, 200), 0, EScreenMatch::AtPoint,
         QRect(300, 200, 460, 629)},
        {"near the bottom: shifted up", QPoint(300, 900), 0, EScreenMatch::AtPoint,
         QRect(300, 451, 460, 629)},
        {"other screen, fits", QPoint(2000, 10), 1, EScreenMatch::AtPoint, QRect(2000, 10, 460, 629)},
        {"other screen, too low: shifted up", QPoint(2000, 500), 1, EScreenMatch::AtPoint,
         QRect(2000, 91, 460, 629)},
        {"only in the pixel-scaled screen", QPoint(3300, 800), 1, EScreenMatch::Scaled,
         QRect(2740, 91, 460, 629)},
        {"on no screen: the primary", QPoint(-500, -500), 0, EScreenMatch::Primary, QRect(0, 25, 460, 629)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SPlacement p = Place(kWindow, c.pos, kScreens, 0);
        EXPECT_EQ(p.screen, c.screen);
        EXPECT_EQ(p.match, c.match);
        EXPECT_EQ(p.target, QRect(c.pos, kWindow.size()));
        EXPECT_EQ(p.geometry, c.geometry);
        EXPECT_EQ(p.shifted, p.geometry != p.target);
    }
}

// The primary index 0 refers to nothing here and must not be used to look up a screen.
TEST(Placement, WithoutScreensTheTargetStands)
{
    const SPlacement p = Place(kWindow, QPoint(5, 5), {}, 0);
    EXPECT_EQ(p.match, EScreenMatch::NoScreen);
    EXPECT_EQ(p.geometry, QRect(5, 5, 460, 629));
}

TEST(Placement, IconClickByWindowState)
{
    struct Case
    {
        bool visible, attached, sameScreen, dialogs;
        EToggle expected;
    };
    // Open dialogs block showing and hiding, but neither the move to another screen nor the
    // activation of a detached window.
    const Case cases[] = {
        {false, true, true, false, EToggle::Show},         {false, true, true, true, EToggle::Shake},
        {true, true, true, false, EToggle::Hide},          {true, true, true, true, EToggle::Shake},
        {true, true, false, false, EToggle::MoveToScreen}, {true, true, false, true, EToggle::MoveToScreen},
        {true, false, true, true, EToggle::Activate},      {true, false, false, false, EToggle::Activate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.visible << c.attached << c.sameScreen << c.dialogs);
        EXPECT_EQ(Toggle(c.visible, c.attached, c.sameScreen, c.dialogs), c.expected);
    }
}

TEST(Placement, DragThresholds)
{
    const QPoint anchor(100, 100);
    struct Case
    {
        bool attached;
        QPoint anchor, oldPos, newPos;
        EMove expected;
    };
    // Attached, the distance counts from the anchor, not from the previous position: 125 - 100 =
    // 25 is too short, while 74 is 26 away and detaches. Detached, the anchor plays no part and
    // the step itself counts: 10 is too short, 5 + 6 = 11 is enough.
    const Case cases[] = {
        {true, QPoint(), QPoint(0, 0), QPoint(100, 100), EMove::SetAnchor},
        {true, anchor, anchor, QPoint(125, 100), EMove::None},
        {true, anchor, anchor, QPoint(113, 112), EMove::None},
        {true, anchor, anchor, QPoint(113, 113), EMove::Detach},
        {true, anchor, QPoint(120, 100), QPoint(74, 100), EMove::Detach},
        {false, anchor, QPoint(0, 0), QPoint(10, 0), EMove::None},
        {false, anchor, QPoint(0, 0), QPoint(5, -6), EMove::IgnoreRelease},
    };
    for (const Case& c : cases) {
        // Names the case by its new position when an expectation fails.
        SCOPED_TRACE(::testing::Message() << c.newPos.x() << "," << c.newPos.y());
        EXPECT_EQ(Move(c.attached, c.anchor, c.oldPos, c.newPos), c.expected);
    }
}
