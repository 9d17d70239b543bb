/*
 * Keeps the wired, available and connected camera lists in step with network announcements, USB
 * devices and the session backend, and reports changes to m_Observer. Announcements are stored per
 * family in m_Services and looked up again by id at later steps, because a camera can change or go
 * while a sheet is open. Credential events pass through the pair DecideCredentials and CarryOut:
 * the first chooses the next step, the second performs it on sessions, sheets and stored
 * passwords. While connected_list holds a row, UpdateAvailableSource lists nothing, so handlers
 * remove that row before they offer the camera again.
 */
#include "QSourceManager.h"

#include "QSourceManagerForm.h"
#include "ShellWindowResources.h"
#include "base/MacWorkarounds.h"
#include "control/CameraTables.h"
#include "dialogs/MessageDialog.h"
#include "dialogs/PasswordDialog.h"
#include "discovery/WirelessService.h"
#include "discovery/usb/UVCDevice.h"
#include "shell/ShellLog.h"

#include <AppKit/AppKit.h>

#include <QDebug>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOption>

using bonjour_v2::SBaseServiceDataP;

namespace {

const QString c_Connecting = QStringLiteral("Connecting");
const QString c_FirstStatus = QStringLiteral("480p \u2022 0 Mbps");
const QString c_WiredStatus = QStringLiteral("Wired Webcam (UVC)");
const QString c_WiredListIcon = QStringLiteral(":/imgs/res/dd_w_c1_a0.svg");
const QString c_WirelessListIcon = QStringLiteral(":/imgs/res/dd_wl_c0_a0.svg");

constexpr Qt::Alignment c_BottomAlignment = Qt::AlignBottom;
constexpr Qt::Alignment c_CentredAlignment = Qt::AlignHCenter | Qt::AlignVCenter;

// A custom name wins over the announced one. The service is dereferenced unchecked, so callers
// test it for null first.
QString CameraName(const SBaseServiceDataP& service)
{
    return service->m_CustomName.isEmpty() ? service->m_Name : service->m_CustomName;
}

// Splits the models by number: those below c_deviceTypeTallyset stand on the bottom edge, that one
// and higher numbers are centred.
Qt::Alignment IconAlignment(int model)
{
    return model < cameraman::c_deviceTypeTallyset ? c_BottomAlignment : c_CentredAlignment;
}

cameraman::EServiceType Family(int model)
{
    return cameraman::DeviceTypeToServiceType(model);
}

} // namespace

// The session backend must be set, since it is used without a check; the installer may be null.
// Stored passwords are kept under the bundle identifier, or under an empty name when the bundle
// has none.
QSourceManager::QSourceManager(SSourceBackends backends, QWidget* parent)
    : QWidget(parent), m_Ui(std::make_unique<Ui::QSourceManager>()),
      m_Installer(std::move(backends.installer)), m_Sessions(std::move(backends.sessions)),
      m_Passwords(QString::fromStdString(NSBundle::mainBundle()->bundleIdentifier()
                                             ? NSBundle::mainBundle()->bundleIdentifier()->utf8()
                                             : std::string()))
{
    // Queued connections copy their arguments through the meta-type system, so the types must be
    // registered under these names before a queued signal such as sessionConnected can be
    // delivered.
    qRegisterMetaType<std::shared_ptr<wireless::Device>>("std::shared_ptr<wireless::Device>");
    qRegisterMetaType<QSourceItem::EButton>("QSourceItem::EButton");
    InitShellWindowResources();
    m_Ui->setupUi(this);

    // Without an installer the virtual camera starts at once, otherwise only when the check
    // returns 1. If it is skipped here, onSourceButtonClicked starts it later, after EnsureReady
    // has succeeded.
    if (!m_Installer || m_Installer->WaitForCheck() == 1)
        m_Sessions->InitVirtualCamera();

    m_Ui->image->setAlignment(Qt::AlignBottom);

    m_Ui->wired_list->SetTitleIcon(c_WiredListIcon);
    m_Ui->wired_list->SetTitle(QStringLiteral("Wired"));
    m_Ui->available_list->SetTitleIcon(QString());
    m_Ui->available_list->SetTitle(QString());
    m_Ui->connected_list->SetTitleIcon(c_WirelessListIcon);
    m_Ui->connected_list->SetTitle(QStringLiteral("Wireless"));

    // The three lists share one click slot, which tells them apart by sender(). The direct
    // connection makes the labels follow a list change before the call that caused it returns.
    for (QSourceList* list : {m_Ui->wired_list, m_Ui->connected_list, m_Ui->available_list}) {
        connect(list, &QSourceList::sourceButtonClicked, this, &QSourceManager::onSourceButtonClicked);
        connect(list, &QSourceList::listUpdated, this, &QSourceManager::CheckLabelsVisibility,
                Qt::DirectConnection);
    }
    // Sets the labels and the stacked page for the lists as they stand now, without waiting for a
    // first listUpdated.
    CheckLabelsVisibility();

    ISourceSessions* s = m_Sessions.get();
    connect(s, &ISourceSessions::sessionDisconnected, this, &QSourceManager::OnCameraDisconnected);
    // A queued slot runs from the event loop after the emitting call has returned, so its handler
    // may remove the very session that signalled without doing so inside that session's own emit.
    connect(s, &ISourceSessions::sessionConnected, this, &QSourceManager::OnCameraConnected,
            Qt::QueuedConnection);
    connect(s, &ISourceSessions::sessionReconnecting, this, &QSourceManager::OnCameraReconnecting,
            Qt::QueuedConnection);
    connect(s, &ISourceSessions::sessionError, this, &QSourceManager::OnCameraError, Qt::QueuedConnection);
    connect(s, &ISourceSessions::sessionAuthorized, this, &QSourceManager::OnCameraAuthorized,
            Qt::QueuedConnection);
    connect(s, &ISourceSessions::sessionShouldDisconnect, this, &QSourceManager::OnCameraShouldDisconnect,
            Qt::QueuedConnection);
    // Direct: the certificate is known before the authorization result that it decides about.
    connect(s, &ISourceSessions::sessionCertificate, this, &QSourceManager::OnCameraCertificate);
    connect(s, &ISourceSessions::sessionSyncStats, this, &QSourceManager::sessionSyncStats,
            Qt::QueuedConnection);
    connect(s, &ISourceSessions::sessionAudioStats, this, &QSourceManager::sessionAudioStats,
            Qt::QueuedConnection);
    connect(s, &ISourceSessions::sessionVideoStats, this, &QSourceManager::sessionVideoStats,
            Qt::QueuedConnection);
    connect(s, &ISourceSessions::sessionUserStats, this, &QSourceManager::UpdateStatistics);
    connect(s, &ISourceSessions::sessionVideoStarted, this, &QSourceManager::OnCameraVideoStarted);
    connect(s, &ISourceSessions::sessionVideoStopped, this, &QSourceManager::OnCameraVideoStopped);
}

