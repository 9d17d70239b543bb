#pragma once

// The application's object for one connected network camera: its device model, its control client
// on the "Cameraman thread", and while the camera streams its media pipeline (MediaPipeline.h:
// receiver, decoders, clock probe and the placing of pictures and sound on the host's time line,
// handed to the frame observer). The session carries the control client's events to the media
// pipeline and the pipeline's reports to its signals.
//
// Threads. Created and destroyed on the main thread, where its slots and operations run;
// StartStream, StopStream and ChangeVideoFormat may be called from any thread and are carried out
// there, in the order of the calls. lensDataArrived, cropDataArrived and the three statistics
// signals are emitted on the media pipeline's threads; the control client's signals arrive queued.
//
// Ownership. The session owns its pipeline, its control client and that client's thread. The
// destructor ends the receiver and the decoders first, then waits a bounded time for the control
// thread (SetControlThreadWait) and leaves a stuck client to end with its thread; the clock probe
// goes last. The frame observer must outlive the session.

#include "streaming/MediaPipeline.h"
#include "streaming/StreamTiming.h"

#include "control/CameraTables.h"
#include "control/client/CameramanClient.h"
#include "discovery/ServiceType.h"
#include "discovery/wireless/WirelessDevice.h"
#include "media/MachClock.h"
#include "media/sei/SeiRecords.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class QStreamSession : public QObject,
                       public wireless::IDeviceObserver,
                       private streaming::CMediaPipeline::IListener
{
    Q_OBJECT
public:
    // Takes the session's decoded media (MediaPipeline.h). Implemented by the sessions manager.
    using IFrameObserver = streaming::IFrameObserver;

    // What a session is made with.
    struct SConfig
    {
        QString name; // the camera's identifier, in every signal and log line
        QHostAddress cameraAddress;
        quint16 controlPort = 0;
        QHostAddress localAddress;
        uint32_t format = 0; // VideoResolutionType asked for first
        IFrameObserver* frameObserver = nullptr;
        int64_t clockBase = 0; // host nanoseconds that the 960 kHz line starts from
        cameraman::EServiceType family = cameraman::ePyxa;
        DeviceType cameraType = 0;
        QString osText; // this host's system, in the usage events
        int latencyMs = 0;
        QString password;
        // The public-key hash the camera's certificate must have before the password goes out
        // (empty: the first certificate seen is trusted).
        QByteArray certificatePin;
        bool disconnectAll = false;
        bool autoConnect = false;
        bool cameraSupportsH265 = false;
        bool macDecodesH265 = false;
    };

    // Throws std::runtime_error("NO SUCH SERVICE TYPE") for a family other than the three.
    explicit QStreamSession(const SConfig& config, QObject* parent = nullptr);
    ~QStreamSession() override;

    // How long the destructor waits for the control thread to end before it leaves the client
    // behind (deleted when its thread does end). Tests shorten it.
    static void SetControlThreadWait(int milliseconds);

    void StartStream();
    void StopStream();
    // Stored as given; read clamped to 99-1000 ms, for every frame and the next receiver.
    void SetLatency(int milliseconds) { m_Media->SetLatency(milliseconds); }
    void ChangeVideoFormat(uint32_t format);
    void Authorize(QString password);
    bool IsStreamWanted() const { return m_StreamWanted; }
    // Set by a camera error, cleared when the camera (re)connects.
    bool IsInErrorState() const { return m_ErrorState; }

    bool IsHevc() const { return m_EncoderType == 2; }
    QString GetResolutionText() const;
    // Kilobits per second, smoothed; clears the measurement. Every 4 s from the sessions manager.
    double GetVideoBitrate() { return m_Media->TakeBitrate(); }

    const QString& Name() const { return m_Name; }
    const QString& ClientIdentifier() const { return m_ClientId; }
    std::shared_ptr<wireless::Device> Device() const { return m_Device; }
    // The control client, which lives on the control thread (for diagnostics and tests).
    cameraman::CCameramanClient* Client() const { return m_Client; }
    // The media pipeline, and what it holds now (for diagnostics and tests).
    streaming::CMediaPipeline& Media() { return *m_Media; }
    using SMediaState = streaming::CMediaPipeline::SState;
    SMediaState MediaState() { return m_Media->State(); }

    // wireless::IDeviceObserver, main thread.
    cameraman::SettingsMap GetSettings() override;
    void SetSetting(QString name, const SettingValue& value) override;

signals:
    void cameramanConnect(QString pwd, uint video_width, uint video_height, int enc_type,
                          uint video_bitrate_max_kbps, uint video_bitrate_min_kbps, uint audio_bitrate_kbps,
                          cameraman::SVideoFrameRate frame_rate, bool disconnect_all);
    void cameramanChangeVideoFormat(uint video_width, uint video_height, int enc_type,
                                    uint video_bitrate_max_kbps, uint video_bitrate_min_kbps,
                                    uint audio_bitrate_kbps, cameraman::SVideoFrameRate frame_rate);
    void cameramanStartPvtpSession();
    void cameramanStopPvtpSession();
    void sessionConnected(QString name, std::shared_ptr<wireless::Device> dev);
    void sessionDisconnected(QString name, QString error);
    void sessionReconnecting(QString name);
    void sessionError(QString name, QString err);
    void sessionAuthorized(QString id, int err_code, QString err_msg, QString pwd, bool auto_connect);
    void sessionShouldDisconnect(QString id);
    // The public-key hash of the certificate the camera presented, at every encrypted connect and
    // before the authorization result of that connect.
    void sessionCertificate(QString name, QByteArray publicKeyHash);
    void sessionSyncStats(QString name, QString dbg);
    void sessionAudioStats(QString name, QString dbg);
    void sessionVideoStats(QString name, QString dbg);
    void sessionVideoStarted(QString fw_version, QString serial_number, qlonglong source_type, QString os);
    void sessionVideoStopped(QString fw_version, QString serial_number, qlonglong source_type, QString os,
                             qlonglong duration);
    void lensDataArrived(MftLensSei data);
    void cropDataArrived(Rectf data);

public slots:
    void On_WebSessionStarted(int prot_ver, qulonglong start_timestamp, ushort sync_port,
                              uint sync_session_id, int streaming_interface, QString firmware_version,
                              QString serial_number, int streaming, int recording, int camera_type,
                              int enc_type, qulonglong features, ushort pvtp_pgm_port);
    void On_WebSessionStopped();
    void On_CameramanDisconnected(QString name, QString error);
    void On_CameramanError(QString name, QString err_descr);
    void On_CameramanReconnecting(QString name);
    void On_CameramanConnected();
    void On_CameramanAutorizeFinished(int err_code, QString err_msg, QString pwd);
    void ResetDebugInfo();
    void On_CameramanShouldDisconnect();
    void On_SettingsUpdated(QString setting);
    void On_SettingRemoved(QString setting);

private:
    // Runs `call` on the main thread: at once when called there and nothing is queued, otherwise
    // queued behind the calls before it.
    template <typename Call> void OnMainThread(Call call);
    void DoStartStream();
    void DoStopStream();
    void DoChangeVideoFormat(uint32_t format);

    void EmitConnect(const QString& password);
    void EmitVideoStopped();
    int64_t NowNs() const { return int64_t(m_Clock.NowNs()); }
    void Log(const QString& text, int level = 0) const;
    static QString Stamp();

    // streaming::CMediaPipeline::IListener, on the pipeline's threads.
    void OnPictureRecords(const MftLensSei& lens, const Rectf& crop) override;
    void OnVideoStatistics(const streaming::SVideoSnapshot& snapshot) override;
    void OnAudioStatistics(const streaming::SAudioSnapshot& snapshot) override;
    void OnSyncStatistics(const streaming::SSyncSnapshot& snapshot) override;

    const QString m_Name;
    const QHostAddress m_CameraAddress;
    const QHostAddress m_LocalAddress;
    const bool m_DisconnectAll;
    const DeviceType m_CameraType;
    const QString m_OsText;
    CMachClock m_Clock;

    std::shared_ptr<wireless::Device> m_Device;
    QString m_ClientId;
    uint32_t m_Format;
    bool m_AutoConnect;
    std::atomic<bool> m_ErrorState{false};
    std::atomic<int> m_EncoderType;
    bool m_StreamWanted = false;
    int64_t m_VideoStartNs = 0;
    QString m_FirmwareVersion;
    QString m_SerialNumber;
    std::atomic<int> m_QueuedCalls{0};

    // How the control thread ended, shared with the handler of its end.
    struct SThreadEnd
    {
        std::mutex mutex;
        bool finished = false;
        bool abandoned = false;
    };

    std::unique_ptr<streaming::CMediaPipeline> m_Media;
    std::shared_ptr<SThreadEnd> m_ThreadEnd;
    // Both deleted by the destructor once the thread has ended, or left to delete themselves when
    // it does not end in time.
    QThread* m_ControlThread = nullptr;
    cameraman::CCameramanClient* m_Client = nullptr;
};
