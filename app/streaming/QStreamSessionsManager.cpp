/*
 * Keeps a map from camera id to its stream session, the client applications reading it and its
 * stop timer, guarded by m_Mutex. Start and stop calls from the virtual devices change the set of
 * clients: the first started client starts the stream, and when the last one leaves a delayed
 * timer is armed whose timeout stops it. Decoded pictures bypass m_Mutex and go straight to the
 * facade, while m_FirstFrameSeen decides whether the animation thread may still push placeholders.
 * InitVirtualCamera has to succeed before AddDevice, since a camera is announced as a virtual
 * device only if a facade exists at that moment.
 */
#include "streaming/QStreamSessionsManager.h"

#include <QDateTime>
#include <QFile>
#include <QMetaObject>
#include <QResource>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <CoreMedia/CoreMedia.h>
#include <VideoToolbox/VideoToolbox.h>

#include "CVideoResolution.h"
#include "base/FmtTxt.h"
#include "base/QueuedHandOff.h"
#include "resources/AppResources.h"
#include "streaming/StreamTiming.h"

namespace {

void Log(logrec level, const QString& text)
{
    // The bytes stay in a local so that the pointer passed on remains valid during the call, and
    // the size counts UTF-8 bytes, which can exceed the number of characters.
    const QByteArray utf8 = text.toUtf8();
    strnlog(level, utf8.constData(), static_cast<unsigned long>(utf8.size()));
}

QString Now()
{
    return QDateTime::currentDateTime().toString("yyyy-MM-dd  HH:mm:ss.zzz");
}

// Re-emits a session's signal from the manager, queued, while the session still exists.
template <class... Args>
void Forward(QStreamSession* session, void (QStreamSession::*from)(Args...), QStreamSessionsManager* manager,
             void (QStreamSessionsManager::*to)(Args...), const std::weak_ptr<QStreamSession>& alive)
{
    // The manager is the context object, so the lambda runs in its thread. Destroying the session
    // breaks the connection but does not take back calls already posted, which is why the weak
    // pointer is tested on delivery and not when the signal is emitted.
    QObject::connect(
        session, from, manager,
        [manager, to, alive](Args... args) {
            if (!alive.expired())
                (manager->*to)(args...);
        },
        Qt::QueuedConnection);
}

// A 4:2:0 HEVC stream description of a small picture, to ask the decoder layer whether it can
// decode H.265 in hardware.
const uint8_t c_Vps[] = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0xc0, 0x00, 0x00, 0x03, 0x00,
                         0x80, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x99, 0xac, 0x09};
const uint8_t c_Sps[] = {0x42, 0x01, 0x01, 0x01, 0xc0, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x03, 0x00,
                         0x00, 0x03, 0x00, 0x99, 0xa0, 0x06, 0xa2, 0x01, 0xe1, 0xfe, 0x6a, 0xee, 0xd4, 0xdd,
                         0xdc, 0x97, 0x58, 0x08, 0x08, 0x00, 0x00, 0x1f, 0x48, 0x00, 0x03, 0xa9, 0x80, 0x40};
const uint8_t c_Pps[] = {0x44, 0x01, 0xc1, 0x72, 0xb0, 0x30, 0x68, 0xd2, 0x40};

// Fills the callback slot of the session made in CheckH265Availability, which is never given a
// frame to decode.
void IgnoreDecodedFrame(void*, void*, OSStatus, VTDecodeInfoFlags, CVImageBufferRef, CMTime, CMTime) {}

} // namespace

QStreamSessionsManager::QStreamSessionsManager(QObject* parent)
    : QStreamSessionsManager(SDependencies{}, parent)
{
}

