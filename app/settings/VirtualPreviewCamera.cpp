#include "settings/PreviewCameras.h"

#include "base/QueuedHandOff.h"
#include "base/utils_CWLogManager.h"

#include <vcam_reader/VirtualCameraPicture.h>
#include <vcam_reader/VirtualCameraReader.h>

#include <QAbstractVideoSurface>
#include <QPointer>
#include <QVideoSurfaceFormat>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The preview is shown about 430 pixels wide: a 1080p picture is converted at a third of its
// size (0.9 MB), not as a full-size image of 8 MB for every picture.
const QSize kPreviewBound(640, 360);

void LogError(const std::string& text)
{
    strnlog(logrec_error, text.data(), static_cast<unsigned long>(text.size()));
}

class CVirtualPreviewCamera : public IPreviewCamera
{
public:
    explicit CVirtualPreviewCamera(vcam::CameraInfo camera) : m_camera(std::move(camera)) {}
    ~CVirtualPreviewCamera() override { Stop(); }

    QString Error() const override { return QString(); }
    void SetViewfinder(QAbstractVideoSurface* surface) override { m_surface = surface; }
    void Load() override {}
    QList<QVideoFrame::PixelFormat> SupportedViewfinderPixelFormats() const override
    {
        return {QVideoFrame::Format_RGB32};
    }
    // A virtual camera has one format for all its readers, the one the applications using it
    // chose: the preview shows it in that format rather than switching them all to its own size.
    void SetViewfinderSettings(const QSize&, QVideoFrame::PixelFormat) override {}

    void Start() override
    {
        if (m_thread.joinable())
            return;
        std::string error;
        if (!m_reader.Open(m_camera, 0, 0, &error)) {
            LogError("Preview of " + m_camera.name + ": " + error);
            m_reader.Close();
            return;
        }
        m_running = true;
        m_thread = std::thread([this] { Read(); });
    }

    void Stop() override
    {
        if (!m_thread.joinable())
            return;
        m_running = false;
        m_thread.join();
        m_reader.Close();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_latest = QImage();
        }
        if (m_surface && m_surface->isActive())
            m_surface->stop();
    }

private:
    void Read()
    {
        while (m_running) {
            vcam::Arrival arrival = m_reader.Next(100ms);
            if (!arrival.sample)
                continue;
            // Only the newest frame is worth converting when the reader fell behind.
            for (vcam::Arrival later = m_reader.Next(0ms); later.sample; later = m_reader.Next(0ms)) {
                CFRelease(arrival.sample);
                arrival = later;
            }
            QImage image;
            if (CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(arrival.sample)) {
                CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
                image = vcam::ToImage(pixels, kPreviewBound);
                CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
            }
            CFRelease(arrival.sample);
            if (image.isNull())
                continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_latest = std::move(image);
                // One hand-over to the main thread at a time; it takes whatever is newest then.
                if (m_presentPending)
                    continue;
                m_presentPending = true;
            }
            base::CQueuedHandOff handOff(this);
            QMetaObject::invokeMethod(
                &m_mainThread,
                [this] {
                    base::CQueuedHandOff::Arrived(this);
                    Present();
                },
                Qt::QueuedConnection);
        }
    }

    void Present()
    {
        QImage image;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            image = std::move(m_latest);
            m_latest = QImage();
            m_presentPending = false;
        }
        if (image.isNull() || !m_surface)
            return;
        const QVideoSurfaceFormat format(image.size(), QVideoFrame::Format_RGB32);
        if (m_surface->isActive() && m_surface->surfaceFormat().frameSize() != image.size())
            m_surface->stop();
        if (!m_surface->isActive() && !m_surface->start(format))
            return;
        m_surface->present(QVideoFrame(image));
    }

    // Receives the queued hand-overs on the main thread; those not run yet go with it.
    QObject m_mainThread;
    vcam::CameraInfo m_camera;
    QPointer<QAbstractVideoSurface> m_surface;
    vcam::Reader m_reader;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::mutex m_mutex;
    QImage m_latest;
    bool m_presentPending = false;
};

} // namespace

struct CVirtualPreviewCameraBackend::Listed
{
    std::vector<vcam::CameraInfo> cameras;
};

CVirtualPreviewCameraBackend::CVirtualPreviewCameraBackend() : m_listed(std::make_unique<Listed>()) {}

CVirtualPreviewCameraBackend::~CVirtualPreviewCameraBackend() = default;

QList<SPreviewCameraInfo> CVirtualPreviewCameraBackend::Cameras()
{
    std::vector<vcam::CameraInfo> listed = vcam::ListCameras();
    QList<SPreviewCameraInfo> cameras;
    for (const vcam::CameraInfo& camera : listed)
        cameras.append({QString::fromStdString(camera.name), QString::fromStdString(camera.uid), 0});
    std::lock_guard<std::mutex> lock(m_lock);
    m_listed->cameras = std::move(listed);
    return cameras;
}

std::unique_ptr<IPreviewCamera> CVirtualPreviewCameraBackend::Open(const QString& id)
{
    const std::string uid = id.toStdString();
    std::lock_guard<std::mutex> lock(m_lock);
    for (const vcam::CameraInfo& camera : m_listed->cameras)
        if (camera.uid == uid)
            return std::make_unique<CVirtualPreviewCamera>(camera);
    return nullptr;
}
