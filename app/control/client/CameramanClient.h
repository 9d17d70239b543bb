#pragma once

// The control client of one network camera: one TLS connection to the camera's control service,
// the commands sent over it, keep-alive pings, reconnection after a loss, and the camera's media
// session. Each camera family derives from it (the handlers of the family's replies).

#include "control/CameraTables.h"
#include "control/CommandBodies.h"
#include "control/ControlLog.h"
#include "control/Handshake.h"
#include "control/Json.h"
#include "discovery/ServiceType.h"
#include "media/sei/SeiRecords.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QSslSocket>
#include <QString>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cameraman {

class CWorkThreadTask;

struct SVideoFrameRate
{
    quint32 time_scale = 0;
    quint32 value = 0;
};

// What the owner asks of the camera's media session. The requested copy that a restart with new
// parameters waits with holds only this.
struct SSessionRequest
{
    int enc_type = 0;
    int ffov_net_protocol_type = 1;
    bool force = false; // the owner agreed to interrupt the camera's other activities
    quint32 video_width = 0;
    quint32 video_height = 0;
    quint32 video_bitrate_max_kbps = 0;
    quint32 video_bitrate_min_kbps = 0;
    quint32 audio_bitrate_kbps = 0;
    quint32 status_id = 6;

    // Whether the video parameters or the encoder differ (a running session must restart).
    bool VideoDiffers(const SSessionRequest& other) const;
};

// The current connection and media session: the request in effect, what the camera said about
// itself, and its settings with the user's changes waiting to be sent. The password is kept
// apart (the client's m_password), so that copies of this never carry it.
struct SSessionInfo
{
    SSessionRequest request;
    int protocol_version = 0;
    quint16 sync_port = 0;
    quint64 start_timestamp = 0;
    int streaming_interface = 0;
    QString firmware_version;
    QString serial_number;
    int streaming = 0;
    bool recording = false;
    quint64 features = 0;
    bool uvc_mode = false;
    bool ndi_mode = false;
    bool srt_mode = false;
    bool hdr_mode = false;                // kept by Reset
    quint16 pvtp_pgm_port = 0;            // kept by Reset
    std::vector<std::string> poll_list;   // kept by Reset
    quint16 white_balance_color_temp = 0; // kept by Reset
    // The camera's settings and the user's changes waiting for the 50 ms tick.
    SettingsMap settings;
    std::map<std::string, SettingValue> pending_settings;
    std::deque<SCropRect> pending_crops; // camera pixels
    SLensRequest lens_request;
    SFocusRange focus_range;
    SFocusPoint focus_point;

    void Reset();
};

// One frame received from the camera, and the status its handlers judged.
struct SCameraAnswer
{
    bool success = true;
    int error_code = 0;
    QString error_description;
    QByteArray payload;
};

class CCameramanClient : public QObject
{
    Q_OBJECT
    friend class CWorkThreadTask;

public:
    enum EState
    {
        c_stateIdle = 0,
        c_stateConnecting = 1,
        c_stateConnected = 2,
        c_stateStreaming = 3,
        c_stateStopping = 4,
    };

    ~CCameramanClient() override;

    // The public-key hash (SHA-256 over the DER public key) that the camera's certificate must
    // have; empty when this camera was never seen. Without a pin the first certificate seen is
    // trusted and reported through cameraCertificate, and kept for this client's reconnections.
    // A different certificate ends the connection before the password is sent. Any thread.
    void SetCertificatePin(const QByteArray& publicKeyHash);
    static QByteArray CertificatePin(const QSslCertificate& certificate);

    // Period of the keep-alive ping in milliseconds (10 s); tests shorten it. Call before the client
    // moves to its thread.
    void SetPingTimerInterval(int milliseconds);

    // State of the connection (EState); any thread.
    int State() const { return m_state.load(); }

    // Family handlers of the camera's messages; they run on the reply worker's thread.
    virtual void SettingsUpdatedNotification(SCameraAnswer& answer, const rapidjson::Document& reply) = 0;
    virtual void AuthorizeResult(SCameraAnswer& answer, const rapidjson::Document& reply) = 0;
    virtual void GetSettingsResult(SCameraAnswer& answer, const rapidjson::Document& reply) = 0;
    virtual bool GetSettingsCmd() = 0;
    virtual const QString& CommandName(quint32 code) const;

