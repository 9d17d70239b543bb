// The connection manager against fake sessions and installer, the in-memory keychain and a
// settings store of the test's own: announcements, USB cameras, buttons, questions, password
// sheets and session reports in sequence.

#include "SourceFakes.h"
#include "shell/windows/QSourceManager.h"
#include "support/widgets/WidgetTest.h"

#include "dialogs/MessageDialog.h"
#include "dialogs/PasswordDialog.h"

#include <AppKit/AppKit.h>
#include <keychain/InMemoryKeychain.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>

using bonjour_v2::SBaseServiceData;
using bonjour_v2::SBaseServiceDataP;
using namespace widgettest;
using namespace shelltest;

namespace {

// Two pins of equal length that differ, for telling apart the certificate a password was stored
// with and another one.
const QByteArray kPin = QByteArray(32, '\x11');
const QByteArray kOtherPin = QByteArray(32, '\x22');

struct SourceManager : ::testing::Test
{
    SourceManager()
    {
        // The tests open QPasswordStorage with this same string; with a different one they would
        // not see the passwords the page uses.
        NSBundle::mainBundle()->setBundleIdentifier("org.pyxa.windows-tests");
        // Done before the page is made: a last used camera left by an earlier test would be
        // connected by itself as soon as it is announced.
        PWASettings().Erase();
        auto s = std::make_unique<FakeSessions>();
        auto i = std::make_unique<FakeInstaller>();
        // The raw pointers are taken before the moves empty s and i. The page then owns both
        // fakes, so they are not to be used once it is gone.
        sessions = s.get();
        installer = i.get();
        page = std::make_unique<QSourceManager>(SSourceBackends{std::move(s), std::move(i)});
        page->SetObserver(&observer);
    }
    ~SourceManager() override
    {
        // Dialogs are closed while the page still exists, because answering one can make the page
        // act. The flush after the reset clears deferred deletes while the keychain and observer
        // are still there.
        CloseDialogs();
        page.reset();
        FlushDeferredDeletes();
    }

