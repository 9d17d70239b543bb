// The virtual camera across processes: the camera service running the installed camera
// extension, a test application feeding it, the capture client reading it, and other programs.
#include <cmio_fake/CMIOTestClient.h>
#include <support/Process.h>
#include <support/TempFolder.h>

#include <CoreMediaIO/CMIOStandIn.h>
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace cmio_test;
using namespace std::chrono_literals;

namespace {

constexpr auto kLong = 60s; // generous on a loaded machine
const std::string kExtensionId = EXTENSION_ID;

using Process = test_support::RecordedProcess;

// The running processes whose parent is `parent` and whose name starts with `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        char state = 0;
        int ppid = 0;
        std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid);
        if (ppid == parent && state != 'Z' && name.compare(0, comm.size(), comm) == 0)
            found.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return found;
}

// The application writes this many pictures in turn, each frame 60 ms ahead of its presentation
// time: a picture read later than this after its presentation time may already hold a later
// frame (a thread checker on a loaded machine can hold a reader back that long).
constexpr size_t kPictures = 100;
constexpr int64_t kRewrittenAfterNs = int64_t(kPictures) * 33366700 - 60000000 - 300000000;

class VirtualCamera : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Temp.Path().empty());
        m_Root = m_Temp.Path();
        for (const char* d : {"run", "home", "data", "config"})
            fs::create_directories(m_Root / d);
        fs::permissions(m_Root / "run", fs::perms::owner_all);
        // The application's bundle carries the camera extension.
        const fs::path extensions = m_Root / "Pyxa Webcam App.app/Contents/Library/SystemExtensions";
        fs::create_directories(extensions);
        const fs::path bundle = fs::canonical(EXTENSION_BUNDLE);
        fs::create_directory_symlink(bundle, extensions / bundle.filename());
        m_Env = {"PYXA_RUNTIME_DIR=" + (m_Root / "run").string(),
                 "HOME=" + (m_Root / "home").string(),
                 "XDG_DATA_HOME=" + (m_Root / "data").string(),
                 "XDG_CONFIG_HOME=" + (m_Root / "config").string(),
                 "PYXA_SYSTEM_LOG=" + (m_Root / "system.log").string(),
                 "PYXA_MAIN_BUNDLE=" + (m_Root / "Pyxa Webcam App.app").string(),
                 "LC_ALL=C.UTF-8"};
        // This test process reads the cameras as any other program does.
        setenv("PYXA_RUNTIME_DIR", (m_Root / "run").c_str(), 1);
        pyxa_cmio::ResetClientForTest();

        m_Service = std::make_unique<Process>(
            std::vector<std::string>{SERVICE_PROGRAM, "--trusted-application", APP_PROGRAM, "--v4l2", "off"},
            m_Env);
        ASSERT_FALSE(m_Service->WaitLine("pyxa-camera-service: ready").empty()) << m_Service->All();
    }

    void TearDown() override
    {
        // What the programs said, the extension's included (it writes where the service does),
        // holds no sanitizer's report.
        for (std::unique_ptr<Process>* p : {&m_Capture, &m_App, &m_Service}) {
            if (!*p)
                continue;
            (*p)->Finish();
            const std::string output = (*p)->All();
            p->reset();
            EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
            EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
        }
        pyxa_cmio::ResetClientForTest();
    }

    // The application, installing the extension and publishing its camera.
    void StartApplication()
    {
        m_App = std::make_unique<Process>(std::vector<std::string>{APP_PROGRAM, "--bundle-id", kExtensionId,
                                                                   "--activate", "--pool",
                                                                   std::to_string(kPictures), "--frame-log",
                                                                   (m_Root / "app-frames.txt").string()},
                                          m_Env);
        ASSERT_EQ(m_App->WaitLine("activated"), "activated completed") << m_App->All();
        ASSERT_FALSE(m_App->WaitLine("ready").empty()) << m_App->All();
        m_Device = Translate(kCMIOHardwarePropertyDeviceForUID, "e2e-camera");
        ASSERT_NE(m_Device, 0u);
    }

    std::unique_ptr<Process> Capture(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), CAPTURE_PROGRAM);
        return std::make_unique<Process>(arguments, m_Env);
    }

    UInt32 Drops()
    {
        UInt32 drops = 0xFFFFFFFF;
        GetU32(m_Device, Code("drps"), drops);
        return drops;
    }

    test_support::TempFolder m_Temp{"pyxa-vcam-e2e"};
    fs::path m_Root;
    std::vector<std::string> m_Env;
    std::unique_ptr<Process> m_Service, m_App, m_Capture;
    CMIOObjectID m_Device = 0;
};

