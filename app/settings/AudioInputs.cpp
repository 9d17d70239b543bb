#include "settings/AudioInputs.h"

#include <QAudioDeviceInfo>
#include <QAudioInput>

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
    if (!slot)
        slot = std::make_shared<CAudioInputCatalogue>(
            std::vector<std::shared_ptr<IAudioInputBackend>>{std::make_shared<CQtAudioInputBackend>()});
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
