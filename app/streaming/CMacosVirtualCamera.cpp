/*
 * Manages virtual cameras with their microphones, one record per identifier in a map guarded by
 * m_Mutex. Creating a camera only adds a record and sends the command; the device-list listeners
 * connect the record once its devices appear. From then on pictures go into the camera's sink
 * queue and sound into the ring given to playback. Listener results are gathered as SCall entries
 * under the lock and reported to the observer after it is released. Records leave the map under
 * the lock but are torn down without it.
 */
#include "streaming/CMacosVirtualCamera.h"

#include <unistd.h>

#include "PyxaAudioBundle.h"
#include "base/FmtTxt.h"
#include "streaming/PlugInCommands.h"

namespace {

void Info(const base::CFmtTxt<>& text)
{
    base::LogRecord(text, logrec_info);
}

} // namespace

CMacosVirtualCamera::SOptions CMacosVirtualCamera::DefaultOptions()
{
    return SOptions{PYXA_CAMERA_EXTENSION_ID, PYXA_AUDIO_BUNDLE_ID, false};
}

// The unnamed string is ignored. A missing camera endpoint is only logged and the object still
// comes into being, so Create asks for the endpoint afterwards and turns its absence into null.
CMacosVirtualCamera::CMacosVirtualCamera(const std::string&, IObserver& observer, SOptions options)
    : m_Observer(observer), m_Options(std::move(options))
{
    if (!Init())
        base::LogRecord(base::CFmtTxt<>("NO PLUGINS FOUND"), logrec_error);
}

std::unique_ptr<IVirtualDeviceFacade> CMacosVirtualCamera::Create(IObserver& observer, SOptions options)
{
    auto facade = std::make_unique<CMacosVirtualCamera>("", observer, std::move(options));
    if (!facade->HasCameraEndpoint())
        return nullptr;
    return facade;
}

CMacosVirtualCamera::~CMacosVirtualCamera()
{
    // Listeners first, without the lock: one may be waiting for it.
    if (m_AudioListener)
        CoreAudioHelper::RemoveDevicesListener(this);
    if (m_CameraListener)
        CMIOHelper::RemoveDevicesListener(this);
    std::map<std::string, Record> devices;
    {
        // Swapping the map out keeps the lock short: callers that come next find no devices, while
        // the records live on in the local map until their teardown is done.
        std::lock_guard<std::mutex> lock(m_Mutex);
        devices.swap(m_Devices);
    }
    // Only the local connections are closed here; unlike DestroyAllCameras, the destructor sends
    // the plug-ins no command.
    for (auto& entry : devices)
        Teardown(*entry.second);
}

bool CMacosVirtualCamera::Init()
{
    Info(base::CFmtTxt<>(m_Options.cameraPlugIn ? "Get CMIO plugin" : "Get extension bundle"));
    m_CameraEndpoint = CMIOHelper::GetExtensionProvider(m_Options.cameraBundleID);
    m_AudioPlugIn = CoreAudioHelper::GetAudioPlugin(m_Options.audioBundleID);
    // The same command, carrying this process's id, introduces the application to both plug-ins.
    NSRef<NSDictionary> connect = plugin_commands::Connect(int32_t(getpid()));
    if (m_AudioPlugIn) {
        CoreAudioHelper::SendCommand(m_AudioPlugIn, connect.get());
        // The flag records that the listener really went in, so the destructor removes only what
        // was added. A missing audio plug-in doesn't fail Init; a missing camera endpoint does.
        m_AudioListener = CoreAudioHelper::AddDevicesListener(this) == kAudioHardwareNoError;
    }
    if (m_CameraEndpoint) {
        CMIOHelper::SendCommand(m_CameraEndpoint, connect.get());
        m_CameraListener = CMIOHelper::AddDevicesListener(this) == kCMIOHardwareNoError;
        return true;
    }
    // Without a camera endpoint nothing is driven, the microphone included.
    if (m_AudioListener)
        CoreAudioHelper::RemoveDevicesListener(this);
    m_AudioListener = false;
    m_AudioPlugIn = 0;
    return false;
}

void CMacosVirtualCamera::CreateCamera(const std::string& displayName, const std::string& identifier,
                                       const std::vector<uint32_t>& resolutions, int64_t anchorNs)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The record goes in before the command because a device-list notification connects only the
    // identifiers it finds in the map. For a known identifier the existing record and its
    // connections stay and the new anchor goes unused, but the command is sent again.
    if (!m_Devices.count(identifier))
        m_Devices.emplace(identifier, std::make_unique<SVirtualDevice>(anchorNs, m_Clock));
    NSRef<NSDictionary> command = plugin_commands::CreateDevice(displayName, identifier, resolutions);
    Info(base::CFmtTxt<>("CMIO CreateCamera result %0% ")
             .Arg(CMIOHelper::SendCommand(m_CameraEndpoint, command.get())));
    Info(base::CFmtTxt<>("Audio CreateCamera result %0%")
             .Arg(CoreAudioHelper::SendCommand(m_AudioPlugIn, command.get())));
}

