// Application settings in an isolated configuration folder: defaults, the reconciliation of
// launch at login with the system, and erasing.

#include "shell/LaunchAtLogin.h"
#include "shell/PWASettings.h"

#include "LogCapture.h"

#include <AppKit/AppKit.h>
#include <ServiceManagement/AutostartEntries.h>

#include <QDir>
#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

struct Settings : ::testing::Test
{
    // Also called by hand inside a test that needs a fresh start for each of its cases. It empties
    // the store and removes the autostart folder, so Registered() is false afterwards.
    void SetUp() override
    {
        NSProcessInfo::processInfo()->setOperatingSystemVersionForTesting({14, 0, 0});
        QSettings("vendraco", "Pyxa Webcam App").clear();
        QDir(QString::fromStdString(autostart::Folder())).removeRecursively();
    }
    static bool Registered()
    {
        // Looks at the entry's file itself instead of asking the settings. The name is the bundle
        // identifier set by the test environment plus ".desktop".
        return QFile::exists(QString::fromStdString(autostart::Folder()) + "/org.pyxa.shell-tests.desktop");
    }
    LogCapture log;
};

TEST_F(Settings, AFreshStoreReadsItsDefaultsAndRegistersForLaunchAtLogin)
{
    PWASettings settings;
    EXPECT_EQ(settings.GetLatency(), 200);
    EXPECT_FALSE(settings.GetForcedFullHD());
    EXPECT_FALSE(settings.GetOstrekSupport());
    EXPECT_FALSE(settings.GetRememberPassword());
    EXPECT_TRUE(log.Lines().contains("[GetRememberPassword] 0"));
    EXPECT_FALSE(settings.HasMixpanelAllowed());
    EXPECT_FALSE(settings.GetMixpanelAllowed());
    EXPECT_FALSE(settings.IsExplanationShowed());
    EXPECT_TRUE(settings.GetLastUsedCamera().isEmpty());
    EXPECT_TRUE(settings.GetSkippedVersion().isNull());
    // Values unlike the defaults, so the checks show that GetReportInfo writes all four, attach
    // becoming true.
    QString name = "x", email = "x", description = "x";
    bool attach = false;
    settings.GetReportInfo(name, email, description, attach);
    EXPECT_TRUE(name.isEmpty() && email.isEmpty() && description.isEmpty());
    EXPECT_TRUE(attach);

    // Must come before GetAutoLaunch: on a fresh store that getter registers the program as a side
    // effect.
    EXPECT_FALSE(Registered());
    EXPECT_TRUE(settings.GetAutoLaunch());
    EXPECT_TRUE(Registered());
    EXPECT_TRUE(PWASettings().GetAutoLaunch());
}

TEST_F(Settings, LaunchAtLoginFollowsTheSystem)
{
    struct Case
    {
        const char* stored; // "", "true" or "false"
        bool system;
        // Holds for the returned value, the system's state afterwards and the stored value alike.
        bool expected;
    };
    // With nothing stored the result is true; otherwise the system's state wins. For "true" with
    // the system off, GetAutoLaunch returns false and the stored value becomes false.
    const Case cases[] = {
        {"", false, true},      // first run: registered
        {"", true, true},       //
        {"true", true, true},   //
        {"true", false, false}, // the user removed it from the login items meanwhile
        {"false", true, true},  // the user added it
        {"false", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + (c.system ? " on" : " off"));
        // GoogleTest runs SetUp once per test, not per case, so the earlier case is cleared away
        // here.
        SetUp();
        SetLaunchAtLogin(c.system);
        PWASettings settings;
        QSettings store("vendraco", "Pyxa Webcam App");
        // The empty string leaves the key out, which stands for the first run.
        if (*c.stored)
            store.setValue("AutoLaunch", std::string(c.stored) == "true");
        store.sync();
        EXPECT_EQ(settings.GetAutoLaunch(), c.expected);
        EXPECT_EQ(GetLaunchAtLogin(), c.expected);
        store.sync();
        EXPECT_EQ(store.value("AutoLaunch").toBool(), c.expected);
    }
}

TEST_F(Settings, ARefusedChangeIsStoredAsTheSystemHasIt)
{
    PWASettings settings;
    ASSERT_TRUE(settings.SetAutoLaunch(true));
    // The user switched it off in the desktop's settings: only the user may switch it on again.
    QFile entry(QString::fromStdString(autostart::Folder()) + "/org.pyxa.shell-tests.desktop");
    // Adds to the entry that SetAutoLaunch(true) made. In a desktop entry Hidden=true means that
    // it counts as deleted.
    ASSERT_TRUE(entry.open(QIODevice::Append));
    entry.write("Hidden=true\n");
    entry.close();
    // The result is the state the system ended up in, not the requested one, and the same state is
    // stored.
    EXPECT_FALSE(settings.SetAutoLaunch(true));
    EXPECT_FALSE(QSettings("vendraco", "Pyxa Webcam App").value("AutoLaunch").toBool());
    EXPECT_FALSE(settings.GetAutoLaunch());
}

TEST_F(Settings, EraseRemovesEveryKey)
{
    PWASettings settings;
    settings.SetExplanationShowed();
    settings.SetMixpanelAllowed(true);
    settings.SetOstrekSupport(true);
    settings.SetForcedFullHD(true);
    settings.SetReportInfo("Ann", "ann@example.org", "no picture", false);
    settings.SetSkippedVersion(QVersionNumber(1, 6, 2));
    settings.SetLatency(350);
    settings.SetLastUsedCamera("Pyxa-1234");
    settings.SetRememberPassword(true);
    ASSERT_TRUE(settings.SetAutoLaunch(true));

    PWASettings other; // another instance sees the same store
    EXPECT_EQ(other.GetSkippedVersion(), QVersionNumber(1, 6, 2));
    EXPECT_EQ(other.GetLatency(), 350);
    QString name, email, description;
    bool attach = true;
    other.GetReportInfo(name, email, description, attach);
    EXPECT_EQ(name + email + description, "Annann@example.orgno picture");
    EXPECT_FALSE(attach);

    settings.Erase();
    EXPECT_TRUE(log.Lines().contains("[Erase] before erase Mixpanel allowed = true"));
    // Lines are compared whole, so the space at the end counts: the erased key has no value to
    // print after it.
    EXPECT_TRUE(log.Lines().contains("[Erase] before after Mixpanel allowed = "));
    // GetAutoLaunch is not among the checks that follow, since on an empty store it would register
    // the program again.
    EXPECT_TRUE(QSettings("vendraco", "Pyxa Webcam App").allKeys().isEmpty());
    EXPECT_FALSE(other.IsExplanationShowed());
    EXPECT_FALSE(other.HasMixpanelAllowed());
    EXPECT_EQ(other.GetLatency(), 200);
    EXPECT_TRUE(other.GetLastUsedCamera().isEmpty());
    EXPECT_FALSE(other.GetRememberPassword());
}

} // namespace
