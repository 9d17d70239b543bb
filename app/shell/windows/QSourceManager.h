#pragma once

// The camera list page and the one place where a discovered camera becomes a connection: lists
// the announced network cameras and the plugged USB cameras, takes the Connect and Disconnect
// decisions (extension readiness, one wireless camera at a time, busy camera, interruption
// question, password from the keychain or a password sheet), hands accepted cameras to the
// sessions and follows what the sessions report. Which password goes out, to which certificate, and
// when a stored one is saved or deleted is the credential policy's (CredentialPolicy.h); this page
// carries its steps out. Main thread only.

#include "QSourceItem.h"
#include "SourceSessions.h"
#include "discovery/ServiceData.h"
#include "shell/PWASettings.h"
#include "shell/QPasswordStorage.h"
#include "shell/credentials/CredentialPolicy.h"

#include <QByteArray>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>

class ICameraDevice;
class PasswordDialog;
namespace UVC {
class Device;
}
namespace Ui {
class QSourceManager;
}

class QSourceManager : public QWidget
{
    Q_OBJECT
public:
    // How the camera list tells the main window about cameras.
    class IObserver
    {
    public:
        virtual void SourceAdded(const QString& id, const QString& title,
                                 std::shared_ptr<ICameraDevice> device, bool wireless, int kind) = 0;
        virtual void SourceStatusChanged(const QString& id, const QString& text) = 0;
        virtual void SourceBatteryChanged(const QString& id, int level, bool charging) = 0;
        virtual void SourceRemoved(const QString& id) = 0;

    protected:
        ~IObserver() = default;
    };

    QSourceManager(SSourceBackends backends, QWidget* parent = nullptr);
    ~QSourceManager() override;

    void SetObserver(IObserver* observer) { m_Observer = observer; }
    void SetForce1080(bool force);
    void SetLatency(int milliseconds);
    void SetStreamStopDelay(int milliseconds);
    void ResetDebugInfo();
    bool HasStartedClients();

    static QString SourceIcon(int model);
    static QString WiredIcon(int deviceType);
    // The statistics status, "1080p • 4.8 Mbps".
    static QString StatisticsText(double bitrate, const QString& resolution);

public slots:
    void wirelessDeviceAdded(QString name, cameraman::EServiceType type,
                             bonjour_v2::SBaseServiceDataP service);
    void wirelessDeviceUpdated(QString name, cameraman::EServiceType type,
                               bonjour_v2::SBaseServiceDataP service);
    void wirelessDeviceRemoved(QString name, cameraman::EServiceType type);
    void wiredDeviceAdded(const QString& name, int device_type, const std::shared_ptr<UVC::Device>& device);
    void wiredDeviceRemoved(const QString& name);
    void onSourceButtonClicked(const QString& id, QSourceItem::EButton button);
    void onSystemWillSleep();
    void onSystemDidWake();
    void OnSwitchToWirelessClicked(const QString& id);
    void OnSwitchToWirelessAnswered(int result, const QString& usr_data);
    void OnInterruptionAnswered(int result, const QString& usr_data);
    void OnPasswordEntered(int result, const QString& id, const QString& password, bool remeber_password);
    void OnCameraConnected(const QString& name, const std::shared_ptr<wireless::Device>& device);
    void OnCameraDisconnected(const QString& name, const QString& error);
    void OnCameraReconnecting(const QString& name);
    void OnCameraError(const QString& name, const QString& msg);
    void OnCameraAuthorized(const QString& name, int err_code, const QString& err_msg,
                            const QString& password, bool auto_connect);
    void OnCameraShouldDisconnect(const QString& name);
    void OnCameraCertificate(const QString& name, const QByteArray& publicKeyHash);
    void UpdateStatistics(const QString& name, double bitrate, const QString& resolution,
                          const QString& enc_type);
    void OnCameraVideoStarted(QString fw_version, QString serial_number, qlonglong source_type, QString os);
    void OnCameraVideoStopped(QString fw_version, QString serial_number, qlonglong source_type, QString os,
                              qlonglong duration);
    void CheckLabelsVisibility();

signals:
    void sessionSyncStats(const QString& id, const QString& text);
    void sessionAudioStats(const QString& id, const QString& text);
    void sessionVideoStats(const QString& id, const QString& text);
    void mixpanelCameraVideoStarted(QString fw_version, QString serial_number, qlonglong source_type,
                                    QString os);
    void mixpanelCameraVideoStopped(QString fw_version, QString serial_number, qlonglong source_type,
                                    QString os, qlonglong duration);

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    using ServiceMap = std::map<QString, bonjour_v2::SBaseServiceDataP>;

    bonjour_v2::SBaseServiceDataP FindService(const QString& id) const;
    void DisconnectSource(const QString& id);
    void ConnectSource(const QString& id, const bonjour_v2::SBaseServiceDataP& service, bool auto_connect);
    // The password step and the session, once the camera is free to connect (or the user agreed to
    // interrupt it). True when the session was started.
    bool RequestConnection(const QString& id, const bonjour_v2::SBaseServiceDataP& service,
                           bool disconnect_all, bool auto_connect);
    // The credential policy's step for the camera, with the stored password read when it needs it.
    shell::SCredentialStep DecideCredentials(const QString& id, shell::SCredentialInput input);
    // Keeps the step's state and carries its actions out; `service` and the two flags start a session.
    void CarryOut(const QString& id, const shell::SCredentialStep& step,
                  const bonjour_v2::SBaseServiceDataP& service = {}, bool disconnect_all = false,
                  bool auto_connect = false);
    void UpdateAvailableSource(const QString& id, const bonjour_v2::SBaseServiceDataP& service);
    void UpdateWiredSource(const QString& id, int device_type, const bonjour_v2::SBaseServiceDataP& service);
    void OpenPasswordSheet(const QString& id, const QString& rejectedPassword);
    // A password sheet is open for the id, or its typed password awaits the camera's answer.
    bool PasswordPending(const QString& id) const;
    void ForgetSheet(const QString& id);
    void OneCameraMessage();
    void BusyMessage();
    // Once a run: the password the user asked to remember could not be stored.
    void PasswordNotSavedMessage();
    void RemoveConnected(const QString& id);

    std::unique_ptr<Ui::QSourceManager> m_Ui;
    std::map<QString, std::shared_ptr<UVC::Device>> m_Wired;
    IObserver* m_Observer = nullptr;
    ServiceMap m_Services[3];
    // The sheet may delete itself while its entry waits for the authorization result.
    std::map<QString, QPointer<PasswordDialog>> m_Sheets;
    QSet<QString> m_AwaitingAuthorization; // typed passwords sent, answer not yet in
    bool m_Sleeping = false;
    std::unique_ptr<IExtensionReadiness> m_Installer;
    std::unique_ptr<ISourceSessions> m_Sessions;
    QPasswordStorage m_Passwords;
    PWASettings m_Settings;
    std::map<QString, shell::SCredentialState> m_Credentials;
    bool m_ToldPasswordNotSaved = false;
};