// Cuts the sheets off from this object before its members go, so that a late answer cannot reach
// OnPasswordEntered on a half-destroyed page.
QSourceManager::~QSourceManager()
{
    // Sheets still open answer nobody once the page is gone.
    for (auto& entry : m_Sheets) {
        // The map holds guarded pointers: a sheet that has already been deleted reads as null and
        // is skipped.
        if (entry.second)
            entry.second->disconnect(this);
    }
    m_Ui.reset();
}

void QSourceManager::SetForce1080(bool force)
{
    m_Sessions->SetForce1080(force);
}

void QSourceManager::SetLatency(int milliseconds)
{
    m_Sessions->SetLatency(milliseconds);
}

void QSourceManager::SetStreamStopDelay(int milliseconds)
{
    m_Sessions->SetStreamStopDelay(milliseconds);
}

void QSourceManager::ResetDebugInfo()
{
    m_Sessions->ResetDebugInfo();
}

bool QSourceManager::HasStartedClients()
{
    return m_Sessions->HasStartedClients();
}

// Takes the model number from an announcement, which is not the numbering WiredIcon uses: 2 is the
// lite icon here but the duo icon there, and 4 is tallyset here but max there. The two functions
// cannot stand in for each other.
QString QSourceManager::SourceIcon(int model)
{
    switch (model) {
    case 0:
    case 1:
        return QStringLiteral(":/imgs/res/duo_icon.png");
    case 2:
        return QStringLiteral(":/imgs/res/lite_icon.png");
    case 4:
        return QStringLiteral(":/imgs/res/tallyset_icon.png");
    case 5:
        return QStringLiteral(":/imgs/res/mini_icon.png");
    default:
        return QStringLiteral(":/imgs/res/max_icon.png");
    }
}

// Takes the device type reported for a USB camera. See SourceIcon for how the same number means
// another picture there.
QString QSourceManager::WiredIcon(int deviceType)
{
    switch (deviceType) {
    case 1:
    case 2:
        return QStringLiteral(":/imgs/res/duo_icon.png");
    case 3:
        return QStringLiteral(":/imgs/res/lite_icon.png");
    case 4:
        return QStringLiteral(":/imgs/res/max_icon.png");
    default:
        return QStringLiteral(":/imgs/res/tallyset_icon.png");
    }
}

QString QSourceManager::StatisticsText(double bitrate, const QString& resolution)
{
    const double mbps = bitrate / 1000.0;
    const QString rate =
        (mbps >= 0.1 ? QString::number(mbps, 'f', 1) : QStringLiteral("0")) + QStringLiteral(" Mbps");
    return tr("%1 \u2022 %2").arg(resolution, rate);
}

// Searches the three families in this order and returns the first match, or null when no family
// has the id. Callers have to test the result, since an announcement can be withdrawn between two
// events.
SBaseServiceDataP QSourceManager::FindService(const QString& id) const
{
    for (cameraman::EServiceType type : {cameraman::ePyxa, cameraman::eTallyset, cameraman::eOstrek}) {
        auto found = m_Services[type].find(id);
        if (found != m_Services[type].end())
            return found->second;
    }
    return {};
}

// For an intended disconnect: the last used camera is cleared as well, because
// UpdateAvailableSource connects the camera with that id by itself. Handlers that want the camera
// to come back, such as onSystemWillSleep, call RemoveDevice directly and leave the setting alone.
void QSourceManager::DisconnectSource(const QString& id)
{
    m_Settings.SetLastUsedCamera(QString());
    m_Sessions->RemoveDevice(id);
}

void QSourceManager::OneCameraMessage()
{
    MessageDialog::Sheet(QStringLiteral("Error"),
                         QStringLiteral("Pyxa Webcam can only connect\n1 wireless camera at a time.\nPlease "
                                        "disconnect current camera first."),
                         MessageDialog::EAlert, this);
}

void QSourceManager::BusyMessage()
{
    MessageDialog::Sheet(QStringLiteral("Error"), QStringLiteral("Unable to connect:\ncamera is busy."),
                         MessageDialog::EAlert, this);
}

void QSourceManager::PasswordNotSavedMessage()
{
    // The flag stays set once raised, so a keyring that refuses several passwords in a row
    // produces one sheet instead of one per camera.
    if (m_ToldPasswordNotSaved)
        return;
    m_ToldPasswordNotSaved = true;
    MessageDialog::Sheet(QStringLiteral("Password Not Saved"),
                         QStringLiteral("The password could not be remembered: the keyring (Secret Service) "
                                        "is not available or refused it. You will be asked for it again "
                                        "next time."),
                         MessageDialog::EAlert, this);
}

