/*
 * Plays one camera in a scene of fixed size, scales that scene to the view and passes the pointer
 * to at most one overlay. SetCameraName starts a device listing that comes back to
 * OnCamerasListed, which opens the match or arms a timer that repeats FindCamera. SetActive and
 * OpenCamera meet in m_active, so the camera starts whichever of the two comes last. The widget
 * owns the overlays by page index and changes m_activePage, the scene's mouse observer and the
 * cursor together. resizeEvent derives the scale that the view, the overlays and the corner mask
 * share.
 */
#include "settings/QPreviewWidget.h"

#include "base/utils_CWLogManager.h"
#include "settings/DeviceLookup.h"
#include "settings/QOverlayControl.h"

#include <QAbstractVideoSurface>
#include <QDebug>
#include <QGraphicsPathItem>
#include <QGraphicsRectItem>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsVideoItem>
#include <QPainterPath>
#include <QResizeEvent>
#include <QTimerEvent>

#include <utility>

namespace {

const QRectF c_SceneRect(0, 0, 1920, 1080);
constexpr double c_CornerRadius = 4.0;

// The radii are in scene units and are separate because the view may scale its two axes
// differently.
QPainterPath CornerMask(double rx, double ry)
{
    // Odd-even fill: only the corner pieces between the two outlines are painted.
    QPainterPath path;
    path.addRect(c_SceneRect);
    path.addRoundedRect(c_SceneRect, rx, ry, Qt::AbsoluteSize);
    return path;
}

void Log(const char* text)
{
    const QByteArray line(text);
    strnlog(logrec_info, line.constData(), static_cast<unsigned long>(line.size()));
}

} // namespace

QPreviewScene::QPreviewScene(QObject* parent, std::shared_ptr<CPreviewCameraCatalogue> catalogue)
    : QGraphicsScene(parent), m_catalogue(std::move(catalogue))
{
    setSceneRect(c_SceneRect);
    // The scene owns the root through addItem, and the root owns its children, so the raw item
    // pointers need no delete here.
    m_root = new QGraphicsRectItem(c_SceneRect);
    m_root->setPen(Qt::NoPen);
    addItem(m_root);

    m_videoItem = new QGraphicsVideoItem(m_root);
    m_videoItem->setSize(c_SceneRect.size());
    m_videoItem->setAspectRatioMode(Qt::IgnoreAspectRatio);
    // Items left at the default depth of 0 lie between the video at -1 and the mask at 1.
    m_videoItem->setZValue(-1);

    m_maskItem = new QGraphicsPathItem(CornerMask(c_CornerRadius, c_CornerRadius), m_root);
    m_maskItem->setPen(Qt::NoPen);
    m_maskItem->setBrush(QColor::fromRgba(0xFF1C1C1E));
    m_maskItem->setZValue(1);
    m_maskItem->setAcceptedMouseButtons(Qt::NoButton);
}

QPreviewScene::~QPreviewScene()
{
    // The camera goes before the video item whose surface it feeds.
    m_camera.reset();
}

void QPreviewScene::SetCameraName(const QString& name)
{
    // Stored before the search: a listing already under way is compared with the name held when it
    // comes back, not the one it was started for.
    m_cameraName = name;
    FindCamera();
}

void QPreviewScene::FindCamera()
{
    // The retry timer keeps ticking while a slow listing runs; this test keeps a second one from
    // starting beside it.
    if (m_listing || m_camera)
        return;
    m_listing = true;
    // The listing runs on another thread, so the lambda holds its own reference to the catalogue
    // instead of reaching through the scene.
    std::shared_ptr<CPreviewCameraCatalogue> catalogue = m_catalogue;
    CDeviceLookup::Run<QList<SPreviewCameraInfo>>(
        this, [catalogue] { return catalogue->AvailableCameras(); },
        [this](QList<SPreviewCameraInfo> cameras) { OnCamerasListed(cameras); });
}

