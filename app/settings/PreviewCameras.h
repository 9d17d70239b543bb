#pragma once

// The camera devices the live preview can open, from every backend that lists them: the virtual
// cameras this system publishes (through the platform's camera client) and real devices such as
// a USB camera (through Qt Multimedia). The catalogue lists on the device lookup thread and opens
// on the main thread.

#include <QAbstractVideoSurface>
#include <QCameraInfo>
#include <QList>
#include <QSize>
#include <QString>
#include <QVideoFrame>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

// One camera device as a backend lists it.
struct SPreviewCameraInfo
{
    QString description; // the name the system shows for the device
    QString id;          // the backend's own identifier of the device
    std::size_t backend = 0;
};

// An opened camera device: it sends its frames to a video surface while it runs.
class IPreviewCamera
{
public:
    virtual ~IPreviewCamera() = default;

    // Why the device cannot be used (no camera service, device gone); empty when it can.
    virtual QString Error() const = 0;
    virtual void SetViewfinder(QAbstractVideoSurface* surface) = 0;
    virtual void Load() = 0;
    virtual QList<QVideoFrame::PixelFormat> SupportedViewfinderPixelFormats() const = 0;
    virtual void SetViewfinderSettings(const QSize& resolution, QVideoFrame::PixelFormat format) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

// Cameras() runs on the device lookup thread (CDeviceLookup), Open on the main thread; a backend
// keeps what Open needs from its last listing, so that opening lists nothing again.
class IPreviewCameraBackend
{
public:
    virtual ~IPreviewCameraBackend() = default;

    // The devices listed now, in the backend's order; only description and id are filled in.
    virtual QList<SPreviewCameraInfo> Cameras() = 0;
    // Null when the device of that id was not in the last listing.
    virtual std::unique_ptr<IPreviewCamera> Open(const QString& id) = 0;
};

class CPreviewCameraCatalogue
{
public:
    explicit CPreviewCameraCatalogue(std::vector<std::shared_ptr<IPreviewCameraBackend>> backends);

    // Every backend's devices, the backends in their order.
    QList<SPreviewCameraInfo> AvailableCameras() const;
    std::unique_ptr<IPreviewCamera> Open(const SPreviewCameraInfo& camera) const;

    // The catalogue of the previews built from now on; at first the process's own backends.
    static std::shared_ptr<CPreviewCameraCatalogue> Instance();
    static void SetInstance(std::shared_ptr<CPreviewCameraCatalogue> catalogue);

private:
    std::vector<std::shared_ptr<IPreviewCameraBackend>> m_backends;
};

// Real camera devices through Qt Multimedia.
class CQtPreviewCameraBackend : public IPreviewCameraBackend
{
public:
    QList<SPreviewCameraInfo> Cameras() override;
    std::unique_ptr<IPreviewCamera> Open(const QString& id) override;

private:
    std::mutex m_lock;
    QList<QCameraInfo> m_listed; // under m_lock
};

// The virtual cameras this system publishes, through the platform's camera client: every device
// with a source stream, under its own name. An opened one reads its frames on a thread of its own
// and shows the newest on the main thread.
class CVirtualPreviewCameraBackend : public IPreviewCameraBackend
{
public:
    CVirtualPreviewCameraBackend();
    ~CVirtualPreviewCameraBackend() override;

    QList<SPreviewCameraInfo> Cameras() override;
    std::unique_ptr<IPreviewCamera> Open(const QString& id) override;

private:
    struct Listed;
    std::mutex m_lock;
    std::unique_ptr<Listed> m_listed; // under m_lock
};
