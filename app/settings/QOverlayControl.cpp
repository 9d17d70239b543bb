/*
 * Draws a control's point as a marker over an item and lets the mouse choose a new one. Two
 * mappers, one per axis, translate between the control's value range and the item's coordinates.
 * OnControlUpdated turns the camera's current rectangle into the mark, while mouseReleased turns
 * the mark into a square around it and sends it. Mouse moves change only what is drawn. A point at
 * (0, 0) means that there is no marker to draw, and every change of a point goes through Moved so
 * that the affected areas are repainted.
 */
#include "settings/QOverlayControl.h"

#include "settings/SettingsResources.h"

#include <QDebug>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// The marker images, shared by the overlays that live; loaded again after the last one went.
std::shared_ptr<const QImage> SharedImage(std::weak_ptr<const QImage>& slot, const char* path)
{
    std::shared_ptr<const QImage> image = slot.lock();
    if (!image) {
        image = std::make_shared<const QImage>(QString::fromLatin1(path));
        slot = image;
    }
    return image;
}

std::weak_ptr<const QImage> s_MarkImage;
std::weak_ptr<const QImage> s_HoverImage;

QPixmap Scaled(const QImage& image, const QSizeF& size)
{
    const QSize pixels(qRound(size.width()), qRound(size.height()));
    // An image that failed to load is null; the empty pixmap then simply draws nothing.
    if (image.isNull() || pixels.isEmpty())
        return QPixmap();
    return QPixmap::fromImage(image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

// A 16-bit field of the written rectangle: within the control's range on that axis (whichever
// way round the camera gave it), so that a point near an edge neither wraps nor leaves the range.
std::uint16_t Field(double value, float end1, float end2)
{
    // The ends are sorted first and cut to what 16 bits can hold. With ends 1000 and 0, a value of
    // -20 becomes 0 and 1200 becomes 1000.
    const double lo = std::max(0.0, double(std::min(end1, end2)));
    const double hi = std::min(65535.0, double(std::max(end1, end2)));
    const double v = std::trunc(value);
    return std::uint16_t(v > hi ? hi : v < lo ? lo : v);
}

} // namespace

QOverlayControl::QOverlayControl(const ControlP& control, QGraphicsItem* parent,
                                 BaseControlSetting::IObserver* observer, QSizeF size)
    : QObject(nullptr), QGraphicsItem(parent), BaseControlSetting(control, observer),
      m_markPoint(size.width() / 2, size.height() / 2), m_size(size)
{
    setVisible(false);
    InitSettingsResources();
    m_markImage = SharedImage(s_MarkImage, ":/imgs/res/setting_focus_point.png");
    m_hoverImage = SharedImage(s_HoverImage, ":/imgs/res/setting_focus_point_next.png");

    const PointControl min = Read(ICameraDevice::IControl::GetMin);
    const PointControl max = Read(ICameraDevice::IControl::GetMax);
    const PointControl step = Read(ICameraDevice::IControl::GetStep);
    qDebug() << "[QOverlayControl::QOverlayControl] min: top = " << min.m_Top << ", left = " << min.m_Left
             << ", bottom = " << min.m_Bottom << ", right" << min.m_Right;
    qDebug() << "[QOverlayControl::QOverlayControl] max: top = " << max.m_Top << ", left = " << max.m_Left
             << ", bottom = " << max.m_Bottom << ", right" << max.m_Right;
    // Each axis runs from the near edge of the minimum rectangle to the far edge of the maximum
    // one, so it spans the whole area a rectangle can cover.
    m_horizontal =
        std::make_unique<Mapper>(min.m_Left, max.m_Right, step.m_Left, 0.0f, float(size.width()), 1.0f);
    m_vertical =
        std::make_unique<Mapper>(min.m_Top, max.m_Bottom, step.m_Top, 0.0f, float(size.height()), 1.0f);
    ScaleImages();
}

QOverlayControl::~QOverlayControl() = default;

PointControl QOverlayControl::Read(int op) const
{
    PointControl value; // zeroed: a refused read leaves it so
    m_control->Request(op, &value, int(sizeof(value)));
    return value;
}

void QOverlayControl::ScaleImages()
{
    m_markPixmap = Scaled(*m_markImage, m_markerSize);
    m_hoverPixmap = Scaled(*m_hoverImage, m_markerSize);
}

void QOverlayControl::SetScale(double sx, double sy)
{
    // Written as a negation so that a scale that is not a number is refused along with zero and
    // negative ones, before the divisions below.
    if (!(sx > 0 && sy > 0))
        return;
    // The size is in item units, so it shrinks as the scale grows: at a scale of 2 the marker
    // takes half of c_MarkerPixels and covers the full number again once scaled. The pixmaps must
    // be rebuilt to match.
    m_markerSize = QSizeF(c_MarkerPixels / sx, c_MarkerPixels / sy);
    ScaleImages();
    update();
}

void QOverlayControl::SetShown(bool shown)
{
    setVisible(shown);
    // Refreshed on hiding as well as on showing, and at once, without waiting for the first poll.
    m_control->Refresh();
    if (shown && m_timerId == -1) {
        const int id = m_timerObject.startTimer(c_PollIntervalMs, Qt::CoarseTimer);
        // Qt returns 0 when a timer can't be started; m_timerId then stays -1 and the next
        // SetShown(true) tries again.
        if (id != 0)
            m_timerId = id;
    } else if (!shown && m_timerId != -1) {
        m_timerObject.killTimer(m_timerId);
        m_timerId = -1;
    }
}

void QOverlayControl::SetVisible(bool visible)
{
    // Changes visibility alone: unlike SetShown it neither refreshes the control nor starts or
    // stops the polling.
    setVisible(visible);
}

QRectF QOverlayControl::boundingRect() const
{
    // Also the area Clamped keeps the markers in, so painting stays within what the scene repaints
    // for this item.
    return QRectF(QPointF(0, 0), m_size);
}

void QOverlayControl::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    // Points are marker centres, hence the shift by half the marker size to the pixmap's corner.
    const auto draw = [&](const QPointF& at, const QPixmap& pixmap) {
        if (at.isNull())
            return;
        painter->drawPixmap(
            QPoint(int(at.x() - m_markerSize.width() * 0.5), int(at.y() - m_markerSize.height() * 0.5)),
            pixmap);
    };
    draw(m_markPoint, m_markPixmap);
    draw(m_hoverPoint, m_hoverPixmap);
}