// True while a sheet is open for the id, and also after it has closed with a password whose
// authorization result is still due. The entry in m_Sheets must therefore outlive the sheet;
// without it the id in m_AwaitingAuthorization is not even looked at.
bool QSourceManager::PasswordPending(const QString& id) const
{
    auto found = m_Sheets.find(id);
    if (found == m_Sheets.end())
        return false;
    // An entry whose sheet has gone without sending a password blocks nothing.
    return !found->second.isNull() || m_AwaitingAuthorization.contains(id);
}

// Clears both halves of what PasswordPending reads. It does not close the sheet, so a caller that
// wants to do so must copy the pointer first.
void QSourceManager::ForgetSheet(const QString& id)
{
    m_Sheets.erase(id);
    m_AwaitingAuthorization.remove(id);
}

// Opens a sheet and makes it the current one for this id. The rejected password is handed on to
// the dialog, and the id itself serves as the name when the camera is no longer announced.
void QSourceManager::OpenPasswordSheet(const QString& id, const QString& rejectedPassword)
{
    const SBaseServiceDataP service = FindService(id);
    const QString name = service ? CameraName(service) : id;
    const QString text =
        QStringLiteral("The Pyxa Camera \"") + name + QStringLiteral("\" requires a password");
    PasswordDialog* sheet =
        PasswordDialog::Sheet(id, text, this, rejectedPassword, m_Settings.GetRememberPassword());
    m_Sheets[id] = sheet;
    // A new question starts a new round: until it is answered, no password is waiting for a
    // result.
    m_AwaitingAuthorization.remove(id);
    connect(sheet, &PasswordDialog::finished, this, &QSourceManager::OnPasswordEntered);
}

// Accepts an id that is not listed, so handlers can call it without knowing whether the session
// got as far as a row.
void QSourceManager::RemoveConnected(const QString& id)
{
    if (m_Ui->connected_list->HasSource(id))
        m_Ui->connected_list->RemoveSource(id);
}

// Records the announcement and shows it in one place: a camera that is already wired keeps its
// wired row, which gains the switch to wireless, and another one goes to the available list.
void QSourceManager::wirelessDeviceAdded(QString name, cameraman::EServiceType type,
                                         SBaseServiceDataP service)
{
    // The type is used as an index into m_Services, so the range check has to come before that
    // access.
    if (!service || type < cameraman::ePyxa || type > cameraman::eOstrek)
        return;
    shell::Log(QStringLiteral("[%1] %2(%3:%4)")
                   .arg(QStringLiteral("wirelessDeviceAdded"), name, service->m_CameraAddress.toString())
                   .arg(service->m_Port));
    m_Services[type][name] = service;
    if (m_Ui->wired_list->HasSource(name))
        UpdateWiredSource(name, 0, service);
    else
        UpdateAvailableSource(name, service);
}

void QSourceManager::wirelessDeviceUpdated(QString name, cameraman::EServiceType type,
                                           SBaseServiceDataP service)
{
    if (!service || type < cameraman::ePyxa || type > cameraman::eOstrek)
        return;
    shell::Log(QStringLiteral("[%1] %2(%3:%4)")
                   .arg(QStringLiteral("wirelessDeviceUpdated"), name, service->m_CameraAddress.toString())
                   .arg(service->m_Port));
    // An update changes a known entry but does not create one; a name not yet added under this
    // family is ignored.
    auto found = m_Services[type].find(name);
    if (found == m_Services[type].end())
        return;
    // Compared before the entry is overwritten, as the old address and port are gone afterwards. A
    // change of either counts: the same address with port 5001 instead of 5000 is a move.
    const bool moved = found->second->m_CameraAddress != service->m_CameraAddress ||
                       found->second->m_Port != service->m_Port;
    found->second = service;

    if (m_Ui->wired_list->HasSource(name)) {
        UpdateWiredSource(name, 0, service);
    } else if (m_Ui->connected_list->HasSource(name)) {
        m_Ui->connected_list->SetSourceName(name, CameraName(service));
        m_Ui->connected_list->SetSourceBattery(name, service->m_Charge, service->m_ExternalPower);
        if (m_Observer)
            m_Observer->SourceBatteryChanged(name, service->m_Charge, service->m_ExternalPower);
        if (moved) {
            // The page goes with the session it is bound to; the new session brings a new one.
            if (m_Observer)
                m_Observer->SourceRemoved(name);
            // The session is bound to the old endpoint, so it is ended and requested anew.
            // DisconnectSource clears the last used camera, and ConnectSource sets it again if a
            // session starts. The row is added directly with Cancel, which OnCameraConnected later
            // replaces with a connected row.
            RemoveConnected(name);
            DisconnectSource(name);
            m_Ui->available_list->AddSource(name, CameraName(service), SourceIcon(service->m_Model),
                                            IconAlignment(service->m_Model), service->m_Charge,
                                            service->m_ExternalPower, c_Connecting, QSourceItem::Cancel);
            ConnectSource(name, service, true);
        }
    } else {
        UpdateAvailableSource(name, service);
    }
}

// Takes away what depended on the announcement: the available row goes and a wired row falls back
// to its form without a service. A connected row is left alone, because losing the announcement
// does not by itself end the session.
void QSourceManager::wirelessDeviceRemoved(QString name, cameraman::EServiceType type)
{
    shell::Log(QStringLiteral("[%1] %2").arg(QStringLiteral("wirelessDeviceRemoved"), name));
    if (m_Ui->available_list->HasSource(name))
        m_Ui->available_list->RemoveSource(name);
    if (m_Ui->wired_list->HasSource(name))
        UpdateWiredSource(name, 0, {});
    if (type >= cameraman::ePyxa && type <= cameraman::eOstrek)
        m_Services[type].erase(name);
}

