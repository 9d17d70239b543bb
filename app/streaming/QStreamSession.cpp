// The stream session: construction and destruction, the exchange with the control client on its
// thread, the device observer, starting, stopping and changing the camera's stream, and the media
// pipeline's reports turned into signals.

#include "streaming/QStreamSession.h"

#include "base/QueuedHandOff.h"
#include "base/utils_CWLogManager.h"
#include "control/CameraTables.h"
#include "control/client/ClientFactory.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QUuid>

#include <PyxaAppVersion.h>
#include <openssl/crypto.h>

#include <array>
#include <stdexcept>

namespace {

const char* const c_AppName = "WebCam App";
const char* const c_AppVersion = PYXA_APP_VERSION_VALUE;

// The client ends its camera's session and its worker within about a second; a thread that takes
// much longer is stuck, and the session must not hang its caller on it.
std::atomic<int> g_ControlThreadWaitMs{10000};

QString EncoderName(int encoderType)
{
    return QString::fromStdString(cameraman::EncoderTypeName(encoderType));
}

} // namespace

// The value is shared by all sessions and read once in each destructor, so a change affects
// sessions destroyed later and not a wait already running.
void QStreamSession::SetControlThreadWait(int milliseconds)
{
    g_ControlThreadWaitMs = milliseconds;
}

QString QStreamSession::Stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss.zzz"));
}

void QStreamSession::Log(const QString& text, int level) const
{
    const QByteArray utf8 = text.toUtf8();
    strnlog(static_cast<logrec>(level), utf8.constData(), static_cast<unsigned long>(utf8.size()));
}

