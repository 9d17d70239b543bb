// Launch at login as XDG autostart entries: the main-application service's registration and
// status, and the session's login items as the shell walks them.

#include <ServiceManagement/AutostartEntries.h>
#include <ServiceManagement/ServiceManagement.h>

#include <AppKit/AppKit.h>

#include <gtest/gtest.h>
#include <support/TempFolder.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Checks registration, status and listing against real files in a temporary folder, with a program
// path and a bundle identifier set for the test. The fixture points XDG_CONFIG_HOME at that
// folder, so the user's own login items stay out of it. The tests then work from both ends: they
// register and inspect the file, or write files by hand and look at what the code makes of them.
// ReadFile gives an empty string for a file it cannot open.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path) << content;
}

// SetUp replaces three settings of the whole process: the environment variable, the bundle
// identifier and the program path. The autostart folder itself is not created, so each test begins
// without one.
class Autostart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Temp.Path().empty());
        m_Dir = m_Temp.Path();
        setenv("XDG_CONFIG_HOME", (m_Dir + "/config").c_str(), 1);
        m_Folder = m_Dir + "/config/autostart";
        NSBundle::mainBundle()->setBundleIdentifier("org.pyxa.test-app");
        autostart::SetCurrentProgramForTesting("/opt/pyxa/bin/webcam");
    }
    // The identifier and the program outlive the fixture object, so they are cleared for whatever
    // runs next in the process.
    void TearDown() override
    {
        autostart::SetCurrentProgramForTesting(std::string());
        NSBundle::mainBundle()->setBundleIdentifier(std::string());
    }
    std::string EntryPath() const { return m_Folder + "/org.pyxa.test-app.desktop"; }

    test_support::TempFolder m_Temp{"pyxa-autostart"};
    std::string m_Dir;
    std::string m_Folder;
};