// Lists or refreshes an available camera and, when the conditions hold, starts connecting it.
// Callers must expect this side effect: state that should prevent a connection, such as a cleared
// last used id, has to be in place before the call.
void QSourceManager::UpdateAvailableSource(const QString& id, const SBaseServiceDataP& service)
{
    // One wireless camera at a time: while one is connected, no other is offered here.
    if (!service || m_Ui->connected_list->Count() > 0)
        return;
    QString status = wireless::GetActivityText(service);
    const bool busy = service->IsBusy();
    QSourceItem::EButton button = busy ? QSourceItem::CameraIsBusy : QSourceItem::Connect;

    // Without a virtual camera, or while the system is going to sleep, the camera is listed but
    // not connected. The sleep test matters because onSystemWillSleep calls this method with the
    // last used id still set.
    if (m_Sessions->IsVirtualCameraAvailable() && !m_Sleeping) {
        const QString lastUsed = m_Settings.GetLastUsedCamera();
        if (PasswordPending(id)) {
            if (busy) {
                // The pointer is copied before ForgetSheet erases the entry. The sheet is
                // disconnected before it is closed, so that closing it is not taken for an answer
                // by OnPasswordEntered, and its deletion waits for the event loop.
                QPointer<PasswordDialog> sheet = m_Sheets[id];
                ForgetSheet(id);
                if (sheet) {
                    sheet->disconnect(this);
                    sheet->close();
                    sheet->deleteLater();
                }
                BusyMessage();
            } else {
                // With a password pending the row stays at Connecting, whatever activity text the
                // new announcement carries. For the last used camera the request is repeated, and
                // RequestConnection passes on that a prompt is pending.
                status = c_Connecting;
                button = QSourceItem::Cancel;
                if (id == lastUsed)
                    ConnectSource(id, service, true);
            }
        } else if (service->m_Activity == 0 && id == lastUsed) {
            // Connects the last used camera without a click as soon as it is announced idle. As
            // m_Activity is 0, ConnectSource goes straight to the request and opens no busy
            // message or interruption question.
            status = c_Connecting;
            button = QSourceItem::Cancel;
            ConnectSource(id, service, true);
        }
    }
    m_Ui->available_list->AddSource(id, CameraName(service), SourceIcon(service->m_Model),
                                    IconAlignment(service->m_Model), service->m_Charge,
                                    service->m_ExternalPower, status, button);
}

// Builds a wired row with or without an announcement. Without one, the battery level is -1,
// external power counts as present, and the button offers Configure, since there is no address for
// switching to wireless.
void QSourceManager::UpdateWiredSource(const QString& id, int device_type, const SBaseServiceDataP& service)
{
    QString name;
    if (service) {
        name = CameraName(service);
    } else {
        // An empty id becomes a single space so that the access to the first character is valid.
        // An id "pyxa 12" is shown as "Pyxa 12".
        name = id.isEmpty() ? QStringLiteral(" ") : id;
        name[0] = name[0].toUpper();
    }
    const int level = service ? service->m_Charge : -1;
    const bool charging = service ? service->m_ExternalPower : true;
    m_Ui->wired_list->AddSource(id, name, WiredIcon(device_type), c_BottomAlignment, level, charging,
                                c_WiredStatus,
                                service ? QSourceItem::SwitchToWireless : QSourceItem::Configure);
    if (m_Observer)
        m_Observer->SourceBatteryChanged(id, level, charging);
}

// The cable takes precedence: the camera leaves the available list and gets a wired row. An
// announcement already stored for it supplies name and battery. The device may be null, which here
// affects just the log of its controls.
void QSourceManager::wiredDeviceAdded(const QString& name, int device_type,
                                      const std::shared_ptr<UVC::Device>& device)
{
    qDebug() << "Added: " << name;
    if (device && !device->GetControls().empty()) {
        for (const auto& control : device->GetControls())
            qDebug() << "\t" << QString::fromStdString(control.second->Name());
    } else {
        qDebug() << "\tno controls";
    }
    if (m_Ui->available_list->HasSource(name))
        m_Ui->available_list->RemoveSource(name);
    auto found = m_Services[cameraman::ePyxa].find(name);
    UpdateWiredSource(name, device_type,
                      found != m_Services[cameraman::ePyxa].end() ? found->second : nullptr);
    m_Wired.emplace(name, device);
    QString title = name;
    if (!title.isEmpty())
        title[0] = QLatin1Char('P');
    if (m_Observer)
        m_Observer->SourceAdded(name, title, device, false, device_type);
}

// Drops the wired row and, if the camera is still announced, offers it again as a wireless one.
void QSourceManager::wiredDeviceRemoved(const QString& name)
{
    qDebug() << "wiredDeviceRemoved"
             << " Removed: " << name;
    if (m_Ui->wired_list->HasSource(name))
        m_Ui->wired_list->RemoveSource(name);
    m_Wired.erase(name);
    // A camera that was switched to wireless before the cable was pulled has its observer entry
    // from the wireless session, so that entry must not be removed here.
    if (!m_Ui->connected_list->HasSource(name)) {
        auto found = m_Services[cameraman::ePyxa].find(name);
        if (found != m_Services[cameraman::ePyxa].end())
            UpdateAvailableSource(name, found->second);
        if (m_Observer)
            m_Observer->SourceRemoved(name);
    }
}