// Sets up the media pipeline, then the client and its thread, wires them together, and only then
// starts the thread and asks for the first connect. Client and thread stay in unique_ptrs until
// the wiring is done, because the destructor does not run when a constructor throws.
QStreamSession::QStreamSession(const SConfig& config, QObject* parent)
    : QObject(parent), m_Name(config.name), m_CameraAddress(config.cameraAddress),
      m_LocalAddress(config.localAddress), m_DisconnectAll(config.disconnectAll),
      m_CameraType(config.cameraType), m_OsText(config.osText),
      m_Device(std::make_shared<wireless::Device>(config.name, this, nullptr)), m_Format(config.format),
      m_AutoConnect(config.autoConnect), m_EncoderType(config.cameraSupportsH265 ? 2 : 1)
{
    streaming::CMediaPipeline::SConfig media;
    media.name = config.name.toStdString();
    media.localAddress = m_LocalAddress.toString().toStdString();
    media.cameraAddress = m_CameraAddress.toString().toStdString();
    media.clockBase = config.clockBase;
    media.latencyMs = config.latencyMs;
    media.hevc = IsHevc();
    media.frames = config.frameObserver;
    media.listener = this;
    m_Media = std::make_unique<streaming::CMediaPipeline>(media);
    auto thread = std::make_unique<QThread>();

    // A fresh identifier for every session. The RFC 4122 form has 16 bytes; the bound keeps the
    // copy inside the array whatever size comes back.
    const QByteArray uuid = QUuid::createUuid().toRfc4122();
    std::array<uint8_t, 16> bytes{};
    std::copy(uuid.begin(), uuid.begin() + std::min<int>(uuid.size(), 16), bytes.begin());
    m_ClientId = streaming::ClientIdentifier(bytes);

    Log(QStringLiteral("[%1] [QStreamSession::%2]: %3 %4 video format, disconnect_all=%5. local_ip=%6")
            .arg(Stamp(), QStringLiteral("QStreamSession"), streaming::FormatName(m_Format),
                 EncoderName(m_EncoderType))
            .arg(m_DisconnectAll ? 1 : 0)
            .arg(m_LocalAddress.toString()));

    cameraman::SClientIdentity identity;
    identity.host = config.cameraAddress;
    identity.port = config.controlPort;
    identity.name = config.name;
    identity.clientId = m_ClientId;
    identity.appName = QString::fromLatin1(c_AppName);
    identity.appVersion = QString::fromLatin1(c_AppVersion);
    identity.deviceType = config.cameraType;
    identity.decodesH265 = config.macDecodesH265;
    std::unique_ptr<cameraman::CCameramanClient> client =
        cameraman::MakeFamilyClient(config.family, identity);
    // Nothing has been started yet: the unique_ptr frees the thread object, and the members built
    // so far are destroyed as the exception leaves.
    if (!client)
        throw std::runtime_error("NO SUCH SERVICE TYPE");
    // Before the thread runs: the first connect is already held to it.
    client->SetCertificatePin(config.certificatePin);
    // From here on, slots of the client that are reached through queued or automatic connections
    // run on the control thread, once its event loop is running.
    client->moveToThread(thread.get());
    thread->setObjectName(QStringLiteral("Cameraman thread"));

    // Arguments of a queued signal are copied through Qt's metatype system, which has to know
    // these types before the first such signal is emitted.
    qRegisterMetaType<MftLensSei>("MftLensSei");
    qRegisterMetaType<Rectf>("Rectf");
    qRegisterMetaType<cameraman::SVideoFrameRate>("cameraman::SVideoFrameRate");
    qRegisterMetaType<std::shared_ptr<wireless::Device>>("std::shared_ptr<wireless::Device>");

    using Client = cameraman::CCameramanClient;
    Client* c = client.get();
    const auto queued = Qt::QueuedConnection;
    // QThread emits both signals from the new thread itself, where the client lives, so both slots
    // run there: On_Process before the event loop begins, On_Finished after it has ended.
    connect(thread.get(), &QThread::started, c, &Client::On_Process);
    connect(thread.get(), &QThread::finished, c, &Client::On_Finished);
    // The TLS library keeps state per thread; it goes with the thread, before the thread is
    // reported finished.
    connect(thread.get(), &QThread::finished, [] { OPENSSL_thread_stop(); });
    // Reports from the client are queued to the session's thread, so the On_ handlers can change
    // session members without a lock and run in the order the client emitted them.
    connect(c, &Client::webSessionStarted, this, &QStreamSession::On_WebSessionStarted, queued);
    connect(c, &Client::webSessionStopped, this, &QStreamSession::On_WebSessionStopped, queued);
    connect(c, &Client::cameraDisconnected, this, &QStreamSession::On_CameramanDisconnected, queued);
    connect(c, &Client::cameraError, this, &QStreamSession::On_CameramanError, queued);
    connect(this, &QStreamSession::cameramanConnect, c, &Client::On_StartConnectCamera, queued);
    connect(c, &Client::cameraReconnecting, this, &QStreamSession::On_CameramanReconnecting, queued);
    connect(c, &Client::cameraConnected, this, &QStreamSession::On_CameramanConnected, queued);
    connect(this, &QStreamSession::cameramanChangeVideoFormat, c, &Client::On_ChangeVideoFormat, queued);
    // No connection type is given here, so Qt decides at each emission. The session emits these on
    // its own thread while the client lives on the control thread, which makes them queued.
    connect(this, &QStreamSession::cameramanStartPvtpSession, c, &Client::On_StartPvtpSession);
    connect(this, &QStreamSession::cameramanStopPvtpSession, c, &Client::On_StopPvtpSession);
    connect(c, &Client::cameraAutorizeFinished, this, &QStreamSession::On_CameramanAutorizeFinished, queued);
    connect(c, &Client::cameraShouldDisconnect, this, &QStreamSession::On_CameramanShouldDisconnect, queued);
    // Queued like the authorization result, so that it arrives first.
    connect(c, &Client::cameraCertificate, this, &QStreamSession::sessionCertificate, queued);
    connect(c, &Client::SettingsUpdated, this, &QStreamSession::On_SettingsUpdated);
    connect(c, &Client::SettingRemoved, this, &QStreamSession::On_SettingRemoved);
    connect(this, &QStreamSession::lensDataArrived, c, &Client::On_MFTLensData);
    connect(this, &QStreamSession::cropDataArrived, c, &Client::On_CropData);
    // Last on the thread's end, after the client's own ending: a client that the destructor left
    // behind goes with its thread.
    m_ThreadEnd = std::make_shared<SThreadEnd>();
    QThread* t = thread.get();
    // Without a receiver object the lambda runs directly on the ending thread. It holds its own
    // reference to the SThreadEnd record and plain copies of both pointers, so it touches nothing
    // of a session that may be gone by then. The thread object belongs to the thread that created
    // it, so deleteLater leaves its deletion to that thread's event loop.
    connect(t, &QThread::finished, [end = m_ThreadEnd, c, t] {
        std::lock_guard<std::mutex> lock(end->mutex);
        end->finished = true;
        if (end->abandoned) {
            delete c;
            t->deleteLater();
        }
    });

    // Ownership passes to the raw members, and the destructor settles it from here on. Starting
    // comes after every connect, as a started signal emitted earlier would be missed.
    m_Client = client.release();
    m_ControlThread = thread.release();
    m_ControlThread->start(QThread::InheritPriority);

    // Posted to the client's event queue, so it is handled after On_Process has been called.
    EmitConnect(config.password);
}