    SBaseServiceDataP Service(const QString& name, ActivityFlags activity = 0, bool password = false,
                              int model = 1)
    {
        return MakeService(name, activity, password, model);
    }
    // Returns the very object the page was given, so a test can change a field afterwards without
    // the page being told.
    SBaseServiceDataP Announce(const QString& name, ActivityFlags activity = 0, bool password = false)
    {
        auto s = Service(name, activity, password);
        page->wirelessDeviceAdded(name, cameraman::ePyxa, s);
        return s;
    }
    QSourceList* List(const char* name) { return Find<QSourceList>(page.get(), name); }
    QSourceItem* Row(const char* list, const QString& id) { return List(list)->Source(id); }
    void Click(const char* list, const QString& id)
    {
        QSourceItem* row = Row(list, id);
        // A fatal failure leaves this helper only; the test that called it continues.
        ASSERT_NE(row, nullptr) << list << " has no row " << id.toStdString();
        Find<QAbstractButton>(row, "pushButton")->click();
    }
    // The styled dialogs open now, oldest first.
    std::vector<BaseDialog*> Dialogs()
    {
        std::vector<BaseDialog*> open;
        for (QWidget* w : QApplication::allWidgets()) {
            auto* d = qobject_cast<BaseDialog*>(w);
            // A closed dialog can remain among the widgets until its deferred delete runs, so the
            // visible ones are what counts as open.
            if (d && d->isVisible())
                open.push_back(d);
        }
        return open;
    }
    // Gives one line per open dialog, "title: message", or just "password" for a password sheet,
    // so a test can compare everything on screen at once.
    QStringList Messages()
    {
        QStringList texts;
        for (BaseDialog* d : Dialogs()) {
            if (qobject_cast<PasswordDialog*>(d))
                texts << QStringLiteral("password");
            else
                texts << Find<QLabel>(d, "title")->text() + QStringLiteral(": ") +
                             Find<QLabel>(d, "message")->text();
        }
        return texts;
    }
    PasswordDialog* Sheet()
    {
        for (BaseDialog* d : Dialogs())
            if (auto* p = qobject_cast<PasswordDialog*>(d))
                return p;
        return nullptr;
    }
    // Result 0 rejects and 1 accepts. The flush lets the dialog delete itself and the page react,
    // so d must not be used after this.
    void Answer(BaseDialog* d, int result)
    {
        d->done(result);
        FlushDeferredDeletes();
    }
    void AnswerSheet(const QString& password, bool remember = false)
    {
        PasswordDialog* sheet = Sheet();
        ASSERT_NE(sheet, nullptr);
        Find<QLineEdit>(sheet, "lineEdit")->setText(password);
        Find<QAbstractButton>(sheet, "remember_password")->setChecked(remember);
        // An empty password plays Cancel (0); any other text is confirmed (1).
        Answer(sheet, password.isEmpty() ? 0 : 1);
    }
    // Answering one can open the next.
    void CloseDialogs()
    {
        // The limit of five rounds turns dialogs that keep reopening into a failed check below
        // instead of an endless loop.
        for (int round = 0; round < 5 && !Dialogs().empty(); ++round) {
            for (BaseDialog* d : Dialogs())
                d->done(0);
            FlushDeferredDeletes();
        }
        EXPECT_TRUE(Dialogs().empty());
    }
    // Session reports arrive queued, as from the real sessions.
    void Report(const std::function<void()>& emitter)
    {
        emitter();
        FlushDeferredDeletes();
    }
    // In these tests code 0 accepts the password, 2 refuses it, and 1 and 22 report a busy camera.
    // The password is the one the session tried, which the page compares with what it has stored.
    void Authorized(const QString& name, int code, const QString& password, bool autoConnect = false)
    {
        Report([&] { emit sessions->sessionAuthorized(name, code, QString(), password, autoConnect); });
    }
    void Connected(const QString& name)
    {
        Report([&] {
            emit sessions->sessionConnected(name, std::make_shared<wireless::Device>(name, nullptr, nullptr));
        });
    }
    QString LastUsed() { return PWASettings().GetLastUsedCamera(); }

    // Declared first, so it exists before the constructor body makes the page and is destroyed
    // after the page and the observer.
    keychain::CInMemoryKeychain keychain;
    FakeSessions* sessions = nullptr;
    FakeInstaller* installer = nullptr;
    Recorder observer;
    std::unique_ptr<QSourceManager> page;
};

} // namespace

// Follows a camera from Connect to Cancel to the connected list and back, with a second one
// refused in between.
TEST_F(SourceManager, ConnectAnIdleCameraThenRefuseASecond)
{
    Announce("cam-a");
    Announce("cam-b");
    EXPECT_EQ(Row("available_list", "cam-a")->Button(), QSourceItem::Connect);
    EXPECT_EQ(Row("available_list", "cam-a")->Status(), QStringLiteral("Ready"));

    Click("available_list", "cam-a");
    EXPECT_EQ(Row("available_list", "cam-a")->Button(), QSourceItem::Cancel);
    EXPECT_EQ(Row("available_list", "cam-a")->Status(), QStringLiteral("Connecting"));
    ASSERT_EQ(sessions->adds.size(), 1u);
    EXPECT_EQ(sessions->adds[0].id, QStringLiteral("cam-a"));
    EXPECT_FALSE(sessions->adds[0].disconnectAll);
    EXPECT_FALSE(sessions->adds[0].autoConnect);
    // Remembered at the click already, before any session report.
    EXPECT_EQ(LastUsed(), QStringLiteral("cam-a"));

    Connected("cam-a");
    EXPECT_FALSE(List("available_list")->HasSource("cam-a"));
    ASSERT_TRUE(List("connected_list")->HasSource("cam-a"));
    // The text shown until the first statistics arrive.
    EXPECT_EQ(Row("connected_list", "cam-a")->Status(), QStringLiteral("480p \u2022 0 Mbps"));
    EXPECT_TRUE(observer.calls.contains("added cam-a cam-a camera wireless"));

    Click("available_list", "cam-b");
    EXPECT_EQ(Messages(),
              QStringList{"Error: Pyxa Webcam can only connect\n1 wireless camera at a time.\nPlease "
                          "disconnect current camera first."});
    EXPECT_EQ(Row("available_list", "cam-b")->Button(), QSourceItem::Connect);
    // The refusal happens before the sessions are asked, so there is still the one request from
    // cam-a.
    EXPECT_EQ(sessions->adds.size(), 1u);
    CloseDialogs();

    // While connected, a new camera gets no row; after the disconnect the next announcement lists it.
    Announce("cam-c");
    EXPECT_FALSE(List("available_list")->HasSource("cam-c"));
    page->UpdateStatistics("cam-a", 4800, "1080p", "h264");
    EXPECT_EQ(Row("connected_list", "cam-a")->Status(), QStringLiteral("1080p \u2022 4.8 Mbps"));

    Click("connected_list", "cam-a");
    EXPECT_FALSE(List("connected_list")->HasSource("cam-a"));
    EXPECT_TRUE(observer.calls.contains("removed cam-a"));
    EXPECT_EQ(sessions->removed.last(), QStringLiteral("cam-a"));
    // Disconnecting by hand forgets the camera; otherwise its next announcement would connect it
    // again.
    EXPECT_TRUE(LastUsed().isEmpty());
    // The row comes back from the announcement already known, without a new one.
    EXPECT_EQ(Row("available_list", "cam-a")->Button(), QSourceItem::Connect);
    Announce("cam-c");
    EXPECT_TRUE(List("available_list")->HasSource("cam-c"));
}

