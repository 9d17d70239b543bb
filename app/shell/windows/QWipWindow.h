#pragma once

// A stand-alone window around the camera list that shows USB cameras only: a harness for the
// connection manager. The application hosts the camera list in its main window instead.

#include "SourceSessions.h"

#include <QMainWindow>

#include <memory>

class QMenuBar;
class QSourceManager;
class QStatusBar;
class QUsbDeviceNotifier;

namespace Ui {
class QWipWindow
{
public:
    ::QSourceManager* centralwidget = nullptr;
    QMenuBar* menubar = nullptr;
    QStatusBar* statusbar = nullptr;

    void setupUi(QMainWindow* window, SSourceBackends backends);
};
} // namespace Ui

class QWipWindow : public QMainWindow
{
    Q_OBJECT
public:
    QWipWindow(SSourceBackends backends, QWidget* parent = nullptr);
    ~QWipWindow() override;

    QUsbDeviceNotifier& Notifier() { return *m_Notifier; }

private:
    std::unique_ptr<QUsbDeviceNotifier> m_Notifier;
    std::unique_ptr<Ui::QWipWindow> m_Ui;
};
