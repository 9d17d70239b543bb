#pragma once

// Fake camera devices and audio inputs for the preview's and the meter's tests: backends whose
// device lists a test sets, and devices that record what was asked of them. A started fake camera
// presents one frame of its colour to the surface it was given.

#include "settings/AudioInputs.h"
#include "settings/PreviewCameras.h"

#include <QColor>
#include <QImage>
#include <QPointer>

#include <memory>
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

    std::vector<Device> m_devices;
    // What each Open made, in order, with the id it was opened by.
    std::vector<std::pair<QString, std::shared_ptr<FakePreviewCamera::Record>>> m_opened;
    int m_listings = 0;

    QList<SPreviewCameraInfo> Cameras() override;
    std::unique_ptr<IPreviewCamera> Open(const QString& id) override;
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

    std::vector<Device> m_devices;
    std::vector<std::pair<QString, std::shared_ptr<FakeAudioInputStream::Record>>> m_created;
    int m_listings = 0;

    QList<SAudioInputInfo> Inputs() override;
    bool IsFormatSupported(const QString& id, const QAudioFormat& format) override;
    QAudioFormat NearestFormat(const QString& id, const QAudioFormat& format) override;
    std::unique_ptr<IAudioInputStream> Create(const QString& id, const QAudioFormat& format) override;

private:
    const Device* Find(const QString& id) const;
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

// 48 kHz PCM of `channels` channels in the given sample kind (Float 32, SignedInt 16 or 32).
QAudioFormat PcmFormat(QAudioFormat::SampleType type, int bits, int channels);

} // namespace settingstest