void CMacosVirtualCamera::DestroyCamera(const std::string& identifier)
{
    Record record;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Devices.find(identifier);
        if (it == m_Devices.end())
            return;
        // Once the record is out of the map, no push or notification can find it, and teardown can
        // go on without the lock.
        record = std::move(it->second);
        m_Devices.erase(it);
    }
    Teardown(*record);
    // Streams, listeners and playback are closed and the record freed before the plug-ins are told
    // to destroy the device. An unknown identifier has returned above without any command.
    record.reset();
    NSRef<NSDictionary> command = plugin_commands::DestroyDevice(identifier);
    Info(base::CFmtTxt<>("CMIO DestroyCamera result %0%")
             .Arg(CMIOHelper::SendCommand(m_CameraEndpoint, command.get())));
    Info(base::CFmtTxt<>("Audio DestroyCamera result %0%")
             .Arg(CoreAudioHelper::SendCommand(m_AudioPlugIn, command.get())));
}

void CMacosVirtualCamera::DestroyAllCameras()
{
    std::map<std::string, Record> devices;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        devices.swap(m_Devices);
    }
    for (auto& entry : devices)
        Teardown(*entry.second);
    devices.clear();
    // This goes out even when the map was empty, since the command names no identifier.
    NSRef<NSDictionary> command = plugin_commands::DestroyAllDevices();
    Info(base::CFmtTxt<>("CMIO DestroyAllCameras result %0%")
             .Arg(CMIOHelper::SendCommand(m_CameraEndpoint, command.get())));
    Info(base::CFmtTxt<>("Audio DestroyAllCameras result %0%")
             .Arg(CoreAudioHelper::SendCommand(m_AudioPlugIn, command.get())));
}

// Expects a record already taken out of the map and a caller who doesn't hold m_Mutex, because a
// listener callback may be waiting for that lock. Each step has its own test, so a record that was
// only partly connected can be torn down too.
void CMacosVirtualCamera::Teardown(SVirtualDevice& record)
{
    if (record.sinkQueue)
        CMIOHelper::StopSinkStream(record.cameraDevice, record.sinkStream, record.sinkQueue);
    if (record.runningListener)
        CoreAudioHelper::RemoveRunningListener(record.microphoneDevice, this);
    // Playback was given a pointer to the record's ring, so it has to end before the record is
    // freed.
    if (record.playoutDevice)
        CoreAudioHelper::StopPlayback(record.playoutDevice, record.playoutCallback);
    if (record.formatListener)
        CMIOHelper::RemoveActiveFormatListener(record.cameraDevice, this);
    record.runningListener = record.formatListener = false;
}

void CMacosVirtualCamera::PushVideoFrame(const std::string& identifier, CVPixelBufferRef picture, int64_t,
                                         int64_t presentationNs, uint32_t& dropCount, bool firstPicture)
{
    // Held for the whole push: a record leaves the map under this lock before its queue is
    // released, so the queue can't vanish halfway.
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Devices.find(identifier);
    if (it == m_Devices.end()) {
        Info(base::CFmtTxt<>("No such device %0%").Arg(identifier));
        return;
    }
    SVirtualDevice& record = *it->second;
    // Format 7 is the value that OnActiveFormatChanged reports as a stop. No picture is queued
    // then, and `dropCount` keeps the caller's value.
    if (record.activeFormat == 7)
        return;
    // The first picture empties the queue of older samples. While the sink queue is null, the call
    // returns without advancing the record's time or sequence.
    CMIOHelper::PushFrame(picture, presentationNs, record.nextTime, record.sequence, record.sinkQueue,
                          firstPicture);
    dropCount = CMIOHelper::GetDropCount(record.cameraDevice);
}

void CMacosVirtualCamera::PushAudio(const std::string& identifier, int64_t sampleTime, uint64_t,
                                    uint64_t frameCount, const float* samples, uint64_t byteCount)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Devices.find(identifier);
    if (it == m_Devices.end()) {
        Info(base::CFmtTxt<>("No such device %0%").Arg(identifier));
        return;
    }
    // The ring belongs to the record rather than to the audio device, so samples are accepted even
    // before playback has started.
    it->second->ring.Write(sampleTime, frameCount, samples, byteCount);
}

void CMacosVirtualCamera::ResetDrops()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto& entry : m_Devices)
        CMIOHelper::ResetDropCount(entry.second->cameraDevice);
}

