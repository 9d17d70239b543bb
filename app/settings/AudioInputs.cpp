/*
 * Lists audio inputs from several backends and opens captures on them. The catalogue stamps each
 * listed input with the position of its backend, and later questions about that input are routed
 * by this number and answered from the input's id. The Qt backend resolves ids against its last
 * listing, kept under a lock, while the virtual microphone backend keeps no listing and finds the
 * device again when a capture starts. Captured samples then flow from an IO thread into the target
 * device until Stop.
 */
#include "settings/AudioInputs.h"

#include "base/utils_CWLogManager.h"

#include <QAudioDeviceInfo>
#include <QAudioInput>

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <pyxa_coreaudio/ClientCalls.h>

#include <optional>
#include <string>
#include <utility>

namespace {

// Passes the calls on to a QAudioInput it owns. Format reports what that object holds.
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
    // The worst-case size leaves out the terminator, hence the extra byte: ten UTF-16 units can
    // need 30 bytes of UTF-8, so the buffer must hold at least 31.
    const CFIndex length =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
    QByteArray bytes(int(length), '\0');
    if (CFStringGetCString(text, bytes.data(), length, kCFStringEncodingUTF8))
        result = QString::fromUtf8(bytes.constData());
    // The property call hands over a reference to the string, so it is released whether or not the
    // conversion worked.
    CFRelease(text);
    return result;
}

// Asks just for the size of the input-side stream list. Room for one id or more means the device
// can record; an output-only device gives 0, and a failed call counts as no input.
bool HasInputStreams(AudioObjectID device)
{
    const AudioObjectPropertyAddress address{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    return AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) == kAudioHardwareNoError &&
           size >= sizeof(AudioObjectID);
}

// A virtual microphone captured through the platform's audio client: its IOProc runs on the
// client's IO thread and writes each cycle's samples into the target.
class CVirtualMicrophoneStream : public IAudioInputStream
{
public:
    CVirtualMicrophoneStream(std::string uid, const QAudioFormat& format)
        : m_uid(std::move(uid)), m_format(format)
    {
    }
    // The IOProc holds a pointer to this object, so it has to be gone before the object is.
    ~CVirtualMicrophoneStream() override { Stop(); }

    QAudioFormat Format() const override { return m_format; }

    // A call while running is ignored, and its target is not taken over. Failures are logged, not
    // returned; they leave m_proc null, so Stop has nothing to do and Start can be tried again.
    void Start(QIODevice* target) override
    {
        if (m_proc)
            return;
        // The device may have been replaced since it was listed: it is looked up by its UID.
        m_device = pyxa_coreaudio::TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, m_uid);
        if (!m_device) {
            Log("Microphone " + m_uid + " is no longer listed");
            return;
        }
        // The IO thread may call OnInput before AudioDeviceStart returns, so the target has to be
        // in place by now.
        m_target = target;
        AudioDeviceIOProcID proc = nullptr;
        OSStatus status =
            AudioDeviceCreateIOProcID(m_device, &CVirtualMicrophoneStream::OnInput, this, &proc);
        if (status == kAudioHardwareNoError) {
            status = AudioDeviceStart(m_device, proc);
            // m_proc is not set yet, so Stop would not remove this registration, which points to
            // this object.
            if (status != kAudioHardwareNoError)
                AudioDeviceDestroyIOProcID(m_device, proc);
        }
        if (status != kAudioHardwareNoError) {
            Log("Microphone " + m_uid + " did not start (" + std::to_string(status) + ")");
            return;
        }
        m_proc = proc;
    }

    // Can be called repeatedly or without a Start. The target must stay alive until this returns.
    void Stop() override
    {
        if (!m_proc)
            return;
        // Neither call returns while the IOProc runs, and it is not called afterwards.
        AudioDeviceStop(m_device, m_proc);
        AudioDeviceDestroyIOProcID(m_device, m_proc);
        m_proc = nullptr;
    }

