#pragma once

// The main window's placement and mode rules as pure functions over screen descriptions, so that
// every case can be checked without the screens at hand. QPWAMainWindow applies them.

#include <QPoint>
#include <QRect>
#include <QString>

#include <vector>

namespace placement {

struct SScreen
{
    QString name;
    QRect geometry;
    QRect available; // the geometry without the menu bar, docks and panels
    double pixelRatio = 1.0;
};

enum class EScreenMatch
{
    AtPoint,  // a screen's geometry holds the point
    Scaled,   // only a screen's geometry scaled by its pixel ratio holds it
    Primary,  // no screen holds it: the primary one
    NoScreen, // there are no screens at all
};

struct SPlacement
{
    int screen = -1; // index into the screens given
    EScreenMatch match = EScreenMatch::NoScreen;
    QRect target;         // the window's geometry with its top-left corner at the point
    QRect geometry;       // target, shifted into the screen's available area
    bool shifted = false; // geometry differs from target
};

// Where a window of `current`'s size goes when asked to open with its top-left corner at `pos`:
// on the screen that holds pos (with their pixel-scaled sizes as a fallback, the primary screen
// as the last resort), moved by the least amount that brings its left and top edges, then its
// right and bottom edges, into that screen's available area.
SPlacement Place(const QRect& current, const QPoint& pos, const std::vector<SScreen>& screens, int primary);

// The index of the first screen whose geometry holds pos, or -1.
int ScreenAt(const QPoint& pos, const std::vector<SScreen>& screens);

// What a click on the menu-bar icon does to the window.
enum class EToggle
{
    Shake,        // styled dialogs are open: they shake, the window stays as it is
    Hide,         // shown attached on the icon's screen: hide
    MoveToScreen, // shown attached on another screen: place it at the icon there
    Activate,     // shown detached: bring it to the front
    Show,         // hidden: place at the icon and show attached
};
EToggle Toggle(bool visible, bool attached, bool iconOnWindowScreen, bool dialogsOpen);

// Drag thresholds: the sum of the horizontal and vertical distances.
constexpr int c_DetachDistance = 26;       // from the first moved position, while attached
constexpr int c_DetachedDragDistance = 11; // between two moves, while detached

enum class EMove
{
    None,
    SetAnchor,     // attached, first move: remember where the window is
    Detach,        // attached, dragged far enough from the anchor
    IgnoreRelease, // detached, dragged: the release that ends the drag is no click
};
// `anchor` (0, 0) means none.
EMove Move(bool attached, const QPoint& anchor, const QPoint& oldPos, const QPoint& newPos);

// "x x y (w x h)" as the log lines write a rectangle.
QString RectText(const QRect& rect);

} // namespace placement