// Depends on sender() to know which list was clicked, so it has to be reached through the signals
// of the lists. A list and button pair that has no meaning is logged and changes nothing.
void QSourceManager::onSourceButtonClicked(const QString& id, QSourceItem::EButton button)
{
    qDebug() << "onSourceButtonClicked" << id;
    const SBaseServiceDataP service = FindService(id);
    const QObject* list = sender();
    const auto wrongButton = [&] {
        shell::Log(QStringLiteral("[QSourceManager::%1]: Camera: %2 wrong button state %3")
                       .arg(QStringLiteral("onSourceButtonClicked"), id)
                       .arg(static_cast<int>(button)));
    };

    if (list == m_Ui->wired_list) {
        switch (button) {
        case QSourceItem::Cancel:
            UpdateWiredSource(id, 0, service);
            return;
        case QSourceItem::Configure:
            return;
        case QSourceItem::SwitchToWireless:
            // The installer is asked before the row is touched, so a refusal leaves the button as
            // it was. Once it is ready, the virtual camera is started if the constructor could not
            // do so.
            if (m_Installer && !m_Installer->EnsureReady())
                return;
            if (!m_Sessions->IsVirtualCameraAvailable())
                m_Sessions->InitVirtualCamera();
            if (!service)
                return;
            // Tested before the row changes, so that after the message the row still offers the
            // switch.
            if (m_Ui->connected_list->Count() > 0) {
                OneCameraMessage();
                return;
            }
            // The row shows Connecting while the question is still open;
            // OnSwitchToWirelessAnswered puts it back if the answer is no.
            m_Ui->wired_list->SetSourceButton(id, QSourceItem::Cancel);
            m_Ui->wired_list->SetSourceStatus(id, c_Connecting);
            OnSwitchToWirelessClicked(id);
            return;
        default:
            wrongButton();
            return;
        }
    }
    if (list == m_Ui->available_list) {
        if (button != QSourceItem::Connect && button != QSourceItem::Cancel) {
            wrongButton();
            return;
        }
        if (m_Installer && !m_Installer->EnsureReady())
            return;
        if (!m_Sessions->IsVirtualCameraAvailable())
            m_Sessions->InitVirtualCamera();
        if (button == QSourceItem::Connect) {
            if (m_Ui->connected_list->Count() == 0) {
                m_Ui->available_list->SetSourceButton(id, QSourceItem::Cancel);
                m_Ui->available_list->SetSourceStatus(id, c_Connecting);
                ConnectSource(id, service, false);
            } else {
                OneCameraMessage();
            }
        } else {
            ForgetSheet(id); // an open sheet stays open; its answer finds no entry
            // Prompt, last used id and session are dropped before the refresh below. A pending
            // prompt would keep the row at Connecting, and a remaining last used id would connect
            // the camera again right after Cancel.
            DisconnectSource(id);
            if (service)
                UpdateAvailableSource(id, service);
            else
                m_Ui->available_list->RemoveSource(id);
        }
        return;
    }
    if (list == m_Ui->connected_list && button == QSourceItem::Disconnect) {
        // The row goes first, because UpdateAvailableSource returns at once while connected_list
        // has an entry and the camera would then vanish from the page.
        RemoveConnected(id);
        if (m_Observer)
            m_Observer->SourceRemoved(id);
        DisconnectSource(id);
        if (service)
            UpdateAvailableSource(id, service);
        return;
    }
    wrongButton();
}

// Starts a connection if the camera is idle. A busy camera gets a message; one with another
// activity gets a question, and the request then comes from OnInterruptionAnswered. A null service
// is ignored.
void QSourceManager::ConnectSource(const QString& id, const SBaseServiceDataP& service, bool auto_connect)
{
    if (!service)
        return;
    if (service->m_Activity != 0) {
        if (service->IsBusy()) {
            BusyMessage();
            // The row shows what the camera does rather than a connection that is not coming.
            if (m_Ui->available_list->HasSource(id)) {
                m_Ui->available_list->SetSourceStatus(id, wireless::GetActivityText(service));
                m_Ui->available_list->SetSourceButton(id, QSourceItem::CameraIsBusy);
            }
            return;
        }
        MessageDialog* question =
            MessageDialog::Sheet(QStringLiteral("Warning"), wireless::GetInterruptionText(service),
                                 MessageDialog::EQuestion, this);
        // The sheet answers later through a signal, so the id travels with it as user data and the
        // service is looked up afresh when the answer arrives.
        question->SetUserData(id);
        connect(question, &MessageDialog::finished, this, &QSourceManager::OnInterruptionAnswered);
        return;
    }
    // Stored only when a session was really started. If the step merely asks for a password, this
    // line leaves the setting as it is.
    if (RequestConnection(id, service, false, auto_connect))
        m_Settings.SetLastUsedCamera(id);
}

// Feeds a connection request into the credential steps and returns whether a session was started
// as a result. The service must not be null.
bool QSourceManager::RequestConnection(const QString& id, const SBaseServiceDataP& service,
                                       bool disconnect_all, bool auto_connect)
{
    shell::SCredentialInput input;
    input.event = shell::ECredentialEvent::ConnectRequested;
    input.passwordProtected = service->m_PasswordProtected;
    input.promptPending = PasswordPending(id);
    const shell::SCredentialStep step = DecideCredentials(id, input);
    CarryOut(id, step, service, disconnect_all, auto_connect);
    return step.Has(shell::ECredentialAction::StartSession);
}