QStreamSessionsManager::QStreamSessionsManager(SDependencies dependencies, QObject* parent)
    : QObject(parent), m_Dependencies(std::move(dependencies))
{
    // A supplied check replaces the real probe entirely. The answer is fixed for the manager's
    // lifetime and handed to each session as macDecodesH265.
    m_H265Available = m_Dependencies.checkH265 ? m_Dependencies.checkH265() : CheckH265Availability();
    Log(logrec_info, QString("[%1] [QStreamSessionsManager::%2]: hevc_available: %3")
                         .arg(Now(), "QStreamSessionsManager")
                         .arg(m_H265Available ? 1 : 0));
    // sessionConnected carries this type through a queued connection, which copies its arguments
    // by means of their registered meta type.
    qRegisterMetaType<std::shared_ptr<wireless::Device>>("std::shared_ptr<wireless::Device>");
    // Comes last because the thread uses this object as its host. LoadAnimations is evaluated
    // first and throws when an animation cannot be loaded, so in that case construction fails
    // before there is a thread.
    m_AnimationThread = std::make_unique<CFrameAnimationThread>(
        static_cast<animation::IPlaceholderHost&>(*this), LoadAnimations());
}

QStreamSessionsManager::~QStreamSessionsManager()
{
    // The animation thread walks m_Devices and pushes through the facade, so it has to be gone
    // before either is taken apart.
    m_AnimationThread.reset();
    DeviceMap devices;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // From here on a late DeviceStreamStart or DeviceStreamStop finds no camera and returns,
        // while the sessions live on in the local map until it is cleared.
        devices.swap(m_Devices);
    }
    // Sessions end outside the lock: their decoder threads may still try it meanwhile.
    devices.clear();
    // Only after the sessions are gone, because their decoder threads read m_Facade without a
    // lock. The shared pointer is set to null before the object behind it is destroyed.
    if (IVirtualDeviceFacade* facade = Facade()) {
        facade->DestroyAllCameras();
        m_Facade.store(nullptr, std::memory_order_release);
        m_OwnedFacade.reset();
    }
}