struct FrameLine
{
    uint64_t sequence = 0;
    int64_t pts = 0, arrival = 0;
    int width = 0, height = 0;
    unsigned long long inode = 0;
    std::string checksum;
};

TEST_F(VirtualCamera, TheApplicationsFramesReachACaptureClientUncopied)
{
    StartApplication();
    EXPECT_EQ(m_App->WaitLine("version"), "version " PYXA_VERSION "(1)");
    EXPECT_EQ(m_App->WaitLine("mcaf"), "mcaf 7"); // nobody reads it yet
    const fs::path frames = m_Root / "capture-frames.txt";
    m_Capture = Capture({"--device", "e2e-camera", "--format", "720p", "--frames", "90", "--wait", "60",
                         "--frame-log", frames.string(), "--checksums"});
    ASSERT_EQ(m_Capture->Wait(120s), 0) << m_Capture->All();
    std::printf("%s", m_Capture->All().c_str());
    EXPECT_FALSE(m_App->WaitLine("mcaf 4").empty()) << m_App->All();
    EXPECT_TRUE(Eventually([&] { return m_App->Count("mcaf 7") >= 2; })) << m_App->All(); // the client left

    // What the application pushed, by presentation time.
    std::map<int64_t, std::pair<unsigned long long, std::string>> pushed;
    {
        std::ifstream in(m_Root / "app-frames.txt");
        uint64_t seq;
        int64_t pts;
        unsigned long long inode;
        std::string checksum;
        while (in >> seq >> pts >> inode >> checksum)
            pushed[pts] = {inode, checksum};
    }
    std::vector<FrameLine> got;
    {
        std::ifstream in(frames);
        FrameLine f;
        while (in >> f.sequence >> f.pts >> f.arrival >> f.width >> f.height >> f.inode >> f.checksum)
            got.push_back(f);
    }
    ASSERT_EQ(got.size(), 90u);
    int64_t previous = 0;
    size_t judged = 0;
    for (const FrameLine& f : got) {
        EXPECT_EQ(f.width, 1280);
        EXPECT_EQ(f.height, 720);
        auto it = pushed.find(f.pts);
        ASSERT_NE(it, pushed.end()) << "a frame the application never pushed: " << f.pts;
        if (f.arrival - f.pts < kRewrittenAfterNs) {
            EXPECT_EQ(f.checksum, it->second.second) << "pixels changed on the way";
            ++judged;
        }
        EXPECT_EQ(f.inode, it->second.first) << "the client got a copy, not the application's memory";
        EXPECT_GT(f.pts, previous);
        previous = f.pts;
    }
    EXPECT_GT(judged, 0u) << "no frame was read before its picture could be written again";
    // The pace, for the record: a loaded machine may hold a tick back, so it is reported, not judged.
    const double seconds = (got.back().arrival - got.front().arrival) / 1e9;
    const double fps = (got.size() - 1) / seconds;
    RecordProperty("frames_per_second", std::to_string(fps));
    std::printf("delivered %.3f frames per second\n", fps);
    EXPECT_LT(fps, 31.0); // never faster than the camera's rate
}