// Works on its own copy of the input and reads the password store only when NeedsStoredPassword
// says that the decision depends on it. The first event for an id creates a default state. The new
// state is in the returned step and takes effect only when CarryOut stores it.
shell::SCredentialStep QSourceManager::DecideCredentials(const QString& id, shell::SCredentialInput input)
{
    if (shell::NeedsStoredPassword(input))
        input.storedPassword = m_Passwords.GetPassword(id, input.storedPin);
    return shell::NextCredentialStep(input, m_Credentials[id]);
}

// Performs the actions in the order the step lists them. StartSession dereferences the service, so
// a caller whose step can contain it must pass one; the other actions work with the id alone.
void QSourceManager::CarryOut(const QString& id, const shell::SCredentialStep& step,
                              const SBaseServiceDataP& service, bool disconnect_all, bool auto_connect)
{
    using A = shell::ECredentialAction;
    // Stored before the actions run, so that a signal raised while one of them runs is judged by
    // the new state, not the old one.
    m_Credentials[id] = step.state;
    for (A action : step.actions) {
        switch (action) {
        case A::StartSession:
            m_Sessions->AddDevice(id, CameraName(service), service->m_CameraAddress, service->m_Port,
                                  service->m_LocalAddress, service->m_Model, QString(), step.password,
                                  step.pin, disconnect_all, auto_connect, service->GetCapabilityFlag(),
                                  Family(service->m_Model));
            break;
        case A::AskPassword:
            OpenPasswordSheet(id, step.rejected);
            break;
        case A::EndSession:
            m_Sessions->RemoveDevice(id);
            break;
        case A::ForgetLastUsed:
            m_Settings.SetLastUsedCamera(QString());
            break;
        case A::SavePassword:
            if (!m_Passwords.SavePassword(id, step.password, step.pin))
                PasswordNotSavedMessage();
            break;
        case A::DeletePassword:
            // Deleting means saving an empty password and an empty pin under the same id.
            m_Passwords.SavePassword(id, QString(), QByteArray());
            break;
        case A::ForgetPrompt:
            ForgetSheet(id);
            break;
        case A::RestoreButton:
            if (m_Ui->available_list->HasSource(id)) {
                // Looked up now rather than taken from the caller, because the camera may have
                // become busy since the request. A camera that is no longer announced gets
                // Connect.
                const SBaseServiceDataP fresh = FindService(id);
                m_Ui->available_list->SetSourceButton(id, fresh && fresh->IsBusy() ? QSourceItem::CameraIsBusy
                                                                                   : QSourceItem::Connect);
            }
            break;
        case A::CertificateChanged:
            shell::Log(QStringLiteral("[QSourceManager::%1]: camera=%2, certificate changed.")
                           .arg(QStringLiteral("OnCameraCertificate"), id),
                       logrec_warning);
            break;
        }
    }
}

// Zero means no, and the row is rebuilt from the current announcement. On yes the request goes
// straight to RequestConnection, since ConnectSource would see the activity and ask the same
// question again. If the camera vanished in the meantime, its row is removed.
void QSourceManager::OnInterruptionAnswered(int result, const QString& usr_data)
{
    qDebug() << "OnInterruptionAnswered";
    if (usr_data.isEmpty())
        return;
    const SBaseServiceDataP service = FindService(usr_data);
    if (!service) {
        m_Ui->available_list->RemoveSource(usr_data);
        return;
    }
    if (result == 0)
        UpdateAvailableSource(usr_data, service);
    else
        RequestConnection(usr_data, service, true, false);
}

// Asks before leaving the cable; the id travels with the sheet as in ConnectSource.
void QSourceManager::OnSwitchToWirelessClicked(const QString& id)
{
    MessageDialog* question = MessageDialog::Sheet(
        QStringLiteral("Warning"), QStringLiteral("This Pyxa is currently wired.  Switch to wireless mode?"),
        MessageDialog::EQuestion, this);
    question->SetUserData(id);
    connect(question, &MessageDialog::finished, this, &QSourceManager::OnSwitchToWirelessAnswered);
}

void QSourceManager::OnSwitchToWirelessAnswered(int result, const QString& usr_data)
{
    qDebug() << "OnSwitchToWirelessAnswered";
    if (usr_data.isEmpty())
        return;
    const SBaseServiceDataP service = FindService(usr_data);
    // Without an announcement there is nothing to switch to: the row goes back as for No.
    if (result == 0 || !service) {
        if (m_Ui->wired_list->HasSource(usr_data))
            UpdateWiredSource(usr_data, 0, service);
        return;
    }
    // Reached only with a yes and a current announcement. The request asks for other sessions to
    // be disconnected and is not marked as automatic.
    RequestConnection(usr_data, service, true, false);
}

// Turns the answer into a credential event: result 0 counts as not accepted. If the step starts a
// session, the method returns early; otherwise the step is carried out and the row is refreshed in
// whichever list holds it.
void QSourceManager::OnPasswordEntered(int result, const QString& id, const QString& password,
                                       bool remeber_password)
{
    if (id.isEmpty()) {
        qDebug() << "id = 0";
        return;
    }
    const SBaseServiceDataP service = FindService(id);
    if (!service) {
        ForgetSheet(id);
        m_Ui->available_list->RemoveSource(id);
        return;
    }
    shell::SCredentialInput input;
    input.event = shell::ECredentialEvent::PasswordAnswered;
    input.accepted = result != 0;
    input.password = password;
    const shell::SCredentialStep step = DecideCredentials(id, input);
    if (step.Has(shell::ECredentialAction::StartSession)) {
        m_Ui->available_list->SetSourceButton(id, QSourceItem::Cancel);
        m_Settings.SetRememberPassword(remeber_password);
        // Marked before the session starts, so that PasswordPending still holds once the sheet has
        // closed, and also for a certificate that arrives while CarryOut is running.
        m_AwaitingAuthorization.insert(id);
        CarryOut(id, step, service, true, false);
        return;
    }
    qDebug() << "password empty";
    // The session is forgotten before the row is refreshed, which would otherwise connect it again.
    CarryOut(id, step);
    if (m_Ui->wired_list->HasSource(id))
        UpdateWiredSource(id, 0, service);
    else if (m_Ui->available_list->HasSource(id))
        UpdateAvailableSource(id, service);
}