TEST_F(SourceManager, StatisticsText)
{
    EXPECT_EQ(QSourceManager::StatisticsText(4800, "1080p"), QStringLiteral("1080p \u2022 4.8 Mbps"));
    // The rate is cut to one decimal, not rounded: 99 is 0.099 Mbps and shows as 0, while 100
    // shows as 0.1.
    EXPECT_EQ(QSourceManager::StatisticsText(99, "720p"), QStringLiteral("720p \u2022 0 Mbps"));
    EXPECT_EQ(QSourceManager::StatisticsText(100, "720p"), QStringLiteral("720p \u2022 0.1 Mbps"));
}

TEST_F(SourceManager, BusyAndActiveCameras)
{
    // Busy at Connect (announced idle, busy by the time the chain runs): the message, and the row
    // shows the camera's activity instead of a connection that is not coming.
    auto busy = Announce("busy");
    // Changes the shared announcement behind the page's back, so the row still offers Connect when
    // it is clicked.
    busy->m_Activity = c_ActivityRecording;
    Click("available_list", "busy");
    EXPECT_EQ(Messages(), QStringList{"Error: Unable to connect:\ncamera is busy."});
    EXPECT_EQ(Row("available_list", "busy")->Button(), QSourceItem::CameraIsBusy);
    EXPECT_NE(Row("available_list", "busy")->Status(), QStringLiteral("Connecting"));
    EXPECT_TRUE(sessions->adds.empty());
    CloseDialogs();

    // NDI does not make the camera busy; Connect first shows a warning. Answering 0 puts the row
    // back to Connect with no request, and 1 connects with disconnectAll set.
    Announce("ndi", c_ActivityNdi);
    Click("available_list", "ndi");
    ASSERT_EQ(Dialogs().size(), 1u);
    EXPECT_TRUE(Messages()[0].startsWith("Warning: "));
    Answer(Dialogs()[0], 0);
    EXPECT_EQ(Row("available_list", "ndi")->Button(), QSourceItem::Connect);
    EXPECT_TRUE(sessions->adds.empty());

    Click("available_list", "ndi");
    Answer(Dialogs()[0], 1);
    ASSERT_EQ(sessions->adds.size(), 1u);
    EXPECT_TRUE(sessions->adds[0].disconnectAll);
    EXPECT_FALSE(sessions->adds[0].autoConnect);
    // Unlike a plain Connect, this one has not been remembered as last used.
    EXPECT_TRUE(LastUsed().isEmpty());
}

