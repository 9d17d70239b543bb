// The assistant in this process, with peers of the plug-in's kind (this program, the trusted
// application) and raw ones that keep none of its rules.
#include <camera_assistant/CameraAssistant.h>
#include <support/Mappings.h>
#include <support/Process.h>
#include <support/RawClient.h>

#include <ipc/Connection.h>

#include <xpc/xpc.h>

#include <CoreVideo/CoreVideo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using test_support::Mappings;
namespace fs = std::filesystem;

namespace {

constexpr auto kLong = 30s;
constexpr int64_t kRegisterPeer = 3, kAttachConnection = 4, kResetDrops = 18;
// The transport's message type of the xpc layer.
constexpr uint32_t kXpcMessage = 1;

template <class Pred> bool Eventually(Pred pred, std::chrono::seconds bound = kLong)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

xpc_object_t Message(int64_t code)
{
    xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_int64(m, "message", code);
    return m;
}

// A peer as the plug-in makes one: a connection to the service, and a listener of its own to
// which the assistant delivers.
class Peer
{
public:
    Peer(const std::string& service, bool client) : m_Client(client)
    {
        m_Service = xpc_connection_create_mach_service(service.c_str(), nullptr, 0);
        xpc_connection_set_event_handler(m_Service, [](xpc_object_t) {});
        xpc_connection_resume(m_Service);
        m_Listener = xpc_connection_create(nullptr, nullptr);
        xpc_connection_set_event_handler(m_Listener, [this](xpc_object_t event) {
            if (xpc_get_type(event) != XPC_TYPE_CONNECTION)
                return;
            xpc_connection_set_event_handler(event, [this](xpc_object_t m) {
                if (xpc_get_type(m) != XPC_TYPE_DICTIONARY)
                    return;
                std::lock_guard<std::mutex> lock(m_Mutex);
                ++m_Heard[xpc_dictionary_get_int64(m, "message")];
            });
            xpc_connection_resume(event);
        });
        xpc_connection_resume(m_Listener);
    }
    ~Peer()
    {
        xpc_connection_cancel(m_Service);
        xpc_connection_cancel(m_Listener);
        xpc_release(m_Service);
        xpc_release(m_Listener);
    }

    // Registers and attaches its listener; the port, 0 when refused.
    int64_t Register()
    {
        xpc_object_t m = Message(kRegisterPeer);
        xpc_dictionary_set_bool(m, "client", m_Client);
        xpc_object_t reply = xpc_connection_send_message_with_reply_sync(m_Service, m);
        xpc_release(m);
        const int64_t port =
            xpc_get_type(reply) == XPC_TYPE_DICTIONARY ? xpc_dictionary_get_int64(reply, "port") : 0;
        xpc_release(reply);
        if (!port)
            return 0;
        m = Message(kAttachConnection);
        xpc_dictionary_set_int64(m, "port", port);
        xpc_object_t endpoint = xpc_endpoint_create(m_Listener);
        xpc_dictionary_set_value(m, "connection", endpoint);
        xpc_release(endpoint);
        reply = xpc_connection_send_message_with_reply_sync(m_Service, m);
        xpc_release(m);
        const bool attached =
            xpc_get_type(reply) == XPC_TYPE_DICTIONARY && xpc_dictionary_get_bool(reply, "status");
        xpc_release(reply);
        return attached ? port : 0;
    }
    void Send(xpc_object_t m) { xpc_connection_send_message(m_Service, m); }
    int Heard(int64_t code)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Heard[code];
    }

private:
    bool m_Client;
    xpc_connection_t m_Service = nullptr, m_Listener = nullptr;
    std::mutex m_Mutex;
    std::map<int64_t, int> m_Heard;
};

CFNumberRef Number(long long v)
{
    return CFNumberCreate(nullptr, kCFNumberLongLongType, &v);
}

// A property-list dictionary of numbers, as the xpc layer carries a message of integers.
CFMutableDictionaryRef Plain(std::initializer_list<std::pair<const char*, long long>> entries)
{
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (const auto& [key, value] : entries) {
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        CFNumberRef n = Number(value);
        CFDictionarySetValue(d, k, n);
        CFRelease(k);
        CFRelease(n);
    }
    return d;
}

long long NumberIn(const pyxa_ipc::Message& m, const char* key)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = m.Dictionary() ? CFDictionaryGetValue(m.Dictionary(), k) : nullptr;
    CFRelease(k);
    long long out = -1;
    if (v && CFGetTypeID(v) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberLongLongType, &out);
    return out;
}

