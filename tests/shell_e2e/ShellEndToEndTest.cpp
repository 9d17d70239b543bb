// The main window against the simulated camera announcing through a real avahi-daemon and serving
// its control protocol, with the real sessions manager (its virtual devices faked in process):
// the camera is listed ready to connect, Connect asks for its password and connects it, and the
// password is stored with the camera's certificate. A camera that later presents another
// certificate does not get the stored password: the user is asked again.

#include "FacadeFake.h"
#include "FakeCameras.h"
#include "FakeMedia.h"
#include "SourceFakes.h"
#include "shell/PWASettings.h"
#include "shell/QPasswordStorage.h"
#include "shell/backends/StreamSessionsAdapter.h"
#include "shell/windows/QPWAMainWindow.h"
#include "shell/windows/QWndToolbar.h"
#include "support/widgets/WidgetTest.h"

#include "dialogs/PasswordDialog.h"

#include <AppKit/AppKit.h>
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
const QString kPassword = QStringLiteral("sim-password");
constexpr int kPort = 7710;

PasswordDialog* OpenSheet()
{
    for (QWidget* w : QApplication::allWidgets())
        if (auto* d = qobject_cast<PasswordDialog*>(w); d && d->isVisible())
            return d;
    return nullptr;
}

void Press(QSourceList* list, const QString& id)
{
    list->Source(id)->findChild<QAbstractButton*>(QStringLiteral("pushButton"))->click();
}

// The simulated program with its standard output kept.
class CSim
{
public:
    bool Start()
    {
        m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_Process.start(QString::fromUtf8(CAMERA_SIM_PATH),
                        {"--family", "pyxa", "--name", kName, "--control-port", QString::number(kPort),
                         "--control-address", "0.0.0.0", "--serve-control", "--password", kPassword, "--txt",
                         "password_protected=true"});
        return m_Process.waitForStarted(5000);
    }
    ~CSim()
    {
        m_Process.write("quit\n");
        if (!m_Process.waitForFinished(5000))
            m_Process.kill();
        m_Process.waitForFinished(1000);
    }
    // Sends a command and returns the first new line that starts with `answer`.
    QString Ask(const QByteArray& command, const QString& answer)
    {
        m_Process.write(command + "\n");
        QString found;
        WaitFor([&] {
            m_Output += QString::fromUtf8(m_Process.readAllStandardOutput());
            for (const QString& line : m_Output.split('\n'))
                if (line.startsWith(answer))
                    found = line;
            return !found.isEmpty();
        });
        m_Output.clear();
        return found;
    }
    // The public-key hash of the certificate the camera presents now.
    QByteArray Pin()
    {
        const QString status = Ask("control status", "connections ");
        return QByteArray::fromHex(status.section(QStringLiteral(", pin "), 1).toLatin1());
    }

private:
    QProcess m_Process;
    QString m_Output;
};

} // namespace

TEST(ShellEndToEnd, AnnouncedCameraConnectsWithItsPasswordAndCertificate)
{
    if (!std::getenv("PYXA_AVAHI_NETNS"))
        GTEST_SKIP() << "needs the namespace made by run_in_netns.sh";
    keychain::CInMemoryKeychain keychain;
    iokit::SetUsbBus(std::make_shared<iokit::fake::FakeUsbBus>());
    settingstest::CameraCatalogueScope cameraScope({std::make_shared<settingstest::FakeCameraBackend>()});
    settingstest::AudioCatalogueScope audioScope({std::make_shared<settingstest::FakeAudioBackend>()});
    PWASettings().SetRememberPassword(true);
    const QString service = QString::fromStdString(
        NSBundle::mainBundle()->bundleIdentifier() ? NSBundle::mainBundle()->bundleIdentifier()->utf8() : "");

    CSim sim;
    ASSERT_TRUE(sim.Start());
    const QByteArray firstPin = sim.Pin();
    ASSERT_EQ(firstPin.size(), 32);
    auto calls = std::make_shared<CFacadeCalls>();
    {
        QStreamSessionsManager::SDependencies deps;
        deps.createFacade = [calls](IVirtualDeviceFacade::IObserver&) {
            return std::make_unique<CFacadeFake>(calls);
        };
        QPWAMainWindow window(SSourceBackends{std::make_unique<QStreamSessionsAdapter>(std::move(deps)),
                                              std::make_unique<FakeInstaller>()});
        window.Start();
        auto* available = Find<QSourceList>(&window, "available_list");
        auto* connected = Find<QSourceList>(&window, "connected_list");
        ASSERT_TRUE(WaitFor([&] { return available->HasSource(kName); }));
        EXPECT_EQ(available->Source(kName)->Button(), QSourceItem::Connect);
        EXPECT_EQ(available->Source(kName)->Status(), QStringLiteral("Ready"));

        // Connect: the camera wants a password; the typed one connects it for real.
        Press(available, kName);
        ASSERT_TRUE(WaitFor([] { return OpenSheet() != nullptr; }));
        OpenSheet()->findChild<QLineEdit*>(QStringLiteral("lineEdit"))->setText(kPassword);
        OpenSheet()->done(1);
        ASSERT_TRUE(WaitFor([&] { return connected->HasSource(kName); }));
        EXPECT_EQ(connected->Source(kName)->Button(), QSourceItem::Disconnect);
        EXPECT_FALSE(available->HasSource(kName));
        EXPECT_NE(window.Page(kName), nullptr);
        EXPECT_NE(window.Toolbar()->Tab(kName), nullptr);
        EXPECT_EQ(calls->Calls().front(),
                  "create " + kName.toStdString() + " " + kName.toStdString() + " (Wireless)");
        // Remembered together with the certificate it was accepted by.
        QByteArray pin;
        EXPECT_EQ(QPasswordStorage(service).GetPassword(kName, pin), kPassword);
        EXPECT_EQ(pin, firstPin);

        // The camera now presents another certificate: Connect after Disconnect does not send the
        // stored password; the user is asked, and the stored one stays until the user's answer.
        Press(connected, kName);
        ASSERT_TRUE(WaitFor([&] { return available->HasSource(kName) && !connected->HasSource(kName); }));
        EXPECT_EQ(window.Page(kName), nullptr);
        const QByteArray secondPin = sim.Ask("control new-certificate", "control new-certificate").isEmpty()
                                         ? QByteArray()
                                         : sim.Pin();
        ASSERT_EQ(secondPin.size(), 32);
        ASSERT_NE(secondPin, firstPin);
        Press(available, kName);
        ASSERT_TRUE(WaitFor([] { return OpenSheet() != nullptr; }));
        EXPECT_FALSE(connected->HasSource(kName));
        EXPECT_EQ(QPasswordStorage(service).GetPassword(kName, pin), kPassword);
        EXPECT_EQ(pin, firstPin);

        OpenSheet()->findChild<QLineEdit*>(QStringLiteral("lineEdit"))->setText(kPassword);
        OpenSheet()->done(1);
        ASSERT_TRUE(WaitFor([&] { return connected->HasSource(kName); }));
        EXPECT_EQ(QPasswordStorage(service).GetPassword(kName, pin), kPassword);
        EXPECT_EQ(pin, secondPin);
        EXPECT_EQ(OpenSheet(), nullptr);
    }
    EXPECT_EQ(calls->Calls().back(), "gone");
    iokit::SetUsbBus(nullptr);
    FlushDeferredDeletes();
}