void QOverlayControl::Moved(const QPointF& before, const QPointF& after)
{
    if (before == after)
        return;
    // Without frames nothing else repaints the scene, and the hover marker stands in for the
    // hidden pointer.
    const QSizeF half = m_markerSize / 2 + QSizeF(1, 1);
    // Both places need it: the old one to erase the marker, the new one to draw it. The extra unit
    // on each side leaves room for the truncated pixmap position, so a marker 20 units wide
    // repaints 22.
    for (const QPointF& p : {before, after})
        if (!p.isNull())
            update(QRectF(p - QPointF(half.width(), half.height()), half * 2));
}

void QOverlayControl::OnControlUpdated()
{
    const PointControl current = Read(ICameraDevice::IControl::GetCurrent);
    const PointControl min = Read(ICameraDevice::IControl::GetMin);
    const PointControl max = Read(ICameraDevice::IControl::GetMax);
    Read(ICameraDevice::IControl::GetStep);

    const float left = min.m_Left, right = max.m_Right, top = min.m_Top, bottom = max.m_Bottom;
    // The range can change while the overlay lives, and the mappers must follow before the current
    // value is converted below.
    if (m_horizontal->Min() != left || m_horizontal->Max() != right || m_vertical->Min() != top ||
        m_vertical->Max() != bottom) {
        m_horizontal->SetRange(left, right);
        m_vertical->SetRange(top, bottom);
    }

    // The mark is the centre of the current rectangle: left 400 and right 600 give 500.
    const float cx = current.m_Left + (float(current.m_Right) - float(current.m_Left)) * 0.5f;
    const float cy = current.m_Top + (float(current.m_Bottom) - float(current.m_Top)) * 0.5f;
    // A control without a range says nothing about where its point lies: that axis keeps its mark.
    QPointF mark = m_markPoint;
    if (m_horizontal->GetRange() != 0)
        mark.setX(m_horizontal->ValueToDisplay(cx));
    if (m_vertical->GetRange() != 0)
        mark.setY(m_vertical->ValueToDisplay(cy));
    const QPointF before = m_markPoint;
    m_markPoint = mark;
    Moved(before, m_markPoint);
}