    // A change made on the settings page (main thread); the 50 ms tick sends it. Never blocks on
    // the network.
    void SetSetting(const std::string& name, const SettingValue& value);
    // A copy of the settings map taken under the settings lock; any thread.
    SettingsMap GetSettings() const;

signals:
    void finished();
    void webSessionStarted(int prot_ver, qulonglong start_timestamp, ushort sync_port, uint sync_session_id,
                           int streaming_interface, QString firmware_version, QString serial_number,
                           int streaming, int recording, int camera_type, int enc_type, qulonglong features,
                           ushort pvtp_pgm_port);
    void webSessionStopped();
    void cameraConnected();
    void cameraDisconnected(QString name, QString error);
    void sendCameraCommand(uint code);
    void handleResults();
    void sendCommandData(uint command_code, QByteArray data, bool waitable = false);
    void cameraError(QString name, QString err_descr);
    void cameraReconnecting(QString name);
    void reconnectingProc();
    void cameraAutorizeFinished(int err_code, QString err_msg, QString pwd);
    void cameraShouldDisconnect();
    void SettingsUpdated(QString setting);
    void SettingRemoved(QString setting);
    // The public-key hash of the certificate the camera presented, at every encrypted connect.
    void cameraCertificate(QString name, QByteArray publicKeyHash);

private slots:
    void On_SocketDisconnected();
    void On_SocketError(QAbstractSocket::SocketError error);
    void On_SocketEncrypted();
    void On_SocketStateChanged(QAbstractSocket::SocketState state);
    void On_ReadData();
    void On_sendCameraCommand(uint code);
    void On_PingTimerEvent();
    void On_Reconnecting();

public slots:
    void On_Process();
    void On_Finished();
    void On_ConnectionDone();
    void On_WebSessionStarted();
    void On_WebSessionStopped();
    void On_DisconnectionOccurred(QString err);
    void On_StartConnectCamera(QString pwd, uint video_width, uint video_height, int enc_type,
                               uint video_bitrate_max_kbps, uint video_bitrate_min_kbps,
                               uint audio_bitrate_kbps, cameraman::SVideoFrameRate frame_rate,
                               bool disconnect_all);
    void On_ChangeVideoFormat(uint video_width, uint video_height, int enc_type, uint video_bitrate_max_kbps,
                              uint video_bitrate_min_kbps, uint audio_bitrate_kbps,
                              cameraman::SVideoFrameRate frame_rate);
    void On_StartPvtpSession();
    void On_StopPvtpSession();
    void On_ShouldDisconnect();
    // Lens and crop records read from the received video.
    void On_MFTLensData(MftLensSei data);
    void On_CropData(Rectf data);

protected slots:
    void On_SetCmdTimerEvent();
    void On_HalfSecondTimerEvent();

protected:
    CCameramanClient(const QHostAddress& host, quint16 port, const QString& name, const QString& client_id,
                     const QString& app_name, const QString& app_version, EServiceType family,
                     DeviceType model, QObject* parent);

    // Command builders: false when the client does not run or (where it matters) the send failed.
    bool AuthorizeCmd(const QString& password);
    bool StartWebSessionCmd();
    bool StopWebSessionCmd();
    bool PingCmd();
    bool SetTimeCmd();
    bool StartPvtp_Cmd();
    bool StopPvtp_Cmd();
    bool DisconnectOtherClientsCmd();
    bool SetSettingsCmd();
    bool SetLensControl_Cmd();
    bool SetCropCmd();
    bool LensParamsLockCmd();
    // Sends one compact JSON text as a frame under the send lock; logs and returns false on failure.
    bool SendLocked(const std::string& json, const char* operation);

    // Callers hold the send lock.
    bool Send(const QByteArray& json, QString& error);
    void StopCamera();
    void StartDisconnectCamera();
    void StartTimers();
    void StopTimers();
    // Stops the worker and waits for its thread to end.
    void StopWorker();
    void WriteLog(const QString& text, int level = 0) const;
    // "[time] " for the trace lines that carry one.
    static QString TimeStamp();
    static QString ThreadId();