// The password was saved with kPin, so the first request carries both without a question. What
// follows shows that a stored password is neither sent to, nor deleted because of, a camera that
// presents another certificate.
TEST_F(SourceManager, StoredPasswordGoesOnlyWithItsCertificatePin)
{
    QPasswordStorage("org.pyxa.windows-tests").SavePassword("cam", "secret", kPin);
    Announce("cam", 0, true);
    Click("available_list", "cam");
    EXPECT_TRUE(Dialogs().empty());
    ASSERT_EQ(sessions->adds.size(), 1u);
    EXPECT_EQ(sessions->adds[0].password, QStringLiteral("secret"));
    EXPECT_EQ(sessions->adds[0].pin, kPin);

    // Another certificate: the session refuses it; the user is asked and the stored one stays.
    EXPECT_EQ(LastUsed(), QStringLiteral("cam"));
    Report([&] { emit sessions->sessionCertificate("cam", kOtherPin); });
    EXPECT_EQ(sessions->removed, QStringList{"cam"});
    EXPECT_EQ(Messages(), QStringList{"password"});
    // Nor is it tried again with the stored one while the user is asked.
    EXPECT_TRUE(LastUsed().isEmpty());
    // An idle announcement of the last used camera would normally connect it. With the last used
    // camera forgotten, the count of requests stays 1.
    page->wirelessDeviceUpdated("cam", cameraman::ePyxa, Service("cam", 0, true));
    EXPECT_EQ(sessions->adds.size(), 1u);
    AnswerSheet("typed");
    ASSERT_EQ(sessions->adds.size(), 2u);
    EXPECT_EQ(sessions->adds[1].password, QStringLiteral("typed"));
    // A typed password goes without a pin, since the stored pin belongs to the other certificate.
    EXPECT_TRUE(sessions->adds[1].pin.isEmpty());

    // That peer refuses the typed password: it must not take the stored one with it.
    Authorized("cam", 2, "typed");
    QByteArray pin;
    EXPECT_EQ(QPasswordStorage("org.pyxa.windows-tests").GetPassword("cam", pin), QStringLiteral("secret"));
    ASSERT_NE(Sheet(), nullptr);
    EXPECT_EQ(Find<QLineEdit>(Sheet(), "lineEdit")->text(), QStringLiteral("typed"));
}

TEST_F(SourceManager, RefusedStoredPasswordIsDeletedAndTypedOneShownAsRejected)
{
    QPasswordStorage storage("org.pyxa.windows-tests");
    storage.SavePassword("cam", "old", kPin);
    Announce("cam", 0, true);
    Click("available_list", "cam");
    // The same pin as stored, so this time the refusal concerns the stored password itself, and it
    // is deleted.
    Report([&] { emit sessions->sessionCertificate("cam", kPin); });
    Authorized("cam", 2, "old");
    QByteArray pin;
    // A null string means that there is no entry, as opposed to an empty password.
    EXPECT_TRUE(storage.GetPassword("cam", pin).isNull());
    ASSERT_NE(Sheet(), nullptr);
    // The user never typed the old password, so the sheet starts empty. After "wrong" is refused,
    // the next sheet shows it.
    EXPECT_TRUE(Find<QLineEdit>(Sheet(), "lineEdit")->text().isEmpty());

    AnswerSheet("wrong");
    EXPECT_EQ(sessions->adds.back().password, QStringLiteral("wrong"));
    Authorized("cam", 2, "wrong");
    ASSERT_NE(Sheet(), nullptr);
    EXPECT_EQ(Find<QLineEdit>(Sheet(), "lineEdit")->text(), QStringLiteral("wrong"));
    // The answered sheet is gone, so the refusal leaves one sheet and not two.
    EXPECT_EQ(Dialogs().size(), 1u);

    // Accepted, remembered: stored under the camera id with the certificate it was accepted by.
    AnswerSheet("right", true);
    // The certificate must be reported before the acceptance, because its pin is what gets stored
    // with the password.
    Report([&] { emit sessions->sessionCertificate("cam", kOtherPin); });
    Authorized("cam", 0, "right");
    EXPECT_EQ(storage.GetPassword("cam", pin), QStringLiteral("right"));
    EXPECT_EQ(pin, kOtherPin);
}