// Keeps the whole marker one unit inside the item: with a width of 640 and a marker of 20, x stays
// between 11 and 629. While the marker fits, the result is thus never (0, 0), which would hide it.
QPointF QOverlayControl::Clamped(double x, double y) const
{
    const QRectF b = boundingRect();
    const double mw = m_markerSize.width(), mh = m_markerSize.height();
    const auto clamp = [](double v, double lo, double hi) { return v > hi ? hi : v < lo ? lo : v; };
    return QPointF(clamp(x, b.x() + 1 + mw * 0.5, b.x() + b.width() - 1 - mw * 0.5),
                   clamp(y, b.y() + 1 + mh * 0.5, b.y() + b.height() - 1 - mh * 0.5));
}

void QOverlayControl::mouseMoved(bool leftButtonDown, double x, double y)
{
    const QPointF hoverBefore = m_hoverPoint, markBefore = m_markPoint;
    m_hoverPoint = Clamped(x, y);
    // Dragging carries the mark along on screen, but nothing is sent until the button is released.
    if (leftButtonDown)
        m_markPoint = m_hoverPoint;
    Moved(hoverBefore, m_hoverPoint);
    Moved(markBefore, m_markPoint);
}

void QOverlayControl::mouseReleased(double x, double y)
{
    const QPointF before = m_markPoint;
    m_markPoint = Clamped(x, y);
    Moved(before, m_markPoint);
    // Without a control the mark still moves, but there is nothing to write to.
    if (!m_control)
        return;
    // The corner serves the log line only; the value sent is computed from the centre below.
    const double cornerX = m_markPoint.x() - m_markerSize.width() * 0.5;
    const double cornerY = m_markPoint.y() - m_markerSize.height() * 0.5;
    qDebug() << "[QOverlayControl::mouseReleased] mouse: " << cornerX << ", " << cornerY
             << ", scaled: " << m_horizontal->DisplayToValue(float(cornerX)) << ", "
             << m_vertical->DisplayToValue(float(cornerY));

    const double cx = m_horizontal->DisplayToValue(float(m_markPoint.x()));
    const double cy = m_vertical->DisplayToValue(float(m_markPoint.y()));
    const float x1 = m_horizontal->Min(), x2 = m_horizontal->Max();
    const float y1 = m_vertical->Min(), y2 = m_vertical->Max();
    PointControl value;
    // Each side is limited on its own, so near an edge the square is cut rather than shifted. If
    // c_HalfSquare were 50, a centre of 20 in a range from 0 to 1000 would give left 0 and right
    // 70.
    value.m_Top = Field(cy - c_HalfSquare, y1, y2);
    value.m_Left = Field(cx - c_HalfSquare, x1, x2);
    value.m_Bottom = Field(cy + c_HalfSquare, y1, y2);
    value.m_Right = Field(cx + c_HalfSquare, x1, x2);
    qDebug() << "[QOverlayControl::mouseReleased] top = " << value.m_Top << ", left = " << value.m_Left
             << ", bottom = " << value.m_Bottom << ", right = " << value.m_Right;
    // The result isn't checked here; the next OnControlUpdated places the mark where the camera
    // reports its point.
    m_control->Request(ICameraDevice::IControl::SetCurrent, &value, int(sizeof(value)));
}

void QOverlayControl::mouseLeft()
{
    const QPointF before = m_hoverPoint;
    // The null point makes paint skip the hover marker, and Moved then repaints only the place it
    // left.
    m_hoverPoint = QPointF(0, 0);
    Moved(before, m_hoverPoint);
}
