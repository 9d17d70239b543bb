#pragma once

// Fake camera devices and audio inputs for the preview's and the meter's tests: backends whose
// device lists a test sets, and devices that record what was asked of them. A started fake camera
// presents one frame of its colour to the surface it was given.

#include "settings/AudioInputs.h"
#include "settings/PreviewCameras.h"

#include <QColor>
#include <QImage>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace settingstest {

class FakePreviewCamera : public IPreviewCamera
{
public:
    struct Record
    {
        QAbstractVideoSurface* surface = nullptr;
        int loads = 0;
        int starts = 0;
        int stops = 0;
        QSize resolution;
        QVideoFrame::PixelFormat format = QVideoFrame::Format_Invalid;
        bool alive = true;
    };

    FakePreviewCamera(std::shared_ptr<Record> record, QImage frame, QString error)
        : m_record(std::move(record)), m_frame(std::move(frame)), m_error(std::move(error))
    {
    }
    ~FakePreviewCamera() override { m_record->alive = false; }

    QString Error() const override { return m_error; }
    void SetViewfinder(QAbstractVideoSurface* surface) override { m_record->surface = surface; }
    void Load() override { ++m_record->loads; }
    QList<QVideoFrame::PixelFormat> SupportedViewfinderPixelFormats() const override
    {
        return {QVideoFrame::Format_ARGB32};
    }
    void SetViewfinderSettings(const QSize& resolution, QVideoFrame::PixelFormat format) override
    {
        m_record->resolution = resolution;
        m_record->format = format;
    }
    void Start() override;
    void Stop() override { ++m_record->stops; }

private:
    std::shared_ptr<Record> m_record;
    QImage m_frame;
    QString m_error;
};

// Holds the listings of a fake backend (which run on the device lookup thread) until released,
// as a slow device layer does.
class ListingGate
{
public:
    void Close();
    void Open();
    // Called by a listing: waits while the gate is closed, at most 10 s.
    void Pass();
    // Listings waiting at the gate now.
    int Waiting() const;
    // Whether a listing gave up waiting: the gate was never opened for it.
    bool TimedOut() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_opened;
    bool m_closed = false;
    int m_waiting = 0;
    bool m_timedOut = false;
};

class FakeCameraBackend : public IPreviewCameraBackend
{
public:
    struct Device
    {
        Device(QString description, QString id, QColor colour = Qt::red, QString error = QString())
            : description(std::move(description)), id(std::move(id)), colour(colour), error(std::move(error))
        {
        }

        QString description;
        QString id;
        QColor colour;
        QString error;  // the opened camera's Error()
        QImage picture; // what it shows; null: its colour
    };

    // Listings read the devices on the lookup thread: a test that changes them while a preview
    // looks holds the lock.
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(m_lock); }

    std::vector<Device> m_devices; // under Lock() while lookups may run
    // What each Open made, in order, with the id it was opened by.
    std::vector<std::pair<QString, std::shared_ptr<FakePreviewCamera::Record>>> m_opened;
    std::atomic<int> m_listings{0};
    ListingGate m_gate;

    QList<SPreviewCameraInfo> Cameras() override;
    std::unique_ptr<IPreviewCamera> Open(const QString& id) override;

private:
    std::mutex m_lock;
};

// A catalogue over the given backends, installed for the previews built while it lives.
class CameraCatalogueScope
{
public:
    explicit CameraCatalogueScope(std::vector<std::shared_ptr<IPreviewCameraBackend>> backends);
    ~CameraCatalogueScope();
    const std::shared_ptr<CPreviewCameraCatalogue>& Catalogue() const { return m_catalogue; }

private:
    std::shared_ptr<CPreviewCameraCatalogue> m_catalogue;
    std::shared_ptr<CPreviewCameraCatalogue> m_previous;
};

class FakeAudioInputStream : public IAudioInputStream
{
public:
    struct Record
    {
        QAudioFormat format;
        QPointer<QIODevice> target;
        int starts = 0;
        int stops = 0;
        bool running = false;
        bool alive = true;
    };

    explicit FakeAudioInputStream(std::shared_ptr<Record> record) : m_record(std::move(record)) {}
    ~FakeAudioInputStream() override { m_record->alive = false; }

    QAudioFormat Format() const override { return m_record->format; }
    void Start(QIODevice* target) override
    {
        m_record->target = target;
        ++m_record->starts;
        m_record->running = true;
    }
    void Stop() override
    {
        ++m_record->stops;
        m_record->running = false;
    }

private:
    std::shared_ptr<Record> m_record;
};

class FakeAudioBackend : public IAudioInputBackend
{
public:
    struct Device
    {
        QString name;
        // Formats the device takes as they are; any other is answered with `nearest`.
        QList<QAudioFormat> supported;
        QAudioFormat nearest;
    };

    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(m_lock); }

    std::vector<Device> m_devices; // under Lock() while lookups may run
    std::vector<std::pair<QString, std::shared_ptr<FakeAudioInputStream::Record>>> m_created;
    std::atomic<int> m_listings{0};
    ListingGate m_gate;

    QList<SAudioInputInfo> Inputs() override;
    bool IsFormatSupported(const QString& id, const QAudioFormat& format) override;
    QAudioFormat NearestFormat(const QString& id, const QAudioFormat& format) override;
    std::unique_ptr<IAudioInputStream> Create(const QString& id, const QAudioFormat& format) override;

private:
    // Under m_lock.
    const Device* Find(const QString& id) const;

    std::mutex m_lock;
};

class AudioCatalogueScope
{
public:
    explicit AudioCatalogueScope(std::vector<std::shared_ptr<IAudioInputBackend>> backends);
    ~AudioCatalogueScope();
    const std::shared_ptr<CAudioInputCatalogue>& Catalogue() const { return m_catalogue; }

private:
    std::shared_ptr<CAudioInputCatalogue> m_catalogue;
    std::shared_ptr<CAudioInputCatalogue> m_previous;
};

// Turns the event loop until every device lookup posted so far has been handed back (bounded);
// false when one is still out.
bool LookupsSettled(int timeoutMs = 20000);

// 48 kHz PCM of `channels` channels in the given sample kind (Float 32, SignedInt 16 or 32).
QAudioFormat PcmFormat(QAudioFormat::SampleType type, int bits, int channels);

} // namespace settingstest
