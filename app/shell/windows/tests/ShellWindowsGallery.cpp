// Screenshots of the camera list: rows in every state, the list page and the empty state.

#include "FakeCameras.h"
#include "FakeMedia.h"
#include "SourceFakes.h"
#include "shell/windows/QPWAMainWindow.h"
#include "shell/windows/QSourceItem.h"
#include "shell/windows/QSourceManager.h"
#include "shell/windows/QWndToolbar.h"
#include "support/widgets/Gallery.h"

#include <keychain/InMemoryKeychain.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QTemporaryDir>

using namespace shelltest;

namespace {

// The raw pointer is taken before the move, because s is null afterwards. Ownership goes to the
// page through its backends, so the caller may emit signals through sessions while the page lives
// but must not delete it.
QSourceManager* NewPage(FakeSessions*& sessions)
{
    auto s = std::make_unique<FakeSessions>();
    sessions = s.get();
    auto* page = new QSourceManager(SSourceBackends{std::move(s), std::make_unique<FakeInstaller>()});
    // The page has no parent and its callers keep no owner for it, so closing it is what frees it.
    page->setAttribute(Qt::WA_DeleteOnClose);
    page->resize(460, 594);
    return page;
}

// Presses the row's own button, found by its object name, so the page reacts as it would to a
// user. None of the lookups is checked: the list must exist and already hold the id. A disabled
// button ignores click().
void ClickRow(QSourceManager* page, const char* list, const QString& id)
{
    page->findChild<QSourceList*>(QString::fromLatin1(list))
        ->Source(id)
        ->findChild<QAbstractButton*>(QStringLiteral("pushButton"))
        ->click();
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    // Set before the application and the pages exist, so whatever looks up the configuration
    // directory later finds the temporary one, which is deleted when main ends.
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    QApplication app(argc, argv);
    QFont font = QApplication::font();
    // A size in pixels keeps the text the same height whatever the screen's DPI.
    font.setPixelSize(13);
    QApplication::setFont(font);
    // The main window gives every widget white text.
    app.setStyleSheet(QStringLiteral("QWidget { color: white; }"));
    // Never passed to anything, yet it has to stay alive while the scenes run, so it is a local of
    // main.
    keychain::CInMemoryKeychain keychain;

    widgettest::Gallery gallery;
    gallery.Add("source_rows", [] {
        auto* list = new QSourceList();
        list->setAttribute(Qt::WA_DeleteOnClose);
        list->SetTitleIcon(":/imgs/res/dd_w_c1_a0.svg");
        list->SetTitle("Every button");
        // The levels are picked to show the different battery icons: 92 high, 70 mid, 20 low, 5
        // critical, and charging for 50 and for -1, which stands for an unknown level and has no
        // percentage text.
        const struct
        {
            const char* name;
            int level;
            bool charging;
            const char* status;
            QSourceItem::EButton button;
            int model;
        } rows[] = {
            {"Connect", 92, false, "Ready", QSourceItem::Connect, 1},
            {"Disconnect", 50, true, "1080p \u2022 4.8 Mbps", QSourceItem::Disconnect, 2},
            {"Switch", 20, false, "Wired Webcam (UVC)", QSourceItem::SwitchToWireless, 3},
            {"Configure", -1, true, "Wired Webcam (UVC)", QSourceItem::Configure, 4},
            {"Busy", 5, false, "Recording", QSourceItem::CameraIsBusy, 5},
            {"Cancel", 70, false,
             "Connecting to a camera whose status text is far too long for the row to show whole",
             QSourceItem::Cancel, 6},
        };
        // The name serves as id and title at once. The names must differ, since adding an id again
        // updates its row instead of making a new one. Models 1 to 3 have their picture aligned to
        // the bottom, 4 to 6 centred.
        for (const auto& r : rows)
            list->AddSource(r.name, r.name, QSourceManager::SourceIcon(r.model),
                            r.model < 4 ? Qt::AlignBottom : Qt::AlignCenter, r.level, r.charging, r.status,
                            r.button);
        // Measured after the rows are in, so the height covers the six of them.
        list->resize(460, list->sizeHint().height());
        list->show();
    });
    gallery.Add("camera_list", [] {
        FakeSessions* sessions = nullptr;
        QSourceManager* page = NewPage(sessions);
        // The same id arrives by USB and then by network, which gives one wired row offering the
        // switch to wireless.
        page->wiredDeviceAdded("pyxa-usb", 2, nullptr);
        page->wirelessDeviceAdded("pyxa-usb", cameraman::ePyxa, MakeService("pyxa-usb"));
        page->wirelessDeviceAdded("studio", cameraman::ePyxa,
                                  MakeService("studio", c_ActivityStudio, false, 3));
        page->wirelessDeviceAdded("ndi", cameraman::ePyxa, MakeService("ndi", c_ActivityNdi, false, 5));
        page->wirelessDeviceAdded("desk", cameraman::ePyxa, MakeService("desk", 0, false, 4));
        page->wirelessDeviceAdded("hall", cameraman::ePyxa, MakeService("hall", 0, false, 2));
        page->show();
        // Both clicks come before the connected report, because with a camera connected a further
        // Connect brings up an error message. No report follows for hall, so its row stays at
        // Connecting.
        ClickRow(page, "available_list", "hall");
        ClickRow(page, "available_list", "desk");
        emit sessions->sessionConnected("desk", std::make_shared<wireless::Device>("desk", nullptr, nullptr));
        // Session reports are delivered through the event loop. Without this the desk row would
        // not yet be in the connected list when its statistics arrive; 4800 then reads as 4.8
        // Mbps.
        QCoreApplication::processEvents();
        page->UpdateStatistics("desk", 4800, "1080p", "h264");
    });
    gallery.Add("camera_list_empty", [] {
        // NewPage needs the variable, but with nothing announced the page shows its empty state
        // and no signal is emitted.
        FakeSessions* sessions = nullptr;
        NewPage(sessions)->show();
    });
    // The settings pages preview no real camera here.
    settingstest::CameraCatalogueScope cameraScope({std::make_shared<settingstest::FakeCameraBackend>()});
    settingstest::AudioCatalogueScope audioScope({std::make_shared<settingstest::FakeAudioBackend>()});
    // Shows the window with an idle, a streaming and a password-protected camera. With tabAndMenu
    // it goes on to connect one, add a USB source, select a tab and open the menu.
    const auto mainWindow = [](bool tabAndMenu) {
        auto s = std::make_unique<FakeSessions>();
        FakeSessions* sessions = s.get();
        auto* window = new QPWAMainWindow(SSourceBackends{std::move(s), std::make_unique<FakeInstaller>()});
        QSourceManager& list = window->SourceManager();
        list.wirelessDeviceAdded("studio", cameraman::ePyxa, MakeService("studio", 0, false, 2));
        list.wirelessDeviceAdded("desk", cameraman::ePyxa,
                                 MakeService("desk", c_ActivityStreaming, false, 4));
        list.wirelessDeviceAdded("hall", cameraman::ePyxa, MakeService("hall", 0, true, 5));
        window->move(0, 0);
        window->show();
        if (!tabAndMenu)
            return;
        emit sessions->sessionConnected("studio",
                                        std::make_shared<wireless::Device>("studio", nullptr, nullptr));
        // The connected report must be handled before the tab for studio is looked up below.
        QCoreApplication::processEvents();
        // Hands the window a wired source directly, without going through wiredDeviceAdded, so a
        // ready-made camera with USB controls can be given.
        window->SourceAdded(
            "usb", "Pyxa Lite",
            settingstest::MakeCamera(false, FirmwareVersionControl{1, 0, 0}, settingstest::UsbControls()),
            false, 2);
        window->Toolbar()->Tab("studio")->click();
        window->Toolbar()->findChild<QAbstractButton*>(QStringLiteral("menu"))->click();
    };
    // The scenes hold mainWindow by reference, which works because Run is called while it is still
    // in scope. The two catalogue scopes above last as long.
    gallery.Add("main_window", [&] { mainWindow(false); });
    gallery.Add("main_window_tab_menu", [&] { mainWindow(true); });
    return gallery.Run(QCoreApplication::arguments());
}