bool QStreamSessionsManager::CheckH265Availability()
{
    // This answer is only logged. The returned value depends on whether a decoding session can
    // really be created.
    const bool hardware = VTIsHardwareDecodeSupported(kCMVideoCodecType_HEVC);
    const uint8_t* sets[] = {c_Vps, c_Sps, c_Pps};
    const size_t sizes[] = {sizeof c_Vps, sizeof c_Sps, sizeof c_Pps};
    CMVideoFormatDescriptionRef description = nullptr;
    bool available = false;
    // The 3 is the number of parameter sets, in the order VPS, SPS, PPS, and the 4 is the byte
    // length of the size prefix in front of each NAL unit.
    if (CMVideoFormatDescriptionCreateFromHEVCParameterSets(nullptr, 3, sets, sizes, 4, nullptr,
                                                            &description) == noErr) {
        // Without this requirement VideoToolbox could fall back to a software decoder, and a
        // successful creation would say nothing about the hardware.
        const void* keys[] = {kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder};
        const void* values[] = {kCFBooleanTrue};
        CFDictionaryRef decoderOptions = CFDictionaryCreate(
            nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        VTDecompressionOutputCallbackRecord callback{IgnoreDecodedFrame, nullptr};
        VTDecompressionSessionRef session = nullptr;
        available = VTDecompressionSessionCreate(nullptr, description, decoderOptions, nullptr, &callback,
                                                 &session) == noErr;
        // The session is invalidated before its reference is released. The dictionary and the
        // description come from Create functions too, so this method owns and releases them as
        // well.
        if (session) {
            VTDecompressionSessionInvalidate(session);
            CFRelease(session);
        }
        CFRelease(decoderOptions);
        CFRelease(description);
    }
    Log(logrec_info, QString("[QVirtualCamera::%1]: H265  %2 available  [hardware support : %3]")
                         .arg("CheckH265Availability", available ? "" : "not", hardware ? "YES" : "NO"));
    return available;
}

// Builds the set keyed by format value, the same values that SDeviceEntry::format holds. All three
// files are required: the first one that fails to load ends the method with an exception.
animation::AnimationSet QStreamSessionsManager::LoadAnimations()
{
    InitAppResources();
    animation::AnimationSet animations;
    const struct
    {
        uint32_t format;
        const char* name;
    } files[] = {{VideoResolutionType1080p, "1080p"},
                 {VideoResolutionType720p, "720p"},
                 {VideoResolutionType480p, "480p"}};
    for (const auto& file : files) {
        // The file name is appended directly, so the folder must end in a slash:
        // ":/animation/images/" and "1080p" give ":/animation/images/animation_1080p.bin".
        const QString path = m_Dependencies.animationFolder + QString("animation_%1.bin").arg(file.name);
        const SVideoResolution row = CVideoResolution::forType(VideoResolutionType(file.format));
        // Stays the reported reason when the file cannot be opened or has no bytes, since the
        // parser that would replace it is not called then.
        std::string error = "empty";
        std::shared_ptr<const animation::CAnimationFile> animation;
        // A resource compiled in uncompressed is read where it lies, not copied.
        const QResource compiled(path);
        // For a compressed resource, data() would be the packed bytes, so those go through QFile,
        // which unpacks them. Files in an ordinary folder take that way too, as they are not valid
        // resources.
        if (compiled.isValid() && compiled.compressionAlgorithm() == QResource::NoCompression &&
            compiled.data() && compiled.size() > 0) {
            animation = animation::CAnimationFile::OpenInPlace(
                compiled.data(), size_t(compiled.size()), uint32_t(row.width), uint32_t(row.height), error);
        } else {
            QFile resource(path);
            QByteArray data;
            if (resource.open(QIODevice::ReadOnly))
                data = resource.readAll();
            if (!data.isEmpty())
                animation = animation::CAnimationFile::Open(std::vector<uint8_t>(data.begin(), data.end()),
                                                            uint32_t(row.width), uint32_t(row.height), error);
        }
        if (!animation) {
            Log(logrec_error,
                QString("QStreamSessionsManager: %1: %2").arg(path, QString::fromStdString(error)));
            throw std::runtime_error(std::string("QStreamSessionsManager: Can't load ") + file.name +
                                     " animation binary");
        }
        animations[file.format] = std::move(animation);
    }
    return animations;
}

void QStreamSessionsManager::InitVirtualCamera()
{
    // A second call after a success does nothing, while after a failed attempt a later call tries
    // again.
    if (Facade())
        return;
    std::unique_ptr<IVirtualDeviceFacade> facade;
    // An exception from the factory counts as having no virtual devices; only types derived from
    // std::exception are caught.
    try {
        if (m_Dependencies.createFacade)
            facade = m_Dependencies.createFacade(*this);
    } catch (const std::exception&) {
        facade.reset();
    }
    if (!facade) {
        Log(logrec_info, "Extensions/Plugins haven't been found");
        return;
    }
    m_OwnedFacade = std::move(facade);
    // Published only once the owner holds the finished object. The release store pairs with the
    // acquire load in Facade(), so a decoder thread that sees the pointer also sees the object
    // fully built.
    m_Facade.store(m_OwnedFacade.get(), std::memory_order_release);
}

bool QStreamSessionsManager::IsVirtualCameraAvailable() const
{
    return Facade() != nullptr;
}

void QStreamSessionsManager::SetForce1080(bool force)
{
    // Read only in AddDevice, so a change affects cameras added later and not the ones already
    // known.
    m_Force1080 = force;
}

// Registers a camera in a fixed order: session, signal forwarding, map entry with the virtual
// device, statistics timer. It has to run on the manager's thread, because startTimer and the stop
// timer made here belong to the thread's event loop. An id that is already known is left as it is,
// so new addresses or a new password passed for it are ignored.
void QStreamSessionsManager::AddDevice(QString id, QString name, QHostAddress cameraAddress,
                                       quint16 controlPort, QHostAddress localAddress, DeviceType cameraType,
                                       QString osText, QString password, QByteArray certificatePin,
                                       bool disconnectAll, bool autoConnect, bool cameraSupportsH265,
                                       cameraman::EServiceType family)
{
    Log(logrec_info, QString("QStreamSessionsManager::%1: AddDevice ip=%2:%3 local_ip=%4")
                         .arg("AddDevice", cameraAddress.toString())
                         .arg(controlPort)
                         .arg(localAddress.toString()));
    const std::vector<uint32_t> resolutions =
        m_Force1080 ? std::vector<uint32_t>{VideoResolutionType1080p}
                    : std::vector<uint32_t>{VideoResolutionType1080p, VideoResolutionType720p,
                                            VideoResolutionType480p};
    // One reading serves as the session's clockBase and as the creation time of the virtual device
    // and the entry, so they share the same zero point.
    const int64_t createdNs = int64_t(m_Clock.NowNs());
    const std::string key = id.toStdString();
    {
        // The lock covers only the lookup and is free again while the session is being
        // constructed.
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Devices.count(key))
            return;
    }
    auto stopTimer = std::make_shared<QTimer>();
    connect(stopTimer.get(), &QTimer::timeout, this, [this, id] { ShutdownTimerStop(id); });
    // The session first: when it cannot be made, no virtual device is announced for it and the
    // camera stays unknown.
    std::shared_ptr<QStreamSession> session;
    try {
        QStreamSession::SConfig config;
        config.name = id;
        config.cameraAddress = cameraAddress;
        config.controlPort = controlPort;
        config.localAddress = localAddress;
        // Sessions start at the lowest of the announced formats; ChangeResolution_locked switches
        // once a client's request calls for another.
        config.format = VideoResolutionType480p;
        config.frameObserver = this;
        config.clockBase = createdNs;
        config.family = family;
        config.cameraType = cameraType;
        config.osText = osText;
        config.latencyMs = m_Latency.load();
        config.password = password;
        config.certificatePin = certificatePin;
        config.disconnectAll = disconnectAll;
        config.autoConnect = autoConnect;
        config.cameraSupportsH265 = cameraSupportsH265;
        config.macDecodesH265 = m_H265Available;
        session = std::make_shared<QStreamSession>(config, this);
    } catch (const std::exception& e) {
        Log(logrec_error, QString("%1: no stream session for device %2: %3").arg("AddDevice", id, e.what()));
        return;
    }
    // Queued, and dropped when they arrive after the session was removed: a removed camera's
    // last reports must not reach whatever its id names by then (a new session of that camera).
    const std::weak_ptr<QStreamSession> alive = session;
    Forward(session.get(), &QStreamSession::sessionConnected, this, &QStreamSessionsManager::sessionConnected,
            alive);
    Forward(session.get(), &QStreamSession::sessionDisconnected, this,
            &QStreamSessionsManager::sessionDisconnected, alive);
    Forward(session.get(), &QStreamSession::sessionReconnecting, this,
            &QStreamSessionsManager::sessionReconnecting, alive);
    Forward(session.get(), &QStreamSession::sessionError, this, &QStreamSessionsManager::sessionError, alive);
    Forward(session.get(), &QStreamSession::sessionAuthorized, this,
            &QStreamSessionsManager::sessionAuthorized, alive);
    Forward(session.get(), &QStreamSession::sessionSyncStats, this, &QStreamSessionsManager::sessionSyncStats,
            alive);
    Forward(session.get(), &QStreamSession::sessionAudioStats, this,
            &QStreamSessionsManager::sessionAudioStats, alive);
    Forward(session.get(), &QStreamSession::sessionVideoStats, this,
            &QStreamSessionsManager::sessionVideoStats, alive);
    Forward(session.get(), &QStreamSession::sessionShouldDisconnect, this,
            &QStreamSessionsManager::sessionShouldDisconnect, alive);
    Forward(session.get(), &QStreamSession::sessionCertificate, this,
            &QStreamSessionsManager::sessionCertificate, alive);
    // Usage events carry no camera id; the last one comes from the session's destruction.
    connect(session.get(), &QStreamSession::sessionVideoStarted, this,
            &QStreamSessionsManager::sessionVideoStarted, Qt::QueuedConnection);
    // Connected directly and not through Forward: by the time a signal sent during the session's
    // destruction is delivered, the weak pointer has expired and the report would be dropped.
    connect(session.get(), &QStreamSession::sessionVideoStopped, this,
            &QStreamSessionsManager::sessionVideoStopped, Qt::QueuedConnection);
    {
        // The entry is filled and the virtual device created under one lock, so a
        // DeviceStreamStart from a listener thread waits and then finds the entry with its
        // session. CreateCamera must therefore not call the observer back on this same thread, as
        // m_Mutex is not recursive.
        std::lock_guard<std::mutex> lock(m_Mutex);
        SDeviceEntry& entry = m_Devices[key];
        entry.cameraAddress = cameraAddress;
        entry.controlPort = controlPort;
        entry.localAddress = localAddress;
        entry.password = password;
        entry.disconnectAll = disconnectAll;
        entry.autoConnect = autoConnect;
        entry.cameraSupportsH265 = cameraSupportsH265;
        entry.createdNs = createdNs;
        entry.session = std::move(session);
        entry.stopTimer = std::move(stopTimer);
        if (IVirtualDeviceFacade* facade = Facade())
            facade->CreateCamera((name + " (Wireless)").toStdString(), key, resolutions, createdNs);
    }
    // The first camera starts the timer, and the direct call gives figures at once instead of
    // after the first 4000 ms. This stands outside the block above because StatisticsPass takes
    // m_Mutex itself.
    if (m_StatisticsTimer == 0) {
        m_StatisticsTimer = startTimer(c_StatisticsPeriodMs, Qt::CoarseTimer);
        StatisticsPass();
    }
}