class Assistant : public testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pyxa-assistant-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Folder = pattern;
        setenv("PYXA_RUNTIME_DIR", (m_Folder / "run").c_str(), 1);
        Listen({});
    }
    // Replaces the assistant with one of these options, the application being this program.
    void Listen(pyxa_camera_assistant::Options options)
    {
        if (m_Assistant)
            m_Assistant->Stop();
        options.serviceName = m_Service;
        options.trustedApplication = fs::canonical("/proc/self/exe").string();
        m_Assistant = pyxa_camera_assistant::CameraAssistant::Create(options);
        std::string error;
        ASSERT_TRUE(m_Assistant->Listen(&error)) << error;
    }
    void TearDown() override
    {
        m_Assistant->Stop();
        m_Assistant.reset();
        unsetenv("PYXA_RUNTIME_DIR");
        fs::remove_all(m_Folder);
    }

    std::string SocketPath() const
    {
        std::string error;
        return pyxa_ipc::ServiceSocketPath(pyxa_xpc::ServiceSocketName(m_Service), &error);
    }

    // A client that registers and attaches a delivery socket it never reads; its registration's
    // port, 0 when refused.
    int64_t StalledClient(test_support::RawClient& raw, pyxa_ipc::Fd& delivery)
    {
        CFMutableDictionaryRef reg = Plain({{"message", kRegisterPeer}});
        CFDictionarySetValue(reg, CFSTR("client"), kCFBooleanTrue);
        raw.Request(kXpcMessage, reg);
        CFRelease(reg);
        pyxa_ipc::Message reply;
        if (!raw.Read(reply, kLong))
            return 0;
        const long long port = NumberIn(reply, "port");
        int sv[2];
        if (port <= 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return 0;
        delivery = pyxa_ipc::Fd(sv[0]);
        pyxa_ipc::Fd given(sv[1]);
        CFMutableDictionaryRef attach = Plain({{"message", kAttachConnection}, {"port", port}});
        CFMutableDictionaryRef endpoint = Plain({{"$fd", 0}});
        CFDictionarySetValue(endpoint, CFSTR("$xpc"), CFSTR("endpoint"));
        CFDictionarySetValue(attach, CFSTR("connection"), endpoint);
        raw.Request(kXpcMessage, attach, {given.Get()});
        CFRelease(endpoint);
        CFRelease(attach);
        return raw.Read(reply, kLong) ? port : 0;
    }

    fs::path m_Folder;
    const std::string m_Service = "org.pyxa.test.assistant." + std::to_string(getpid());
    std::shared_ptr<pyxa_camera_assistant::CameraAssistant> m_Assistant;
};

TEST_F(Assistant, AClientThatNeverReadsHoldsUpNoOtherClient)
{
    Peer server(m_Service, false);
    ASSERT_NE(server.Register(), 0);
    test_support::RawClient raw(SocketPath());
    ASSERT_TRUE(raw.Connected());
    pyxa_ipc::Fd stalled;
    ASSERT_NE(StalledClient(raw, stalled), 0);
    Peer good(m_Service, true);
    ASSERT_NE(good.Register(), 0);

    // Many deliveries for every client: the stalled one's socket is full after the first few
    // hundred, and the good one hears every one regardless.
    constexpr int kCount = 400;
    for (int i = 0; i < kCount; ++i) {
        xpc_object_t m = Message(kResetDrops);
        xpc_dictionary_set_string(m, "device", "cam-1");
        server.Send(m);
        xpc_release(m);
    }
    EXPECT_TRUE(Eventually([&] { return good.Heard(kResetDrops) == kCount; })) << good.Heard(kResetDrops);
}

TEST_F(Assistant, OtherProgramsCannotLockTheApplicationOut)
{
    // A small cap, so that the crowd stays cheap under a thread checker.
    pyxa_camera_assistant::Options options;
    options.maxOtherPeers = 8;
    ASSERT_NO_FATAL_FAILURE(Listen(options));
    // Connections that say nothing, then as many clients of another program as the cap takes,
    // and one more.
    test_support::Process silent({CROWD_PROGRAM, SocketPath(), "200", "silent"});
    ASSERT_EQ(test_support::WaitLine(silent, "admitted"), "admitted 0 refused 0");
    test_support::Process others({CROWD_PROGRAM, SocketPath(), "9", "xpc-client"});
    EXPECT_EQ(test_support::WaitLine(others, "admitted"), "admitted 8 refused 1");
    // The application comes later and is the server all the same.
    Peer server(m_Service, false);
    EXPECT_NE(server.Register(), 0);
    EXPECT_TRUE(m_Assistant->HasServer());
}