TEST_F(SourceManager, PasswordSheetOncePerCameraAndNothingStoredWithoutRemember)
{
    Announce("cam", 0, true);
    Click("available_list", "cam");
    EXPECT_EQ(Messages(), QStringList{"password"});
    // A fresh announcement while the sheet is open shows the connection under way, no second sheet.
    page->wirelessDeviceUpdated("cam", cameraman::ePyxa, Service("cam", 0, true));
    EXPECT_EQ(Row("available_list", "cam")->Button(), QSourceItem::Cancel);
    EXPECT_EQ(Dialogs().size(), 1u);
    AnswerSheet("pw", false);
    Report([&] { emit sessions->sessionCertificate("cam", kPin); });
    Authorized("cam", 0, "pw");
    // Accepted but not ticked to be remembered, so neither password nor pin reaches the keychain.
    EXPECT_TRUE(keychain.Items().empty());
}

TEST_F(SourceManager, APasswordToRememberThatCannotBeStoredIsToldOnce)
{
    keychain.SetFailure(errSecNotAvailable); // no Secret Service
    Announce("cam", 0, true);
    Click("available_list", "cam");
    // Remember is ticked, so the acceptance below leads to an attempt to store. It fails, and the
    // user is told even though the connection itself was accepted.
    AnswerSheet("pw", true);
    Report([&] { emit sessions->sessionCertificate("cam", kPin); });
    Authorized("cam", 0, "pw");
    ASSERT_EQ(Messages().size(), 1);
    EXPECT_TRUE(Messages()[0].startsWith("Password Not Saved: The password could not be remembered"))
        << Messages()[0].toStdString();
    CloseDialogs();
    // Once: the next password that cannot be stored is not told again.
    Authorized("cam", 0, "pw");
    EXPECT_TRUE(Messages().isEmpty()) << Messages().join('|').toStdString();
}

TEST_F(SourceManager, AnnouncementVanishingMidPromptLeavesNoStaleSheet)
{
    Announce("cam", 0, true);
    Click("available_list", "cam");
    ASSERT_NE(Sheet(), nullptr);
    page->wirelessDeviceRemoved("cam", cameraman::ePyxa);
    EXPECT_FALSE(List("available_list")->HasSource("cam"));
    // The sheet outlives the row, but its answer finds no camera to connect, so no request is
    // made.
    AnswerSheet("pw");
    EXPECT_TRUE(sessions->adds.empty());

    // Back again: Connect asks again instead of waiting for a sheet that is gone.
    Announce("cam", 0, true);
    Click("available_list", "cam");
    EXPECT_NE(Sheet(), nullptr);
    // The camera turns busy while its sheet is open: the sheet closes, the busy message shows.
    page->wirelessDeviceUpdated("cam", cameraman::ePyxa, Service("cam", c_ActivityStreaming, true));
    // The update closes the sheet unanswered, so the busy message is the one dialog left.
    EXPECT_EQ(Messages(), QStringList{"Error: Unable to connect:\ncamera is busy."});
    EXPECT_EQ(Row("available_list", "cam")->Button(), QSourceItem::CameraIsBusy);
    CloseDialogs();
    // A Cancel after the sheet deleted itself finds nothing to touch.
    page->wirelessDeviceUpdated("cam", cameraman::ePyxa, Service("cam", 0, true));
    Click("available_list", "cam");
    // The empty text cancels the sheet, after which Connect has to open a new one.
    AnswerSheet(QString());
    Click("available_list", "cam");
    EXPECT_NE(Sheet(), nullptr);
}

// The flag in the report decides: with autoConnect false the busy code removes nothing, with true
// the session is removed and the row goes back to Connect.
TEST_F(SourceManager, BusyCodesOnlyUndoAutomaticConnections)
{
    Announce("cam");
    Click("available_list", "cam");
    Authorized("cam", 22, "", false);
    EXPECT_TRUE(sessions->removed.isEmpty());
    Authorized("cam", 1, "", true);
    EXPECT_EQ(sessions->removed, QStringList{"cam"});
    EXPECT_EQ(Row("available_list", "cam")->Button(), QSourceItem::Connect);
}