private:
    // Runs on the IO thread and reads the first buffer of a cycle. A cycle it cannot use is
    // dropped and still reported as success.
    static OSStatus OnInput(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                            const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* clientData)
    {
        auto* self = static_cast<CVirtualMicrophoneStream*>(clientData);
        if (!input || input->mNumberBuffers == 0 || !input->mBuffers[0].mData)
            return kAudioHardwareNoError;
        const AudioBuffer& buffer = input->mBuffers[0];
        // Whole frames of the format the target reads, nothing else.
        const UInt32 frameBytes = UInt32(self->m_format.bytesPerFrame());
        // A frame size of 0 would make the remainder below divide by zero, and another channel
        // count would make the target misread the samples.
        if (frameBytes == 0 || buffer.mNumberChannels != UInt32(self->m_format.channelCount()))
            return kAudioHardwareNoError;
        // With stereo 32-bit floats a frame is 8 bytes, so 4100 bytes are cut to 4096.
        const UInt32 bytes = buffer.mDataByteSize - buffer.mDataByteSize % frameBytes;
        if (bytes > 0)
            self->m_target->write(static_cast<const char*>(buffer.mData), qint64(bytes));
        return kAudioHardwareNoError;
    }

    static void Log(const std::string& text)
    {
        strnlog(logrec_info, text.data(), static_cast<unsigned long>(text.size()));
    }

    std::string m_uid;
    QAudioFormat m_format;
    AudioObjectID m_device = 0;
    // Also serves as the running flag: set after a successful start, null otherwise.
    AudioDeviceIOProcID m_proc = nullptr;
    QIODevice* m_target = nullptr; // set before the IOProc starts, read by it only
};

// Asks for the size first, then for the ids. The list may shrink in between, so it is cut to the
// size the second call reports: room for 3 ids with 8 bytes filled leaves 2. A failure gives an
// empty list.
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

// Returns the slot by reference, so that Instance can fill it and SetInstance can replace it. It
// is created on first use.
std::shared_ptr<CAudioInputCatalogue>& InstanceSlot()
{
    static std::shared_ptr<CAudioInputCatalogue> s_instance;
    return s_instance;
}

} // namespace

// Compares whole names: "USB Mic" matches "usb mic" but not "USB Mic 2".
bool IAudioInputBackend::Matches(const QString& name, const QString& wanted) const
{
    return name.toLower() == wanted.toLower();
}

// A backend's position here is the number stored in SAudioInputInfo::backend. No method changes
// the list afterwards, so the number holds for this catalogue's lifetime, but it means nothing to
// a catalogue built with other backends.
CAudioInputCatalogue::CAudioInputCatalogue(std::vector<std::shared_ptr<IAudioInputBackend>> backends)
    : m_backends(std::move(backends))
{
}

QList<SAudioInputInfo> CAudioInputCatalogue::AvailableInputs() const
{
    QList<SAudioInputInfo> all;
    for (std::size_t i = 0; i < m_backends.size(); ++i) {
        for (SAudioInputInfo input : m_backends[i]->Inputs()) {
            // Replaces the 0 that the backends fill in. Two inputs from the first backend and one
            // from the second come out as 0, 0, 1.
            input.backend = i;
            all.append(input);
        }
    }
    return all;
}

// Null for a number beyond the list. The callers turn that into false, an invalid format or a null
// stream.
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

// Null when the backend is unknown or declines the request, so the result has to be checked before
// Start.
std::unique_ptr<IAudioInputStream> CAudioInputCatalogue::Create(const SAudioInputInfo& input,
                                                                const QAudioFormat& format) const
{
    IAudioInputBackend* backend = Backend(input);
    return backend ? backend->Create(input.id, format) : nullptr;
}

// Built on the first call, with the virtual microphones as backend 0 and the Qt devices as backend
// 1. The shared pointer keeps a catalogue alive for its holder after SetInstance has replaced it.
std::shared_ptr<CAudioInputCatalogue> CAudioInputCatalogue::Instance()
{
    auto& slot = InstanceSlot();
    if (!slot)
        slot = std::make_shared<CAudioInputCatalogue>(std::vector<std::shared_ptr<IAudioInputBackend>>{
            std::make_shared<CVirtualMicrophoneBackend>(), std::make_shared<CQtAudioInputBackend>()});
    return slot;
}