    // Queued invocations from the worker's thread onto the client's.
    void QueueCommand(quint32 code);
    void QueueConnectionDone();
    void QueueAutorizeFinished(int code, const QString& text, const QString& password);
    // Ends an "authorize_result" alike for every family: a refusal other than "password needed" (2)
    // stops waiting for a password, a failure without a code counts as error 31, and the outcome
    // goes to the client's thread with the stored password.
    void FinishAuthorizeResult(SCameraAnswer& answer);
    void QueueDisconnection(const QString& err);

    // The handshake's state as NextHandshakeStep reads it; callers hold the settings lock.
    SHandshakeState HandshakeState() const;
    // Carries a step of the handshake out (worker's thread): the unlock state it leaves, the
    // command or ending it asks for; a failing step fails the answer with "Error".
    void CarryOut(const SHandshakeState& before, const SHandshakeStep& step, SCameraAnswer& answer);
    // The next step after `event`, for the answer's status, carried out.
    SHandshakeStep ContinueHandshake(EHandshakeEvent event, SCameraAnswer& answer);

    // Whether the connect handshake runs (from the encrypted socket to On_ConnectionDone);
    // the number of the current encrypted connection, counted from 1.
    bool HandshakeRunning() const { return m_handshakeRunning.load(); }
    int ConnectionNumber() const { return m_connectionNumber.load(); }
    bool IsRunning() const { return m_running.load() && !m_finishing.load(); }

    // Receive queue, filled by the reader, emptied by the worker.
    std::mutex m_queueLock;
    std::deque<SCameraAnswer> m_receiveQueue;
    // Settings map, pending changes and the session information fields shared with the worker.
    mutable std::mutex m_settingsLock; // a lock the thread checker sees
    SSessionInfo m_session;
    SSessionRequest m_requested;
    SSessionRequest m_sentRequest; // what the last start asked the camera for
    QString m_password;            // under m_settingsLock
    SVideoFrameRate m_frameRate;
    std::atomic<bool> m_waitingForPassword{false};
    std::atomic<bool> m_restartPending{false};
    std::atomic<bool> m_pingPending{false};
    std::atomic<int> m_unlockState{0};
    std::atomic<bool> m_disconnecting{false};
    QMutex m_sendLock;
    // Leaves out of the log the settings polls that repeat the one before.
    CPollLogFilter m_pollLog;
    std::atomic<bool> m_running{false};
    const QString m_name;
    const QHostAddress m_host;
    const quint16 m_port;
    const QString m_clientId;
    const QString m_appName;
    const QString m_appVersion;
    int m_pingInterval = 10;
    int m_clientType = 3;
    std::atomic<int> m_state{c_stateIdle};
    std::unique_ptr<QSslSocket> m_socket;
    QAbstractSocket::SocketState m_lastSocketState = QAbstractSocket::UnconnectedState;
    std::unique_ptr<QThread> m_workerThread;
    std::unique_ptr<CWorkThreadTask> m_worker;
    std::unique_ptr<QTimer> m_pingTimer;
    std::unique_ptr<QTimer> m_commandTimer;
    std::unique_ptr<QTimer> m_pollTimer;
    std::unique_ptr<QTimer> m_reconnectTimer;
    // Held by On_Finished and the destructor: the thread that destroys the client sees all of
    // the teardown the client's own thread did (Qt's thread join is invisible to checkers).
    std::mutex m_teardownLock;
    std::atomic<quint32> m_syncSessionId{1};
    const EServiceType m_family;
    const DeviceType m_model;
    std::atomic<quint64> m_features{35};

private:
    void ReconnectAfterLoss();
    void EndConnection(const QString& err);

    QByteArray m_readBuffer;  // bytes of a frame not yet complete, for this connection only
    QByteArray m_expectedPin; // under m_settingsLock
    std::atomic<bool> m_handshakeRunning{false};
    std::atomic<int> m_connectionNumber{0};
    std::atomic<bool> m_finishing{false};
    int m_encoderRetries = 0; // under m_settingsLock
};

} // namespace cameraman

Q_DECLARE_METATYPE(cameraman::SVideoFrameRate)