// The order matters: callbacks from the device are cut first, then the streams are released, then
// the control thread is ended. The pipeline goes last, as it holds this object as its listener.
QStreamSession::~QStreamSession()
{
    Log(QStringLiteral("[QStreamSession::%1]: (%2) +").arg(QStringLiteral("~QStreamSession"), m_Name));
    // The device may outlive the session (the settings page holds it): it must not call back.
    m_Device->SetSettingsProvider(nullptr);

    m_Media->ReleaseStreams();

    Log(QStringLiteral("[QStreamSession::%1]: Finish thread Cameraman (%2)...")
            .arg(QStringLiteral("~QStreamSession"), m_Name));
    // The interruption flag is for code that polls it, while quit ends the event loop; the wait is
    // bounded by the time set through SetControlThreadWait.
    m_ControlThread->requestInterruption();
    m_ControlThread->quit();
    m_ControlThread->wait(QDeadlineTimer(g_ControlThreadWaitMs.load()));
    bool ended;
    {
        // Taken after the thread's last handler too, so that what the client did on its thread
        // is seen here before it is deleted.
        std::lock_guard<std::mutex> lock(m_ThreadEnd->mutex);
        // The mutex makes one side alone responsible for deleting. If the thread's last handler
        // ran first, finished is set and this destructor deletes, even when the wait had just
        // timed out. Otherwise abandoned is set first, and the handler deletes when it runs.
        ended = m_ThreadEnd->finished;
        // Left behind rather than waited for: the client is deleted on its thread once that ends,
        // the thread object afterwards on this one.
        m_ThreadEnd->abandoned = !ended;
    }
    if (ended) {
        // The finished flag is set from inside the thread, which may still be on its way out.
        // Destroying a QThread that is still running aborts the program, so it is joined first.
        m_ControlThread->wait();
        Log(QStringLiteral("[QStreamSession::%1]: Thread Cameraman (%2) finished.")
                .arg(QStringLiteral("~QStreamSession"), m_Name));
        delete m_ControlThread;
        delete m_Client;
    } else {
        Log(QStringLiteral(
                "[QStreamSession::%1]: Thread Cameraman (%2) did not finish in time; left to end alone.")
                .arg(QStringLiteral("~QStreamSession"), m_Name),
            logrec_error);
    }
    m_ControlThread = nullptr;
    m_Client = nullptr;

    // A start that was announced gets its matching stop even when the session is destroyed in the
    // middle of a stream.
    if (m_VideoStartNs != 0) {
        EmitVideoStopped();
        m_VideoStartNs = 0;
    }
    m_Media.reset();
}

// The request is worked out anew from the current format and encoder, so a later Authorize picks
// up changes made since the first connect.
void QStreamSession::EmitConnect(const QString& password)
{
    const streaming::SVideoRequest r = streaming::VideoRequest(m_Format, m_EncoderType);
    base::CQueuedHandOff handOff(m_Client);
    emit cameramanConnect(password, r.width, r.height, r.encoderType, r.bitrateMaxKbps, r.bitrateMinKbps,
                          r.audioBitrateKbps, r.frameRate, m_DisconnectAll);
}

// Call it only while m_VideoStartNs is non-zero; the callers clear it afterwards. The duration is
// cut to whole seconds: 59.9 s is reported as 59.
void QStreamSession::EmitVideoStopped()
{
    const qlonglong duration = (NowNs() - m_VideoStartNs) / 1000000000;
    emit sessionVideoStopped(m_FirmwareVersion, m_SerialNumber, qlonglong(m_CameraType), m_OsText, duration);
}

// Runs the call at once only on the session's own thread and only when no earlier call is still
// queued; otherwise it is posted. Without the counter, a StartStream posted from another thread
// could be overtaken by a StopStream made here: the stop would find nothing to stop, and the
// stream would start afterwards. The call is copied into the event, so it must capture its
// arguments by value.
template <typename Call> void QStreamSession::OnMainThread(Call call)
{
    if (QThread::currentThread() == thread() && m_QueuedCalls.load() == 0) {
        call();
        return;
    }
    ++m_QueuedCalls;
    base::CQueuedHandOff handOff(this);
    QMetaObject::invokeMethod(
        this,
        [this, call] {
            base::CQueuedHandOff::Arrived(this);
            // Lowered before the call runs, so that a request made from inside it can run directly
            // when nothing else is waiting.
            --m_QueuedCalls;
            call();
        },
        Qt::QueuedConnection);
}

void QStreamSession::StartStream()
{
    OnMainThread([this] { DoStartStream(); });
}