// A picture message as the server sends one: the frame's surface named `id`, with its layout when
// its memory goes with it.
CFMutableDictionaryRef VideoFrame(long long id, bool withLayout)
{
    CFMutableDictionaryRef surface = Plain({{"pyxa.surface", id}});
    CFDictionarySetValue(surface, CFSTR("$xpc"), CFSTR("surface"));
    if (withLayout) {
        CFMutableDictionaryRef layout =
            Plain({{"pyxa.surface.fd", 0},
                   {"pyxa.surface.width", 64},
                   {"pyxa.surface.height", 48},
                   {"pyxa.surface.format", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange}});
        CFDictionaryApplyFunction(
            layout,
            [](const void* k, const void* v, void* d) {
                CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(d), k, v);
            },
            surface);
        CFRelease(layout);
    }
    CFMutableDictionaryRef m = Plain({{"message", 1}, {"timestamp", 1}, {"hosttime", 0}});
    CFDictionarySetValue(m, CFSTR("device"), CFSTR("cam-1"));
    CFDictionarySetValue(m, CFSTR("video_frame"), surface);
    CFRelease(surface);
    return m;
}

// Waits until the assistant has handled what `raw` sent before.
bool Handled(test_support::RawClient& raw)
{
    CFMutableDictionaryRef list = Plain({{"message", 6}});
    const bool asked = raw.Request(kXpcMessage, list);
    CFRelease(list);
    pyxa_ipc::Message reply;
    return asked && raw.Read(reply, kLong);
}

TEST_F(Assistant, OnlyTheServerSendsPicturesAndOnlyInMemorySealedAtItsSize)
{
    CVPixelBufferRef picture = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
                                  &picture),
              0);
    const int memory = IOSurfaceGetFileDescriptor(CVPixelBufferGetIOSurface(picture));

    // A peer that is not the server: nothing it sends is mapped.
    test_support::RawClient stranger(SocketPath());
    CFMutableDictionaryRef frame = VideoFrame(1, true);
    ASSERT_TRUE(stranger.Notify(kXpcMessage, frame, {memory}));
    CFRelease(frame);
    ASSERT_TRUE(Handled(stranger));
    EXPECT_EQ(Mappings(memory), 1) << "the assistant mapped a stranger's picture";

    // The server, with memory it could shrink under the assistant: refused, and naming it later
    // finds nothing.
    test_support::RawClient server(SocketPath());
    CFMutableDictionaryRef reg = Plain({{"message", kRegisterPeer}});
    CFDictionarySetValue(reg, CFSTR("client"), kCFBooleanFalse);
    ASSERT_TRUE(server.Request(kXpcMessage, reg));
    CFRelease(reg);
    pyxa_ipc::Message reply;
    ASSERT_TRUE(server.Read(reply, kLong));
    ASSERT_GT(NumberIn(reply, "port"), 0);
    ASSERT_TRUE(m_Assistant->HasServer());
    pyxa_ipc::Fd loose(memfd_create("loose", MFD_CLOEXEC));
    ASSERT_EQ(ftruncate(loose.Get(), 1 << 20), 0);
    frame = VideoFrame(1, true);
    ASSERT_TRUE(server.Notify(kXpcMessage, frame, {loose.Get()}));
    CFRelease(frame);
    ASSERT_TRUE(Handled(server));
    EXPECT_EQ(Mappings(loose.Get()), 0);
    ASSERT_EQ(ftruncate(loose.Get(), 0), 0);
    frame = VideoFrame(1, false);
    ASSERT_TRUE(server.Notify(kXpcMessage, frame));
    CFRelease(frame);
    ASSERT_TRUE(Handled(server));

    // Its picture as the application makes one is taken, read-only.
    frame = VideoFrame(2, true);
    ASSERT_TRUE(server.Notify(kXpcMessage, frame, {memory}));
    CFRelease(frame);
    ASSERT_TRUE(Handled(server));
    EXPECT_EQ(Mappings(memory, "r--s"), 1);
    CVPixelBufferRelease(picture);
}

} // namespace
