#pragma once

// The application's object for one connected network camera: its device model, its control client
// on the "Cameraman thread", and while the camera streams its media pipeline (PVTP receiver,
// decoders, clock probe). Decoded pictures and sound are placed on the host's time line by the
// clock model, delayed by the latency setting, and handed to the frame observer.
//
// Created and destroyed on the main thread, where its slots and operations run; StartStream,
// StopStream and ChangeVideoFormat may be called from any thread and are carried out there, in
// the order of the calls.

#include "streaming/ClockFilter.h"
#include "streaming/MediaTimelines.h"
#include "streaming/StreamStatistics.h"
#include "streaming/StreamTiming.h"

#include "control/CameraTables.h"
#include "control/client/CameramanClient.h"
#include "discovery/ServiceType.h"
#include "discovery/wireless/WirelessDevice.h"
#include "media/MachClock.h"
#include "media/RateMeters.h"
#include "media/SynchroPacketsManager.h"
#include "media/decoders/AudioDecoder.h"
#include "media/decoders/VideoDecoder.h"
#include "media/pvtp/MediaReceiver.h"
#include "media/sei/SeiRecords.h"

#include <CoreVideo/CoreVideo.h>

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CUDPReceiver;

class QStreamSession : public QObject,
                       public IMediaReceiverObserver,
                       public IVideoDecoderObserver,
                       public IAudioDecoderObserver,
                       public SynchroPacketsManagerObserver,
                       public wireless::IDeviceObserver
{
    Q_OBJECT
public:
    // Takes the session's decoded media, on the decoders' output threads and never under a session
    // lock. Implemented by the sessions manager.
    class IFrameObserver
    {
    public:
        // One picture: its time on the 960 kHz line (camera clock) and its presentation time in
        // host nanoseconds, the latency included. The pixel buffer is valid during the call. The
        // observer writes the virtual camera's drop count into *dropCount.
        virtual void OnVideoFrame(const std::string& id, CVPixelBufferRef pixelBuffer, int64_t timestamp,
                                  int64_t presentationNs, uint64_t* dropCount) = 0;
        // One block of interleaved stereo 32-bit floats: its first sample on the output sample line
        // plus the latency in samples, its start in host clock ticks, its frame and byte counts.
        virtual void OnAudioFrame(const std::string& id, int64_t sampleTime, uint64_t hostTime,
                                  uint64_t frameCount, const float* samples, uint64_t byteCount) = 0;

    protected:
        ~IFrameObserver() = default;
    };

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
    void SetLatency(int milliseconds);
    void ChangeVideoFormat(uint32_t format);
    void Authorize(QString password);
    bool IsStreamWanted() const { return m_StreamWanted; }
    // Set by a camera error, cleared when the camera (re)connects.
    bool IsInErrorState() const { return m_ErrorState; }

    bool IsHevc() const { return m_EncoderType == 2; }
    QString GetResolutionText() const;
    // Kilobits per second, smoothed; clears the measurement. Every 4 s from the sessions manager.
    double GetVideoBitrate();

    const QString& Name() const { return m_Name; }
    const QString& ClientIdentifier() const { return m_ClientId; }
    std::shared_ptr<wireless::Device> Device() const { return m_Device; }
    // The control client, which lives on the control thread (for diagnostics and tests).
    cameraman::CCameramanClient* Client() const { return m_Client; }
    // What the media side holds now (for diagnostics and tests); any thread.
    struct SMediaState
    {
        bool receiver = false; // meaningful on the main thread only
        bool videoDecoder = false;
        bool audioDecoder = false;
        int64_t pvtpSessionId = -1;
        streaming::SSyncCounters sync;
        uint32_t audioTolerance = 0;
    };
    SMediaState MediaState();

    // wireless::IDeviceObserver, main thread.
    cameraman::SettingsMap GetSettings() override;
    void SetSetting(QString name, const SettingValue& value) override;

    // IMediaReceiverObserver: the receiver's threads.
    void mediaReceiverOnConnect(uint32_t codec, uint32_t videoNumerator, uint32_t videoDenominator,
                                uint32_t audioNumerator, uint32_t audioDenominator,
                                uint8_t channels) override;
    void mediaReceiverOnVideoPacket(CEncodedFrame& frame, uint32_t sessionId) override;
    void mediaReceiverOnAudioPacket(CEncodedFrame& frame, uint32_t sessionId) override;
    void mediaReceiverOnDidFailWithError(const std::string& text, int32_t code) override;
    void mediaReceiverOnStatistics(const MediaReceiverStatistics* statistics) override;

    // IAudioDecoderObserver: the audio decoder's threads.
    void audioDecoderOnStarted() override;
    void audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>& frame) override;
    void audioDecoderFailed(int code) override;

    // IVideoDecoderObserver: the video decoder's threads.
    void videoDecoderOnStarted(int32_t width, int32_t height, int32_t latency, int32_t reserved) override;
    void videoDecoderDidDecodeVideoFrame(const std::shared_ptr<CDecodedVideoFrameIOS>& frame,
                                         const std::pair<int64_t, int64_t>& counts) override;
    void videoDecoderDidDropFrame(int64_t timestamp) override;
    void videoDecoderFailed() override;

    // SynchroPacketsManagerObserver: the clock probe's threads.
    void onSynchroInputError(uint16_t inputId, int err) override;
    void onSynchroInputDisconnected(uint16_t inputId) override;
    void onSynchroPacketReady(uint16_t inputId, uint64_t cameraTimestamp, const uint64_t& requestNs,
                              const uint64_t& arrivalNs) override;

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
    // The stored stream description, and whether it can be timed.
    struct SDescription
    {
        bool usable = false;
        uint32_t codec = 0x34363248; // "H264"
        uint32_t videoNumerator = 1, videoDenominator = 1;
        uint32_t audioNumerator = 1, audioDenominator = 1;
        uint8_t channels = 1;
        streaming::SStreamTiming timing;
    };

    // Runs `call` on the main thread: at once when called there and nothing is queued, otherwise
    // queued behind the calls before it.
    template <typename Call> void OnMainThread(Call call);
    void DoStartStream();
    void DoStopStream();
    void DoChangeVideoFormat(uint32_t format);

    void EmitConnect(const QString& password);
    void EmitVideoStopped();
    int Latency() const;
    int64_t NowNs() const { return int64_t(m_Clock.NowNs()); }
    void Log(const QString& text, int level = 0) const;
    static QString Stamp();

    // Media side (main thread).
    void StartMedia(ushort syncPort, uint syncSessionId, ushort pvtpPort);
    void StopMedia();
    void ResetMediaForReconnection();
    void ReleaseDecoders();
    void ReleaseDecodersLocked(); // holding m_DescriptionLock
    // Stream-description steps, on the receiver's threads.
    void ApplyDescription(const SDescription& description);
    void ResetTimelines();
    void ResetClock();

    const QString m_Name;
    const std::string m_NameStd;
    const QHostAddress m_CameraAddress;
    const QHostAddress m_LocalAddress;
    const bool m_DisconnectAll;
    const int64_t m_ClockBase;
    const DeviceType m_CameraType;
    const QString m_OsText;
    IFrameObserver* const m_FrameObserver;
    CMachClock m_Clock;

    std::shared_ptr<wireless::Device> m_Device;
    QString m_ClientId;
    uint32_t m_Format;
    bool m_AutoConnect;
    std::atomic<bool> m_ErrorState{false};
    std::atomic<int> m_EncoderType;
    std::atomic<int> m_Latency;
    bool m_StreamWanted = false;
    int64_t m_VideoStartNs = 0;
    QString m_FirmwareVersion;
    QString m_SerialNumber;
    std::atomic<int> m_QueuedCalls{0};

    // The description and the decoders. m_DescriptionLock serialises the description steps (the
    // receiver's two threads may both run them); it is never taken by a decoder's thread, so a
    // decoder may be ended while it is held.
    std::mutex m_DescriptionLock;
    std::mutex m_VideoLock; // description, video decoder, bit-rate counter
    SDescription m_Description;
    std::shared_ptr<IVideoDecoder> m_VideoDecoder;
    // The video stream's media session; -1: none yet (any announced 32-bit value is one).
    std::atomic<int64_t> m_PvtpSessionId{-1};
    CRateCounter m_BitRate;
    int64_t m_SmoothedBitrate = 0;
    std::mutex m_AudioLock; // audio decoder
    std::shared_ptr<AudioDecoderAAC2PCMIOS> m_AudioDecoder;
    int64_t m_WrongAudioSession = -1; // notification thread: the audio session last said to be wrong
    std::atomic<bool> m_RecreateDecoders{false};
    std::shared_ptr<CUDPReceiver> m_Receiver; // main thread

    // Each timeline with its counters under its lock; taken by its decoder's output thread, by
    // resets and by ResetDebugInfo, never together with another session lock.
    std::mutex m_VideoTimelineLock;
    streaming::CVideoTimeline m_VideoTimeline;
    uint64_t m_OnDriver = 0; // written by the frame observer on the video output thread
    std::atomic<uint64_t> m_OnPvtp{0};
    std::mutex m_AudioTimelineLock;
    streaming::CAudioTimeline m_AudioTimeline;

    mutable std::mutex m_ClockLock;
    streaming::CClockFilter m_ClockFilter;

    // How the control thread ended, shared with the handler of its end.
    struct SThreadEnd
    {
        std::mutex mutex;
        bool finished = false;
        bool abandoned = false;
    };

    std::unique_ptr<CSynchroPacketsManager> m_ClockProbe;
    std::shared_ptr<SThreadEnd> m_ThreadEnd;
    // Both deleted by the destructor once the thread has ended, or left to delete themselves when
    // it does not end in time.
    QThread* m_ControlThread = nullptr;
    cameraman::CCameramanClient* m_Client = nullptr;
};