// Reports the key hash together with whether a prompt is open or its answer is under way, so the
// decision can take into account a password that is not settled yet.
void QSourceManager::OnCameraCertificate(const QString& name, const QByteArray& publicKeyHash)
{
    shell::SCredentialInput input;
    input.event = shell::ECredentialEvent::CertificateSeen;
    input.certificate = publicKeyHash;
    input.promptPending = PasswordPending(name);
    CarryOut(name, DecideCredentials(name, input));
}

// Runs queued, so the announcement may have gone since the signal was sent; then the session is
// ended and no credentials are judged.
void QSourceManager::OnCameraAuthorized(const QString& name, int err_code, const QString& err_msg,
                                        const QString& password, bool auto_connect)
{
    shell::Log(QStringLiteral("[QSourceManager::%1]: camera=%2, code=%3, msg=\"%4\".")
                   .arg(QStringLiteral("OnCameraAuthorized"), name)
                   .arg(err_code)
                   .arg(err_msg));
    const SBaseServiceDataP service = FindService(name);
    if (!service) {
        shell::Log(QStringLiteral("[QSourceManager::%1]: camera=%2, connected but not present in bonjour. "
                                  "Removing..")
                       .arg(QStringLiteral("OnCameraAuthorized"), name),
                   logrec_error);
        DisconnectSource(name);
        return;
    }
    shell::SCredentialInput input;
    input.event = shell::ECredentialEvent::Authorized;
    input.code = err_code;
    input.password = password;
    input.autoConnect = auto_connect;
    // Read from the settings, where OnPasswordEntered stored the choice made in the sheet; the
    // signal itself does not carry it.
    input.remember = m_Settings.GetRememberPassword();
    CarryOut(name, DecideCredentials(name, input));
}

// Moves the camera to the connected list. Its older rows are removed before the announcement is
// checked, so a camera that is no longer announced ends up with no row and no session.
void QSourceManager::OnCameraConnected(const QString& name, const std::shared_ptr<wireless::Device>& device)
{
    qDebug() << "OnCameraConnected";
    if (!device)
        return;
    // The wired entry is withdrawn from the observer first, because the wireless one is added
    // below under the same id.
    if (m_Ui->wired_list->HasSource(name)) {
        m_Ui->wired_list->RemoveSource(name);
        if (m_Observer)
            m_Observer->SourceRemoved(name);
    }
    if (m_Ui->available_list->HasSource(name))
        m_Ui->available_list->RemoveSource(name);
    const SBaseServiceDataP service = FindService(name);
    if (!service) {
        shell::Log(QStringLiteral("[QSourceManager::%1]: camera=%2, connected but not present in bonjour. "
                                  "Removing..")
                       .arg(QStringLiteral("OnCameraConnected"), name),
                   logrec_error);
        DisconnectSource(name);
        return;
    }
    // The first status is a placeholder until UpdateStatistics writes measured values into the
    // row.
    m_Ui->connected_list->AddSource(name, CameraName(service), SourceIcon(service->m_Model),
                                    IconAlignment(service->m_Model), service->m_Charge,
                                    service->m_ExternalPower, c_FirstStatus, QSourceItem::Disconnect);
    // The source is added before its status and battery are reported, since both refer to it by
    // id.
    if (m_Observer) {
        m_Observer->SourceAdded(name, CameraName(service), device, true, service->m_Model);
        m_Observer->SourceStatusChanged(name, c_FirstStatus);
        m_Observer->SourceBatteryChanged(name, service->m_Charge, service->m_ExternalPower);
    }
}

// Ends a session that has dropped. An empty error means no message; with an error, the title names
// the family, or "Device" when the camera is no longer announced.
void QSourceManager::OnCameraDisconnected(const QString& name, const QString& error)
{
    RemoveConnected(name);
    const SBaseServiceDataP service = FindService(name);
    if (!error.isEmpty()) {
        const QString family =
            service ? QString::fromStdString(cameraman::ServiceTypeName(Family(service->m_Model)))
                    : QStringLiteral("Device");
        MessageDialog::Sheet(QStringLiteral("%1 Disconnected").arg(family), QStringLiteral("Error: ") + error,
                             MessageDialog::EAlert, this);
    }
    if (m_Observer)
        m_Observer->SourceRemoved(name);
    // The session goes before the row is listed again, which may connect the camera anew.
    m_Sessions->RemoveDevice(name);
    if (service)
        UpdateAvailableSource(name, service);
}

// The row stays in connected_list meanwhile, so UpdateAvailableSource still offers no other
// camera.
void QSourceManager::OnCameraReconnecting(const QString& name)
{
    qDebug() << "OnCameraReconnecting";
    const QString status = QStringLiteral("Reconnecting");
    m_Ui->connected_list->SetSourceStatus(name, status);
    if (m_Observer)
        m_Observer->SourceStatusChanged(name, status);
    m_Sessions->ResetFirstFrame(name);
}