TEST_F(SourceManager, AddressChangeReconnectsWithANewPage)
{
    Announce("cam");
    Click("available_list", "cam");
    Connected("cam");
    // Cleared so that the single "added cam" counted at the end comes from the second connection
    // and not the first.
    observer.calls.clear();
    auto moved = Service("cam");
    // The port differs from the 443 of the first announcement. That alone ends the session,
    // removes its page and starts a new request marked as automatic.
    moved->m_Port = 8443;
    page->wirelessDeviceUpdated("cam", cameraman::ePyxa, moved);
    EXPECT_TRUE(observer.calls.contains("removed cam"));
    EXPECT_FALSE(List("connected_list")->HasSource("cam"));
    EXPECT_EQ(sessions->removed, QStringList{"cam"});
    ASSERT_EQ(sessions->adds.size(), 2u);
    EXPECT_TRUE(sessions->adds[1].autoConnect);
    // The camera stays the last used one, since the user did not disconnect it.
    EXPECT_EQ(LastUsed(), QStringLiteral("cam"));
    Connected("cam");
    EXPECT_EQ(observer.calls.filter("added cam").size(), 1);
}

TEST_F(SourceManager, SleepKeepsTheLastCameraAndWakeReconnectsIt)
{
    Announce("cam");
    Click("available_list", "cam");
    Connected("cam");
    sessions->connected = "cam";
    page->onSystemWillSleep();
    // Emptied between sleep and wake to play a session that ended meanwhile; this is why waking
    // connects the camera again.
    sessions->connected.clear();
    EXPECT_TRUE(observer.calls.contains("removed cam"));
    EXPECT_EQ(Row("available_list", "cam")->Button(), QSourceItem::Connect);
    EXPECT_EQ(LastUsed(), QStringLiteral("cam"));
    // Announcements while asleep only list it.
    page->wirelessDeviceUpdated("cam", cameraman::ePyxa, Service("cam"));
    // The camera is idle, listed and still the last used one, which would connect it when awake,
    // yet no second request is made.
    EXPECT_EQ(sessions->adds.size(), 1u);

    page->onSystemDidWake();
    ASSERT_EQ(sessions->adds.size(), 2u);
    EXPECT_TRUE(sessions->adds[1].autoConnect);

    // A session that survived sleep is left alone.
    sessions->connected = "cam";
    page->onSystemWillSleep();
    page->onSystemDidWake();
    // The session is still reported as connected on waking, so no third request follows.
    EXPECT_EQ(sessions->adds.size(), 2u);
}

TEST_F(SourceManager, LastUsedCameraConnectsWhenListedIdleAndDisconnectForgetsIt)
{
    PWASettings().SetLastUsedCamera("cam");
    // A recording camera is listed but not connected by itself; the update that shows it idle
    // starts the connection.
    Announce("cam", c_ActivityRecording);
    EXPECT_TRUE(sessions->adds.empty());
    page->wirelessDeviceUpdated("cam", cameraman::ePyxa, Service("cam"));
    ASSERT_EQ(sessions->adds.size(), 1u);
    EXPECT_TRUE(sessions->adds[0].autoConnect);
    EXPECT_EQ(Row("available_list", "cam")->Status(), QStringLiteral("Connecting"));

    // Dropping by itself keeps it; the camera is connected again once listed.
    Connected("cam");
    Report([&] { emit sessions->sessionDisconnected("cam", QString()); });
    EXPECT_EQ(LastUsed(), QStringLiteral("cam"));
    EXPECT_EQ(sessions->removed, QStringList{"cam"});
    // The announcement is still known, so the reconnection is requested right after the drop,
    // without waiting for a new one.
    EXPECT_EQ(sessions->adds.size(), 2u);
    Report([&] { emit sessions->sessionDisconnected("cam", "lost"); });
    // A disconnect that carries an error text is shown to the user with that text.
    EXPECT_TRUE(Messages().contains("Pyxa Disconnected: Error: lost"));
    CloseDialogs();

    // The row is at Connecting again, so this click cancels, which forgets the camera as a
    // disconnect by hand does.
    Click("available_list", "cam"); // Cancel
    EXPECT_TRUE(LastUsed().isEmpty());
}