void QStreamSessionsManager::RemoveDevice(QString id)
{
    const std::string key = id.toStdString();
    DeviceMap::node_type removed;
    bool empty = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Extracting moves the whole entry out of the map without destroying it, so other threads
        // stop finding the camera while its session is still alive.
        removed = m_Devices.extract(key);
        empty = m_Devices.empty();
    }
    if (removed.empty())
        return;
    // The session ends outside the lock, so that a session slow to end holds up nobody else.
    removed = {};
    // Done after the session has ended, since a last picture from it could mark the id as seen
    // again and a camera added later under that id would get no placeholder.
    ClearFirstFrame(key);
    if (IVirtualDeviceFacade* facade = Facade())
        facade->DestroyCamera(key);
    // Uses the emptiness noted under the lock. Resetting the id to 0 lets the next AddDevice start
    // the timer again.
    if (empty && m_StatisticsTimer != 0) {
        killTimer(m_StatisticsTimer);
        m_StatisticsTimer = 0;
    }
}

void QStreamSessionsManager::AuthorizeDevice(QString id, QString password)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Devices.find(id.toStdString());
    if (it == m_Devices.end()) {
        Log(logrec_info, QString("%1: Error, no device %2").arg("AuthorizeDevice", id));
        return;
    }
    if (!it->second.session) {
        Log(logrec_info, QString("%1: Error, no stream session for device %2").arg("AuthorizeDevice", id));
        return;
    }
    it->second.password = password;
    // Called with m_Mutex held. The session's signals reach the manager queued, so its answer
    // cannot re-enter the manager during this call.
    it->second.session->Authorize(password);
}

