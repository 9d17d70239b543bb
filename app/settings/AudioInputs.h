#pragma once

// The audio input devices the microphone meter can listen to, from every backend that lists
// them: the virtual microphones this system publishes (through the platform's audio client) and
// real devices (through Qt Multimedia). Listings and format questions run on the device lookup
// thread (CDeviceLookup); inputs are made and run from the main thread.

#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QIODevice>
#include <QList>
#include <QString>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct SAudioInputInfo
{
    QString name; // the device's name as its backend lists it
    QString id;   // the backend's own identifier of the device
    std::size_t backend = 0;
};

// A capture from one device in one format, written into a target device while it runs.
class IAudioInputStream
{
public:
    virtual ~IAudioInputStream() = default;

    virtual QAudioFormat Format() const = 0;
    virtual void Start(QIODevice* target) = 0;
    virtual void Stop() = 0;
};

// Inputs, Matches and the two format questions run on the device lookup thread, Create on the
// main thread; a backend keeps what Create needs from its last listing, so that making an input
// lists nothing again.
class IAudioInputBackend
{
public:
    virtual ~IAudioInputBackend() = default;

    // The input devices listed now, in the backend's order; only name and id are filled in.
    virtual QList<SAudioInputInfo> Inputs() = 0;
    // Whether the device listed as `name` is the one published as `wanted`: the same name,
    // letter case aside.
    virtual bool Matches(const QString& name, const QString& wanted) const;
    virtual bool IsFormatSupported(const QString& id, const QAudioFormat& format) = 0;
    virtual QAudioFormat NearestFormat(const QString& id, const QAudioFormat& format) = 0;
    // Null when the device of that id was not in the last listing.
    virtual std::unique_ptr<IAudioInputStream> Create(const QString& id, const QAudioFormat& format) = 0;
};

class CAudioInputCatalogue
{
public:
    explicit CAudioInputCatalogue(std::vector<std::shared_ptr<IAudioInputBackend>> backends);

    // Every backend's devices, the backends in their order.
    QList<SAudioInputInfo> AvailableInputs() const;
    bool Matches(const SAudioInputInfo& input, const QString& wanted) const;
    bool IsFormatSupported(const SAudioInputInfo& input, const QAudioFormat& format) const;
    QAudioFormat NearestFormat(const SAudioInputInfo& input, const QAudioFormat& format) const;
    std::unique_ptr<IAudioInputStream> Create(const SAudioInputInfo& input, const QAudioFormat& format) const;

    // The catalogue of the meters built from now on; at first the process's own backends.
    static std::shared_ptr<CAudioInputCatalogue> Instance();
    static void SetInstance(std::shared_ptr<CAudioInputCatalogue> catalogue);

private:
    IAudioInputBackend* Backend(const SAudioInputInfo& input) const;

    std::vector<std::shared_ptr<IAudioInputBackend>> m_backends;
};

// Real input devices through Qt Multimedia.
class CQtAudioInputBackend : public IAudioInputBackend
{
public:
    QList<SAudioInputInfo> Inputs() override;
    bool IsFormatSupported(const QString& id, const QAudioFormat& format) override;
    QAudioFormat NearestFormat(const QString& id, const QAudioFormat& format) override;
    std::unique_ptr<IAudioInputStream> Create(const QString& id, const QAudioFormat& format) override;

private:
    std::optional<QAudioDeviceInfo> Listed(const QString& id);

    std::mutex m_lock;
    QList<QAudioDeviceInfo> m_listed; // under m_lock
};

// The virtual microphones the audio server publishes: each input device the platform's audio
// client lists, under its own name, captured through that client as any program of the platform
// records it, with or without a sound server on the desktop. The id is the device's UID. The
// devices deliver 48 kHz stereo in 32-bit floats.
class CVirtualMicrophoneBackend : public IAudioInputBackend
{
public:
    static QAudioFormat DeviceFormat();

    QList<SAudioInputInfo> Inputs() override;
    bool IsFormatSupported(const QString& id, const QAudioFormat& format) override;
    QAudioFormat NearestFormat(const QString& id, const QAudioFormat& format) override;
    std::unique_ptr<IAudioInputStream> Create(const QString& id, const QAudioFormat& format) override;
};
