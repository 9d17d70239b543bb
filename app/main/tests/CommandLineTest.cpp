// The command line as the entry point reads it, and the installer mode's runs: exit codes, the
// autostart entry, and what uninstalling erases.

#include "main/CommandLine.h"
#include "main/AppMain.h"
#include "shell/PWASettings.h"
#include "shell/QPasswordStorage.h"

#include <AppKit/AppKit.h>
#include <ServiceManagement/AutostartEntries.h>
#include <keychain/InMemoryKeychain.h>

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Puts a program name in front, because ParseCommandLine starts reading at index 1. The cast away
// from const is harmless, as the parser only reads the texts, and the array needs no closing null
// because the count is passed.
CommandLineMap Parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "Pyxa Webcam App");
    return ParseCommandLine(static_cast<int>(args.size()), const_cast<char**>(args.data()));
}

// The map as "key=value" items, a null value written as "key".
QStringList Items(const CommandLineMap& map)
{
    // QMap iterates by key, so the items come out sorted and not in the order of the arguments.
    QStringList items;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        items << (it->isNull() ? it.key() : it.key() + QLatin1Char('=') + it->toString());
    return items;
}

} // namespace

// Expected items are in key order: "-b -a" followed by a value gives "a" with that value first,
// then "b" without one. The same case checks that UTF-8 bytes in an argument are decoded.
TEST(CommandLine, ParsesOptionsAndValues)
{
    const struct
    {
        std::vector<const char*> args;
        QStringList items;
    } cases[] = {
        {{}, {}},
        {{"-extension"}, {"extension"}},
        {{"-extension", "uninstall"}, {"extension=uninstall"}},
        {{"-extension", "x", "-extension"}, {"extension"}}, // the later one replaces the value
        {{"-a", "1", "2"}, {"a=1"}},                        // a second value is ignored
        {{"stray", "-a"}, {"a"}},                           // a value before any option too
        {{"--x", "v"}, {"-x=v"}},                           // only the first dash goes
        {{"-", "v"}, {""}},                                 // the empty key takes no value
        {{"-b", "-a", "\xc3\xa9t\xc3\xa9"}, {"a=\xc3\xa9t\xc3\xa9", "b"}},
    };
    for (const auto& c : cases) {
        const CommandLineMap map = Parse(c.args);
        EXPECT_EQ(Items(map), c.items) << c.args.size() << " arguments";
    }
}

