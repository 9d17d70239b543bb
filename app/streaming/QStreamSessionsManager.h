// The sessions manager: one stream session per connected wireless camera, bound to that camera's
// virtual devices. It starts a camera's stream when the first client application reads its
// virtual camera or microphone, stops it a while after the last one left, picks the format the
// camera sends, pushes the decoded pictures and sound into the virtual devices, and shows the
// placeholder animation until a stream's first real picture arrives.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "media/MachClock.h"
#include "streaming/IVirtualDeviceFacade.h"
#include "streaming/QStreamSession.h"
#include "streaming/animation/CFrameAnimationThread.h"

class QTimer;

class QStreamSessionsManager : public QObject,
                               public IVirtualDeviceFacade::IObserver,
                               public QStreamSession::IFrameObserver,
                               private animation::IPlaceholderHost
{
    Q_OBJECT

public:
    // What the manager builds on, replaceable for tests.
    struct SDependencies
    {
        // Creates the facade for InitVirtualCamera; may throw. Empty: no virtual devices.
        std::function<std::unique_ptr<IVirtualDeviceFacade>(IVirtualDeviceFacade::IObserver&)> createFacade;
        // Replaces the check whether this machine decodes H.265 in hardware.
        std::function<bool()> checkH265;
        // Folder of the animation files; the compiled-in resources by default.
        QString animationFolder = QStringLiteral(":/animation/images/");
    };

    explicit QStreamSessionsManager(QObject* parent = nullptr);
    QStreamSessionsManager(SDependencies dependencies, QObject* parent = nullptr);
    ~QStreamSessionsManager() override;

    void InitVirtualCamera();
    bool IsVirtualCameraAvailable() const;
    void SetForce1080(bool force);

    // `certificatePin`: the public-key hash the camera's certificate must have before `password`
    // is sent (empty: the first certificate seen is trusted).
    void AddDevice(QString id, QString name, QHostAddress cameraAddress, quint16 controlPort,
                   QHostAddress localAddress, DeviceType cameraType, QString osText, QString password,
                   QByteArray certificatePin, bool disconnectAll, bool autoConnect, bool cameraSupportsH265,
                   cameraman::EServiceType family);
    void RemoveDevice(QString id);
    void AuthorizeDevice(QString id, QString password);
    QString GetConnectedDeviceId();
    bool HasStartedClients();
    void ResetFirstFrame(QString id);

    // IVirtualDeviceFacade::IObserver, on the platform's listener threads.
    void DeviceStreamStart(const std::string& identifier, int format, int64_t clientKind) override;
    void DeviceStreamStop(const std::string& identifier, int64_t clientKind) override;

    // QStreamSession::IFrameObserver, on the decoders' output threads.
    void OnVideoFrame(const std::string& id, CVPixelBufferRef pixelBuffer, int64_t timestamp,
                      int64_t presentationNs, uint64_t* dropCount) override;
    void OnAudioFrame(const std::string& id, int64_t sampleTime, uint64_t hostTime, uint64_t frameCount,
                      const float* samples, uint64_t byteCount) override;

    static constexpr int c_StatisticsPeriodMs = 4000;

public slots:
    void SetLatency(int latency);
    void SetStreamStopDelay(int delay);
    void ResetDebugInfo();

signals:
    void sessionConnected(QString name, std::shared_ptr<wireless::Device> dev);
    void sessionDisconnected(QString name, QString error);
    void sessionReconnecting(QString name);
    void sessionError(QString name, QString err);
    void sessionAuthorized(QString id, int err_code, QString err_msg, QString pwd, bool auto_connect);
    void sessionSyncStats(QString name, QString dbg);
    void sessionAudioStats(QString name, QString dbg);
    void sessionVideoStats(QString name, QString dbg);
    void sessionUserStats(QString name, double bitrate, QString resolution, QString enc_type);
    void sessionShouldDisconnect(QString id);
    void sessionCertificate(QString name, QByteArray publicKeyHash);
    void sessionVideoStarted(QString fw_version, QString serial_number, qlonglong source_type, QString os);
    void sessionVideoStopped(QString fw_version, QString serial_number, qlonglong source_type, QString os,
                             qlonglong duration);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    struct SClient
    {
        bool started = false;
        uint32_t format = 0;
    };
    struct SDeviceEntry
    {
        QHostAddress cameraAddress;
        quint16 controlPort = 0;
        QHostAddress localAddress;
        QString password;
        bool disconnectAll = false;
        bool autoConnect = false;
        bool cameraSupportsH265 = false;
        int64_t createdNs = 0;
        std::map<int64_t, SClient> clients;
        std::shared_ptr<QStreamSession> session;
        uint32_t format = 2;
        std::shared_ptr<QTimer> stopTimer;
    };
    using DeviceMap = std::map<std::string, SDeviceEntry>;

    bool CheckH265Availability();
    animation::AnimationSet LoadAnimations();
    void ShutdownTimerStop(QString id);
    bool ChangeResolution_locked(const std::string& id);
    void StatisticsPass();
    IVirtualDeviceFacade* Facade() const { return m_Facade.load(std::memory_order_acquire); }

    // animation::IPlaceholderHost, on the animation thread.
    std::mutex& AnimationMutex() override { return m_Mutex; }
    void CollectWaiting_locked(WaitingDevices& waiting) override;
    void PushPlaceholder_locked(const std::string& id, CVPixelBufferRef picture, int64_t timestamp,
                                uint64_t presentationNs) override;
    uint64_t HostNowNs() override { return m_Clock.NowNs(); }

    SDependencies m_Dependencies;
    std::unique_ptr<IVirtualDeviceFacade> m_OwnedFacade;
    // Read without the lock by the decoder threads: published once, destroyed last.
    std::atomic<IVirtualDeviceFacade*> m_Facade{nullptr};
    bool m_H265Available = false;
    CMachClock m_Clock;
    std::atomic<int> m_StreamStopDelayMs{2000};
    std::mutex m_Mutex;
    // Cameras whose stream has given its first picture since it started: the placeholder stops for
    // them. A lock of its own, never held while a session goes, so that a decoder's picture always
    // gets it (the manager's lock may be held for long by the placeholder painter), and held around
    // each push so that no placeholder follows a camera's picture. Taken after m_Mutex, before the
    // facade's own.
    std::mutex m_FirstFrameMutex;
    std::set<std::string> m_FirstFrameSeen;
    void ClearFirstFrame(const std::string& id);
    DeviceMap m_Devices;
    bool m_Force1080 = false;
    int m_StatisticsTimer = 0;
    // Until SetLatency, the default of the latency setting.
    std::atomic<int> m_Latency{streaming::c_DefaultLatencyMs};
    std::unique_ptr<CFrameAnimationThread> m_AnimationThread;
};