TEST_F(SourceManager, UsbAndNetworkCameraOfOneNameShareOneRow)
{
    Announce("pyxa-1");
    page->wiredDeviceAdded("pyxa-1", 1, nullptr);
    // The shared row moves to the wired list, so the camera is not listed twice.
    EXPECT_FALSE(List("available_list")->HasSource("pyxa-1"));
    ASSERT_TRUE(List("wired_list")->HasSource("pyxa-1"));
    EXPECT_EQ(Row("wired_list", "pyxa-1")->Button(), QSourceItem::SwitchToWireless);
    EXPECT_TRUE(observer.calls.contains("added pyxa-1 Pyxa-1 wired"));

    // Switch to wireless, answered No: the row comes back.
    Click("wired_list", "pyxa-1");
    EXPECT_EQ(Row("wired_list", "pyxa-1")->Status(), QStringLiteral("Connecting"));
    Answer(Dialogs()[0], 0);
    EXPECT_EQ(Row("wired_list", "pyxa-1")->Button(), QSourceItem::SwitchToWireless);

    page->wirelessDeviceRemoved("pyxa-1", cameraman::ePyxa);
    // With the announcement gone there is nothing to switch to, so the row offers Configure. The
    // charge came from that announcement too, so its text is emptied.
    EXPECT_EQ(Row("wired_list", "pyxa-1")->Button(), QSourceItem::Configure);
    EXPECT_TRUE(Find<QLabel>(Row("wired_list", "pyxa-1"), "battery")->text().isEmpty());

    // Switched and connected wirelessly: unplugging removes only the wired row.
    Announce("pyxa-1");
    Click("wired_list", "pyxa-1");
    Answer(Dialogs()[0], 1);
    ASSERT_EQ(sessions->adds.size(), 1u);
    // Switching asks first, and a Yes connects with disconnectAll set.
    EXPECT_TRUE(sessions->adds[0].disconnectAll);
    Connected("pyxa-1");
    EXPECT_FALSE(List("wired_list")->HasSource("pyxa-1"));
    // Plugs the camera in again while it is connected wirelessly. The recorded calls are then
    // cleared, so only what the unplugging reports is checked.
    page->wiredDeviceAdded("pyxa-1", 1, nullptr);
    observer.calls.clear();
    page->wiredDeviceRemoved("pyxa-1");
    EXPECT_TRUE(List("connected_list")->HasSource("pyxa-1"));
    EXPECT_FALSE(observer.calls.contains("removed pyxa-1"));
}

TEST_F(SourceManager, EmptyStateExactlyWhenAllListsAreEmpty)
{
    auto* stack = Find<QStackedWidget>(page.get(), "stackedWidget");
    // Index 1 is the empty state and 0 the lists.
    EXPECT_EQ(stack->currentIndex(), 1);
    page->wiredDeviceAdded("usb", 3, nullptr);
    EXPECT_EQ(stack->currentIndex(), 0);
    Announce("cam");
    page->wiredDeviceRemoved("usb");
    // The USB row is gone, but the network camera keeps the lists in view.
    EXPECT_EQ(stack->currentIndex(), 0);
    page->wirelessDeviceRemoved("cam", cameraman::ePyxa);
    EXPECT_EQ(stack->currentIndex(), 1);
}

TEST_F(SourceManager, ExtensionNotReadyStopsTheButton)
{
    Announce("cam");
    // Changed after the announcement: readiness is asked for at the click, which then makes no
    // request and leaves the row at Connect.
    installer->ready = false;
    Click("available_list", "cam");
    EXPECT_TRUE(sessions->adds.empty());
    EXPECT_EQ(Row("available_list", "cam")->Button(), QSourceItem::Connect);
}
