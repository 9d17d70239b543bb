// The control client of one network camera: the state machine of one camera connection over
// TLS, the commands sent over it, the camera's media session ("web session") and its settings
// with the user's changes. Each camera family derives from it and supplies what is particular to
// it: how to ask for the settings, and the mapping of its replies onto the session.
//
// Threads. The client is made on the owner's thread and moved to its own, "Cameraman thread":
// every slot, the connection (ControlConnection.h), the timers and the command builders run
// there. The reply worker (WorkThreadTask.h) runs the family's handlers on "WorkedTask thread";
// they reach the client's thread only by queued calls. SetSetting and GetSettings are called from
// the main thread; SetCertificatePin, State and the signals' connections from any.
//
// Ordering and locks. The settings lock guards the session (SessionInfo.h: the camera's state,
// its settings map, the pending changes), the requested media session and the password. No
// operation holds it while it takes another lock, sends, or emits: a builder takes its pending
// data under it and sends after; a handler maps a message under it and announces the settings it
// changed after, so that no receiver runs under it. The flags that both threads use are atomic.
//
// Time-outs. The connection writes each frame within 5 s and reconnects 2 s after a loss; a ping
// goes out every 10 s and an unanswered one is a lost connection. Teardown of a streaming client
// waits at most 1 s for the camera to answer "stop_web_session".
//
// Trust. The camera is outside input: its replies go through the pure readers of control/ and
// the families' mappings, and a certificate other than the pinned one ends the connection before
// the password is sent (ControlConnection.h).
//
// Ownership. The owner makes a family client, moves it to its thread, runs On_Process when the
// thread starts and On_Finished when it ends, then destroys it. The client owns its connection,
// timers, worker and worker thread; On_Finished (or the destructor) stops the worker before any
// of the rest goes.
#pragma once

#include "control/CameraTables.h"
#include "control/CommandBodies.h"
#include "control/Handshake.h"
#include "control/Json.h"
#include "control/client/ControlConnection.h"
#include "control/client/SessionInfo.h"
#include "control/client/WorkThreadTask.h"
#include "discovery/ServiceType.h"
#include "media/sei/SeiRecords.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace cameraman {

namespace test {
class CClientAccess;
}

class CCameramanClient : public QObject, private IReplyTarget, private CControlConnection::IListener
{
    Q_OBJECT

public:
    enum EState
    {
        c_stateIdle = 0,
        c_stateConnecting = 1,
        c_stateConnected = 2,
        c_stateStreaming = 3,
        c_stateStopping = 4,
    };

    // The feature bits "authorize" announces, unless a family says otherwise.
    static constexpr quint64 c_defaultFeatures = 35;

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
    void SettingsUpdatedNotification(SCameraAnswer& answer, const rapidjson::Document& reply) override = 0;
    void AuthorizeResult(SCameraAnswer& answer, const rapidjson::Document& reply) override = 0;
    void GetSettingsResult(SCameraAnswer& answer, const rapidjson::Document& reply) override = 0;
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
    void On_sendCameraCommand(uint code);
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

    // What the family clients build on. Whether the client runs: from On_Process to On_Finished.
    bool IsRunning() const { return m_running.load() && !m_finishing.load(); }
    // The features "authorize" announces; a family's constructor may change them.
    void SetAuthorizeFeatures(quint64 features) { m_features = features; }

    // Runs fn(SSessionInfo&) under the settings lock and returns what it returns. fn only reads
    // and writes the session: it emits, queues and locks nothing.
    template <class Fn> auto WithSession(Fn&& fn)
    {
        std::lock_guard<std::mutex> locker(m_settingsLock);
        return fn(m_session);
    }
    // A family's mapping of one message, fn(SSessionInfo&, int unlockState) -> SMappedMessage,
    // run under the settings lock as WithSession runs it; then, with the lock released, the
    // settings it changed are announced, the answer fails when the message did not read, and
    // the handshake's step is taken.
    template <class Fn> void ApplyMapping(SCameraAnswer& answer, Fn&& fn)
    {
        SMappedMessage mapped;
        {
            std::lock_guard<std::mutex> locker(m_settingsLock);
            mapped = fn(m_session, m_unlockState.load());
        }
        CarryOut(mapped, answer);
    }

