#pragma once

// The focus-point overlay on the live preview, bound to the camera's focus-point control: it
// draws the camera's focus point as a square mark, a hover marker that stands in for the hidden
// pointer, and writes the point under the pointer to the camera when the left button is
// released. Shown, and polling its control, only while its tab is selected. Main thread only.

#include "settings/BaseControlSetting.h"
#include "settings/QPreviewWidget.h"
#include "settings/ValueMapper.h"

#include <QGraphicsItem>
#include <QObject>
#include <QPixmap>
#include <QPointF>
#include <QSizeF>

#include <memory>

class QImage;

class QOverlayControl : public QObject,
                        public QGraphicsItem,
                        public BaseControlSetting,
                        public QPreviewScene::IMouseObserver
{
    Q_OBJECT
    Q_INTERFACES(QGraphicsItem)
public:
    static constexpr double c_MarkerPixels = 32.0;
    // Half the side of the square written around the focus point, in control units.
    static constexpr int c_HalfSquare = 16;

    QOverlayControl(const ControlP& control, QGraphicsItem* parent, BaseControlSetting::IObserver* observer,
                    QSizeF size);
    ~QOverlayControl() override;

    // The view's pixels per scene unit: the markers keep 32 x 32 pixels on screen.
    void SetScale(double sx, double sy);
    void SetShown(bool shown);

    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    void OnControlUpdated() override;
    void SetVisible(bool visible) override;
    // The point is written on release only.
    bool ApplyValue() override { return false; }

    void mouseMoved(bool leftButtonDown, double x, double y) override;
    void mouseReleased(double x, double y) override;
    void mouseLeft() override;

    // (0, 0): no marker.
    QPointF MarkPoint() const { return m_markPoint; }
    QPointF HoverPoint() const { return m_hoverPoint; }
    QSizeF MarkerSize() const { return m_markerSize; }

private:
    using Mapper = ValueMapperFixed<float, float>;

    PointControl Read(int op) const;
    QPointF Clamped(double x, double y) const;
    void ScaleImages();
    // Repaints where a marker was and where it is now.
    void Moved(const QPointF& before, const QPointF& after);

    QPointF m_markPoint;
    QPointF m_hoverPoint;
    std::shared_ptr<const QImage> m_markImage;
    std::shared_ptr<const QImage> m_hoverImage;
    QPixmap m_markPixmap;
    QPixmap m_hoverPixmap;
    std::unique_ptr<Mapper> m_horizontal;
    std::unique_ptr<Mapper> m_vertical;
    QSizeF m_markerSize{c_MarkerPixels, c_MarkerPixels};
    QSizeF m_size;
};
