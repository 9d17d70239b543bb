#pragma once

// The live preview of a settings page: a graphics view over a scene of fixed 1920 x 1080 units
// that plays the camera device of the camera's name, masks the picture's corners, and carries
// the focus-point overlays of the page's tabs. Main thread only.

#include "settings/BaseControlSetting.h"
#include "settings/PreviewCameras.h"

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPointF>

#include <map>
#include <memory>

class QGraphicsPathItem;
class QGraphicsRectItem;
class QGraphicsVideoItem;
class QOverlayControl;

class QPreviewScene : public QGraphicsScene
{
    Q_OBJECT
public:
    // Receives the pointer over the scene: the overlay of the selected tab.
    class IMouseObserver
    {
    public:
        virtual void mouseMoved(bool leftButtonDown, double x, double y) = 0;
        virtual void mouseReleased(double x, double y) = 0;
        virtual void mouseLeft() = 0;

    protected:
        ~IMouseObserver() = default;
    };

    static constexpr int c_RetryIntervalMs = 250;

    explicit QPreviewScene(QObject* parent = nullptr, std::shared_ptr<CPreviewCameraCatalogue> catalogue =
                                                          CPreviewCameraCatalogue::Instance());
    ~QPreviewScene() override;

    // Opens the camera device of that name (letter case aside), searching again every 250 ms
    // until it is listed. The devices are listed off the main thread (CDeviceLookup): the camera
    // opens when a listing that holds it comes back.
    void SetCameraName(const QString& name);
    // The open camera runs exactly while the scene is active.
    void SetActive(bool on);
    // The view's pixels per scene unit: keeps the corners rounded by 4 pixels on screen.
    void SetScale(double sx, double sy);
    QGraphicsRectItem* RootItem() const { return m_root; }
    void SetMouseObserver(IMouseObserver* observer) { m_mouseObserver = observer; }
    void MouseEntered() {}
    void MouseLeft();

    bool IsActive() const { return m_active; }
    // A listing runs, or the next one is due.
    bool IsSearching() const { return m_listing || m_retryTimer != -1; }
    bool HasCamera() const { return m_camera != nullptr; }
    QGraphicsVideoItem* VideoItem() const { return m_videoItem; }
    QGraphicsPathItem* MaskItem() const { return m_maskItem; }

protected:
    void timerEvent(QTimerEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

private:
    // Lists the devices, unless a listing runs already.
    void FindCamera();
    void OnCamerasListed(const QList<SPreviewCameraInfo>& cameras);
    void OpenCamera(const SPreviewCameraInfo& info);

    std::shared_ptr<CPreviewCameraCatalogue> m_catalogue;
    bool m_active = false;
    QString m_cameraName;
    QGraphicsRectItem* m_root;
    QGraphicsVideoItem* m_videoItem;
    QGraphicsPathItem* m_maskItem;
    std::unique_ptr<IPreviewCamera> m_camera;
    IMouseObserver* m_mouseObserver = nullptr;
    int m_retryTimer = -1;
    bool m_listing = false;
};

class QPreviewWidget : public QGraphicsView
{
    Q_OBJECT
public:
    explicit QPreviewWidget(QWidget* parent = nullptr);
    ~QPreviewWidget() override;

    void SetCameraName(const QString& name) { m_scene.SetCameraName(name); }
    void SetActive(bool on) { m_scene.SetActive(on); }

    // The focus-point overlay of a page (tab) index, hidden until its page is selected.
    void AddOverlay(int page, const std::shared_ptr<ICameraDevice::IControl>& control,
                    BaseControlSetting::IObserver* observer);
    void ClearOverlays();
    // Shows the overlay of that page and routes the pointer to it; a page without one leaves
    // none active.
    void SetActiveOverlay(int page);

    QPreviewScene* Scene() { return &m_scene; }
    int ActivePage() const { return m_activePage; }
    QOverlayControl* Overlay(int page) const;
    QPointF Scale() const { return m_scale; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void DeactivateOverlay();

    QPreviewScene m_scene;
    QPointF m_scale{-1.0, -1.0};
    std::map<int, std::shared_ptr<QOverlayControl>> m_overlays;
    int m_activePage = -1;
};