void QStreamSession::StopStream()
{
    OnMainThread([this] { DoStopStream(); });
}

void QStreamSession::ChangeVideoFormat(uint32_t format)
{
    OnMainThread([this, format] { DoChangeVideoFormat(format); });
}

void QStreamSession::DoStartStream()
{
    if (m_StreamWanted)
        return;
    // The flag records the wish, not the state of the stream. It outlasts a lost connection, and
    // On_CameramanConnected and On_WebSessionStarted act on it.
    m_StreamWanted = true;
    emit cameramanStartPvtpSession();
}

void QStreamSession::DoStopStream()
{
    if (!m_StreamWanted)
        return;
    // Cleared at once, although the client handles the stop later. A start report already on its
    // way then finds the flag false and is answered with another stop.
    m_StreamWanted = false;
    emit cameramanStopPvtpSession();
}

void QStreamSession::DoChangeVideoFormat(uint32_t format)
{
    Log(QStringLiteral("[%1] [QStreamSession::%2]: Switch to %3 video format.")
            .arg(Stamp(), QStringLiteral("ChangeVideoFormat"), streaming::FormatName(format)));
    const SVideoResolution current = CVideoResolution::forType(VideoResolutionType(m_Format));
    const SVideoResolution next = CVideoResolution::forType(VideoResolutionType(format));
    if (current.width == next.width && current.height == next.height)
        return;
    // Stored before VideoRequest reads it, and kept for later connects.
    m_Format = format;
    qDebug() << "On_WebSessionStopped";
    // Called directly, so the pipeline stops and the old stream's end is announced before the
    // client is asked for the new format. m_StreamWanted is left alone, so the start report for
    // the new format is accepted.
    On_WebSessionStopped();
    qDebug() << "On_WebSessionStopped OK";
    const streaming::SVideoRequest r = streaming::VideoRequest(m_Format, m_EncoderType);
    base::CQueuedHandOff handOff(m_Client);
    emit cameramanChangeVideoFormat(r.width, r.height, r.encoderType, r.bitrateMaxKbps, r.bitrateMinKbps,
                                    r.audioBitrateKbps, r.frameRate);
    qDebug() << "cameramanChangeVideoFormat Done";
}

void QStreamSession::Authorize(QString password)
{
    EmitConnect(password);
}

// For a format 1080 lines high this gives 1080p.
QString QStreamSession::GetResolutionText() const
{
    return QStringLiteral("%1p").arg(CVideoResolution::forType(VideoResolutionType(m_Format)).height);
}

// A direct call into the client on the caller's thread, not a queued one. The pointer is null only
// after the destructor has let the client go, and the map is empty then.
cameraman::SettingsMap QStreamSession::GetSettings()
{
    return m_Client ? m_Client->GetSettings() : cameraman::SettingsMap();
}

void QStreamSession::SetSetting(QString name, const SettingValue& value)
{
    if (m_Client)
        m_Client->SetSetting(name.toUtf8().toStdString(), value);
}

void QStreamSession::On_CameramanConnected()
{
    m_ErrorState = false;
    emit sessionConnected(m_Name, m_Device);
    // A stream that was wanted before a reconnection is asked for again.
    if (m_StreamWanted)
        emit cameramanStartPvtpSession();
}

// The camera's answer to a start request. The details are stored first because the stop signal
// repeats them later. The encoder the camera reports replaces the one assumed at construction, and
// the pipeline is told of it before it starts.
void QStreamSession::On_WebSessionStarted(int prot_ver, qulonglong start_timestamp, ushort sync_port,
                                          uint sync_session_id, int streaming_interface,
                                          QString firmware_version, QString serial_number, int streaming,
                                          int recording, int camera_type, int enc_type, qulonglong features,
                                          ushort pvtp_pgm_port)
{
    Log(QStringLiteral("[%1] [QStreamSession::%2]: (%3) protocol_ver=%4, streaming_interface=%5, fw_ver=%6, "
                       "sn=%7, streaming=%8, recording=%9, camera_type=\"%10\", enc_type=%11, features=%12, "
                       "start_timestamp=%13, sync_port=%14, local_ip=%15, ip=%16")
            .arg(Stamp(), QStringLiteral("On_WebSessionStarted"), m_Name)
            .arg(prot_ver)
            .arg(streaming_interface)
            .arg(firmware_version, serial_number)
            .arg(streaming)
            .arg(recording)
            .arg(QString::fromStdString(cameraman::DeviceTypeName(camera_type)), EncoderName(enc_type))
            .arg(features)
            .arg(start_timestamp)
            .arg(sync_port)
            .arg(m_LocalAddress.toString(), m_CameraAddress.toString()));
    m_FirmwareVersion = firmware_version;
    m_SerialNumber = serial_number;
    if (!m_StreamWanted) {
        // Stopped while the camera was starting it.
        emit cameramanStopPvtpSession();
        return;
    }
    m_EncoderType = enc_type;
    m_Media->SetHevc(IsHevc());
    m_Media->Start(sync_port, sync_session_id, pvtp_pgm_port);
    emit sessionVideoStarted(m_FirmwareVersion, m_SerialNumber, qlonglong(m_CameraType), m_OsText);
    // A non-zero value marks a start that has been announced and not yet matched by a stop.
    m_VideoStartNs = NowNs();
}