// Only the listed negatives, compared without regard to case, turn a flag off; any other text,
// even "x", leaves it on.
TEST(CommandLine, FlagsReadCommonNegativesAsFalse)
{
    const struct
    {
        std::vector<const char*> args;
        bool set;
    } cases[] = {
        {{}, false},           {{"-f"}, true},           {{"-f", "1"}, true},
        {{"-f", "yes"}, true}, {{"-f", "on"}, true},     {{"-f", "x"}, true},
        {{"-f", "0"}, false},  {{"-f", "false"}, false}, {{"-f", "FALSE"}, false},
        {{"-f", "no"}, false}, {{"-f", "No"}, false},    {{"-f", "off"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsFlagSet(Parse(c.args), QStringLiteral("f")), c.set)
            << Items(Parse(c.args)).join(' ').toStdString();

    // Here "a" is present without a value and "c" is absent. GetOptionValue answers null for both,
    // so it cannot tell them apart, and in the text form the null value of "a" prints as empty
    // quotes.
    const CommandLineMap map = Parse({"-a", "-b", "v"});
    EXPECT_TRUE(GetOptionValue(map, QStringLiteral("a")).isNull());
    EXPECT_TRUE(GetOptionValue(map, QStringLiteral("c")).isNull());
    EXPECT_EQ(GetOptionValue(map, QStringLiteral("b")), QStringLiteral("v"));
    EXPECT_EQ(CommandLineToString(map), QStringLiteral("a:\"\"\nb:\"v\"\n"));
}

namespace {

// Runs the installer mode against a fake installer that records the uninstall flag of each call.
// The settings are erased before every test, after the test's own bundle identifier is set.
struct InstallerMode : ::testing::Test
{
    void SetUp() override
    {
        NSBundle::mainBundle()->setBundleIdentifier("com.example.installer-test");
        PWASettings().Erase();
    }
    void TearDown() override { NSBundle::mainBundle()->setBundleIdentifier(std::string()); }

    // Runs the installer mode with these options; the fake installer answers `result`.
    int Run(std::vector<const char*> args, int result = 0)
    {
        // Cleared on each run, so the size of the list tells how often this one run called the
        // installer.
        calls.clear();
        return RunInstallerMode(Parse(args), [&](bool uninstall) {
            calls.push_back(uninstall);
            return result;
        });
    }

    // Counts only an enabled entry for the running program, so entries of other programs on the
    // machine do not affect the result.
    static bool AutostartEntry()
    {
        std::vector<autostart::SEntry> entries;
        autostart::List(entries);
        for (const autostart::SEntry& entry : entries)
            if (entry.enabled && entry.program == autostart::CurrentProgram())
                return true;
        return false;
    }

    std::vector<bool> calls;
    keychain::CInMemoryKeychain keychain;
};

} // namespace

// The cases share one fixture and nothing is erased between them, so their order is part of the
// test: the first leaves an autostart entry behind, and the second, without "-run_after_install",
// passes only if that entry is removed. The last case shows that uninstalling overrides a request
// to launch at login.
TEST_F(InstallerMode, InstallsWithLaunchAtLoginAsAskedAndPassesTheResultOn)
{
    const struct
    {
        std::vector<const char*> args;
        bool autostart;
        bool uninstall;
    } cases[] = {
        {{"-extension", "-run_after_install"}, true, false},
        {{"-extension"}, false, false},
        {{"-extension", "1", "-run_after_install", "yes"}, true, false},
        {{"-run_after_install", "no", "-extension"}, false, false},
        {{"-extension", "Uninstall", "-run_after_install", "true"}, true, false}, // case-sensitive
        {{"-extension", "uninstall", "-run_after_install"}, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.args), 0);
        // An assertion that ends the test, because the next line reads the first element and must
        // not do so on an empty list.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], c.uninstall);
        EXPECT_EQ(AutostartEntry(), c.autostart) << Items(Parse(c.args)).join(' ').toStdString();
    }
    // A failed installation is the process's failure.
    EXPECT_EQ(Run({"-extension"}, 5), 5);
}

// Stores the same camera name under two services, one named like the bundle identifier and one
// not. Only the first may lose its password, which shows that the erasing is limited to the
// application's own entries.
TEST_F(InstallerMode, UninstallErasesSettingsAndStoredPasswords)
{
    PWASettings settings;
    settings.SetLastUsedCamera(QStringLiteral("Studio"));
    QPasswordStorage passwords(QStringLiteral("com.example.installer-test"));
    passwords.SavePassword(QStringLiteral("Studio"), QStringLiteral("secret"), QByteArray(32, 'p'));
    QPasswordStorage other(QStringLiteral("com.example.other"));
    other.SavePassword(QStringLiteral("Studio"), QStringLiteral("kept"), QByteArray(32, 'p'));

    EXPECT_EQ(Run({"-extension", "uninstall"}), 0);

    // Read through a newly built object, so the check does not depend on what the earlier settings
    // object may still hold.
    EXPECT_TRUE(PWASettings().GetLastUsedCamera().isEmpty());
    QByteArray pin;
    // A null result means that no password is stored, which an empty text would not show.
    EXPECT_TRUE(passwords.GetPassword(QStringLiteral("Studio"), pin).isNull());
    EXPECT_EQ(other.GetPassword(QStringLiteral("Studio"), pin), QStringLiteral("kept"));
    EXPECT_FALSE(AutostartEntry());
}