// Returns the first id in the map's sort order whose entry has a session, whether or not that
// session has reached its camera. With cameras "a" and "b" the result is "a"; with none it is a
// null string.
QString QStreamSessionsManager::GetConnectedDeviceId()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& [id, entry] : m_Devices) {
        if (entry.session)
            return QString::fromStdString(id);
    }
    return QString();
}

bool QStreamSessionsManager::HasStartedClients()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& entry : m_Devices) {
        for (const auto& client : entry.second.clients) {
            if (client.second.started)
                return true;
        }
    }
    return false;
}

void QStreamSessionsManager::ResetFirstFrame(QString id)
{
    ClearFirstFrame(id.toStdString());
}

// Makes the camera count as waiting again: placeholders resume if it has clients, and its next
// picture is treated as the first. Callers may hold m_Mutex, but not m_FirstFrameMutex.
void QStreamSessionsManager::ClearFirstFrame(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_FirstFrameMutex);
    m_FirstFrameSeen.erase(id);
}

void QStreamSessionsManager::SetLatency(int latency)
{
    // Stored as given: the sessions bound it where they read it.
    m_Latency.store(latency);
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto& entry : m_Devices) {
        if (entry.second.session)
            entry.second.session->SetLatency(latency);
    }
}

void QStreamSessionsManager::SetStreamStopDelay(int delay)
{
    // A negative delay becomes 0, so -5 means stopping as soon as the event loop gets to it. The
    // value is read when a stop is posted, and a timer already running keeps its old delay.
    m_StreamStopDelayMs.store(std::max(0, delay));
}

