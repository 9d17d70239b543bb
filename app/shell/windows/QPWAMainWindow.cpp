/*
 * Builds the main window and connects camera discovery, the camera list, the toolbar and the
 * settings pages. USB and wireless watchers report to m_SourceManager, which calls back through
 * the Source methods; these keep the toolbar tabs, the page stack and m_Pages in step under the
 * same id. Toolbar signals select a page or are passed on as the window's own signals, and changed
 * settings go both to the running objects and to m_Settings. The constructor wires everything up,
 * and discovery begins with Start, so the first devices found already have receivers.
 */
#include "QPWAMainWindow.h"

#include "QWndToolbar.h"
#include "dialogs/AboutDialog.h"
#include "dialogs/BaseDialog.h"
#include "dialogs/WelcomeDialog.h"
#include "settings/CameraSettingsWidget.h"
#include "shell/ShellLog.h"
#include "shell/widgets/DropDownMenu.h"

#include <AVFoundation/AVCaptureDevice.h>
#include <PyxaAppVersion.h>

#include <QApplication>
#include <QBoxLayout>
#include <QDebug>
#include <QEventLoop>
#include <QStackedWidget>

namespace {

// The # selectors match the object names given in setupUi, so renaming centralwidget or
// toolbar_container there silently drops their background.
const char* const c_WindowStyle = R"(QWidget { color: white; }
QPushButton { color: white; }
QPushButton:pressed { color: rgba(255,255,255,0.5); }
QWidget#centralwidget { background-color: #1c1c1e; }
QWidget#toolbar_container { background-color: #141414; }
QWidget#video_frame { background-color: black; border-radius: 4px; }
)";

} // namespace

// Lays out the toolbar row above a stack of pages. Each widget gets a Qt parent, so the form holds
// plain pointers and deletes nothing itself.
void Ui::QPWAMainWindow::setupUi(QMainWindow* window)
{
    window->setObjectName(QStringLiteral("QPWAMainWindow"));
    window->resize(460, 629);
    // The minimum equals the default size that closeEvent restores, so closing brings the window
    // back to its smallest size.
    window->setMinimumSize(460, 629);
    // 16777215 is Qt's largest widget size and means no limit.
    window->setMaximumSize(16777215, 16777215);
    window->setUnifiedTitleAndToolBarOnMac(false);
    window->setWindowTitle(QCoreApplication::translate("QPWAMainWindow", "MainWindow"));
    window->setStyleSheet(QString::fromLatin1(c_WindowStyle));

    centralwidget = new QWidget(window);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    centralwidget->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    centralwidget->setMinimumSize(460, 594);
    verticalLayout_3 = new QVBoxLayout(centralwidget);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    verticalLayout_3->setSpacing(0);
    verticalLayout_3->setContentsMargins(0, 0, 0, 0);

    toolbar_container = new QWidget(centralwidget);
    toolbar_container->setObjectName(QStringLiteral("toolbar_container"));
    // A provisional limit: the constructor replaces it with the height that SetupTitleBar returns.
    toolbar_container->setMaximumHeight(40);
    horizontalLayout_6 = new QHBoxLayout(toolbar_container);
    horizontalLayout_6->setObjectName(QStringLiteral("horizontalLayout_6"));
    horizontalLayout_6->setSpacing(0);
    horizontalLayout_6->setContentsMargins(0, 0, 0, 0);
    spacer = new QWidget(toolbar_container);
    spacer->setObjectName(QStringLiteral("spacer"));
    // Minimum and maximum width are equal, so the spacer is exactly 80 wide when shown. Hidden, it
    // leaves the layout and the toolbar starts at the left edge.
    spacer->setMinimumSize(80, 0);
    spacer->setMaximumSize(80, 16777215);
    horizontalLayout_6->addWidget(spacer);
    toolbar = new ::QWndToolbar(toolbar_container);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMinimumHeight(30);
    horizontalLayout_6->addWidget(toolbar);
    verticalLayout_3->addWidget(toolbar_container);

    stackedWidget = new QStackedWidget(centralwidget);
    stackedWidget->setObjectName(QStringLiteral("stackedWidget"));
    stackedWidget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    verticalLayout_3->addWidget(stackedWidget);
    window->setCentralWidget(centralwidget);
}

