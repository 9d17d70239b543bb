#pragma once

// The application's one main window: the camera list as its first page, one settings page per
// camera with a tab in the title toolbar, the watchers that find the cameras, and the relays of
// the toolbar's menu and the debug window's settings. It drops down from the menu-bar icon
// (attached) and becomes an ordinary window once dragged away (detached). Main thread only.

#include "QSourceManager.h"
#include "WindowPlacement.h"
#include "discovery/WirelessService.h"
#include "discovery/usb/QUsbDeviceNotifier.h"
#include "shell/PWASettings.h"

#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QVector>

#include <map>
#include <memory>

class CameraSettingsWidget;
class NSView;
class QScreen;
class QStackedWidget;
class QWndToolbar;

namespace Ui {
class QPWAMainWindow
{
public:
    QWidget* centralwidget = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QWidget* toolbar_container = nullptr;
    QHBoxLayout* horizontalLayout_6 = nullptr;
    QWidget* spacer = nullptr;
    ::QWndToolbar* toolbar = nullptr;
    QStackedWidget* stackedWidget = nullptr;

    void setupUi(QMainWindow* window);
};
} // namespace Ui

class QPWAMainWindow : public QMainWindow, public QSourceManager::IObserver
{
    Q_OBJECT
public:
    QPWAMainWindow(SSourceBackends backends, QWidget* parent = nullptr);
    ~QPWAMainWindow() override;

    // Starts discovery and the USB watcher.
    void Start();
    // Asks for camera and then microphone access where not yet decided.
    void RequestMediaAccess();
    // True while no client application uses a virtual device.
    bool CanCheckUpdate();
    // Shows the window at the icon's top-left corner, or hides it (see placement::Toggle).
    void ToggleAt(const QPoint& pos);
    // Whether a status-bar icon leads to the window. Without one the window is an ordinary one,
    // detached: it stays when the application loses the focus and does not float above other
    // windows. True until told otherwise.
    void SetStatusBarAvailable(bool available);
    bool HasStatusBar() const { return m_StatusBar; }
    // Brings the window forward, as launching the application again does: a hidden one is
    // shown (at the icon, as a click on it does, or without an icon where it was last, the
    // first time at the top right of the primary screen), a shown one raised.
    void ShowWindow(const QPoint& iconPos);
    // Places the window with its top-left corner at pos, inside a screen's usable area.
    void adjustPos(const QPoint& pos);
    // Shakes the open styled dialogs and closes a welcome dialog; true when a styled dialog is shown.
    bool ShakeDialogs();
    // The window's screen changed its frame or scale.
    void screenConfigurationChanged(const QRect& oldFrame, const QRect& newFrame, bool dpiChanged);

    int SetupTitleBar(NSView* view);
    void AttachToMenuBar(NSView* view);
    void DetachFromMenuBar(NSView* view);
    void SetTrafficLightsVisisble(bool visible);

    bool IsAttached() const { return m_Attached; }
    const QPoint& Anchor() const { return m_Anchor; }
    QSourceManager& SourceManager() { return m_SourceManager; }
    QWndToolbar* Toolbar() const;
    CameraSettingsWidget* Page(const QString& id) const;
    wireless::BaseService& OstrekService() { return m_Ostrek; }

    void SourceAdded(const QString& id, const QString& title, std::shared_ptr<ICameraDevice> device,
                     bool wireless, int kind) override;
    void SourceStatusChanged(const QString& id, const QString& text) override;
    void SourceBatteryChanged(const QString& id, int level, bool charging) override;
    void SourceRemoved(const QString& id) override;

    // The screens as the placement sees them, and the primary one's index.
    static std::vector<placement::SScreen> Screens(int& primary);

signals:
    void AppHelp();
    void AppReportAProblem();
    void AppQuit();
    void AppUpdate();
    void AppLicenses();
    void SystemWillSleep();
    void SystemDidWake();
    void sessionSyncStats(QString id, QString text);
    void sessionAudioStats(QString id, QString text);
    void sessionVideoStats(QString id, QString text);
    void mixpanelCameraVideoStarted(QString fw_version, QString serial_number, qint64 source_type,
                                    QString os);
    void mixpanelCameraVideoStopped(QString fw_version, QString serial_number, qint64 source_type, QString os,
                                    qint64 duration);
    void shouldHide();

public slots:
    void setVisible(bool visible) override;
    void ResetDebugInfo();
    void OnChangeStreamStopDelay(int delay);
    void OnForce1080Changed(bool force1080);
    void OnLatencyChanged(int latency);
    void OnOstrekSupportChanged(bool ostrek_support);

private slots:
    void updateRectsToIgnore(QVector<QRect> rects);
    void OnMainPageClicked();
    void OnSourcePageClicked(QString id);
    void OnAppHelp();
    void OnAppAbout();
    void OnAppReportAProblem();
    void OnAppQuit();
    void OnAppUpdate();
    void OnAppAutorun(bool on);
    void OnMixpanelCameraVideoStarted(QString fw_version, QString serial_number, qint64 source_type,
                                      QString os);
    void OnMixpanelCameraVideoStopped(QString fw_version, QString serial_number, qint64 source_type,
                                      QString os, qint64 duration);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FitCurrentPage();
    void SetStaysOnTop(bool on);
    NSView* View();
    void WatchScreens();
    void OnScreensChanged();

    std::unique_ptr<Ui::QPWAMainWindow> m_Ui;
    PWASettings m_Settings;
    QSourceManager m_SourceManager;
    std::map<QString, CameraSettingsWidget*> m_Pages;
    QUsbDeviceNotifier m_UsbNotifier;
    QPoint m_Anchor;
    bool m_Attached = true;
    bool m_StatusBar = true;
    bool m_PlacedWithoutStatusBar = false;
    wireless::CWirelessPyxaService m_Pyxa;
    wireless::CWirelessOstrekService m_Ostrek;
    wireless::CWirelessTallysetService m_Tallyset;

    // The screens at the last configuration change: the screen, its frame and scale.
    struct SScreenRecord
    {
        QPointer<QScreen> screen;
        QRect frame;
        qreal scale = 1.0;
    };
    std::vector<SScreenRecord> m_Screens;
};
