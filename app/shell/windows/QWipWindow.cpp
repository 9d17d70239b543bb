/*
 * Puts the camera list into a plain main window and feeds it from a USB notifier: added and
 * removed devices go straight from the notifier's signals to the list's slots.
 */
#include "QWipWindow.h"

#include "QSourceManager.h"
#include "discovery/usb/QUsbDeviceNotifier.h"

#include <QCoreApplication>
#include <QMenuBar>
#include <QStatusBar>

void Ui::QWipWindow::setupUi(QMainWindow* window, SSourceBackends backends)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("QWipWindow"));
    window->resize(800, 600);
    // Room for the list page: 412 for a list, 24 and 12 for margins, 12 for the scroll bar.
    window->setMinimumWidth(460);
    // The leading :: is needed: inside Ui the plain name finds the form class Ui::QSourceManager.
    centralwidget = new ::QSourceManager(std::move(backends), window);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    window->setCentralWidget(centralwidget);
    menubar = new QMenuBar(window);
    menubar->setObjectName(QStringLiteral("menubar"));
    window->setMenuBar(menubar);
    statusbar = new QStatusBar(window);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    window->setStatusBar(statusbar);
    window->setWindowTitle(QCoreApplication::translate("QWipWindow", "MainWindow"));
}

QWipWindow::QWipWindow(SSourceBackends backends, QWidget* parent)
    : QMainWindow(parent), m_Notifier(std::make_unique<QUsbDeviceNotifier>()),
      m_Ui(std::make_unique<Ui::QWipWindow>())
{
    m_Ui->setupUi(this, std::move(backends));
    connect(m_Notifier.get(), &QUsbDeviceNotifier::UsbDeviceAdded, m_Ui->centralwidget,
            &QSourceManager::wiredDeviceAdded);
    connect(m_Notifier.get(), &QUsbDeviceNotifier::UsbDeviceRemoved, m_Ui->centralwidget,
            &QSourceManager::wiredDeviceRemoved);
    // Started last, so that a device announced during the start already finds the list connected.
    m_Notifier->Start();
}

QWipWindow::~QWipWindow()
{
    // Frees only the struct of pointers. The widgets live until the QMainWindow base deletes its
    // children, so the notifier goes before the list it signals.
    m_Ui.reset();
    m_Notifier.reset();
}