QPWAMainWindow::QPWAMainWindow(SSourceBackends backends, QWidget* parent)
    : QMainWindow(parent), m_Ui(std::make_unique<Ui::QPWAMainWindow>()), m_SourceManager(std::move(backends)),
      m_Pyxa(this), m_Ostrek(this), m_Tallyset(this)
{
    // The form has to exist before anything else here, even before hide(), because that call goes
    // through setVisible, which uses the toolbar.
    m_Ui->setupUi(this);

    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setWindowFlag(Qt::FramelessWindowHint, false);
    hide();
    setWindowTitle(QString());
    setUnifiedTitleAndToolBarOnMac(true);

    const int titleHeight = SetupTitleBar(View());
    // Equal minimum and maximum fix the row at the height of the title strip, so the toolbar lines
    // up with the title bar.
    m_Ui->toolbar_container->setMinimumHeight(titleHeight);
    m_Ui->toolbar_container->setMaximumHeight(titleHeight);
    AttachToMenuBar(View());

    QWndToolbar* toolbar = m_Ui->toolbar;
    connect(toolbar, &QWndToolbar::rectsToIgnoreUpdate, this, &QPWAMainWindow::updateRectsToIgnore);
    connect(toolbar, &QWndToolbar::AppHelp, this, &QPWAMainWindow::OnAppHelp);
    connect(toolbar, &QWndToolbar::AppAbout, this, &QPWAMainWindow::OnAppAbout);
    connect(toolbar, &QWndToolbar::AppReportAProblem, this, &QPWAMainWindow::OnAppReportAProblem);
    connect(toolbar, &QWndToolbar::AppQuit, this, &QPWAMainWindow::OnAppQuit);
    connect(toolbar, &QWndToolbar::AppUpdate, this, &QPWAMainWindow::OnAppUpdate);
    connect(toolbar, &QWndToolbar::AppAutorun, this, &QPWAMainWindow::OnAppAutorun);
    connect(toolbar, &QWndToolbar::AppLicenses, this, &QPWAMainWindow::AppLicenses);

    // The saved values go straight to the source manager and not through the change slots, which
    // would write them back to the settings.
    m_SourceManager.SetObserver(this);
    m_SourceManager.SetForce1080(m_Settings.GetForcedFullHD());
    m_SourceManager.SetLatency(m_Settings.GetLatency());
    toolbar->SetAutorunChecked(m_Settings.GetAutoLaunch());

    connect(this, &QPWAMainWindow::SystemWillSleep, &m_SourceManager, &QSourceManager::onSystemWillSleep);
    connect(this, &QPWAMainWindow::SystemDidWake, &m_SourceManager, &QSourceManager::onSystemDidWake);

    // Queued, so the statistics are passed on from the window's event loop and not inside the call
    // that emitted them.
    connect(&m_SourceManager, &QSourceManager::sessionSyncStats, this, &QPWAMainWindow::sessionSyncStats,
            Qt::QueuedConnection);
    connect(&m_SourceManager, &QSourceManager::sessionAudioStats, this, &QPWAMainWindow::sessionAudioStats,
            Qt::QueuedConnection);
    connect(&m_SourceManager, &QSourceManager::sessionVideoStats, this, &QPWAMainWindow::sessionVideoStats,
            Qt::QueuedConnection);

    connect(&m_UsbNotifier, &QUsbDeviceNotifier::UsbDeviceAdded, &m_SourceManager,
            &QSourceManager::wiredDeviceAdded);
    connect(&m_UsbNotifier, &QUsbDeviceNotifier::UsbDeviceRemoved, &m_SourceManager,
            &QSourceManager::wiredDeviceRemoved);

    // The three watchers have different types but share the signals of BaseService; the casts give
    // the list one element type so that one loop can connect them all.
    for (wireless::BaseService* watcher :
         {static_cast<wireless::BaseService*>(&m_Pyxa), static_cast<wireless::BaseService*>(&m_Ostrek),
          static_cast<wireless::BaseService*>(&m_Tallyset)}) {
        connect(watcher, &wireless::BaseService::ServiceAdded, &m_SourceManager,
                &QSourceManager::wirelessDeviceAdded);
        connect(watcher, &wireless::BaseService::ServiceUpdated, &m_SourceManager,
                &QSourceManager::wirelessDeviceUpdated);
        connect(watcher, &wireless::BaseService::ServiceRemoved, &m_SourceManager,
                &QSourceManager::wirelessDeviceRemoved);
    }

    connect(toolbar, &QWndToolbar::mainPageClicked, this, &QPWAMainWindow::OnMainPageClicked);
    connect(toolbar, &QWndToolbar::sourceClicked, this, &QPWAMainWindow::OnSourcePageClicked);
    connect(&m_SourceManager, &QSourceManager::mixpanelCameraVideoStarted, this,
            &QPWAMainWindow::OnMixpanelCameraVideoStarted);
    connect(&m_SourceManager, &QSourceManager::mixpanelCameraVideoStopped, this,
            &QPWAMainWindow::OnMixpanelCameraVideoStopped);

    // The camera list is page 0, and camera pages are appended after it. Inserting it makes the
    // stack its Qt parent although it is a member, which the destructor has to undo.
    m_Ui->stackedWidget->insertWidget(0, &m_SourceManager);
    m_Ui->stackedWidget->setCurrentIndex(0);

    qApp->installEventFilter(this);
    // Queued, because shouldHide is emitted inside the event filter and the window should be
    // hidden after that event is finished.
    connect(this, &QPWAMainWindow::shouldHide, this, &QWidget::hide, Qt::QueuedConnection);
    WatchScreens();
}

