/*
 * Chooses the screen and position for the main window and decides what icon clicks and drag moves
 * do to it. Place looks for a screen by its plain geometry, then by its pixel-scaled one, then
 * falls back to the primary, and shifts the target into that screen's available area. Nothing here
 * keeps state, so callers pass in the anchor, the flags and the screens each time.
 */
#include "WindowPlacement.h"

namespace placement {

namespace {

// The low edge wins when the span is longer than the area: with an area of 25..1079, a span of
// 0..1199 moves by 25 and still sticks out at the high end.
int Shift(int areaLow, int areaHigh, int low, int high)
{
    if (areaLow > low)
        return areaLow - low;
    if (high > areaHigh)
        return areaHigh - high;
    return 0;
}

// Only the size is multiplied, not the corner: a screen at x 1920, 1280 wide with ratio 2, reaches
// to x 4479.
QRect Scaled(const SScreen& screen)
{
    const QRect& g = screen.geometry;
    return QRect(g.topLeft(),
                 QSize(qRound(g.width() * screen.pixelRatio), qRound(g.height() * screen.pixelRatio)));
}

} // namespace

int ScreenAt(const QPoint& pos, const std::vector<SScreen>& screens)
{
    for (std::size_t i = 0; i < screens.size(); ++i) {
        if (screens[i].geometry.contains(pos))
            return static_cast<int>(i);
    }
    return -1;
}

SPlacement Place(const QRect& current, const QPoint& pos, const std::vector<SScreen>& screens, int primary)
{
    SPlacement result;
    result.target = QRect(pos, current.size());
    result.geometry = result.target;

    result.screen = ScreenAt(pos, screens);
    result.match = EScreenMatch::AtPoint;
    if (result.screen < 0) {
        for (std::size_t i = 0; i < screens.size() && result.screen < 0; ++i) {
            if (Scaled(screens[i]).contains(pos)) {
                result.screen = static_cast<int>(i);
                result.match = EScreenMatch::Scaled;
            }
        }
    }
    if (result.screen < 0) {
        if (screens.empty()) {
            result.match = EScreenMatch::NoScreen;
            return result;
        }
        // An out-of-range primary index becomes the first screen, which exists because the empty
        // list has returned above.
        result.screen = primary >= 0 && primary < static_cast<int>(screens.size()) ? primary : 0;
        result.match = EScreenMatch::Primary;
    }

    const QRect& a = screens[static_cast<std::size_t>(result.screen)].available;
    const QRect& t = result.target;
    const int dx = Shift(a.left(), a.right(), t.left(), t.right());
    const int dy = Shift(a.top(), a.bottom(), t.top(), t.bottom());
    result.geometry = t.translated(dx, dy);
    result.shifted = dx != 0 || dy != 0;
    return result;
}

EToggle Toggle(bool visible, bool attached, bool iconOnWindowScreen, bool dialogsOpen)
{
    if (visible && attached)
        return iconOnWindowScreen ? (dialogsOpen ? EToggle::Shake : EToggle::Hide) : EToggle::MoveToScreen;
    if (visible)
        return EToggle::Activate;
    return dialogsOpen ? EToggle::Shake : EToggle::Show;
}

EMove Move(bool attached, const QPoint& anchor, const QPoint& oldPos, const QPoint& newPos)
{
    if (attached) {
        if (anchor.isNull())
            return EMove::SetAnchor;
        return (anchor - newPos).manhattanLength() >= c_DetachDistance ? EMove::Detach : EMove::None;
    }
    return (oldPos - newPos).manhattanLength() >= c_DetachedDragDistance ? EMove::IgnoreRelease : EMove::None;
}

QString RectText(const QRect& rect)
{
    return QStringLiteral("%1x%2(%3x%4)").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

} // namespace placement