void QStreamSessionsManager::ResetDebugInfo()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (IVirtualDeviceFacade* facade = Facade())
        facade->ResetDrops();
    for (auto& entry : m_Devices) {
        if (entry.second.session)
            entry.second.session->ResetDebugInfo();
    }
}

void QStreamSessionsManager::DeviceStreamStart(const std::string& identifier, int format, int64_t clientKind)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Devices.find(identifier);
    if (it == m_Devices.end()) {
        base::LogRecord(base::CFmtTxt<>("%0%: invalid pyxa id %1%").Arg("DeviceStreamStart").Arg(identifier),
                        logrec_error);
        return;
    }
    SDeviceEntry& entry = it->second;
    SClient& client = entry.clients[clientKind];
    // A client kind counts once per camera. A repeated start is ignored along with its format, so
    // a client has to stop before it can ask for a different one.
    if (client.started) {
        base::LogRecord(
            base::CFmtTxt<>("%0%: Error this client has been already started ").Arg("DeviceStreamStart"),
            logrec_info);
        return;
    }
    client.started = true;
    client.format = uint32_t(format);
    base::LogRecord(base::CFmtTxt<>("%0%: %1% request %2% ")
                        .Arg("DeviceStreamStart")
                        .Arg(identifier)
                        .Arg(streaming::FormatName(format).toStdString()),
                    logrec_debug);
    // The timer lives on the main thread; a stop posted for a timer that does not run is harmless.
    QMetaObject::invokeMethod(entry.stopTimer.get(), "stop", Qt::QueuedConnection);
    // Done for each new client, before the check for others, so that a further client can raise
    // the format of a running stream and a new stream starts with the right one.
    ChangeResolution_locked(identifier);
    for (const auto& other : entry.clients) {
        if (other.first != clientKind && other.second.started)
            return;
    }
    if (!entry.session) {
        base::LogRecord(base::CFmtTxt<>("%0%: Invalid stream session for device %1%")
                            .Arg("DeviceStreamStart")
                            .Arg(identifier),
                        logrec_info);
        return;
    }
    // Clearing comes before the start so that the new stream's first picture is recognised as
    // such. A client returning within the stop delay also gets here, so StartStream can be called
    // on a stream that was never stopped.
    ClearFirstFrame(identifier);
    entry.session->StartStream();
}