    // The handshake's next step after `event`, for the answer's status, carried out: the unlock
    // state it leaves, the command or ending it asks for; a failing step fails the answer with
    // "Error". Also the worker's.
    SHandshakeStep ContinueHandshake(EHandshakeEvent event, SCameraAnswer& answer) override;
    // Ends an "authorize_result" alike for every family: a refusal other than "password needed" (2)
    // stops waiting for a password, a failure without a code counts as error 31, and the outcome
    // goes to the client's thread with the stored password.
    void FinishAuthorizeResult(SCameraAnswer& answer);

    // Sends one compact JSON text as a frame (client's thread); logs and returns false on failure.
    bool SendLocked(const std::string& json, const char* operation);
    // Has the client's thread send a command (from the worker's).
    void QueueCommand(quint32 code);
    // Whether the connect handshake runs (from the encrypted socket to On_ConnectionDone); the
    // number of the current encrypted connection, counted from 1. Any thread.
    bool HandshakeRunning() const { return m_handshakeRunning.load(); }
    int ConnectionNumber() const { return m_connection->ConnectionNumber(); }
    void WriteLog(const QString& text, int level = 0) const;

private:
    friend class test::CClientAccess; // unit tests drive the handlers of a client that never runs

    // The reply worker's target (besides the family handlers and ContinueHandshake).
    void PingAnswered() override;
    void CameraWillShutdown() override;
    bool ShouldDisconnect() override;
    void SessionStarted(const SStartSessionReply& reply) override;
    bool RetrySessionWithEncoder(int encoder) override;
    bool SessionStopped() override;
    void OtherClientsDisconnected() override;

    // The connection's listener.
    void OnEncrypted(const QByteArray& publicKeyHash, bool trusted) override;
    void OnStateChanged(QAbstractSocket::SocketState state) override;
    void OnDisconnected() override;
    void OnError(QAbstractSocket::SocketError error, const QString& text) override;
    void OnFrames(std::vector<QByteArray>& frames) override;
    void OnProtocolError() override;
    void OnPingDue() override;
    void OnPingUnanswered() override;
    void OnReconnectDue() override;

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
    // Sends without logging a failure: the command is not retried and its result tells.
    void SendQuietly(const std::string& json);

    void StopCamera();
    void StartDisconnectCamera();
    void StartTimers();
    void StopTimers();
    // Stops the worker and waits for its thread to end.
    void StopWorker();
    void ReconnectAfterLoss();
    void EndConnection(const QString& err);

    // Queued invocations from the worker's thread onto the client's.
    void QueueConnectionDone();
    void QueueAutorizeFinished(int code, const QString& text, const QString& password);
    void QueueDisconnection(const QString& err);
    // A mapped message, or a handshake step, carried out with the settings lock released.
    void CarryOut(const SMappedMessage& mapped, SCameraAnswer& answer);
    void CarryOut(const SHandshakeState& before, const SHandshakeStep& step, SCameraAnswer& answer);

    // Who the client is and which camera it talks to; fixed at construction.
    const QString m_name;
    const QString m_clientId;
    const QString m_appName;
    const QString m_appVersion;
    const EServiceType m_family;
    const DeviceType m_model;
    std::atomic<quint64> m_features{c_defaultFeatures};

    // The session and what the owner asked of it.
    mutable std::mutex m_settingsLock;
    SSessionInfo m_session;        // under m_settingsLock
    SSessionRequest m_requested;   // under m_settingsLock: what a pending restart starts with
    SSessionRequest m_sentRequest; // under m_settingsLock: what the last start asked the camera for
    SVideoFrameRate m_frameRate;   // under m_settingsLock
    QString m_password;            // under m_settingsLock
    int m_encoderRetries = 0;      // under m_settingsLock

    // The connection's state; written on the client's thread unless noted.
    std::atomic<int> m_state{c_stateIdle};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_finishing{false};
    std::atomic<bool> m_handshakeRunning{false};
    std::atomic<bool> m_waitingForPassword{false}; // also by the worker
    std::atomic<bool> m_restartPending{false};     // also by the worker
    std::atomic<bool> m_disconnecting{false};      // also by the worker
    std::atomic<int> m_unlockState{c_unlockIdle};  // also by the worker
    std::atomic<quint32> m_syncSessionId{1};

    std::unique_ptr<CControlConnection> m_connection;
    std::unique_ptr<QTimer> m_commandTimer;
    std::unique_ptr<QTimer> m_pollTimer;
    std::unique_ptr<QThread> m_workerThread;
    std::unique_ptr<CWorkThreadTask> m_worker;
    // Held by On_Finished and the destructor: the thread that destroys the client sees all of
    // the teardown the client's own thread did (Qt's thread join is invisible to checkers).
    std::mutex m_teardownLock;
};

} // namespace cameraman