// May run more than once for one stream, for example from DoChangeVideoFormat and again when the
// client reports its own stop. The check of m_VideoStartNs lets only the first run emit the stop
// signal.
void QStreamSession::On_WebSessionStopped()
{
    m_Media->Stop();
    if (m_VideoStartNs != 0) {
        EmitVideoStopped();
        m_VideoStartNs = 0;
    }
}

void QStreamSession::On_CameramanDisconnected(QString name, QString error)
{
    Log(QStringLiteral("[%1] [QStreamSession::%2]: (%3)")
            .arg(Stamp(), QStringLiteral("On_CameramanDisconnected"), m_Name));
    // Stops the media but leaves m_StreamWanted set, so the stream is asked for again if the
    // camera connects once more.
    On_WebSessionStopped();
    emit sessionDisconnected(name, error);
}

// Only records and passes on the error; the media pipeline is not stopped here. The flag is
// cleared by the next successful connection.
void QStreamSession::On_CameramanError(QString name, QString err_descr)
{
    Log(QStringLiteral("[%1] [QStreamSession::%2]: (%3) err=\"%4\"")
            .arg(Stamp(), QStringLiteral("On_CameramanError"), name, err_descr));
    m_ErrorState = true;
    emit sessionError(name, err_descr);
}

void QStreamSession::On_CameramanReconnecting(QString name)
{
    Log(QStringLiteral("[%1] [QStreamSession::%2]: (%3)")
            .arg(Stamp(), QStringLiteral("On_CameramanReconnecting"), m_Name));
    // The pipeline is reset and not stopped, and no stop signal is sent here. Setting
    // m_AutoConnect makes the next authorization result go out marked as an automatic connect.
    m_Media->ResetForReconnection();
    m_AutoConnect = true;
    emit sessionReconnecting(name);
}

void QStreamSession::On_CameramanAutorizeFinished(int err_code, QString err_msg, QString pwd)
{
    emit sessionAuthorized(m_Name, err_code, err_msg, pwd, m_AutoConnect);
}

void QStreamSession::On_CameramanShouldDisconnect()
{
    emit sessionShouldDisconnect(m_Name);
    Log(QStringLiteral("[%1] [QStreamSession::%2]: Camera '%3' should disconnect.")
            .arg(Stamp(), QStringLiteral("On_CameramanShouldDisconnect"), m_Name));
}

// An empty name stands for no single setting: the device then updates its controls as a whole.
void QStreamSession::On_SettingsUpdated(QString setting)
{
    if (setting.isEmpty())
        m_Device->updateControls();
    else
        m_Device->OnSettingUpdated(setting);
}

void QStreamSession::On_SettingRemoved(QString setting)
{
    m_Device->OnSettingRemoved(setting);
}

void QStreamSession::ResetDebugInfo()
{
    m_Media->ResetCounters();
}

// Called by the pipeline as its listener. The connections to the client are automatic, so the
// records are queued to the control thread unless the call already comes from there.
void QStreamSession::OnPictureRecords(const MftLensSei& lens, const Rectf& crop)
{
    emit lensDataArrived(lens);
    emit cropDataArrived(crop);
}

// The snapshot is turned into text before the signal goes out, so a queued receiver gets its own
// string and does not depend on the snapshot still existing. The audio and sync reports below work
// the same way.
void QStreamSession::OnVideoStatistics(const streaming::SVideoSnapshot& snapshot)
{
    emit sessionVideoStats(m_Name, streaming::VideoText(snapshot));
}

void QStreamSession::OnAudioStatistics(const streaming::SAudioSnapshot& snapshot)
{
    emit sessionAudioStats(m_Name, streaming::AudioText(snapshot));
}

void QStreamSession::OnSyncStatistics(const streaming::SSyncSnapshot& snapshot)
{
    emit sessionSyncStats(m_Name, streaming::SyncText(snapshot));
}