void QPreviewScene::OnCamerasListed(const QList<SPreviewCameraInfo>& cameras)
{
    // Cleared first, so that the next timer tick may list again when nothing matches.
    m_listing = false;
    const QString wanted = m_cameraName.toLower();
    for (const SPreviewCameraInfo& info : cameras) {
        if (info.description.toLower() != wanted)
            continue;
        // The timer repeats until it is killed, so the search has to be ended here once a match is
        // found.
        if (m_retryTimer != -1) {
            killTimer(m_retryTimer);
            m_retryTimer = -1;
        }
        OpenCamera(info);
        return;
    }
    if (m_retryTimer == -1)
        m_retryTimer = startTimer(c_RetryIntervalMs, Qt::CoarseTimer);
}

void QPreviewScene::OpenCamera(const SPreviewCameraInfo& info)
{
    // The previous camera is released before the catalogue opens another one.
    m_camera.reset();
    std::unique_ptr<IPreviewCamera> camera = m_catalogue->Open(info);
    // A device listed a moment ago may be gone, and a camera object without a camera service
    // cannot stream: both are reported, and the preview stays empty.
    const QString error = camera ? camera->Error() : QStringLiteral("device no longer listed");
    if (!camera || !error.isEmpty()) {
        Log("ERROR OPPENING CAMERA");
        const QByteArray why = error.toUtf8();
        strnlog(logrec_info, why.constData(), static_cast<unsigned long>(why.size()));
        return;
    }
    m_camera = std::move(camera);
    m_camera->SetViewfinder(m_videoItem->videoSurface());
    m_camera->Load();
    qDebug() << "Supported camera formats: " << m_camera->SupportedViewfinderPixelFormats();
    qDebug() << "Supported surface formats: "
             << m_videoItem->videoSurface()->supportedPixelFormats(QAbstractVideoBuffer::NoHandle);
    m_camera->SetViewfinderSettings(QSize(1920, 1080), QVideoFrame::Format_ARGB32);
    // A SetActive(true) that came during the search found no camera to start; m_active kept the
    // request until now.
    if (m_active)
        m_camera->Start();
}

void QPreviewScene::SetActive(bool on)
{
    if (on == m_active)
        return;
    // Recorded even without a camera, for OpenCamera to read later.
    m_active = on;
    if (!m_camera)
        return;
    if (on)
        m_camera->Start();
    else
        m_camera->Stop();
}

void QPreviewScene::SetScale(double sx, double sy)
{
    // The radii are divided by the scale, so zero must not get through.
    if (sx <= 0 || sy <= 0)
        return;
    // The view's transform shrinks the mask with the picture, so the radius grows by the inverse:
    // at a scale of 1/3 it is 12 scene units, which show as 4 pixels.
    m_maskItem->setPath(CornerMask(c_CornerRadius / sx, c_CornerRadius / sy));
}

void QPreviewScene::MouseLeft()
{
    if (m_mouseObserver)
        m_mouseObserver->mouseLeft();
}

void QPreviewScene::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_retryTimer)
        FindCamera();
    else
        QGraphicsScene::timerEvent(event);
}

void QPreviewScene::mouseMoveEvent(QGraphicsSceneMouseEvent* event)
{
    // scenePos() is in scene units, so the observer gets the same coordinates for a point of the
    // picture at any view size. The base handler is not called, so the scene's items get no move
    // events from here.
    if (m_mouseObserver)
        m_mouseObserver->mouseMoved(event->buttons() & Qt::LeftButton, event->scenePos().x(),
                                    event->scenePos().y());
}

void QPreviewScene::mouseReleaseEvent(QGraphicsSceneMouseEvent* event)
{
    // button() is the button that was just released, while buttons() holds those still down and
    // would no longer include it.
    if (m_mouseObserver && event->button() == Qt::LeftButton)
        m_mouseObserver->mouseReleased(event->scenePos().x(), event->scenePos().y());
}

