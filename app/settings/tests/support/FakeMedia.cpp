/*
 * Supplies fake preview cameras and audio inputs, and the means to control when their listings
 * finish. A backend's listing first passes a gate that a test can close, which holds the listing
 * back while the test looks at the state in between. Opening a camera or creating an audio stream
 * leaves a record shared with the test. The scope classes install a catalogue of such backends as
 * the global instance and put the former one back when they end. LookupsSettled then waits until
 * pending lookups are done.
 */
#include "FakeMedia.h"

#include "settings/DeviceLookup.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <QVideoSurfaceFormat>

namespace settingstest {

// The start is counted even when there is no surface to draw on. Otherwise one frame is presented
// per call, and an inactive surface is first started with that frame's size; the ARGB32 format
// agrees with the conversion in FakeCameraBackend::Open.
void FakePreviewCamera::Start()
{
    ++m_record->starts;
    QAbstractVideoSurface* surface = m_record->surface;
    if (!surface)
        return;
    if (!surface->isActive())
        surface->start(QVideoSurfaceFormat(m_frame.size(), QVideoFrame::Format_ARGB32));
    surface->present(QVideoFrame(m_frame));
}

void ListingGate::Close()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_closed = true;
}

void ListingGate::Open()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = false;
    }
    // Notified after the lock is released, so that a woken thread can take the mutex at once.
    m_opened.notify_all();
}

// An open gate lets the caller through without waiting. At a closed one the wait gives up the
// mutex, so Open and Waiting can still run from another thread. After ten seconds the timeout is
// noted and the caller goes on with its listing.
void ListingGate::Pass()
{
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_waiting;
    // Bounded, so that a listing made where it must not be shows as a failure, not as a hang.
    if (!m_opened.wait_for(lock, std::chrono::seconds(10), [this] { return !m_closed; }))
        m_timedOut = true;
    --m_waiting;
}

bool ListingGate::TimedOut() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_timedOut;
}

int ListingGate::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_waiting;
}

QList<SPreviewCameraInfo> FakeCameraBackend::Cameras()
{
    // Passed before m_lock is taken, so a held listing doesn't block Open on this backend. The
    // devices are read afterwards and are those present once the gate lets go.
    m_gate.Pass();
    ++m_listings;
    QList<SPreviewCameraInfo> cameras;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Device& d : m_devices)
        cameras.append({d.description, d.id, 0});
    return cameras;
}

std::unique_ptr<IPreviewCamera> FakeCameraBackend::Open(const QString& id)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Device& d : m_devices) {
        if (d.id != id)
            continue;
        // Shared by the camera and the backend's list, so it can still be examined after the
        // camera is destroyed.
        auto record = std::make_shared<FakePreviewCamera::Record>();
        m_opened.emplace_back(id, record);
        QImage frame = d.picture.convertToFormat(QImage::Format_ARGB32);
        // A device without a picture converts to a null image and gets a plain 1920 by 1080 frame
        // in its colour instead.
        if (frame.isNull()) {
            frame = QImage(1920, 1080, QImage::Format_ARGB32);
            frame.fill(d.colour);
        }
        return std::make_unique<FakePreviewCamera>(record, frame, d.error);
    }
    return nullptr;
}

// The former instance is read before the body replaces it. Scopes that overlap must end in reverse
// order, or an earlier catalogue would be put back over one still in use.
CameraCatalogueScope::CameraCatalogueScope(std::vector<std::shared_ptr<IPreviewCameraBackend>> backends)
    : m_catalogue(std::make_shared<CPreviewCameraCatalogue>(std::move(backends))),
      m_previous(CPreviewCameraCatalogue::Instance())
{
    CPreviewCameraCatalogue::SetInstance(m_catalogue);
}

CameraCatalogueScope::~CameraCatalogueScope()
{
    CPreviewCameraCatalogue::SetInstance(m_previous);
}

QList<SAudioInputInfo> FakeAudioBackend::Inputs()
{
    m_gate.Pass();
    ++m_listings;
    QList<SAudioInputInfo> inputs;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Device& d : m_devices)
        inputs.append({d.name, d.name, 0});
    return inputs;
}

// Takes no lock itself: the caller must hold m_lock, and keep it while using the result, which
// points into the device list. Locking here would deadlock, as the callers already own the mutex.
const FakeAudioBackend::Device* FakeAudioBackend::Find(const QString& id) const
{
    for (const Device& d : m_devices)
        if (d.name == id)
            return &d;
    return nullptr;
}

bool FakeAudioBackend::IsFormatSupported(const QString& id, const QAudioFormat& format)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const Device* d = Find(id);
    return d && d->supported.contains(format);
}

// The requested format is ignored. An unknown id gets a default-constructed format, which Qt
// treats as invalid.
QAudioFormat FakeAudioBackend::NearestFormat(const QString& id, const QAudioFormat&)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const Device* d = Find(id);
    return d ? d->nearest : QAudioFormat();
}

// The format is recorded without being checked against the supported ones, so a test can see
// exactly what was asked for.
std::unique_ptr<IAudioInputStream> FakeAudioBackend::Create(const QString& id, const QAudioFormat& format)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!Find(id))
        return nullptr;
    auto record = std::make_shared<FakeAudioInputStream::Record>();
    record->format = format;
    m_created.emplace_back(id, record);
    return std::make_unique<FakeAudioInputStream>(record);
}

AudioCatalogueScope::AudioCatalogueScope(std::vector<std::shared_ptr<IAudioInputBackend>> backends)
    : m_catalogue(std::make_shared<CAudioInputCatalogue>(std::move(backends))),
      m_previous(CAudioInputCatalogue::Instance())
{
    CAudioInputCatalogue::SetInstance(m_catalogue);
}

AudioCatalogueScope::~AudioCatalogueScope()
{
    CAudioInputCatalogue::SetInstance(m_previous);
}

// Must run on the thread whose events the lookups need, since it processes them while it waits.
// The time is checked once a round, so the wait can overrun the limit by the length of one round.
bool LookupsSettled(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (CDeviceLookup::Pending() > 0) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    // What the hand-back started (an input made and started) has run.
    QCoreApplication::processEvents();
    return true;
}

// Formats built from the same three arguments compare equal, which the lookup in supported relies
// on. The rate is fixed at 48000: 16 bits and 2 channels make 4 bytes a frame, or 192000 bytes a
// second.
QAudioFormat PcmFormat(QAudioFormat::SampleType type, int bits, int channels)
{
    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(channels);
    format.setSampleSize(bits);
    format.setCodec("audio/pcm");
    format.setByteOrder(QAudioFormat::LittleEndian);
    format.setSampleType(type);
    return format;
}

} // namespace settingstest
