// The camera plug-in across processes: the assistant, the application's process and a client
// program, both loading the plug-in through the host of camera plug-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLong = 60s; // generous on a loaded machine

// A program of the test: its output read line by line, its input written.
class Process
{
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> args, envp;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&m_Pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            m_Pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_In = in[1];
        m_Reader = std::thread([this, fd = out[0]] {
            FILE* f = fdopen(fd, "r");
            char line[4096];
            while (f && std::fgets(line, sizeof line, f)) {
                std::string s(line);
                while (!s.empty() && s.back() == '\n')
                    s.pop_back();
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Lines.push_back(s);
                m_Changed.notify_all();
            }
            if (f)
                std::fclose(f);
        });
    }
    ~Process() { Kill(SIGTERM); }
    void Kill(int signal)
    {
        if (m_In >= 0)
            close(m_In);
        m_In = -1;
        if (m_Pid > 0) {
            kill(m_Pid, signal);
            int status = 0;
            waitpid(m_Pid, &status, 0);
            m_Pid = -1;
        }
        if (m_Reader.joinable())
            m_Reader.join();
    }
    void Send(const std::string& line)
    {
        const std::string l = line + "\n";
        static_cast<void>(write(m_In, l.data(), l.size()));
    }
    // Waits for a line said from now on (or from `since`) that begins with `prefix`.
    size_t Mark()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lines.size();
    }
    bool WaitLine(const std::string& prefix, size_t since = 0, std::chrono::seconds bound = kLong)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, bound, [&] {
            for (size_t i = since; i < m_Lines.size(); ++i)
                if (m_Lines[i].rfind(prefix, 0) == 0)
                    return true;
            return false;
        });
    }
    bool Said(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::find(m_Lines.begin(), m_Lines.end(), line) != m_Lines.end();
    }
    std::string All()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::string s;
        for (const std::string& l : m_Lines)
            s += l + "\n";
        return s;
    }

private:
    pid_t m_Pid = -1;
    int m_In = -1;
    std::thread m_Reader;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Lines;
};

class CameraPlugin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pyxa-plugin-e2e-XXXXXX";
        m_Dir = mkdtemp(pattern);
        fs::create_directories(m_Dir + "/run");
        fs::permissions(m_Dir + "/run", fs::perms::owner_all);
        // The application's main bundle: what makes its plug-in the server.
        fs::create_directories(m_Dir + "/App.app/Contents");
        std::ofstream(m_Dir + "/App.app/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>" APP_BUNDLE_ID "</string></dict></plist>\n";
    }
    void TearDown() override
    {
        // What a sanitizer says in a child fails the test too.
        for (auto* list : {&m_Apps, &m_Clients}) {
            for (const auto& p : *list) {
                EXPECT_EQ(p->All().find("Sanitizer"), std::string::npos) << p->All();
            }
        }
        if (m_Assistant)
            EXPECT_EQ(m_Assistant->All().find("Sanitizer"), std::string::npos) << m_Assistant->All();
        m_Clients.clear();
        m_Apps.clear();
        m_Assistant.reset();
        std::error_code ec;
        fs::remove_all(m_Dir, ec);
    }
    std::vector<std::string> Env(const std::string& name, bool app)
    {
        std::vector<std::string> env = {"PYXA_RUNTIME_DIR=" + m_Dir + "/run", "PYXA_DAL_PLUGIN_DIR=" DAL_DIR,
                                        "PYXA_SYSTEM_LOG=" + m_Dir + "/" + name + ".log", "HOME=" + m_Dir,
                                        "LC_ALL=C.UTF-8"};
        if (app)
            env.push_back("PYXA_MAIN_BUNDLE=" + m_Dir + "/App.app");
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(keep))
                env.push_back(std::string(keep) + "=" + v);
        return env;
    }
    Process& StartAssistant()
    {
        m_Assistant = std::make_unique<Process>(
            std::vector<std::string>{ASSISTANT_PROGRAM, "--trusted-application", APP_PROGRAM},
            Env("assistant", false));
        EXPECT_TRUE(m_Assistant->WaitLine("pyxa-camera-assistant: ready")) << m_Assistant->All();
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

    std::string m_Dir;
    std::unique_ptr<Process> m_Assistant;
    std::vector<std::unique_ptr<Process>> m_Apps, m_Clients;
};

TEST_F(CameraPlugin, AClientReadsTheApplicationsCameraUntilTheApplicationEnds)
{
    StartAssistant();
    Process& app = StartApp();
    ASSERT_TRUE(app.WaitLine("ready")) << app.All();
    EXPECT_TRUE(app.Said("mcaf 7"));
    Process& client = StartClient();
    ASSERT_TRUE(client.WaitLine("open")) << client.All();
    ASSERT_TRUE(app.WaitLine("mcaf 5")) << app.All(); // the client's 1080p
    ASSERT_TRUE(client.WaitLine("frames 45")) << client.All();
    EXPECT_FALSE(client.Said("disorder"));

    // A picture a second late is dropped by the client and counted at the application.
    app.Send("stale");
    ASSERT_TRUE(app.WaitLine("drops ")) << app.All();
    const size_t mark = app.Mark();
    app.Send("reset-drops");
    ASSERT_TRUE(app.WaitLine("reset 0 left 0", mark)) << app.All();

    // The application ends without a word: its camera leaves the client.
    app.Kill(SIGKILL);
    ASSERT_TRUE(client.WaitLine("gone")) << client.All();
}

TEST_F(CameraPlugin, ASecondApplicationIsNotTheServer)
{
    StartAssistant();
    Process& first = StartApp("first");
    ASSERT_TRUE(first.WaitLine("ready")) << first.All();
    Process& second = StartApp("second");
    ASSERT_TRUE(second.WaitLine("ready")) << second.All();
    EXPECT_NE(Log("second").find("XPC CONNECTION ERROR Another instance is already running"),
              std::string::npos)
        << Log("second");
    EXPECT_NE(Log("first").find("XPC CONNECTED"), std::string::npos);
    // The client sees the first application's camera only.
    Process& client = StartClient();
    ASSERT_TRUE(client.WaitLine("open")) << client.All();
    ASSERT_TRUE(first.WaitLine("mcaf 5")) << first.All();
    EXPECT_FALSE(second.Said("mcaf 5"));
}

TEST_F(CameraPlugin, BothSidesRegisterAgainWhenTheAssistantStartsAgain)
{
    StartAssistant();
    Process& app = StartApp();
    ASSERT_TRUE(app.WaitLine("ready")) << app.All();
    Process& client = StartClient();
    ASSERT_TRUE(client.WaitLine("frames 15")) << client.All();
    m_Assistant->Kill(SIGKILL);
    const size_t appMark = app.Mark(), clientMark = client.Mark();
    StartAssistant();
    // The application forgets who streamed, the client asks again, and pictures flow on.
    ASSERT_TRUE(app.WaitLine("mcaf 5", appMark)) << app.All();
    ASSERT_TRUE(client.WaitLine("frames", clientMark)) << client.All();
    EXPECT_FALSE(client.Said("gone"));
}

} // namespace