QPWAMainWindow::~QPWAMainWindow()
{
    qApp->removeEventFilter(this);
    // Each page leaves the toolbar and the stack before it is disposed of, and erase supplies the
    // next iterator, since the old one is no longer valid.
    for (auto it = m_Pages.begin(); it != m_Pages.end();) {
        m_Ui->toolbar->RemoveTab(it->first);
        m_Ui->stackedWidget->removeWidget(it->second);
        it->second->Dispose();
        it = m_Pages.erase(it);
    }
    // The camera list is a member: out of the stack before the stack goes with the form.
    m_Ui->stackedWidget->removeWidget(&m_SourceManager);
    // removeWidget leaves the stack as the parent, so the parent is cleared separately. The source
    // manager then belongs to this object alone.
    m_SourceManager.setParent(nullptr);
}

QWndToolbar* QPWAMainWindow::Toolbar() const
{
    return m_Ui->toolbar;
}

// Returns null for an unknown id, so a status or battery report that arrives after its source was
// removed is ignored by the callers.
CameraSettingsWidget* QPWAMainWindow::Page(const QString& id) const
{
    auto found = m_Pages.find(id);
    return found != m_Pages.end() ? found->second : nullptr;
}

void QPWAMainWindow::Start()
{
    m_Pyxa.Start();
    m_Tallyset.Start();
    // Ostrek discovery depends on the saved setting; the other watchers start in every case.
    // OnOstrekSupportChanged starts or stops it later.
    if (m_Settings.GetOstrekSupport())
        m_Ostrek.Start();
    m_UsbNotifier.Start();
}

void QPWAMainWindow::RequestMediaAccess()
{
    for (AVMediaType type : {AVMediaTypeVideo, AVMediaTypeAudio}) {
        // A decision already made, granted or denied, is left alone and causes no wait.
        if (AVCaptureDevice::authorizationStatusForMediaType(type) != AVAuthorizationStatusNotDetermined)
            continue;
        auto* loop = new QEventLoop(this);
        // The answer may arrive after the loop is gone, for example when the window that owns it
        // was destroyed; the guard then reads null.
        QPointer<QEventLoop> guard(loop);
        AVCaptureDevice::requestAccessForMediaType(type, [guard](bool granted) {
            // Another thread: the loop ends through its own thread's queue.
            QMetaObject::invokeMethod(
                guard.data(),
                [guard, granted] {
                    if (guard)
                        guard->exit(granted ? 3 : 2);
                },
                Qt::QueuedConnection);
        });
        // Waits for the answer while events are still processed, so the microphone question
        // follows the camera's. An early answer is not lost: its queued call runs once the loop is
        // spinning. The exit code is not used here.
        loop->exec();
        delete loop;
    }
}

