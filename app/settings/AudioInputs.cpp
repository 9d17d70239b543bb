#include "settings/AudioInputs.h"

#include <QAudioDeviceInfo>
#include <QAudioInput>
#include <QSet>

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <pyxa_coreaudio/PulseSourceName.h>

#include <optional>
#include <utility>

namespace {

std::optional<QAudioDeviceInfo> QtInput(const QString& id)
{
    for (const QAudioDeviceInfo& info : QAudioDeviceInfo::availableDevices(QAudio::AudioInput))
        if (info.deviceName() == id)
            return info;
    return std::nullopt;
}

class CQtAudioInputStream : public IAudioInputStream
{
public:
    CQtAudioInputStream(const QAudioDeviceInfo& device, const QAudioFormat& format)
        : m_input(std::make_unique<QAudioInput>(device, format))
    {
    }

    QAudioFormat Format() const override { return m_input->format(); }
    void Start(QIODevice* target) override { m_input->start(target); }
    void Stop() override { m_input->stop(); }

private:
    std::unique_ptr<QAudioInput> m_input;
};

// A device's text property, empty when it has none.
QString DeviceText(AudioObjectID device, AudioObjectPropertySelector selector)
{
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    CFStringRef text = nullptr;
    UInt32 size = sizeof text;
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &text) != kAudioHardwareNoError ||
        !text)
        return QString();
    QString result;
    const CFIndex length =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
    QByteArray bytes(int(length), '\0');
    if (CFStringGetCString(text, bytes.data(), length, kCFStringEncodingUTF8))
        result = QString::fromUtf8(bytes.constData());
    CFRelease(text);
    return result;
}

bool HasInputStreams(AudioObjectID device)
{
    const AudioObjectPropertyAddress address{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    return AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) == kAudioHardwareNoError &&
           size >= sizeof(AudioObjectID);
}

std::vector<AudioObjectID> AudioDevices()
{
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) !=
        kAudioHardwareNoError)
        return {};
    std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID));
    size = UInt32(devices.size() * sizeof(AudioObjectID));
    if (devices.empty() || AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size,
                                                      devices.data()) != kAudioHardwareNoError)
        return {};
    devices.resize(size / sizeof(AudioObjectID));
    return devices;
}

std::shared_ptr<CAudioInputCatalogue>& InstanceSlot()
{
    static std::shared_ptr<CAudioInputCatalogue> s_instance;
    return s_instance;
}

} // namespace

bool IAudioInputBackend::Matches(const QString& name, const QString& wanted) const
{
    return name.toLower() == wanted.toLower();
}

CAudioInputCatalogue::CAudioInputCatalogue(std::vector<std::shared_ptr<IAudioInputBackend>> backends)
    : m_backends(std::move(backends))
{
}

QList<SAudioInputInfo> CAudioInputCatalogue::AvailableInputs() const
{
    QList<SAudioInputInfo> all;
    for (std::size_t i = 0; i < m_backends.size(); ++i) {
        for (SAudioInputInfo input : m_backends[i]->Inputs()) {
            input.backend = i;
            all.append(input);
        }
    }
    return all;
}

IAudioInputBackend* CAudioInputCatalogue::Backend(const SAudioInputInfo& input) const
{
    return input.backend < m_backends.size() ? m_backends[input.backend].get() : nullptr;
}

bool CAudioInputCatalogue::Matches(const SAudioInputInfo& input, const QString& wanted) const
{
    IAudioInputBackend* backend = Backend(input);
    return backend && backend->Matches(input.name, wanted);
}

bool CAudioInputCatalogue::IsFormatSupported(const SAudioInputInfo& input, const QAudioFormat& format) const
{
    IAudioInputBackend* backend = Backend(input);
    return backend && backend->IsFormatSupported(input.id, format);
}

QAudioFormat CAudioInputCatalogue::NearestFormat(const SAudioInputInfo& input,
                                                 const QAudioFormat& format) const
{
    IAudioInputBackend* backend = Backend(input);
    return backend ? backend->NearestFormat(input.id, format) : QAudioFormat();
}

std::unique_ptr<IAudioInputStream> CAudioInputCatalogue::Create(const SAudioInputInfo& input,
                                                                const QAudioFormat& format) const
{
    IAudioInputBackend* backend = Backend(input);
    return backend ? backend->Create(input.id, format) : nullptr;
}

std::shared_ptr<CAudioInputCatalogue> CAudioInputCatalogue::Instance()
{
    auto& slot = InstanceSlot();
    if (!slot) {
        auto qt = std::make_shared<CQtAudioInputBackend>();
        slot = std::make_shared<CAudioInputCatalogue>(std::vector<std::shared_ptr<IAudioInputBackend>>{
            std::make_shared<CVirtualMicrophoneBackend>(qt), qt});
    }
    return slot;
}

void CAudioInputCatalogue::SetInstance(std::shared_ptr<CAudioInputCatalogue> catalogue)
{
    InstanceSlot() = std::move(catalogue);
}

QList<SAudioInputInfo> CQtAudioInputBackend::Inputs()
{
    QList<SAudioInputInfo> inputs;
    for (const QAudioDeviceInfo& info : QAudioDeviceInfo::availableDevices(QAudio::AudioInput))
        inputs.append({info.deviceName(), info.deviceName(), 0});
    return inputs;
}

bool CQtAudioInputBackend::IsFormatSupported(const QString& id, const QAudioFormat& format)
{
    const auto info = QtInput(id);
    return info && info->isFormatSupported(format);
}

QAudioFormat CQtAudioInputBackend::NearestFormat(const QString& id, const QAudioFormat& format)
{
    const auto info = QtInput(id);
    return info ? info->nearestFormat(format) : QAudioFormat();
}

std::unique_ptr<IAudioInputStream> CQtAudioInputBackend::Create(const QString& id, const QAudioFormat& format)
{
    const auto info = QtInput(id);
    if (!info)
        return nullptr;
    return std::make_unique<CQtAudioInputStream>(*info, format);
}

CVirtualMicrophoneBackend::CVirtualMicrophoneBackend(std::shared_ptr<IAudioInputBackend> sources)
    : m_sources(std::move(sources))
{
}

QList<SAudioInputInfo> CVirtualMicrophoneBackend::Inputs()
{
    QSet<QString> listed;
    for (const SAudioInputInfo& source : m_sources->Inputs())
        listed.insert(source.id);
    QList<SAudioInputInfo> inputs;
    for (AudioObjectID device : AudioDevices()) {
        if (!HasInputStreams(device))
            continue;
        const QString uid = DeviceText(device, kAudioDevicePropertyDeviceUID);
        if (uid.isEmpty())
            continue;
        const QString source =
            QString::fromStdString(pyxa_coreaudio::PulseSourceNameForDevice(uid.toStdString()));
        if (listed.contains(source))
            inputs.append({DeviceText(device, kAudioObjectPropertyName), source, 0});
    }
    return inputs;
}

bool CVirtualMicrophoneBackend::IsFormatSupported(const QString& id, const QAudioFormat& format)
{
    return m_sources->IsFormatSupported(id, format);
}

QAudioFormat CVirtualMicrophoneBackend::NearestFormat(const QString& id, const QAudioFormat& format)
{
    return m_sources->NearestFormat(id, format);
}

std::unique_ptr<IAudioInputStream> CVirtualMicrophoneBackend::Create(const QString& id,
                                                                     const QAudioFormat& format)
{
    return m_sources->Create(id, format);
}