void QStreamSessionsManager::DeviceStreamStop(const std::string& identifier, int64_t clientKind)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Devices.find(identifier);
    if (it == m_Devices.end()) {
        base::LogRecord(
            base::CFmtTxt<>("%0%: No such camera %1% !!!!").Arg("DeviceStreamStop").Arg(identifier),
            logrec_error);
        return;
    }
    SDeviceEntry& entry = it->second;
    // A stop from a client that is not registered ends here, so a repeated stop does not arm the
    // timer again.
    if (!entry.clients.erase(clientKind))
        return;
    base::LogRecord(base::CFmtTxt<>("%0%: %1% client_count=%2%")
                        .Arg("DeviceStreamStop")
                        .Arg(identifier)
                        .Arg(uint64_t(entry.clients.size())),
                    logrec_debug);
    for (const auto& other : entry.clients) {
        if (other.second.started) {
            // The stream goes on for the others, but the format may drop if the client that left
            // had asked for the highest one.
            ChangeResolution_locked(identifier);
            return;
        }
    }
    if (!entry.session) {
        base::LogRecord(base::CFmtTxt<>("%0%: Invalid stream session for device %1%")
                            .Arg("DeviceStreamStop")
                            .Arg(identifier),
                        logrec_info);
        return;
    }
    QTimer* timer = entry.stopTimer.get();
    base::CQueuedHandOff handOff(timer);
    // A QTimer has to be started in its own thread, and this runs on a listener thread. With the
    // timer as context object, Qt discards the call if the timer is destroyed first, so the
    // captured pointer is not used after that.
    QMetaObject::invokeMethod(
        timer,
        [timer, delay = m_StreamStopDelayMs.load()] {
            base::CQueuedHandOff::Arrived(timer);
            timer->setSingleShot(true);
            timer->start(delay);
        },
        Qt::QueuedConnection);
}

// Runs on the stop timer's timeout and looks everything up afresh, because the camera or its
// clients may have changed since the timer was armed.
void QStreamSessionsManager::ShutdownTimerStop(QString id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const std::string key = id.toStdString();
    auto it = m_Devices.find(key);
    if (it == m_Devices.end()) {
        base::LogRecord(base::CFmtTxt<>("%0%: invalid pyxa id %1%").Arg("ShutdownTimerStop").Arg(key),
                        logrec_error);
        return;
    }
    SDeviceEntry& entry = it->second;
    // A client that came back while the timer's start was still queued keeps the stream.
    for (const auto& client : entry.clients) {
        if (client.second.started)
            return;
    }
    if (!entry.session)
        return;
    base::LogRecord(base::CFmtTxt<>("%0%: %1% Stop Stream Timer Event").Arg("ShutdownTimerStop").Arg(key),
                    logrec_debug);
    // DeviceStreamStart clears the mark once more, because a picture arriving while the stream is
    // ending can set it again.
    ClearFirstFrame(key);
    entry.session->StopStream();
}

// Chooses the highest format value among started clients; the caller holds m_Mutex. Say the entry
// is at 2: a client asking for 3 makes best 3, which is sent to the session and stored. A second
// client asking for 2 leaves best at 3 and nothing happens. When the first leaves, best becomes 2
// and the format changes back.
bool QStreamSessionsManager::ChangeResolution_locked(const std::string& id)
{
    auto it = m_Devices.find(id);
    if (it == m_Devices.end()) {
        base::LogRecord(base::CFmtTxt<>("%0%: invalid pyxa id %1%").Arg("ChangeResolution_locked").Arg(id),
                        logrec_error);
        return false;
    }
    SDeviceEntry& entry = it->second;
    int32_t best = 0;
    for (const auto& client : entry.clients) {
        if (client.second.started)
            best = std::max(best, int32_t(client.second.format));
    }
    // With no started client best stays 0 and the last format is kept. An unchanged format is not
    // sent to the session again.
    if (best == 0 || uint32_t(best) == entry.format)
        return false;
    if (entry.session) {
        entry.session->ChangeVideoFormat(VideoResolutionType(best));
        base::LogRecord(base::CFmtTxt<>("%0%: %1% set %2%")
                            .Arg("ChangeResolution_locked")
                            .Arg(id)
                            .Arg(streaming::FormatName(best).toStdString()),
                        logrec_debug);
    } else {
        base::LogRecord(base::CFmtTxt<>("%0%: invalid stream session for pyxa %1%")
                            .Arg("ChangeResolution_locked")
                            .Arg(id),
                        logrec_error);
    }
    // Stored even without a session, since CollectWaiting_locked also uses it to choose the
    // placeholder's format.
    entry.format = uint32_t(best);
    return true;
}

