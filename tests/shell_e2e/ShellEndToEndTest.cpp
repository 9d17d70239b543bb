// The main window finds the simulated camera through avahi-daemon, lists it ready to connect,
// asks for its password at Connect and hands the camera with the typed password to the sessions;
// once they report it connected, the row shows it connected and the camera has its page and tab.

#include "FakeCameras.h"
#include "FakeMedia.h"
#include "SourceFakes.h"
#include "shell/QPWAMainWindow.h"
#include "shell/QWndToolbar.h"
#include "support/widgets/WidgetTest.h"

#include "dialogs/PasswordDialog.h"

#include <IOKit/usb/FakeUsbBus.h>
#include <keychain/InMemoryKeychain.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QProcess>

#include <cstdlib>

using namespace widgettest;
using namespace shelltest;

namespace {

const QString kName = QStringLiteral("Sim Shell");
constexpr int kPort = 7710;

PasswordDialog* OpenSheet()
{
    for (QWidget* w : QApplication::allWidgets())
        if (auto* d = qobject_cast<PasswordDialog*>(w); d && d->isVisible())
            return d;
    return nullptr;
}

} // namespace

TEST(ShellEndToEnd, AnnouncedCameraIsListedAndConnectedWithItsPassword)
{
    if (!std::getenv("PYXA_AVAHI_NETNS"))
        GTEST_SKIP() << "needs the namespace made by run_in_netns.sh";
    keychain::CInMemoryKeychain keychain;
    iokit::SetUsbBus(std::make_shared<iokit::fake::FakeUsbBus>());
    settingstest::CameraCatalogueScope cameraScope({std::make_shared<settingstest::FakeCameraBackend>()});
    settingstest::AudioCatalogueScope audioScope({std::make_shared<settingstest::FakeAudioBackend>()});

    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QString::fromUtf8(CAMERA_SIM_PATH),
              {"--family", "pyxa", "--name", kName, "--control-port", QString::number(kPort), "--txt",
               "password_protected=true"});
    ASSERT_TRUE(sim.waitForStarted(5000));
    {
        auto s = std::make_unique<FakeSessions>();
        FakeSessions* sessions = s.get();
        QPWAMainWindow window(SSourceBackends{std::move(s), std::make_unique<FakeInstaller>()});
        window.Start();
        auto* available = Find<QSourceList>(&window, "available_list");
        ASSERT_TRUE(WaitFor([&] { return available->HasSource(kName); }));
        QSourceItem* row = available->Source(kName);
        EXPECT_EQ(row->Button(), QSourceItem::Connect);
        EXPECT_EQ(row->Status(), QStringLiteral("Ready"));

        row->findChild<QAbstractButton*>(QStringLiteral("pushButton"))->click();
        ASSERT_TRUE(WaitFor([] { return OpenSheet() != nullptr; }));
        EXPECT_TRUE(sessions->adds.empty());
        PasswordDialog* sheet = OpenSheet();
        sheet->findChild<QLineEdit*>(QStringLiteral("lineEdit"))->setText(QStringLiteral("sim-password"));
        sheet->done(1);
        ASSERT_EQ(sessions->adds.size(), 1u);
        EXPECT_EQ(sessions->adds[0].id, kName);
        EXPECT_EQ(sessions->adds[0].password, QStringLiteral("sim-password"));

        emit sessions->sessionConnected(kName, std::make_shared<wireless::Device>(kName, nullptr, nullptr));
        auto* connected = Find<QSourceList>(&window, "connected_list");
        ASSERT_TRUE(WaitFor([&] { return connected->HasSource(kName); }));
        EXPECT_EQ(connected->Source(kName)->Button(), QSourceItem::Disconnect);
        EXPECT_FALSE(available->HasSource(kName));
        EXPECT_NE(window.Page(kName), nullptr);
        EXPECT_NE(window.Toolbar()->Tab(kName), nullptr);
    }
    sim.write("quit\n");
    if (!sim.waitForFinished(5000))
        sim.kill();
    sim.waitForFinished(1000);
    iokit::SetUsbBus(nullptr);
    FlushDeferredDeletes();
}
