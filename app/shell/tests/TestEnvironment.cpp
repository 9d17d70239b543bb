// Every test of this program runs with a configuration folder of its own (settings and autostart
// entries), a bundle identifier, and no logind: nothing here may touch the user's session.

#include <AppKit/AppKit.h>
#include <AppKit/NSWorkspaceNotifications.h>

#include <support/TempFolder.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

class ShellEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_Folder = std::make_unique<test_support::TempFolder>("pyxa-shell-tests");
        m_Dir = m_Folder->Path();
        ASSERT_FALSE(m_Dir.empty());
        // Before the first settings object: the store's path is fixed then.
        setenv("XDG_CONFIG_HOME", (m_Dir + "/config").c_str(), 1);
        NSBundle::mainBundle()->setBundleIdentifier("org.pyxa.shell-tests");
        NSWorkspaceSetLogindBusAddressForTesting("unix:path=" + m_Dir + "/no-logind");
    }
    void TearDown() override { m_Folder.reset(); }

private:
    std::unique_ptr<test_support::TempFolder> m_Folder;
    std::string m_Dir;
};

::testing::Environment* const g_Environment = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

} // namespace