bool QPWAMainWindow::CanCheckUpdate()
{
    return !m_SourceManager.HasStartedClients();
}

void QPWAMainWindow::SourceAdded(const QString& id, const QString& title,
                                 std::shared_ptr<ICameraDevice> device, bool wireless, int kind)
{
    // A second report of the same id keeps the existing page and tab, so there is one of each per
    // source.
    if (m_Pages.count(id) != 0) {
        shell::Log(
            QStringLiteral("%1: Source already exists %2(%3)").arg(QStringLiteral("SourceAdded"), title, id),
            logrec_error);
        return;
    }
    // The page receives the window's present visibility; from then on setVisible passes every
    // change to it.
    auto* page = new CameraSettingsWidget(id, title, wireless, true, true, isVisible(), kind, device,
                                          m_Ui->stackedWidget);
    if (device)
        device->SetObserver(page);
    m_Pages.emplace(id, page);
    m_Ui->toolbar->AddTab(id, title, wireless);
    // Appended behind the camera list without becoming current, so a new camera does not take the
    // user away from the open page.
    m_Ui->stackedWidget->addWidget(page);
}

void QPWAMainWindow::SourceStatusChanged(const QString& id, const QString& text)
{
    // The controls are refreshed before the new text is set; an id without a page is skipped.
    if (CameraSettingsWidget* page = Page(id)) {
        page->RefreshControls();
        page->SetConnectionInfo(text);
    }
}

void QPWAMainWindow::SourceBatteryChanged(const QString& id, int level, bool charging)
{
    if (CameraSettingsWidget* page = Page(id)) {
        page->RefreshControls();
        page->SetBattery(level, charging);
    }
}

void QPWAMainWindow::SourceRemoved(const QString& id)
{
    // The tab is removed even if no page is registered. The page leaves the stack before Dispose,
    // and the map entry goes with it, so Page no longer returns the pointer.
    m_Ui->toolbar->RemoveTab(id);
    auto found = m_Pages.find(id);
    if (found == m_Pages.end())
        return;
    m_Ui->stackedWidget->removeWidget(found->second);
    found->second->Dispose();
    m_Pages.erase(found);
}

void QPWAMainWindow::OnMainPageClicked()
{
    // No fitting is needed here, as FitCurrentPage handles camera settings pages alone.
    m_Ui->stackedWidget->setCurrentWidget(&m_SourceManager);
}

void QPWAMainWindow::OnSourcePageClicked(QString id)
{
    CameraSettingsWidget* page = Page(id);
    if (page == nullptr)
        return;
    // The controls are brought up to date before the page is seen. Fitting comes last because it
    // works on the stack's current widget.
    page->RefreshControls();
    m_Ui->stackedWidget->setCurrentWidget(page);
    FitCurrentPage();
}

void QPWAMainWindow::OnAppHelp()
{
    qDebug() << "QPWAMainWindow::OnAppHelp";
    emit AppHelp();
}

void QPWAMainWindow::OnAppAbout()
{
    qDebug() << "QPWAMainWindow::OnAppAbout";
    AboutDialog::Sheet(QStringLiteral("Pyxa Webcam App"), QStringLiteral("Vendraco"),
                       QStringLiteral(PYXA_APP_VERSION_VALUE), this);
}

void QPWAMainWindow::OnAppReportAProblem()
{
    qDebug() << "QPWAMainWindow::OnAppReportAProblem";
    emit AppReportAProblem();
}