// Holders of the earlier catalogue keep it. Passing null makes the next Instance call build the
// default one again.
void CAudioInputCatalogue::SetInstance(std::shared_ptr<CAudioInputCatalogue> catalogue)
{
    InstanceSlot() = std::move(catalogue);
}

// The device name doubles as the id, so devices with equal names share one, and Listed picks the
// first of them.
QList<SAudioInputInfo> CQtAudioInputBackend::Inputs()
{
    const QList<QAudioDeviceInfo> listed = QAudioDeviceInfo::availableDevices(QAudio::AudioInput);
    QList<SAudioInputInfo> inputs;
    for (const QAudioDeviceInfo& info : listed)
        inputs.append({info.deviceName(), info.deviceName(), 0});
    // Taken after the query, so a Create on another thread waits for the swap of the list and not
    // for the listing itself.
    std::lock_guard<std::mutex> lock(m_lock);
    m_listed = listed;
    return inputs;
}

// Returns a copy, which stays usable after the lock is released and the list is replaced. Before
// the first Inputs call nothing is found.
std::optional<QAudioDeviceInfo> CQtAudioInputBackend::Listed(const QString& id)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const QAudioDeviceInfo& info : m_listed)
        if (info.deviceName() == id)
            return info;
    return std::nullopt;
}

bool CQtAudioInputBackend::IsFormatSupported(const QString& id, const QAudioFormat& format)
{
    const auto info = Listed(id);
    return info && info->isFormatSupported(format);
}

QAudioFormat CQtAudioInputBackend::NearestFormat(const QString& id, const QAudioFormat& format)
{
    const auto info = Listed(id);
    return info ? info->nearestFormat(format) : QAudioFormat();
}

// Does not check the format; the caller settles it beforehand with IsFormatSupported or
// NearestFormat.
std::unique_ptr<IAudioInputStream> CQtAudioInputBackend::Create(const QString& id, const QAudioFormat& format)
{
    const auto info = Listed(id);
    if (!info)
        return nullptr;
    return std::make_unique<CQtAudioInputStream>(*info, format);
}

// Each field is set because the format is compared as a whole elsewhere. A frame is 2 × 4 = 8
// bytes, which makes 384000 bytes a second.
QAudioFormat CVirtualMicrophoneBackend::DeviceFormat()
{
    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(2);
    format.setSampleSize(32);
    format.setCodec(QStringLiteral("audio/pcm"));
    format.setByteOrder(QAudioFormat::LittleEndian);
    format.setSampleType(QAudioFormat::Float);
    return format;
}

QList<SAudioInputInfo> CVirtualMicrophoneBackend::Inputs()
{
    QList<SAudioInputInfo> inputs;
    for (AudioObjectID device : AudioDevices()) {
        if (!HasInputStreams(device))
            continue;
        const QString uid = DeviceText(device, kAudioDevicePropertyDeviceUID);
        // A device without a UID is left out, since Start could not find it again; one without a
        // name is still listed.
        if (!uid.isEmpty())
            inputs.append({DeviceText(device, kAudioObjectPropertyName), uid, 0});
    }
    return inputs;
}

// Needs an exact match: the same layout at 44100 Hz is refused, and NearestFormat then offers the
// device format.
bool CVirtualMicrophoneBackend::IsFormatSupported(const QString&, const QAudioFormat& format)
{
    return format == DeviceFormat();
}

QAudioFormat CVirtualMicrophoneBackend::NearestFormat(const QString&, const QAudioFormat&)
{
    return DeviceFormat();
}

// The id is not looked up here. Start resolves it, so a device that has gone in the meantime is
// noticed then and logged.
std::unique_ptr<IAudioInputStream> CVirtualMicrophoneBackend::Create(const QString& id,
                                                                     const QAudioFormat& format)
{
    if (format != DeviceFormat())
        return nullptr;
    return std::make_unique<CVirtualMicrophoneStream>(id.toStdString(), format);
}
