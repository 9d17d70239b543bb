// Sleep and wake from a stand-in logind on a private bus (a dbus-daemon the test starts), and the
// menu bar's Carbon events.

#include <AppKit/NSMenu.h>
#include <AppKit/NSWorkspaceNotifications.h>
#include <Carbon/Carbon.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// QCoreApplication keeps references to argc and argv, so they are static. The object is created on
// first use and never deleted.
QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "appkit_events_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* s_App = new QCoreApplication(argc, argv);
    return *s_App;
}

// Pumps the event loop until `done` holds or the time is up, and returns which it was. A predicate
// that is always false turns it into a fixed pause, for checks that nothing arrives.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents leaves deferred deletions alone when no event loop is running, so a
        // monitor dropped with deleteLater would live on without this.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// logind's manager as far as the watch uses it: Inhibit hands out one end of a pipe, whose other
// end tells whether the caller still holds the lock.
class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogind() override
    {
        for (int fd : m_Held)
            close(fd);
    }
    QStringList lastInhibit;
    int inhibitCalls = 0;

    // True while the newest lock handed out is held.
    bool Held()
    {
        if (m_Held.empty())
            return false;
        // With the writer alive and nothing written, poll returns 0 at once and the lock counts as
        // held. When the last copy of the write end closes, a hang-up makes it return 1.
        pollfd p{m_Held.back(), POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode)
    {
        ++inhibitCalls;
        lastInhibit = QStringList{what, who, why, mode};
        int fds[2];
        // Close-on-exec keeps a child process from inheriting the write end, which would make the
        // lock look held after its release.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return QDBusUnixFileDescriptor();
        m_Held.push_back(fds[0]);
        QDBusUnixFileDescriptor handed(fds[1]); // a copy travels; ours is closed at once
        // Left open, this end would hide the caller's release from Held().
        close(fds[1]);
        return handed;
    }

private:
    // Read ends, oldest first, kept until destruction; Held() looks at the last.
    std::vector<int> m_Held;
};

// Runs a private dbus-daemon for the whole suite and puts a FakeLogind on it for each test. If the
// daemon is not found or gives no address, s_Address stays empty and each test is skipped.
class SleepWake : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        App();
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            return;
        s_Daemon = new QProcess();
        s_Daemon->start(daemon, {"--session", "--nofork", "--nopidfile", "--print-address"});
        if (!s_Daemon->waitForStarted(10000) || !WaitFor([] { return s_Daemon->canReadLine(); }, 10000))
            return;
        s_Address = QString::fromUtf8(s_Daemon->readLine()).trimmed();
    }
    static void TearDownTestSuite()
    {
        if (s_Daemon) {
            s_Daemon->terminate();
            if (!s_Daemon->waitForFinished(10000))
                s_Daemon->kill();
            s_Daemon->waitForFinished(5000);
            delete s_Daemon;
            s_Daemon = nullptr;
        }
    }

    void SetUp() override
    {
        if (s_Address.isEmpty())
            GTEST_SKIP() << "no dbus-daemon";
        m_Bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(s_Address, "fake-logind"));
        ASSERT_TRUE(m_Bus->isConnected());
        // The object is exported before the service name is claimed, so whoever sees the name can
        // already call Inhibit. The address comes last but before any observer, because a monitor
        // reads it when created.
        ASSERT_TRUE(
            m_Bus->registerObject("/org/freedesktop/login1", &m_Logind, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(m_Bus->registerService("org.freedesktop.login1"));
        NSWorkspaceSetLogindBusAddressForTesting(s_Address.toStdString());
    }
    // Observers go first so that the monitor is dropped while its bus still exists. Also runs
    // after a skipped SetUp, when m_Bus is null.
    void TearDown() override
    {
        NSWorkspace::sharedWorkspace()->notificationCenter()->removeObserver(this);
        WaitFor([] { return false; }, 100); // let the watch end
        if (m_Bus) {
            m_Bus->unregisterService("org.freedesktop.login1");
            m_Bus.reset();
            QDBusConnection::disconnectFromBus("fake-logind");
        }
    }

    // Records both notifications in `seen` by name. The handlers hold `seen` by reference, a local
    // of the test body, and TearDown removes them before it pumps events again. `onSleep` is
    // copied and runs inside the delivery of the sleep notification.
    void Observe(std::vector<std::string>& seen, const std::function<void()>& onSleep = {})
    {
        NSNotificationCenter* center = NSWorkspace::sharedWorkspace()->notificationCenter();
        for (NSNotificationName name : {NSWorkspaceWillSleepNotification, NSWorkspaceDidWakeNotification}) {
            center->addObserver(
                this,
                [&seen, onSleep](const NSNotification& n) {
                    seen.push_back(n.name());
                    if (onSleep && std::string(n.name()) == NSWorkspaceWillSleepNotification)
                        onSleep();
                },
                name, nullptr);
        }
    }

    // The connection is a parameter because the sender matters: m_Bus owns the logind name, while
    // another client can send the same signal without owning it.
    static void Emit(QDBusConnection& bus, bool start)
    {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1",
                                                         "org.freedesktop.login1.Manager", "PrepareForSleep");
        signal << start;
        bus.send(signal);
    }

    static QProcess* s_Daemon;
    static QString s_Address;
    FakeLogind m_Logind;
    std::unique_ptr<QDBusConnection> m_Bus;
};

