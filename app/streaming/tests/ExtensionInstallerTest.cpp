// The camera extension's installer over the system-extension layer, with an application bundle
// and an extension store of the test's own: the check's reading of what is installed, the prompt
// of each state, installation, replacement, approval, failures, and the installer mode's result.

#include "streaming/installer/QExtensionInstaller.h"

#include "support/BundleFiles.h"
#include "support/TempFolder.h"
#include "support/widgets/WidgetTest.h"

#include "dialogs/MessageDialog.h"

#include <AppKit/AppKit.h>
#include <SystemExtensions/ExtensionStore.h>
#include <SystemExtensions/SystemExtensionsTesting.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace widgettest;

namespace {

const std::string kApp = "org.pyxa.installer-test";
const std::string kId = kApp + ".CameraExtension";
// The folders go when the program ends.
const test_support::TempFolder kFolder("pyxa-installer-test");
// Objects in one source file are initialised in the order they are defined, so the folder exists
// before its path is copied here, and kEnvironment below can build on both.
const std::string kRoot = kFolder.Path();
const char* const kSettingsScheme = "x-apple.systempreferences";

// The main bundle is fixed at its first use: named before any test runs.
const bool kEnvironment = [] {
    // The last argument lets each setting replace a value inherited from the shell, so a
    // developer's own bundle or extension store does not leak into the tests.
    setenv("PYXA_MAIN_BUNDLE", (kRoot + "/Pyxa.app").c_str(), 1);
    setenv("PYXA_SYSTEM_EXTENSIONS_DIR", (kRoot + "/store").c_str(), 1);
    setenv("PYXA_RUNTIME_DIR", (kRoot + "/run").c_str(), 1); // no camera service runs there
    setenv("PYXA_DAL_PLUGIN_DIR", (kRoot + "/DAL").c_str(), 1);
    test_support::WriteInfoPlist(kRoot + "/Pyxa.app/Contents/Info.plist", {{"CFBundleIdentifier", kApp}});
    return true;
}();

// Puts the extension into the application's bundle, which is what the installer can offer, not
// into the store of what is installed. Writing a second build over the first is how a test makes
// the installed one outdated.
void WriteExtension(const std::string& build)
{
    test_support::WriteSystemExtension(kRoot + "/Pyxa.app/Contents/Library/SystemExtensions", kId, build);
}

// Loads the records through a new store object each time, so a test compares what was really
// recorded with what the installer says in State().
std::vector<pyxa_sysext::ExtensionRecord> Installed()
{
    std::vector<pyxa_sysext::ExtensionRecord> records;
    pyxa_sysext::ExtensionStore().Load(records, nullptr);
    return records;
}

// The styled message shown now, if any.
MessageDialog* OpenPrompt()
{
    // A closed dialog can stay among the top-level widgets until its deferred deletion runs. The
    // visibility test keeps such a leftover from passing for an open prompt.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<MessageDialog*>(w); d && d->isVisible())
            return d;
    return nullptr;
}

// A null dialog or a missing label gives an empty string, so a comparison fails with a readable
// message where a null pointer would end the program.
QString TextOf(QDialog* d, const char* label)
{
    auto* l = d ? d->findChild<QLabel*>(QString::fromLatin1(label)) : nullptr;
    return l ? l->text() : QString();
}

class ExtensionInstaller : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folders are shared by the whole program, so each test starts by removing what an
        // earlier one installed, plugged in or bundled. A test that needs an extension has to call
        // WriteExtension() before it makes its installer.
        fs::remove_all(kRoot + "/store");
        fs::remove_all(kRoot + "/DAL");
        fs::remove_all(kRoot + "/Pyxa.app/Contents/Library");
        pyxa_sysext::ResetTestKnobs();
        // At version 14 the installer works with system extensions; the plug-in test lowers the
        // version to 12.2 to take the other path.
        NSProcessInfo::processInfo()->setOperatingSystemVersionForTesting({14, 0, 0});
        // Links with the settings scheme go to the recorder's Open slot, so no settings window
        // appears and the tests can count the requests.
        QDesktopServices::setUrlHandler(QString::fromLatin1(kSettingsScheme), &m_Urls, "Open");
    }
    void TearDown() override
    {
        // The handler refers to m_Urls, a member of this fixture, so it has to be withdrawn before
        // the fixture is destroyed.
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(kSettingsScheme));
        pyxa_sysext::ResetTestKnobs();
        NSProcessInfo::processInfo()->setOperatingSystemVersionForTesting({14, 0, 0});
        // Prompts are top-level widgets and could outlast the test that opened them; the next
        // test's OpenPrompt() would then find the wrong one. close() may only schedule the
        // deletion, hence the flush after the loop.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<MessageDialog*>(w))
                w->close();
        FlushDeferredDeletes();
    }
    // An installer with an answered check.
    std::unique_ptr<QExtensionInstaller> Make(bool headless = false)
    {
        // The screen mode is set before the check is awaited, and the wait means State() already
        // holds the check's answer when the caller gets the installer.
        auto installer = std::make_unique<QExtensionInstaller>();
        installer->SetHeadless(headless);
        installer->WaitForCheck();
        return installer;
    }

    UrlRecorder m_Urls;
};

