/*
 * Merges the device lists of several camera backends and opens a chosen device through the backend
 * that listed it. AvailableCameras stamps each entry with its backend's index, and the catalogue's
 * Open uses that index to hand the id back to the same backend. The Qt backend stores its latest
 * listing under a mutex, since listing and opening happen on different threads, and its Open
 * searches only that stored list. An opened Qt device is a thin wrapper that owns one QCamera.
 */
#include "settings/PreviewCameras.h"

#include <QCamera>
#include <QCameraInfo>
#include <QCameraViewfinderSettings>

#include <utility>

namespace {

class CQtPreviewCamera : public IPreviewCamera
{
public:
    explicit CQtPreviewCamera(const QCameraInfo& info) : m_camera(std::make_unique<QCamera>(info)) {}

    QString Error() const override
    {
        if (m_camera->availability() == QMultimedia::Available)
            return QString();
        // Without a camera service (on this platform GStreamer's camerabin) nothing can stream.
        const QString why = m_camera->errorString();
        // Callers take an empty string to mean the device is usable, so an unavailable camera
        // without error text still needs some words.
        return why.isEmpty() ? QStringLiteral("camera service unavailable") : why;
    }
    void SetViewfinder(QAbstractVideoSurface* surface) override { m_camera->setViewfinder(surface); }
    void Load() override { m_camera->load(); }
    QList<QVideoFrame::PixelFormat> SupportedViewfinderPixelFormats() const override
    {
        return m_camera->supportedViewfinderPixelFormats();
    }
    void SetViewfinderSettings(const QSize& resolution, QVideoFrame::PixelFormat format) override
    {
        QCameraViewfinderSettings settings;
        settings.setResolution(resolution);
        settings.setPixelFormat(format);
        m_camera->setViewfinderSettings(settings);
    }
    void Start() override { m_camera->start(); }
    void Stop() override { m_camera->stop(); }

private:
    std::unique_ptr<QCamera> m_camera;
};

std::shared_ptr<CPreviewCameraCatalogue>& InstanceSlot()
{
    static std::shared_ptr<CPreviewCameraCatalogue> s_instance;
    return s_instance;
}

} // namespace

CPreviewCameraCatalogue::CPreviewCameraCatalogue(std::vector<std::shared_ptr<IPreviewCameraBackend>> backends)
    : m_backends(std::move(backends))
{
}

QList<SPreviewCameraInfo> CPreviewCameraCatalogue::AvailableCameras() const
{
    QList<SPreviewCameraInfo> all;
    for (std::size_t i = 0; i < m_backends.size(); ++i) {
        for (SPreviewCameraInfo camera : m_backends[i]->Cameras()) {
            // Overwrites the 0 a backend fills in. The index is a position in this catalogue's
            // m_backends, so a device of the second backend gets 1.
            camera.backend = i;
            all.append(camera);
        }
    }
    return all;
}

std::unique_ptr<IPreviewCamera> CPreviewCameraCatalogue::Open(const SPreviewCameraInfo& camera) const
{
    // An entry from a catalogue with more backends than this one yields null instead of an access
    // past the end.
    if (camera.backend >= m_backends.size())
        return nullptr;
    return m_backends[camera.backend]->Open(camera.id);
}

std::shared_ptr<CPreviewCameraCatalogue> CPreviewCameraCatalogue::Instance()
{
    auto& slot = InstanceSlot();
    // Built on the first call unless SetInstance has already filled the slot; after SetInstance
    // with null, the next call builds the default again. The order here puts virtual cameras ahead
    // of Qt's in the list.
    if (!slot)
        slot = std::make_shared<CPreviewCameraCatalogue>(std::vector<std::shared_ptr<IPreviewCameraBackend>>{
            std::make_shared<CVirtualPreviewCameraBackend>(), std::make_shared<CQtPreviewCameraBackend>()});
    return slot;
}

void CPreviewCameraCatalogue::SetInstance(std::shared_ptr<CPreviewCameraCatalogue> catalogue)
{
    // Whoever still holds the previous catalogue keeps it alive; only later Instance calls see the
    // new one.
    InstanceSlot() = std::move(catalogue);
}

QList<SPreviewCameraInfo> CQtPreviewCameraBackend::Cameras()
{
    // Enumerated before the lock is taken, so an Open on the other thread waits only for the
    // assignment of m_listed, not for the device search.
    const QList<QCameraInfo> listed = QCameraInfo::availableCameras();
    QList<SPreviewCameraInfo> cameras;
    for (const QCameraInfo& info : listed)
        cameras.append({info.description(), info.deviceName(), 0});
    std::lock_guard<std::mutex> lock(m_lock);
    m_listed = listed;
    return cameras;
}

std::unique_ptr<IPreviewCamera> CQtPreviewCameraBackend::Open(const QString& id)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Before the first listing m_listed is empty, so every id gives null.
    for (const QCameraInfo& info : m_listed)
        if (info.deviceName() == id)
            return std::make_unique<CQtPreviewCamera>(info);
    return nullptr;
}
