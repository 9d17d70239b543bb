// The camera plug-in across processes: the assistant, the application's process and a client
// program, both loading the plug-in through the host of camera plug-ins.
#include <support/BundleFiles.h>
#include <support/Process.h>
#include <support/TempFolder.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Process = test_support::RecordedProcess;

class CameraPlugin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Dir = m_Temp.Path();
        fs::create_directories(m_Dir + "/run");
        fs::permissions(m_Dir + "/run", fs::perms::owner_all);
        // The application's main bundle: what makes its plug-in the server.
        test_support::WriteInfoPlist(m_Dir + "/App.app/Contents/Info.plist", {{"CFBundleIdentifier", APP_BUNDLE_ID}});
    }
    void TearDown() override
    {
        // What a sanitizer says in a child fails the test too.
        for (auto* list : {&m_Apps, &m_Clients}) {
            for (const auto& p : *list) {
                EXPECT_EQ(p->All().find("Sanitizer"), std::string::npos) << p->All();
            }
        }
        if (m_Assistant) {
            EXPECT_EQ(m_Assistant->All().find("Sanitizer"), std::string::npos) << m_Assistant->All();
        }
        m_Clients.clear();
        m_Apps.clear();
        m_Assistant.reset();
    }
    std::vector<std::string> Env(const std::string& name, bool app)
    {
        std::vector<std::string> env = {"PYXA_RUNTIME_DIR=" + m_Dir + "/run", "PYXA_DAL_PLUGIN_DIR=" DAL_DIR,
                                        "PYXA_SYSTEM_LOG=" + m_Dir + "/" + name + ".log", "HOME=" + m_Dir,
                                        "LC_ALL=C.UTF-8"};
        if (app)
            env.push_back("PYXA_MAIN_BUNDLE=" + m_Dir + "/App.app");
        return env;
    }
    Process& StartAssistant()
    {
        m_Assistant = std::make_unique<Process>(
            std::vector<std::string>{ASSISTANT_PROGRAM, "--trusted-application", APP_PROGRAM},
            Env("assistant", false));
        EXPECT_FALSE(m_Assistant->WaitLine("pyxa-camera-assistant: ready").empty()) << m_Assistant->All();
        return *m_Assistant;
    }
    Process& StartApp(const std::string& name = "app")
    {
        m_Apps.push_back(std::make_unique<Process>(std::vector<std::string>{APP_PROGRAM}, Env(name, true)));
        return *m_Apps.back();
    }
    Process& StartClient(const std::string& name = "client")
    {
        m_Clients.push_back(
            std::make_unique<Process>(std::vector<std::string>{CLIENT_PROGRAM}, Env(name, false)));
        return *m_Clients.back();
    }
    std::string Log(const std::string& name)
    {
        std::ifstream in(m_Dir + "/" + name + ".log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    test_support::TempFolder m_Temp{"pyxa-plugin-e2e"};
    std::string m_Dir;
    std::unique_ptr<Process> m_Assistant;
    std::vector<std::unique_ptr<Process>> m_Apps, m_Clients;
};

TEST_F(CameraPlugin, AClientReadsTheApplicationsCameraUntilTheApplicationEnds)
{
    StartAssistant();
    Process& app = StartApp();
    ASSERT_FALSE(app.WaitLine("ready").empty()) << app.All();
    EXPECT_TRUE(app.Said("mcaf 7"));
    Process& client = StartClient();
    ASSERT_FALSE(client.WaitLine("open").empty()) << client.All();
    ASSERT_FALSE(app.WaitLine("mcaf 5").empty()) << app.All(); // the client's 1080p
    ASSERT_FALSE(client.WaitLine("frames 45").empty()) << client.All();
    EXPECT_FALSE(client.Said("disorder"));

    // A picture a second late is dropped by the client and counted at the application.
    app.Send("stale");
    ASSERT_FALSE(app.WaitLine("drops ").empty()) << app.All();
    // The reset zeroes the total; on a loaded machine a picture fed meanwhile may be dropped
    // between the reset and its read-back, so the reset is tried again until one holds.
    bool zeroed = false;
    for (int attempt = 0; attempt < 20 && !zeroed; ++attempt) {
        const size_t mark = app.Mark();
        app.Send("reset-drops");
        const std::string said = app.WaitLine("reset ", mark);
        ASSERT_EQ(said.rfind("reset 0 left ", 0), 0u) << app.All();
        zeroed = said == "reset 0 left 0";
    }
    EXPECT_TRUE(zeroed) << app.All();

    // The application ends without a word: its camera leaves the client.
    app.Finish(SIGKILL);
    ASSERT_FALSE(client.WaitLine("gone").empty()) << client.All();
}

TEST_F(CameraPlugin, ASecondApplicationIsNotTheServer)
{
    StartAssistant();
    Process& first = StartApp("first");
    ASSERT_FALSE(first.WaitLine("ready").empty()) << first.All();
    Process& second = StartApp("second");
    ASSERT_FALSE(second.WaitLine("ready").empty()) << second.All();
    EXPECT_NE(Log("second").find("XPC CONNECTION ERROR Another instance is already running"),
              std::string::npos)
        << Log("second");
    EXPECT_NE(Log("first").find("XPC CONNECTED"), std::string::npos);
    // The client sees the first application's camera only.
    Process& client = StartClient();
    ASSERT_FALSE(client.WaitLine("open").empty()) << client.All();
    ASSERT_FALSE(first.WaitLine("mcaf 5").empty()) << first.All();
    EXPECT_FALSE(second.Said("mcaf 5"));
}

TEST_F(CameraPlugin, BothSidesRegisterAgainWhenTheAssistantStartsAgain)
{
    StartAssistant();
    Process& app = StartApp();
    ASSERT_FALSE(app.WaitLine("ready").empty()) << app.All();
    Process& client = StartClient();
    ASSERT_FALSE(client.WaitLine("frames 15").empty()) << client.All();
    m_Assistant->Finish(SIGKILL);
    const size_t appMark = app.Mark(), clientMark = client.Mark();
    StartAssistant();
    // The application forgets who streamed, the client asks again, and pictures flow on.
    ASSERT_FALSE(app.WaitLine("mcaf 5", appMark).empty())
        << app.All() << client.All() << Log("app") << Log("client") << Log("assistant");
    ASSERT_FALSE(client.WaitLine("frames", clientMark).empty()) << client.All() << Log("client");
    EXPECT_FALSE(client.Said("gone"));
}

} // namespace