// Runs on a decoder thread and does not take m_Mutex, so a slow holder of that lock cannot delay
// pictures. Without a facade it returns and leaves dropCount untouched.
void QStreamSessionsManager::OnVideoFrame(const std::string& id, CVPixelBufferRef pixelBuffer,
                                          int64_t timestamp, int64_t presentationNs, uint64_t* dropCount)
{
    IVirtualDeviceFacade* facade = Facade();
    if (!facade)
        return;
    bool first = false;
    uint32_t drops = 0;
    {
        std::lock_guard<std::mutex> lock(m_FirstFrameMutex);
        // insert reports true only when the id was not yet in the set. Marking and pushing share
        // one lock, so PushPlaceholder_locked either pushes before this picture or sees the mark
        // and gives up.
        first = m_FirstFrameSeen.insert(id).second;
        facade->PushVideoFrame(id, pixelBuffer, timestamp, presentationNs, drops, first);
    }
    // The first picture reports 0 whatever the facade returned, and the counter is reset below, so
    // drops from the placeholder period are not charged to the camera.
    if (dropCount)
        *dropCount = first ? 0 : drops;
    if (first)
        facade->ResetDrops();
}

void QStreamSessionsManager::OnAudioFrame(const std::string& id, int64_t sampleTime, uint64_t hostTime,
                                          uint64_t frameCount, const float* samples, uint64_t byteCount)
{
    // Sound does not touch m_FirstFrameSeen, so placeholders continue while a camera has delivered
    // only audio.
    if (IVirtualDeviceFacade* facade = Facade())
        facade->PushAudio(id, sampleTime, hostTime, frameCount, samples, byteCount);
}

void QStreamSessionsManager::CollectWaiting_locked(WaitingDevices& waiting)
{
    // Once per entry, however many clients read it: one picture per tick.
    std::lock_guard<std::mutex> lock(m_FirstFrameMutex);
    // Cameras without clients are skipped. Grouping by format puts all cameras waiting in the same
    // format into one list.
    for (const auto& [id, entry] : m_Devices) {
        if (!entry.clients.empty() && !m_FirstFrameSeen.count(id))
            waiting[entry.format].push_back(id);
    }
}

void QStreamSessionsManager::PushPlaceholder_locked(const std::string& id, CVPixelBufferRef picture,
                                                    int64_t timestamp, uint64_t presentationNs)
{
    IVirtualDeviceFacade* facade = Facade();
    if (!facade)
        return;
    // Takes the drop count the facade hands back, which is of no interest for a placeholder.
    uint32_t scratch = 0;
    std::lock_guard<std::mutex> lock(m_FirstFrameMutex);
    if (m_FirstFrameSeen.count(id))
        return; // the camera's own picture came while this one was painted
    // The final false tells the facade that this is not a camera's first picture. The id is not
    // marked as seen either, so the real first picture is still recognised.
    facade->PushVideoFrame(id, picture, timestamp, int64_t(presentationNs), scratch, false);
    facade->ResetDrops();
}

void QStreamSessionsManager::timerEvent(QTimerEvent* event)
{
    // An id of 0 means that no statistics timer is running.
    if (event->timerId() == m_StatisticsTimer && m_StatisticsTimer != 0)
        StatisticsPass();
}

void QStreamSessionsManager::StatisticsPass()
{
    // The lock is held while the signals below are emitted, so a directly connected receiver must
    // not call manager methods that take m_Mutex.
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& [id, entry] : m_Devices) {
        const QString name = QString::fromStdString(id);
        if (!entry.session) {
            emit sessionUserStats(name, 0.0, "0x0", "?");
            continue;
        }
        const double bitrate = entry.session->GetVideoBitrate();
        const QString codec = entry.session->IsHevc() ? "HEVC" : "H.264";
        const QString resolution = entry.session->GetResolutionText();
        // A session in its error state sends nothing, so receivers keep the last figures they were
        // given.
        if (!entry.session->IsInErrorState())
            emit sessionUserStats(name, bitrate, resolution, codec);
    }
}