QPreviewWidget::QPreviewWidget(QWidget* parent) : QGraphicsView(parent)
{
    // A scroll bar would take room from the viewport, from which resizeEvent computes the scale.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The picture fills the view: a frame would shrink it inside the 16:9 area the page keeps.
    setFrameShape(QFrame::NoFrame);
    // The 1920 x 1080 frame and the markers are drawn a few times smaller than they are, and the
    // corners are rounded by a few pixels only.
    setRenderHints(QPainter::SmoothPixmapTransform | QPainter::Antialiasing);
    setScene(&m_scene);
}

QPreviewWidget::~QPreviewWidget()
{
    // The overlays are items of the scene too: they go while the scene still holds them.
    ClearOverlays();
}

QOverlayControl* QPreviewWidget::Overlay(int page) const
{
    const auto it = m_overlays.find(page);
    return it == m_overlays.end() ? nullptr : it->second.get();
}

void QPreviewWidget::AddOverlay(int page, const std::shared_ptr<ICameraDevice::IControl>& control,
                                BaseControlSetting::IObserver* observer)
{
    // The scene must not keep pointing at an overlay that is about to be replaced.
    if (page == m_activePage)
        DeactivateOverlay();
    // The overlay has two ties: the map's shared pointer owns it, and the root item lists it as a
    // child. Deleting it through the map also takes it off the root.
    auto overlay =
        std::make_shared<QOverlayControl>(control, m_scene.RootItem(), observer, m_scene.sceneRect().size());
    m_overlays[page] = overlay;
    // No scale is passed on here; the overlay gets it from SetActiveOverlay or from the next
    // resize.
    overlay->SetShown(false);
}

void QPreviewWidget::DeactivateOverlay()
{
    if (m_activePage == -1)
        return;
    if (QOverlayControl* overlay = Overlay(m_activePage))
        overlay->SetShown(false);
    m_scene.SetMouseObserver(nullptr);
    m_activePage = -1;
    unsetCursor();
}

void QPreviewWidget::ClearOverlays()
{
    // The observer is a raw pointer into the map, so it is reset before the overlays are
    // destroyed.
    if (m_activePage != -1) {
        m_scene.SetMouseObserver(nullptr);
        m_activePage = -1;
        unsetCursor();
    }
    m_overlays.clear();
}

void QPreviewWidget::SetActiveOverlay(int page)
{
    if (page == m_activePage)
        return;
    // Leaves m_activePage at -1, which is the result when the new page has no overlay.
    DeactivateOverlay();
    QOverlayControl* overlay = Overlay(page);
    if (!overlay)
        return;
    // Before the first resize there is no scale to give.
    if (m_scale.x() > 0 && m_scale.y() > 0)
        overlay->SetScale(m_scale.x(), m_scale.y());
    m_scene.SetMouseObserver(overlay);
    // The overlay draws its own hover marker in place of the cursor.
    setCursor(Qt::BlankCursor);
    overlay->SetShown(true);
    m_activePage = page;
}

void QPreviewWidget::resizeEvent(QResizeEvent* event)
{
    QGraphicsView::resizeEvent(event);
    const QRectF scene = m_scene.sceneRect();
    if (scene.width() == 0 && scene.height() == 0)
        return;
    const QSize viewport = this->viewport()->size();
    // Each axis is scaled by itself, so the scene fills the viewport without bars: 960 x 540
    // pixels give 0.5 and 0.5.
    m_scale = QPointF(viewport.width() / scene.width(), viewport.height() / scene.height());
    for (auto& entry : m_overlays)
        entry.second->SetScale(m_scale.x(), m_scale.y());
    setTransform(QTransform::fromScale(m_scale.x(), m_scale.y()));
    m_scene.SetScale(m_scale.x(), m_scale.y());
}

void QPreviewWidget::enterEvent(QEvent* event)
{
    // The hover marker needs moves without a button held.
    setAttribute(Qt::WA_MouseTracking);
    m_scene.MouseEntered();
    QGraphicsView::enterEvent(event);
}

void QPreviewWidget::leaveEvent(QEvent* event)
{
    // Lets the overlay react to the pointer's leaving, since no further move will reach it.
    m_scene.MouseLeft();
    setAttribute(Qt::WA_MouseTracking, false);
    QGraphicsView::leaveEvent(event);
}