void QPWAMainWindow::OnAppQuit()
{
    qDebug() << "QPWAMainWindow::OnAppQuit";
    emit AppQuit();
}

void QPWAMainWindow::OnAppUpdate()
{
    qDebug() << "QPWAMainWindow::OnAppUpdate";
    emit AppUpdate();
}

void QPWAMainWindow::OnAppAutorun(bool on)
{
    qDebug() << "QPWAMainWindow::OnAppAutorun: " << (on ? "true" : "false");
    // SetAutoLaunch returns the state really reached. If on is true but the result is false, the
    // menu's check mark is set back to false; when both agree it is left as it is.
    const bool reached = m_Settings.SetAutoLaunch(on);
    if (reached != on)
        m_Ui->toolbar->SetAutorunChecked(reached);
}

void QPWAMainWindow::OnMixpanelCameraVideoStarted(QString fw_version, QString serial_number,
                                                  qint64 source_type, QString os)
{
    emit mixpanelCameraVideoStarted(fw_version, serial_number, source_type, os);
}

void QPWAMainWindow::OnMixpanelCameraVideoStopped(QString fw_version, QString serial_number,
                                                  qint64 source_type, QString os, qint64 duration)
{
    emit mixpanelCameraVideoStopped(fw_version, serial_number, source_type, os, duration);
}

void QPWAMainWindow::setVisible(bool visible)
{
    // show() and hide() both pass through here, so the previews follow the window's visibility
    // whichever path changed it. The toolbar menu is closed first on hiding, so that it does not
    // stay open without its window.
    for (auto& page : m_Pages)
        page.second->SetPreviewActive(visible);
    if (!visible)
        m_Ui->toolbar->hideMenu();
    QMainWindow::setVisible(visible);
}

void QPWAMainWindow::ResetDebugInfo()
{
    m_SourceManager.ResetDebugInfo();
}

void QPWAMainWindow::OnChangeStreamStopDelay(int delay)
{
    m_SourceManager.SetStreamStopDelay(delay);
}

void QPWAMainWindow::OnForce1080Changed(bool force1080)
{
    // Takes effect at once and is saved as well; the constructor reads the saved value at the next
    // start.
    m_SourceManager.SetForce1080(force1080);
    m_Settings.SetForcedFullHD(force1080);
}

void QPWAMainWindow::OnLatencyChanged(int latency)
{
    m_SourceManager.SetLatency(latency);
    m_Settings.SetLatency(latency);
}

void QPWAMainWindow::OnOstrekSupportChanged(bool ostrek_support)
{
    // Discovery changes immediately, and the saved flag decides whether Start begins it next time.
    if (ostrek_support)
        m_Ostrek.Start();
    else
        m_Ostrek.Stop();
    m_Settings.SetOstrekSupport(ostrek_support);
}

void QPWAMainWindow::resizeEvent(QResizeEvent* event)
{
    // The base class handles the event first; the page is then fitted to the size of the stack.
    QMainWindow::resizeEvent(event);
    FitCurrentPage();
}

void QPWAMainWindow::FitCurrentPage()
{
    // The cast gives null for the camera list or an empty stack, and nothing is fitted then.
    auto* page = qobject_cast<CameraSettingsWidget*>(m_Ui->stackedWidget->currentWidget());
    if (page == nullptr)
        return;
    page->SetPageSize(m_Ui->stackedWidget->size());
    page->UpdateLayout();
}

// Goes through all widgets of the application. A welcome dialog is accepted and skipped without
// being counted, so if it is the only dialog the result is false and ToggleAt goes on to show or
// hide the window. One visible styled dialog is enough for true.
bool QPWAMainWindow::ShakeDialogs()
{
    bool shaken = false;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* welcome = qobject_cast<WelcomeDialog*>(widget)) {
            welcome->accept();
            continue;
        }
        auto* dialog = qobject_cast<BaseDialog*>(widget);
        // A styled dialog kept alive but hidden must not block the window for good.
        if (dialog && dialog->isVisible()) {
            dialog->Shake();
            shaken = true;
        }
    }
    return shaken;
}
