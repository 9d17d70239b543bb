// Every test of this program runs with a configuration folder of its own (settings and autostart
// entries), a bundle identifier, and no logind: nothing here may touch the user's session.

#include <AppKit/AppKit.h>
#include <AppKit/NSWorkspaceNotifications.h>

#include <QDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

class ShellEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/pyxa-shell-tests.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
        // Before the first settings object: the store's path is fixed then.
        setenv("XDG_CONFIG_HOME", (m_Dir + "/config").c_str(), 1);
        NSBundle::mainBundle()->setBundleIdentifier("org.pyxa.shell-tests");
        NSWorkspaceSetLogindBusAddressForTesting("unix:path=" + m_Dir + "/no-logind");
    }
    void TearDown() override { QDir(QString::fromStdString(m_Dir)).removeRecursively(); }

private:
    std::string m_Dir;
};

::testing::Environment* const g_Environment = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

} // namespace