QProcess* SleepWake::s_Daemon = nullptr;
QString SleepWake::s_Address;

TEST_F(SleepWake, SleepIsDelayedUntilTheObserversReturnAndTheLockIsTakenAgainAfterWake)
{
    std::vector<std::string> seen;
    bool heldWhileObserving = false;
    // Samples the lock from inside the handler, which shows that it is still held while observers
    // run.
    Observe(seen, [&] { heldWhileObserving = m_Logind.Held(); });
    ASSERT_TRUE(WaitFor([&] { return m_Logind.Held(); }));
    EXPECT_EQ(m_Logind.lastInhibit[0], "sleep");
    EXPECT_EQ(m_Logind.lastInhibit[3], "delay");

    Emit(*m_Bus, true);
    ASSERT_TRUE(WaitFor([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], NSWorkspaceWillSleepNotification);
    EXPECT_TRUE(heldWhileObserving);
    EXPECT_TRUE(WaitFor([&] { return !m_Logind.Held(); }));

    Emit(*m_Bus, false);
    ASSERT_TRUE(WaitFor([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], NSWorkspaceDidWakeNotification);
    // One Inhibit call came from the start of the watch and one from the wake; the count rules out
    // the first lock still being held.
    EXPECT_TRUE(WaitFor([&] { return m_Logind.inhibitCalls == 2 && m_Logind.Held(); }));

    // The last observer gone, the lock goes too and nothing more is delivered.
    NSWorkspace::sharedWorkspace()->notificationCenter()->removeObserver(this);
    EXPECT_TRUE(WaitFor([&] { return !m_Logind.Held(); }));
    Emit(*m_Bus, true);
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(SleepWake, ASignalFromAnyoneButLogindIsIgnored)
{
    std::vector<std::string> seen;
    Observe(seen);
    ASSERT_TRUE(WaitFor([&] { return m_Logind.Held(); }));
    QDBusConnection other = QDBusConnection::connectToBus(s_Address, "impostor");
    ASSERT_TRUE(other.isConnected());
    Emit(other, true);
    // Absence cannot be waited for, so the test allows 300 ms for a wrong delivery.
    WaitFor([] { return false; }, 300);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(m_Logind.Held());
    // The genuine signal still arrives.
    Emit(*m_Bus, true);
    ASSERT_TRUE(WaitFor([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.size(), 1u);
    QDBusConnection::disconnectFromBus("impostor");
}

TEST(WorkspaceNotifications, WithoutABusObserversStillGetPostedNotifications)
{
    App();
    // The path leads to no bus, and it is set before the first observer so that the monitor starts
    // with it.
    NSWorkspaceSetLogindBusAddressForTesting("unix:path=/nonexistent/pyxa-test-bus");
    NSNotificationCenter* center = NSWorkspace::sharedWorkspace()->notificationCenter();
    int spaces = 0, sleeps = 0;
    int observer = 0;
    center->addObserver(
        &observer, [&](const NSNotification&) { ++sleeps; }, NSWorkspaceWillSleepNotification, nullptr);
    center->addObserver(
        &observer, [&](const NSNotification&) { ++spaces; }, NSWorkspaceActiveSpaceDidChangeNotification,
        nullptr);
    center->postNotificationName(NSWorkspaceActiveSpaceDidChangeNotification, NSWorkspace::sharedWorkspace());
    EXPECT_EQ(spaces, 1);
    EXPECT_EQ(sleeps, 0);
    // An observer that removes itself while a notification is delivered gets no further call.
    int first = 0, second = 0;
    int a = 0, b = 0;
    center->addObserver(
        &a,
        [&](const NSNotification&) {
            ++first;
            center->removeObserver(&b);
        },
        "custom", nullptr);
    center->addObserver(
        &b, [&](const NSNotification&) { ++second; }, "custom", nullptr);
    // Both handlers are in the list copied for this post, but the first removes b, so the lookup
    // by id skips the second: first is 1, second 0.
    center->postNotificationName("custom", nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    center->removeObserver(&a);
    center->removeObserver(&observer);
    // Counts the registrations of this centre, so it also shows that earlier tests left none
    // behind.
    EXPECT_EQ(center->observerCountForTesting(), 0);
    WaitFor([] { return false; }, 100);
}

// userData is the vector given at installation; returning 0 marks the event as handled.
OSStatus RecordKind(EventHandlerCallRef, EventRef event, void* userData)
{
    static_cast<std::vector<UInt32>*>(userData)->push_back(GetEventKind(event));
    return 0;
}

TEST(MenuBarEvents, HandlersGetTheKindsTheyAskedForUntilRemoved)
{
    std::vector<UInt32> kinds;
    // Listed as shown, hidden but sent in the opposite order, so the vector compared below proves
    // that kinds arrive in sending order.
    const EventTypeSpec types[] = {{kEventClassMenu, kEventMenuBarShown},
                                   {kEventClassMenu, kEventMenuBarHidden}};
    EventHandlerRef ref = nullptr;
    ASSERT_EQ(InstallEventHandler(GetApplicationEventTarget(), NewEventHandlerUPP(RecordKind), 2, types,
                                  &kinds, &ref),
              0);
    EXPECT_EQ(
        SendEventToEventTargetForTesting(GetApplicationEventTarget(), kEventClassMenu, kEventMenuBarHidden),
        0);
    EXPECT_EQ(
        SendEventToEventTargetForTesting(GetApplicationEventTarget(), kEventClassMenu, kEventMenuBarShown),
        0);
    // A kind absent from `types` finds no handler and adds nothing to `kinds`.
    EXPECT_EQ(SendEventToEventTargetForTesting(GetApplicationEventTarget(), kEventClassMenu, 1),
              eventNotHandledErr);
    EXPECT_EQ(kinds, (std::vector<UInt32>{kEventMenuBarHidden, kEventMenuBarShown}));
    EXPECT_EQ(RemoveEventHandler(ref), 0);
    EXPECT_EQ(
        SendEventToEventTargetForTesting(GetApplicationEventTarget(), kEventClassMenu, kEventMenuBarHidden),
        eventNotHandledErr);
    EXPECT_EQ(kinds.size(), 2u);

    NSMenu::setMenuBarVisible(false);
    EXPECT_FALSE(NSMenu::menuBarVisible());
    NSMenu::setMenuBarVisible(true);
    EXPECT_TRUE(NSMenu::menuBarVisible());
}

} // namespace

#include "WorkspaceNotificationsTest.moc"