void QSourceManager::OnCameraError(const QString& name, const QString& msg)
{
    shell::Log(QStringLiteral("[QSourceManager::%1]: camera=%2, msg=\"%3\".")
                   .arg(QStringLiteral("OnCameraError"), name, msg));
    const QString status = msg.isEmpty() ? QStringLiteral("Unknown Error") : msg;
    // Stops at the first list that has the camera, beginning with the connected one, so a single
    // row changes. The observer is told even if no list has it.
    for (QSourceList* list : {m_Ui->connected_list, m_Ui->wired_list, m_Ui->available_list}) {
        if (list->HasSource(name)) {
            list->SetSourceStatus(name, status);
            break;
        }
    }
    if (m_Observer)
        m_Observer->SourceStatusChanged(name, status);
}

// Ends the session at the backend's request and tells the user. A camera that is not known to be a
// Tallyset, including one no longer announced, is titled Pyxa.
void QSourceManager::OnCameraShouldDisconnect(const QString& name)
{
    shell::Log(QStringLiteral("[QSourceManager::%1]: camera=%2, should disconnect.")
                   .arg(QStringLiteral("OnCameraShouldDisconnect"), name));
    if (m_Observer)
        m_Observer->SourceRemoved(name);
    RemoveConnected(name);
    m_Sessions->RemoveDevice(name);
    const SBaseServiceDataP service = FindService(name);
    const bool tallyset = service && Family(service->m_Model) == cameraman::eTallyset;
    MessageDialog::Sheet(
        QStringLiteral("%1 Disconnected").arg(tallyset ? QStringLiteral("Tallyset") : QStringLiteral("Pyxa")),
        QStringLiteral("If this is an error,  please reconnect manually or select a different video source."),
        MessageDialog::EAlert, this);
    // A camera on the cable keeps its wired row and is not listed a second time as available.
    if (!m_Ui->wired_list->HasSource(name) && service)
        UpdateAvailableSource(name, service);
}

void QSourceManager::UpdateStatistics(const QString& name, double bitrate, const QString& resolution,
                                      const QString& enc_type)
{
    const QString status = StatisticsText(bitrate, resolution);
    m_Ui->connected_list->SetSourceStatus(name, status);
    if (m_Observer)
        m_Observer->SourceStatusChanged(name, status);
}

void QSourceManager::OnCameraVideoStarted(QString fw_version, QString serial_number, qlonglong source_type,
                                          QString os)
{
    emit mixpanelCameraVideoStarted(fw_version, serial_number, source_type, os);
}

void QSourceManager::OnCameraVideoStopped(QString fw_version, QString serial_number, qlonglong source_type,
                                          QString os, qlonglong duration)
{
    emit mixpanelCameraVideoStopped(fw_version, serial_number, source_type, os, duration);
}

// Ends the session before sleep but keeps the last used camera, by calling RemoveDevice instead of
// DisconnectSource, so that onSystemDidWake can find it.
void QSourceManager::onSystemWillSleep()
{
    shell::Log(QStringLiteral("[%1]").arg(QStringLiteral("onSystemWillSleep")));
    // Set before anything else: the refresh at the end would otherwise connect the last used
    // camera again just before the system sleeps.
    m_Sleeping = true;
    const QString id = m_Sessions->GetConnectedDeviceId();
    if (id.isEmpty())
        return;
    shell::Log(QStringLiteral("[%1] disconnecting client: %2").arg(QStringLiteral("onSystemWillSleep"), id));
    if (m_Observer)
        m_Observer->SourceRemoved(id);
    RemoveConnected(id);
    m_Sessions->RemoveDevice(id);
    const SBaseServiceDataP service = FindService(id);
    if (!m_Ui->wired_list->HasSource(id) && service)
        UpdateAvailableSource(id, service);
}

// Reconnects the last used camera if it is still announced and listed as available. If it is not,
// a later announcement does the same through UpdateAvailableSource, which may connect again now
// that the flag is cleared. A session that survived the sleep is left as it is.
void QSourceManager::onSystemDidWake()
{
    shell::Log(QStringLiteral("[%1]").arg(QStringLiteral("onSystemDidWake")));
    m_Sleeping = false;
    const QString connected = m_Sessions->GetConnectedDeviceId();
    if (!connected.isEmpty()) {
        shell::Log(QStringLiteral("[%1] client stayed connected while sleep client: %2")
                       .arg(QStringLiteral("onSystemDidWake"), connected),
                   logrec_error);
        return;
    }
    const QString lastUsed = m_Settings.GetLastUsedCamera();
    const SBaseServiceDataP service = lastUsed.isEmpty() ? nullptr : FindService(lastUsed);
    if (service && m_Ui->available_list->HasSource(lastUsed)) {
        shell::Log(
            QStringLiteral("[%1] recconnecting client: %2").arg(QStringLiteral("onSystemDidWake"), lastUsed));
        ConnectSource(lastUsed, service, true);
    }
}

// Derives the labels from the three counts alone, so it can be called at any time. With 0 wired, 1
// connected and 2 available, page 0 and the three labels are shown; with no camera at all, page 1
// is shown and the labels are hidden.
void QSourceManager::CheckLabelsVisibility()
{
    const int wired = m_Ui->wired_list->Count();
    const int connected = m_Ui->connected_list->Count();
    const int available = m_Ui->available_list->Count();
    m_Ui->stackedWidget->setCurrentIndex(wired + connected + available == 0 ? 1 : 0);
    m_Ui->label_limitation->setVisible(available > 0);
    m_Ui->label_ready->setVisible(available > 0);
    m_Ui->label_pyxa_found->setVisible(wired + connected > 0);
}

void QSourceManager::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_Ui->scrollArea->style()->polish(m_Ui->scrollArea);
    CheckLabelsVisibility();
    MacWorkarounds::ActivateApp(true);
}

// A QWidget subclass does not draw a style sheet background by itself. Drawing PE_Widget through
// the style does it; without this, the background and border set for this page would be missing.
void QSourceManager::paintEvent(QPaintEvent*)
{
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}