TEST_F(VirtualCamera, OnlyTheApplicationFeedsAndCommandsIt)
{
    StartApplication();
    // A second feeder, even another instance of the application, is refused.
    Process second({APP_PROGRAM, "--bundle-id", kExtensionId, "--sink-only"}, m_Env);
    const std::string line = second.WaitLine("sink ");
    EXPECT_EQ(line.substr(0, line.find(' ', 5)), "sink " + std::to_string(kCMIODevicePermissionsError))
        << line;
    EXPECT_EQ(second.Wait(kLong), 0);

    // This test program is not the application: its commands are refused.
    const CMIOObjectID provider = Translate(kCMIOHardwarePropertyPlugInForBundleID, kExtensionId);
    ASSERT_NE(provider, 0u);
    NSRef<NSMutableDictionary> command = NSMutableDictionary::dictionary();
    command->setObject(NSString::stringWithUTF8String("destroy_all_devices").get(),
                       NSString::stringWithUTF8String("cmd").get());
    NSRef<NSData> archive = NSKeyedArchiver::archivedDataWithRootObject(command.get(), false);
    EXPECT_NE(SetBytes(provider, Code("cmdc"), archive->bytes(), static_cast<UInt32>(archive->length())), 0);
    EXPECT_EQ(Translate(kCMIOHardwarePropertyDeviceForUID, "e2e-camera"), m_Device);
}

TEST_F(VirtualCamera, DropsCountOnlyFramesReallyDropped)
{
    StartApplication();
    m_Capture = Capture({"--device", "e2e-camera", "--format", "720p", "--seconds", "60"});
    ASSERT_FALSE(m_App->WaitLine("mcaf 4").empty()) << m_App->All();
    // The application stops feeding: the ticks that find nothing drop nothing.
    // What was queued before the pause is shown or dropped soon, later on a loaded machine: a
    // count that stays zero over about fifteen ticks, within a few tries, shows that empty ticks
    // count nothing (they would on every try).
    m_App->Send("pause");
    bool quiet = false;
    for (size_t attempt = 0; attempt < 10 && !quiet; ++attempt) {
        m_App->Send("reset-drops");
        ASSERT_TRUE(Eventually([&] { return m_App->Count("reset 0") > attempt; })) << m_App->All();
        std::this_thread::sleep_for(500ms);
        quiet = Drops() == 0;
    }
    EXPECT_TRUE(quiet) << Drops();
    // A frame that arrives too late is dropped and counted; writing resets the count.
    m_App->Send("stale");
    ASSERT_TRUE(Eventually([&] { return Drops() >= 1; })) << Drops();
    EXPECT_EQ(Drops(), 1u);
    m_App->Send("reset-drops");
    ASSERT_TRUE(Eventually([&] { return Drops() == 0; }));
}

TEST_F(VirtualCamera, KillingTheApplicationRemovesItsCamera)
{
    StartApplication();
    Recorder devices;
    ASSERT_EQ(devices.Listen(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices), 0);
    const auto killed = std::chrono::steady_clock::now();
    kill(m_App->Pid(), SIGKILL);
    ASSERT_TRUE(
        Eventually([&] { return GetIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).empty(); }));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count();
    RecordProperty("removed_after_ms", std::to_string(ms));
    std::printf("camera removed %.1f ms after the application was killed\n", ms);
    // Listeners hear of it too.
    EXPECT_TRUE(devices.WaitFor(
        [&] { return devices.Count(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices) >= 1; }));
    devices.Unlisten(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices);
}

TEST_F(VirtualCamera, TheServiceRunsAnExtensionThatDiedAgain)
{
    StartApplication();
    const std::vector<pid_t> before = ChildrenNamed(m_Service->Pid(), "PyxaCameraExtension");
    ASSERT_EQ(before.size(), 1u);
    const CMIOObjectID provider = Translate(kCMIOHardwarePropertyPlugInForBundleID, kExtensionId);
    kill(before[0], SIGKILL);
    ASSERT_TRUE(Eventually([&] {
        const std::vector<pid_t> now = ChildrenNamed(m_Service->Pid(), "PyxaCameraExtension");
        return now.size() == 1 && now[0] != before[0] &&
               Translate(kCMIOHardwarePropertyPlugInForBundleID, kExtensionId) == provider;
    }));
    // Its cameras went with it; the provider answers again under the same object.
    EXPECT_TRUE(GetIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).empty());
    EXPECT_EQ(GetString(provider, kCMIOObjectPropertyManufacturer), "Vendraco");
}

} // namespace