TEST_F(Autostart, RegisteringWritesAnEntryForThisProgramAndUnregisteringRemovesIt)
{
    SMAppService* service = SMAppService::mainAppService();
    EXPECT_EQ(service->status(), SMAppServiceStatusNotRegistered);
    // Starts at a value that is neither success nor an error code used here, so the check for 0
    // proves that the call wrote it.
    long error = -1;
    ASSERT_TRUE(service->registerAndReturnError(&error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(service->status(), SMAppServiceStatusEnabled);
    // The line breaks on both sides make sure that Exec is a whole line with nothing after the
    // closing quote.
    EXPECT_NE(ReadFile(EntryPath()).find("\nExec=\"/opt/pyxa/bin/webcam\"\n"), std::string::npos);

    // The same entry is one of the session's login items.
    std::vector<autostart::SEntry> entries;
    ASSERT_TRUE(autostart::List(entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].program, "/opt/pyxa/bin/webcam");

    EXPECT_TRUE(service->unregisterAndReturnError(&error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(service->status(), SMAppServiceStatusNotRegistered);
    EXPECT_FALSE(service->unregisterAndReturnError(&error));
    EXPECT_EQ(error, kSMErrorJobNotFound);
}

TEST_F(Autostart, ProgramPathsReadBackUnchangedWhateverTheirCharacters)
{
    // The paths hold characters that mean something in an Exec line or a shell: spaces, quotes,
    // dollar signs, backticks, backslashes and percent signs. The part "%f %u" is stored as "%%f
    // %%u" and has to come back single.
    const char* paths[] = {
        "/opt/My Apps/Pyxa Webcam", "/opt/a\"b/$HOME/`id`", "/opt/back\\slash/x;y|z&",
        "/opt/100%/%f %u/prog",     "/opt/ümlaut/カメラ",   "/opt/'single' (paren) #hash",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        autostart::SetCurrentProgramForTesting(path);
        // Each round replaces the entry of the round before, which is allowed because that entry
        // is still enabled.
        ASSERT_TRUE(SMAppService::mainAppService()->registerAndReturnError(nullptr));
        autostart::SEntry entry;
        ASSERT_TRUE(autostart::Read(EntryPath(), entry));
        EXPECT_EQ(entry.program, path);
        EXPECT_EQ(SMAppService::mainAppService()->status(), SMAppServiceStatusEnabled);
    }
    // A path that the format cannot hold is not written at all.
    autostart::SetCurrentProgramForTesting("/opt/new\nline");
    long error = 0;
    EXPECT_FALSE(SMAppService::mainAppService()->registerAndReturnError(&error));
    EXPECT_EQ(error, kSMErrorInternalFailure);
    // The refusal comes before any file is opened, so the entry of the last good path is still in
    // place.
    EXPECT_EQ(ReadFile(EntryPath()).find("new"), std::string::npos);
}

TEST_F(Autostart, AnEntryTheUserSwitchedOffNeedsTheUsersApproval)
{
    for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(SMAppService::mainAppService()->registerAndReturnError(nullptr));
        // The extra line falls into the only group of the file, after the enabling line that
        // registering wrote, and still switches the entry off.
        const std::string content = ReadFile(EntryPath()) + line + "\n";
        WriteFile(EntryPath(), content);
        EXPECT_EQ(SMAppService::mainAppService()->status(), SMAppServiceStatusRequiresApproval);
        long error = 0;
        EXPECT_FALSE(SMAppService::mainAppService()->registerAndReturnError(&error));
        EXPECT_EQ(error, kSMErrorLaunchDeniedByUser);
        // The refused registration must leave the file exactly as it was, byte for byte.
        EXPECT_EQ(ReadFile(EntryPath()), content);
        // Clears the way for the next round, whose registration would otherwise be refused because
        // of the switched-off entry.
        ASSERT_TRUE(SMAppService::mainAppService()->unregisterAndReturnError(nullptr));
    }
}

TEST_F(Autostart, AnEntryForAnotherCopyOfTheProgramIsReplacedOnRegistering)
{
    ASSERT_TRUE(SMAppService::mainAppService()->registerAndReturnError(nullptr));
    autostart::SetCurrentProgramForTesting("/home/user/pyxa/webcam");
    // The file name depends on the identifier alone, so the old entry is found, but its program
    // differs from the current one. Registering again then overwrites that same file.
    EXPECT_EQ(SMAppService::mainAppService()->status(), SMAppServiceStatusNotRegistered);
    ASSERT_TRUE(SMAppService::mainAppService()->registerAndReturnError(nullptr));
    EXPECT_EQ(SMAppService::mainAppService()->status(), SMAppServiceStatusEnabled);
}

TEST_F(Autostart, WithoutABundleIdentifierThereIsNothingToRegister)
{
    NSBundle::mainBundle()->setBundleIdentifier(std::string());
    EXPECT_EQ(SMAppService::mainAppService()->status(), SMAppServiceStatusNotFound);
    long error = 0;
    EXPECT_FALSE(SMAppService::mainAppService()->registerAndReturnError(&error));
    EXPECT_EQ(error, kSMErrorInternalFailure);
}

TEST_F(Autostart, LoginItemsThatNameNoProgramHaveNone)
{
    // The first Add also creates the folder, which the files written by hand below need.
    ASSERT_EQ(autostart::Add("/usr/bin/first"), 0);
    ASSERT_EQ(autostart::Add("/opt/other/first"), 0); // same file name: a second entry
    WriteFile(m_Folder + "/no-exec.desktop", "[Desktop Entry]\nType=Application\n");
    WriteFile(m_Folder + "/relative.desktop", "[Desktop Entry]\nExec=webcam --flag\n");
    WriteFile(m_Folder + "/field-code.desktop", "[Desktop Entry]\nExec=%f\n");
    WriteFile(m_Folder + "/open-quote.desktop", "[Desktop Entry]\nExec=\"/usr/bin/x\n");
    WriteFile(m_Folder + "/other-group.desktop", "[Other]\nExec=/usr/bin/y\n[Desktop Entry]\nName=y\n");
    // Spaces around the equals sign are dropped, and only the first argument is read, so the field
    // code later in the line does no harm.
    WriteFile(m_Folder + "/plain.desktop", "[Desktop Entry]\nExec = /usr/bin/plain --x %U\n");
    WriteFile(m_Folder + "/not-an-entry.txt", "[Desktop Entry]\nExec=/usr/bin/z\n");

    std::vector<autostart::SEntry> entries;
    ASSERT_TRUE(autostart::List(entries));
    // The order in which a folder is read is not fixed, and the empty program occurs several
    // times, so the comparison ignores order but counts duplicates.
    std::multiset<std::string> programs;
    for (const autostart::SEntry& e : entries)
        programs.insert(e.program);
    // The five empty strings stand for the missing Exec, the relative path, the field code, the
    // open quote and the Exec in another group. The .txt file is not listed at all.
    EXPECT_EQ(programs, (std::multiset<std::string>{"/usr/bin/first", "/opt/other/first", "/usr/bin/plain",
                                                    "", "", "", "", ""}));
}

TEST_F(Autostart, AFolderThatCannotBeReadGivesNoList)
{
    // With a plain file as the parent, opening the folder fails with ENOTDIR instead of ENOENT, so
    // List reports a failure. Creating the folder fails for the same reason, and with it Add and
    // the registration.
    WriteFile(m_Dir + "/config", "a file where the folder belongs");
    std::vector<autostart::SEntry> entries;
    EXPECT_FALSE(autostart::List(entries));
    EXPECT_NE(autostart::Add("/usr/bin/x"), 0);
    EXPECT_FALSE(SMAppService::mainAppService()->registerAndReturnError(nullptr));
    // A folder that does not exist yet is an empty list.
    setenv("XDG_CONFIG_HOME", (m_Dir + "/missing").c_str(), 1);
    EXPECT_TRUE(autostart::List(entries));
    // List appends to what it is given; the list is empty here because the failed call before
    // added nothing either.
    EXPECT_TRUE(entries.empty());
}

} // namespace