// Answers of the check and of the replacement question, recorded.
class CObserver : public CameraExtensionHelper::IObserver
{
public:
    void NeedUserApproval() override {}
    void InstalledExtension(bool) override {}
    void UninstalledExtension() override {}
    void FailedWithError(int64_t) override {}
    void ExtensionCheckResult(int s) override { state = s; }
    // The states expected in these tests run from 1 to 5, so -1 shows that no answer came.
    int state = -1;
};

} // namespace

// Hands made-up property lists straight to the request's delegate, so the reading of them is
// tested without a store or an installer. The expected states are 1 for active, 2 for outdated, 4
// for awaiting approval or disabled, and 5 for not installed.
TEST(ExtensionCheck, StateOfWhatIsInstalled)
{
    const auto ext = [](const char* version, const char* build, bool enabled, bool awaiting = false,
                        bool uninstalling = false) {
        OSSystemExtensionProperties p;
        p.bundleIdentifier = kId;
        p.bundleShortVersion = version;
        p.bundleVersion = build;
        p.isEnabled = enabled;
        p.isAwaitingUserApproval = awaiting;
        p.isUninstalling = uninstalling;
        return p;
    };
    const auto active = ext("1.5", "100", true);
    const struct
    {
        // The order of the records matters. With build 99 before the active 100 the reboot flag
        // ends up set, with 99 after it the flag stays clear, and the state is 1 both ways. An
        // extension being uninstalled counts as absent even though it is still enabled.
        const char* what;
        std::vector<OSSystemExtensionProperties> installed;
        int state;
        bool reboot;
    } cases[] = {
        {"nothing", {}, 5, false},
        {"other version", {ext("1.4", "100", true)}, 2, true},
        {"other build", {ext("1.5", "99", true)}, 2, true},
        {"uninstalling", {ext("1.5", "100", true, false, true)}, 5, false},
        {"active", {active}, 1, false},
        {"awaiting approval", {ext("1.5", "100", true, true)}, 4, false},
        {"disabled", {ext("1.5", "100", false)}, 4, false},
        {"active after outdated", {ext("1.5", "99", true), active}, 1, true},
        {"outdated after active", {active, ext("1.5", "99", true)}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CObserver observer;
        CameraExtensionHelper helper(&observer);
        RequestDelegate delegate(&helper);
        // These two strings are what each record is compared with: 1.4 (100) differs in the
        // version alone and 1.5 (99) in the build alone, and either is enough to be outdated.
        delegate.s_bundle_version = "1.5";
        delegate.s_build_number = "100";
        auto request = OSSystemExtensionRequest::propertiesRequestForExtension(kId, nullptr);
        delegate.foundProperties(*request, c.installed);
        EXPECT_EQ(observer.state, c.state);
        EXPECT_EQ(delegate.s_waiting_for_reboot, c.reboot);
    }

    CObserver observer;
    CameraExtensionHelper helper(&observer);
    RequestDelegate delegate(&helper);
    delegate.s_bundle_version = "1.5";
    delegate.s_build_number = "100";
    auto request = OSSystemExtensionRequest::activationRequestForExtension(kId, nullptr);
    // The installed extension comes first, the offered one second. Equal version and build cancel
    // the replacement, while 99 against 100 goes ahead. InstallerModeResults relies on the
    // cancelled case counting as success.
    EXPECT_EQ(delegate.actionForReplacingExtension(*request, active, active),
              OSSystemExtensionReplacementActionCancel);
    EXPECT_EQ(delegate.actionForReplacingExtension(*request, ext("1.5", "99", true), active),
              OSSystemExtensionReplacementActionReplace);
}

TEST(ExtensionCheck, ErrorTexts)
{
    EXPECT_EQ(QExtensionInstaller::ErrorText(3),
              "Camera extension can only be installed from the /Applications directory.");
    EXPECT_EQ(QExtensionInstaller::ErrorText(13),
              "Authorization required for camera extension installation.");
    // Codes without a text of their own share one fallback, and 0 is treated like 42 here.
    EXPECT_EQ(QExtensionInstaller::ErrorText(42), "Unrecognized error code.");
    EXPECT_EQ(QExtensionInstaller::ErrorText(0), "Unrecognized error code.");
}

TEST_F(ExtensionInstaller, CameraPluginWhereExtensionsAreNotUsed)
{
    NSProcessInfo::processInfo()->setOperatingSystemVersionForTesting({12, 2, 0});
    // The folder's existence is enough for the check to answer 1; nothing has to be inside it.
    fs::create_directories(QExtensionInstaller::PluginPath().toStdString());
    {
        QExtensionInstaller installer;
        EXPECT_EQ(installer.WaitForCheck(), 1);
        EXPECT_TRUE(installer.EnsureReady());
        EXPECT_EQ(OpenPrompt(), nullptr);
        EXPECT_EQ(installer.InstallExtension(false), 0);
    }
    fs::remove_all(kRoot + "/DAL");
    // A second installer is needed because the first one made its check while the plug-in was
    // still there.
    QExtensionInstaller installer;
    installer.SetHeadless(false);
    EXPECT_EQ(installer.WaitForCheck(), 5);
    EXPECT_FALSE(installer.EnsureReady());
    MessageDialog* prompt = OpenPrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(TextOf(prompt, "title"), "Pyxa Camera Plugin");
    EXPECT_EQ(TextOf(prompt, "message"), "Pyxa Webcam Plugin not found.\nPlease reinstall the app.");
    prompt->done(1);
    EXPECT_NE(installer.InstallExtension(false), 0); // the application cannot put it in place
    EXPECT_TRUE(Installed().empty());
}

TEST_F(ExtensionInstaller, InstallsOnOkAndReplacesAnOutdatedExtension)
{
    WriteExtension("100");
    auto installer = Make();
    EXPECT_EQ(installer->State(), 5);
    // EnsureReady() does not wait for the user: it returns false with the prompt left open, and
    // the installation follows from the prompt's answer.
    EXPECT_FALSE(installer->EnsureReady());
    MessageDialog* prompt = OpenPrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(TextOf(prompt, "title"), "Pyxa Camera Extension");
    EXPECT_EQ(TextOf(prompt, "message"),
              "Pyxa Webcam camera extension not found.\nDo you want to install it?");
    prompt->done(1);
    // The result arrives through the event loop after Ok, so the state has to be awaited before
    // the store is read.
    ASSERT_TRUE(WaitFor([&] { return installer->State() == 1; }));
    EXPECT_TRUE(installer->EnsureReady());
    ASSERT_EQ(Installed().size(), 1u);
    EXPECT_EQ(Installed()[0].version, "100");

    // A newer build in the bundle: the installed one is outdated, Ok replaces it.
    WriteExtension("101");
    // A new installer checks again and compares the installed build 100 with the bundle's 101,
    // which gives state 2.
    installer = Make();
    EXPECT_EQ(installer->State(), 2);
    EXPECT_FALSE(installer->EnsureReady());
    prompt = OpenPrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(TextOf(prompt, "message"),
              "Pyxa Webcam camera extension is outdated\nDo you want to update it now? (Reboot needed)");
    prompt->done(1);
    ASSERT_TRUE(WaitFor([&] { return installer->State() == 1; }));
    ASSERT_EQ(Installed().size(), 1u);
    EXPECT_EQ(Installed()[0].version, "101");
    EXPECT_EQ(OpenPrompt(), nullptr);
}

TEST_F(ExtensionInstaller, InstallerModeResults)
{
    WriteExtension("100");
    // Without a screen InstallExtension() returns only when the outcome is known, so the state can
    // be compared directly after it.
    auto installer = Make(true);
    EXPECT_EQ(installer->InstallExtension(false), 0);
    EXPECT_EQ(installer->State(), 1);
    // The same extension again: refused as a replacement, and still a success.
    EXPECT_EQ(installer->InstallExtension(false), 0);
    EXPECT_EQ(installer->State(), 1);
    // The argument true asks for removal, and the store has to be empty afterwards.
    EXPECT_EQ(installer->InstallExtension(true), 0);
    EXPECT_TRUE(Installed().empty());
    EXPECT_EQ(Make(true)->State(), 5);
    EXPECT_EQ(OpenPrompt(), nullptr);

    // A request that needs a reboot is done for the installer.
    pyxa_sysext::SetTestKnobs({0, false, true});
    installer = Make(true);
    EXPECT_EQ(installer->InstallExtension(false), 0);
    EXPECT_EQ(installer->State(), 3);
}

TEST_F(ExtensionInstaller, FailureIsReportedAndWaitsForNobodyWithoutAScreen)
{
    WriteExtension("100");
    // The first knob is the error code that requests fail with; 3 leads to the text about the
    // /Applications directory expected below.
    pyxa_sysext::SetTestKnobs({3, false, false});
    auto installer = Make(true);
    EXPECT_NE(installer->InstallExtension(false), 0);
    EXPECT_EQ(installer->State(), 5);
    EXPECT_EQ(OpenPrompt(), nullptr);
    EXPECT_NE(installer->InstallExtension(true), 0);

    // With a screen the failure is shown, and its Ok ends the wait.
    installer->SetHeadless(false);
    QString title, text;
    // The answer has to be arranged before the call, because InstallExtension() does not return
    // until the prompt is closed.
    AnswerNextDialog([&](QDialog* d) {
        title = TextOf(d, "title");
        text = TextOf(d, "message");
        d->done(1);
    });
    EXPECT_NE(installer->InstallExtension(false), 0);
    EXPECT_EQ(title, "Extension installation Failed");
    EXPECT_EQ(text,
              "Camera extension can only be installed from the /Applications directory. App will be limited "
              "to UVC only.");
}

TEST_F(ExtensionInstaller, ApprovalPromptWaitsForTheUser)
{
    WriteExtension("100");
    // The second knob makes activation wait for the user's approval. It stays set for the whole
    // test, so each later installation asks again.
    pyxa_sysext::SetTestKnobs({0, true, false});
    auto installer = Make();
    // The user approves in the system settings while the prompt is open.
    std::shared_ptr<const Answer> answer = AnswerNextDialog([&](QDialog* d) {
        // The handler approves but does not close the dialog, so the prompt can only go away
        // through the approval itself.
        EXPECT_EQ(TextOf(d, "message"), "Please allow an extension in System Preferences.");
        EXPECT_TRUE(pyxa_sysext::ApprovePending(kId));
    });
    EXPECT_EQ(installer->InstallExtension(false), 0);
    // The expectations inside the handler count only if it ran, which this confirms.
    EXPECT_TRUE(answer->answered);
    EXPECT_EQ(installer->State(), 1);
    EXPECT_EQ(OpenPrompt(), nullptr); // gone with the approval
    ASSERT_EQ(m_Urls.Urls().size(), 1);
    EXPECT_EQ(m_Urls.Urls()[0].scheme(), kSettingsScheme);

    // Asked twice: the second request closes the prompt rather than opening another.
    installer->NeedUserApproval();
    ASSERT_NE(OpenPrompt(), nullptr);
    installer->NeedUserApproval();
    FlushDeferredDeletes();
    EXPECT_EQ(OpenPrompt(), nullptr);
    EXPECT_EQ(installer->State(), 4);

    // Cancel on the prompt ends the installer mode's wait, unapproved.
    fs::remove_all(kRoot + "/store");
    // With the store emptied the earlier approval is gone, so this installation has to ask anew.
    installer = Make();
    AnswerNextDialog(0);
    EXPECT_NE(installer->InstallExtension(false), 0);
    EXPECT_EQ(installer->State(), 4);
    // The disabled extension's prompt offers the settings again.
    EXPECT_FALSE(installer->EnsureReady());
    ASSERT_NE(OpenPrompt(), nullptr);
    EXPECT_EQ(TextOf(OpenPrompt(), "message"), "Please allow an extension in System Preferences.");
    OpenPrompt()->done(1);
    // The recorder counts over the whole test: one link after the first approval, and three more
    // by this point.
    EXPECT_EQ(m_Urls.Urls().size(), 4);

    // Without a screen nobody approves: the wait ends at once.
    fs::remove_all(kRoot + "/store");
    installer = Make(true);
    EXPECT_NE(installer->InstallExtension(false), 0);
    EXPECT_EQ(installer->State(), 4);
}

TEST_F(ExtensionInstaller, CheckWithoutAnswerEndsTheWait)
{
    WriteExtension("100");
    // The lock is taken before the installer exists, so its check meets a locked record from the
    // start.
    auto busy = std::make_unique<pyxa_sysext::ExtensionStore::Lock>(pyxa_sysext::ExtensionStore());
    {
        // The system's record stays locked: the check cannot answer.
        QExtensionInstaller installer;
        // A short limit keeps the test quick; when it runs out, WaitForCheck() gives 5, the same
        // state as for nothing installed.
        installer.SetWaitTimeout(200);
        EXPECT_EQ(installer.WaitForCheck(), 5);
    }
    busy.reset(); // the late answer finds no installer
    auto installer = Make();
    EXPECT_EQ(installer->State(), 5);
}