// The notification doesn't tell which device came or went, so each record without a camera gets
// another try.
void CMacosVirtualCamera::OnCameraDevicesChanged()
{
    std::vector<SCall> calls;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& entry : m_Devices)
            if (!entry.second->IsCameraConnected())
                ConnectCamera_locked(entry.first, *entry.second, calls);
    }
    Report(calls);
}

void CMacosVirtualCamera::ConnectCamera_locked(const std::string& identifier, SVirtualDevice& record,
                                               std::vector<SCall>& calls)
{
    CMIOStreamID sink = 0, source = 0;
    const CMIODeviceID device = CMIOHelper::GetDeviceIds(m_CameraEndpoint, identifier, sink, source);
    // A device of another plug-in, or one without its sink yet, is tried again at the next change.
    if (device == 0 || sink == 0 || source == 0)
        return;
    // A camera can come back under a new device id. The listener on the old id has to go before
    // that id is overwritten, or it could no longer be removed.
    if (record.formatListener && record.cameraDevice != device) {
        CMIOHelper::RemoveActiveFormatListener(record.cameraDevice, this);
        record.formatListener = false;
    }
    record.cameraDevice = device;
    record.sinkStream = sink;
    record.sourceStream = source;
    // A listener left from an earlier try is kept, so a retry only starts the stream again and
    // doesn't report a second start.
    if (!record.formatListener) {
        uint32_t format = 0;
        const OSStatus status =
            CMIOHelper::AddActiveFormatListener(device, this, format, record.formatListener);
        record.activeFormat = status == kCMIOHardwareNoError ? format : 0;
        // The listener tells only of later changes, so a format already active is reported here. A
        // format of 3 gives a start with 3, while 0 and 7 give none.
        if (record.activeFormat != 0 && record.activeFormat != 7)
            calls.push_back({true, identifier, int(record.activeFormat), 0});
    }
    CMIOHelper::StartSinkStream(device, sink, record.sinkQueue);
}

void CMacosVirtualCamera::OnAudioDevicesChanged()
{
    std::vector<SCall> calls;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& entry : m_Devices)
            if (!entry.second->IsAudioConnected())
                ConnectAudio_locked(entry.first, *entry.second, calls);
    }
    Report(calls);
}

void CMacosVirtualCamera::ConnectAudio_locked(const std::string& identifier, SVirtualDevice& record,
                                              std::vector<SCall>& calls)
{
    if (!CoreAudioHelper::ConnectToAudioDevice(identifier, record.playoutDevice, record.microphoneDevice))
        return;
    // Playback keeps the ring's address. The record sits on the heap behind the map's pointer, so
    // that address stays the same when the map is swapped or the record moved out.
    CoreAudioHelper::StartPlayback(record.playoutDevice, &record.ring, record.playoutCallback);
    if (record.runningListener)
        return;
    bool running = false;
    record.runningListener =
        CoreAudioHelper::AddRunningListener(record.microphoneDevice, this, running) == kAudioHardwareNoError;
    // A microphone already in use when the listener is added would bring no change to hear of, so
    // its start is reported here. The last value, the client kind, is 1 for the microphone and 0
    // for the camera.
    if (running)
        calls.push_back({true, identifier, 0, 1});
}

void CMacosVirtualCamera::OnActiveFormatChanged(CMIODeviceID device, uint32_t value)
{
    std::vector<SCall> calls;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& entry : m_Devices) {
            SVirtualDevice& record = *entry.second;
            if (record.cameraDevice != device)
                continue;
            if (value == 7) {
                record.activeFormat = 7;
                calls.push_back({false, entry.first, 0, 0});
            } else {
                // A new format is reported as a stop followed by a start: going from 3 to 5 gives
                // a stop and a start with 5. A repeated 5 gives only the start, and 7 only a stop.
                if (value != record.activeFormat) {
                    record.activeFormat = value;
                    calls.push_back({false, entry.first, 0, 0});
                }
                calls.push_back({true, entry.first, int(value), 0});
            }
        }
    }
    Report(calls);
}

void CMacosVirtualCamera::OnDeviceRunningChanged(AudioObjectID device, bool running)
{
    std::vector<SCall> calls;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& entry : m_Devices)
            if (entry.second->microphoneDevice == device)
                calls.push_back({running, entry.first, 0, 1});
    }
    Report(calls);
}

// The sessions manager takes its own lock in these, and other threads call in here holding it.
void CMacosVirtualCamera::Report(const std::vector<SCall>& calls)
{
    // The calls go out in the order they were gathered, which a change of format relies on for its
    // stop to come before its start.
    for (const SCall& call : calls) {
        if (call.start)
            m_Observer.DeviceStreamStart(call.identifier, call.format, call.clientKind);
        else
            m_Observer.DeviceStreamStop(call.identifier, call.clientKind);
    }
}
