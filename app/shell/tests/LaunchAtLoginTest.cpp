// Launch at login on both sides of the system-13 threshold, and the workspace watcher.

#include "shell/LaunchAtLogin.h"
#include "shell/WorkspaceWatcher.h"

#include "LogCapture.h"

#include <AppKit/AppKit.h>
#include <AppKit/NSWorkspaceNotifications.h>
#include <ServiceManagement/AutostartEntries.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

QString Folder()
{
    return QString::fromStdString(autostart::Folder());
}

// Writes an entry by hand, for states that `SetLaunchAtLogin` would not produce. `name` must end
// in ".desktop" for `Entries` to list it.
void WriteEntry(const QString& name, const QString& exec)
{
    QDir().mkpath(Folder());
    QFile file(Folder() + "/" + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // `exec` is written without added quotes, so a test decides on the quoting itself, even a
    // broken one.
    file.write("[Desktop Entry]\nType=Application\nExec=" + exec.toUtf8() + "\n");
}

// Sorted by name, so a test can compare the whole list; a missing folder gives an empty one.
QStringList Entries()
{
    return QDir(Folder()).entryList({"*.desktop"}, QDir::Files, QDir::Name);
}

// The entries are real files and the system version belongs to the whole process, so both would
// carry over between tests. Each test therefore starts without the folder and ends with the
// version back at 14.
struct LaunchAtLogin : ::testing::Test
{
    void SetUp() override { QDir(Folder()).removeRecursively(); }
    void TearDown() override
    {
        NSProcessInfo::processInfo()->setOperatingSystemVersionForTesting({14, 0, 0});
    }
    static void System(long major)
    {
        NSProcessInfo::processInfo()->setOperatingSystemVersionForTesting({major, 0, 0});
    }
    LogCapture log;
};

TEST_F(LaunchAtLogin, RegistersAndUnregistersOnBothSidesOfTheThreshold)
{
    // 13 is the first version on the new side of the threshold and 12 the last on the old; the
    // same steps must give the same results on both.
    for (long major : {13L, 12L}) {
        SCOPED_TRACE(major);
        System(major);
        EXPECT_FALSE(GetLaunchAtLogin());
        SetLaunchAtLogin(true);
        EXPECT_TRUE(GetLaunchAtLogin());
        EXPECT_EQ(Entries().size(), 1);
        SetLaunchAtLogin(false);
        EXPECT_FALSE(GetLaunchAtLogin());
        EXPECT_TRUE(Entries().isEmpty());
    }
    const QStringList lines = log.Lines();
    EXPECT_TRUE(lines.contains("SMAppService   Registered with error:0"));
    EXPECT_TRUE(lines.contains("SMAppService   Unregistered with error:0"));
    // The service's status is 1 while it is enabled and 0 when it is not registered.
    EXPECT_TRUE(lines.contains("SMAppServiceStatus:1"));
    EXPECT_TRUE(lines.contains("SMAppServiceStatus:0"));
}

TEST_F(LaunchAtLogin, TheEntryIsNamedAfterTheApplicationNotItsIdentifier)
{
    System(14);
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Pyxa Webcam App"));
    SetLaunchAtLogin(true);
    // The display name is application-wide, so it is cleared as soon as the entry is written. The
    // final check then also shows that finding the entry does not depend on that name.
    QGuiApplication::setApplicationDisplayName(QString());
    QFile entry(Folder() + "/org.pyxa.shell-tests.desktop");
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    // The line breaks on both sides make this match the whole line, not part of a longer name.
    EXPECT_TRUE(text.contains("\nName=Pyxa Webcam App\n")) << text.constData();
    EXPECT_TRUE(GetLaunchAtLogin());
}

TEST_F(LaunchAtLogin, AServiceThatNeedsTheUsersApprovalIsNotOn)
{
    System(14);
    SetLaunchAtLogin(true);
    QFile entry(Folder() + "/org.pyxa.shell-tests.desktop");
    // Appending keeps the registered entry and only switches it off, which must be reported as
    // status 2 and not as on.
    ASSERT_TRUE(entry.open(QIODevice::Append));
    entry.write("X-GNOME-Autostart-enabled=false\n");
    // Closing writes the buffered line out before the entry is read again.
    entry.close();
    EXPECT_FALSE(GetLaunchAtLogin());
    EXPECT_TRUE(log.Lines().contains("SMAppServiceStatus:2"));
}

TEST_F(LaunchAtLogin, BeforeTheThresholdEveryItemOfTheProgramCountsWhateverItsCase)
{
    System(12);
    const QString program = QString::fromStdString(autostart::CurrentProgram());
    // Picks a spelling that differs from the real path: "/opt/App" becomes "/OPT/APP", and a path
    // already in capitals becomes lower case.
    const QString otherCase = program.toUpper() == program ? program.toLower() : program.toUpper();
    WriteEntry("upper.desktop", "\"" + otherCase + "\" --minimized");
    WriteEntry("twice.desktop", program);
    WriteEntry("other.desktop", "/usr/bin/something-else");
    WriteEntry("broken.desktop", "\"unterminated");
    EXPECT_TRUE(LoginItems::getLoginItemForUrl(QUrl::fromLocalFile(otherCase)));
    EXPECT_TRUE(GetLaunchAtLogin());

    // One call must remove both entries of this program, the quoted one with an argument included,
    // and leave the foreign and the unreadable one alone.
    SetLaunchAtLogin(false);
    EXPECT_EQ(Entries(), (QStringList{"broken.desktop", "other.desktop"}));
    EXPECT_FALSE(GetLaunchAtLogin());
}

TEST_F(LaunchAtLogin, BeforeTheThresholdALoginItemsListThatCannotBeMadeDoesNothing)
{
    System(12);
    // Makes only the parent, leaving the folder's own name free for the blocking file.
    QDir().mkpath(QFileInfo(Folder()).path());
    QFile blocker(Folder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder belongs
    blocker.close();
    SetLaunchAtLogin(true);
    EXPECT_FALSE(GetLaunchAtLogin());
    EXPECT_FALSE(LoginItems::getLoginItemForUrl(QUrl::fromLocalFile("/usr/bin/x")));
    LoginItems::disableLoginItemForUrl(QUrl::fromLocalFile("/usr/bin/x"));
    // `SetUp` removes a folder, not a file, so the blocker left here would stay in the way of
    // later tests.
    QFile::remove(Folder());
}

// Writes into the test's own vector, so the record can be read after the observer is destroyed.
class RecordingObserver : public INSNotificationObserver
{
public:
    explicit RecordingObserver(std::vector<std::string>& calls) : m_Calls(calls) {}
    void WillSleep() override { m_Calls.push_back("sleep"); }
    void DidWake() override { m_Calls.push_back("wake"); }
    void SpaceChanged() override { m_Calls.push_back("space"); }
    void MenuBarVisible(bool visible) override { m_Calls.push_back(visible ? "bar shown" : "bar hidden"); }

private:
    std::vector<std::string>& m_Calls;
};

TEST(WorkspaceWatcher, ForwardsEachEventToTheObserverUntilItIsDestroyed)
{
    NSWorkspace* workspace = NSWorkspace::sharedWorkspace();
    NSNotificationCenter* center = workspace->notificationCenter();
    // Covers both sources the observer listens to: the workspace's notification center for the
    // first three events, and the application's event target for the menu bar.
    auto sendAll = [&] {
        center->postNotificationName(NSWorkspaceWillSleepNotification, workspace);
        center->postNotificationName(NSWorkspaceDidWakeNotification, workspace);
        center->postNotificationName(NSWorkspaceActiveSpaceDidChangeNotification, workspace);
        SendEventToEventTargetForTesting(GetApplicationEventTarget(), kEventClassMenu, kEventMenuBarHidden);
        SendEventToEventTargetForTesting(GetApplicationEventTarget(), kEventClassMenu, kEventMenuBarShown);
    };

    std::vector<std::string> calls;
    {
        RecordingObserver observer(calls);
        sendAll();
        EXPECT_TRUE(calls.empty()); // nothing before Register
        observer.Register();
        sendAll();
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"sleep", "wake", "space", "bar hidden", "bar shown"}));
    // The count covers the notification center only; sending everything once more also checks that
    // the menu bar events no longer arrive.
    EXPECT_EQ(center->observerCountForTesting(), 0);
    sendAll(); // a destroyed observer is not reached
    EXPECT_EQ(calls.size(), 5u);
}

} // namespace
