#include <ipc/Connection.h>
#include <ipc/Surfaces.h>
#include <support/Process.h>
#include <support/RawClient.h>

#include <CoreVideo/CoreVideo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace pyxa_ipc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Generous bound on a loaded machine: a failure shows as a failed wait, not a hang.
constexpr auto kLong = 30s;

long long NumberAt(CFDictionaryRef d, const char* key)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = d ? CFDictionaryGetValue(d, k) : nullptr;
    CFRelease(k);
    long long out = -1;
    if (v && CFGetTypeID(v) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberLongLongType, &out);
    return out;
}

CFDictionaryRef Dict(const Result& r)
{
    CFTypeRef v = r.body.get();
    return v && CFGetTypeID(v) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(v) : nullptr;
}

// Two started ends of a socketpair in this process.
struct Pair
{
    std::shared_ptr<Connection> a, b;
};

Pair MakePair(Connection::Handlers ha, Connection::Handlers hb)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    Pair p{Connection::Adopt(Fd(sv[0]), nullptr), Connection::Adopt(Fd(sv[1]), nullptr)};
    p.a->Start(std::move(ha));
    p.b->Start(std::move(hb));
    return p;
}

TEST(IpcPair, RequestGetsItsReplyOrTimesOut)
{
    std::mutex mutex;
    std::vector<IncomingRequest> held;
    Connection::Handlers server;
    server.onRequest = [&](IncomingRequest&& r) {
        if (r.message.type == 1) {
            r.Reply(42, r.message.Value()); // echo
        } else if (r.message.type == 2) {
            std::lock_guard<std::mutex> lock(mutex);
            held.push_back(std::move(r)); // answered too late, below
        }
        // type 3: dropped unanswered
    };
    Pair p = MakePair({}, server);

    CFStringRef text = CFSTR("hello");
    Result echo = p.a->Request(1, text, kLong);
    EXPECT_EQ(echo.status, 42);
    EXPECT_TRUE(echo.body && CFEqual(echo.body.get(), text));

    EXPECT_EQ(p.a->Request(2, nullptr, 50ms).status, kTimedOut);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(held[0].Reply(7)); // to nobody: the requester gave up
    }
    EXPECT_EQ(p.a->Request(3, nullptr, kLong).status, kNotHandled);
    EXPECT_EQ(p.a->Request(1, nullptr, kLong).status, 42); // the late reply went nowhere

    // A body without a property-list form is refused before it is sent.
    CFUUIDRef uuid = CFUUIDCreate(nullptr);
    EXPECT_EQ(p.a->Request(1, uuid, kLong).status, kBadMessage);
    CFRelease(uuid);
}

TEST(IpcPair, ListenerRemovedFromItsOwnCallbackOrFromAnotherThread)
{
    Pair p = MakePair({}, {});
    std::atomic<int> selfCalls{0};
    Connection::ListenerId self = 0;
    self = p.b->AddListener(5, [&](const Message&) {
        ++selfCalls;
        p.b->RemoveListener(self); // must not wait for itself
    });

    // A listener that is running while another thread removes it: the removal returns only
    // after the call has finished, and no call follows.
    std::promise<void> entered, release;
    std::shared_future<void> releaseF = release.get_future().share();
    std::atomic<bool> inCall{false};
    std::atomic<int> slowCalls{0};
    const Connection::ListenerId slow = p.b->AddListener(6, [&](const Message&) {
        inCall = true;
        if (++slowCalls == 1) {
            entered.set_value();
            releaseF.wait();
        }
        inCall = false;
    });

    ASSERT_TRUE(p.a->Notify(5, nullptr));
    ASSERT_TRUE(p.a->Notify(5, nullptr));
    ASSERT_TRUE(p.a->Notify(6, nullptr));
    ASSERT_EQ(entered.get_future().wait_for(kLong), std::future_status::ready);
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        p.b->RemoveListener(slow);
        EXPECT_FALSE(inCall.load());
        removed = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(removed.load()); // still waiting for the call in progress
    release.set_value();
    remover.join();
    ASSERT_TRUE(p.a->Notify(6, nullptr));
    // A request after the notifications is served after them: every listener call is done.
    EXPECT_EQ(p.a->Request(9, nullptr, kLong).status, kNotHandled);
    EXPECT_EQ(selfCalls.load(), 1);
    EXPECT_EQ(slowCalls.load(), 1);
}

TEST(IpcPair, ReplyArrivesWhileAListenerWaitsForIt)
{
    // The listener of one end waits for a reply to a request on the same connection: the
    // reply is read beside it, not behind it.
    Connection::Handlers server;
    server.onRequest = [](IncomingRequest&& r) { r.Reply(kOk); };
    Pair p = MakePair({}, server);
    std::promise<int32_t> status;
    p.a->AddListener(7, [&](const Message&) { status.set_value(p.a->Request(1, nullptr, kLong).status); });
    ASSERT_TRUE(p.b->Notify(7, nullptr));
    auto f = status.get_future();
    ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(f.get(), kOk);
}

TEST(IpcPair, ANotificationWithNothingBeforeItIsHandledOnArrivalAndTheOrderHolds)
{
    std::mutex mutex;
    std::vector<uint32_t> seen; // in the order handled, wherever
    std::thread::id deliveryThread, arrivalThread;
    bool inRequest = false, arrivedDuringRequest = false;
    std::condition_variable changed;
    auto record = [&](uint32_t type) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(type);
        changed.notify_all();
    };
    auto waitFor = [&](size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kLong, [&] { return seen.size() >= count; });
    };
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Connection::Handlers hb;
    hb.onArrival = [&](const Message& m) {
        if (m.type < 10)
            return false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            arrivalThread = std::this_thread::get_id();
            arrivedDuringRequest = arrivedDuringRequest || inRequest;
        }
        record(m.type);
        return true;
    };
    hb.onRequest = [&](IncomingRequest&& r) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            inRequest = true;
        }
        record(r.message.type);
        entered.set_value();
        released.wait();
        {
            std::lock_guard<std::mutex> lock(mutex);
            inRequest = false;
        }
        r.Reply(kOk);
    };
    Pair p = MakePair({}, hb);
    p.b->AddListener(0, [&](const Message& m) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            deliveryThread = std::this_thread::get_id();
        }
        record(m.type);
    });
    ASSERT_TRUE(p.a->Notify(1, nullptr)); // the first message is delivered: the peer is accepted
    ASSERT_TRUE(waitFor(1));
    // Once the delivery thread is idle, one comes on arrival.
    const auto bound = std::chrono::steady_clock::now() + kLong;
    size_t before = 1;
    for (;; ++before) {
        ASSERT_LT(std::chrono::steady_clock::now(), bound);
        ASSERT_TRUE(p.a->Notify(10, nullptr));
        ASSERT_TRUE(waitFor(before + 1));
        std::lock_guard<std::mutex> lock(mutex);
        if (arrivalThread != std::thread::id())
            break;
    }
    ++before;
    // Behind a request whose handler runs, notifications wait for it and keep their order.
    auto reply = std::async(std::launch::async, [&] { return p.a->Request(2, nullptr, kLong).status; });
    ASSERT_EQ(entered.get_future().wait_for(kLong), std::future_status::ready);
    ASSERT_TRUE(p.a->Notify(11, nullptr));
    ASSERT_TRUE(p.a->Notify(3, nullptr));
    ASSERT_TRUE(p.a->Notify(12, nullptr));
    std::this_thread::sleep_for(20ms);
    release.set_value();
    EXPECT_EQ(reply.get(), kOk);
    ASSERT_TRUE(waitFor(before + 4));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::vector<uint32_t>(seen.begin() + before, seen.end()),
              (std::vector<uint32_t>{2, 11, 3, 12}));
    EXPECT_FALSE(arrivedDuringRequest);
    EXPECT_NE(arrivalThread, std::thread::id());
    EXPECT_NE(arrivalThread, deliveryThread);
}

TEST(IpcPair, NothingOfARefusedPeerIsHandledOnArrival)
{
    std::atomic<int> arrivals{0};
    std::promise<void> closed;
    Connection::Handlers hb;
    hb.onIdentified = [](const PeerCredentials&) { return false; };
    hb.onArrival = [&](const Message&) {
        ++arrivals;
        return true;
    };
    hb.onClosed = [&] { closed.set_value(); };
    Pair p = MakePair({}, hb);
    for (int i = 0; i < 3; ++i)
        p.a->Notify(10, nullptr);
    ASSERT_EQ(closed.get_future().wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(arrivals.load(), 0);
}

TEST(IpcPair, ClosingOneEndIsNoticedByTheOtherAtOnce)
{
    std::promise<void> closed;
    Connection::Handlers h;
    h.onClosed = [&] { closed.set_value(); };
    Pair p = MakePair({}, h);
    p.a->Close();
    EXPECT_EQ(closed.get_future().wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(p.a->Request(1, nullptr, kLong).status, kPeerClosed);
}

TEST(IpcPair, TryNotifyGivesUpAtOnceWhenThePeerStopsReading)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    Fd silent(sv[1]); // never read
    std::shared_ptr<Connection> c = Connection::Adopt(Fd(sv[0]), nullptr);
    c->Start({});
    int sent = 0;
    while (c->TryNotify(7, nullptr) && sent < 1000000)
        ++sent;
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 1000000);
    EXPECT_TRUE(c->IsOpen()); // a full socket is no closed connection
    c->Close();
}

// Reads one datagram of a raw socket end as a message; false at its end.
bool ReadRaw(int fd, Message& out)
{
    std::vector<uint8_t> buffer(kMaxMessageSize);
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    return n > 0 && Decode(buffer.data(), static_cast<size_t>(n), {}, out, nullptr);
}

long long Sequence(const Message& m)
{
    long long n = -1;
    if (CFTypeRef v = m.Value(); v && CFGetTypeID(v) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberLongLongType, &n);
    return n;
}

TEST(IpcPair, WhatThePeerCannotTakeNowWaitsInItsQueueInOrder)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    Fd slow(sv[1]); // read by hand, late
    std::shared_ptr<Connection> c = Connection::Adopt(Fd(sv[0]), nullptr);
    c->Start({});
    // Fill the socket, then queue a few more: no call waits for the reader.
    long long next = 0;
    while (true) {
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberLongLongType, &next);
        const bool now = c->TryNotify(7, n);
        CFRelease(n);
        if (!now)
            break;
        ++next;
    }
    const long long inSocket = next;
    for (int i = 0; i < 100; ++i, ++next) {
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberLongLongType, &next);
        EXPECT_TRUE(c->Notify(7, n));
        EXPECT_FALSE(c->TryNotify(8, n)); // queues nothing while others wait
        CFRelease(n);
    }
    // Everything arrives, once and in order, as the reader catches up.
    for (long long expected = 0; expected < next; ++expected) {
        Message m;
        ASSERT_TRUE(ReadRaw(slow.Get(), m))
            << expected << " of " << next << ", " << inSocket << " in the socket";
        ASSERT_EQ(m.type, 7u);
        ASSERT_EQ(Sequence(m), expected);
    }
    EXPECT_TRUE(c->IsOpen());
    c->Close();
}

TEST(IpcPair, APeerThatNeverReadsIsDroppedAndNeverStallsTheSender)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    Fd silent(sv[1]); // never read
    std::promise<void> closed;
    Connection::Handlers h;
    h.onClosed = [&] { closed.set_value(); };
    std::shared_ptr<Connection> c = Connection::Adopt(Fd(sv[0]), nullptr);
    c->Start(std::move(h));
    // Notifications and replies alike: the sending thread goes on at once, whatever the peer does.
    std::promise<int> sent;
    std::thread sender([&] {
        int n = 0;
        while (n < 100000 && c->Notify(7, CFSTR("a notification nobody reads")))
            ++n;
        sent.set_value(n);
    });
    auto f = sent.get_future();
    ASSERT_EQ(f.wait_for(kLong), std::future_status::ready) << "a send waited for the peer";
    sender.join();
    EXPECT_LT(f.get(), 100000);
    EXPECT_EQ(closed.get_future().wait_for(kLong), std::future_status::ready);
    EXPECT_FALSE(c->IsOpen());
    EXPECT_FALSE(c->Notify(7, nullptr));
}

class IpcProcess : public testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pyxa-ipc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Folder = pattern;
        setenv("PYXA_RUNTIME_DIR", (m_Folder / "run").c_str(), 1);
        std::string error;
        m_Path = ServiceSocketPath("test-service", &error);
        ASSERT_FALSE(m_Path.empty()) << error;
        m_Listener = SocketListener::Listen(
            m_Path,
            [this](std::shared_ptr<Connection> c) {
                Connection::Handlers h;
                c->Start(h);
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Accepted.push_back(std::move(c));
                m_Changed.notify_all();
            },
            &error);
        ASSERT_NE(m_Listener, nullptr) << error;
    }

    void TearDown() override
    {
        m_Listener.reset();
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Accepted.clear();
        }
        for (pid_t pid : m_Children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("PYXA_RUNTIME_DIR");
        fs::remove_all(m_Folder);
    }

    pid_t Spawn(const char* mode) { return SpawnWith({mode, m_Path}); }
    pid_t SpawnWith(const std::vector<std::string>& arguments)
    {
        std::vector<char*> argv{const_cast<char*>(PEER_PATH)};
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, PEER_PATH, nullptr, nullptr, argv.data(), environ), 0);
        m_Children.push_back(pid);
        return pid;
    }

    std::shared_ptr<Connection> NextConnection()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!m_Changed.wait_for(lock, kLong, [&] { return m_Taken < m_Accepted.size(); }))
            return nullptr;
        return m_Accepted[m_Taken++];
    }

    fs::path m_Folder;
    std::string m_Path;
    std::unique_ptr<SocketListener> m_Listener;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::shared_ptr<Connection>> m_Accepted;
    size_t m_Taken = 0;
    std::vector<pid_t> m_Children;
};

TEST_F(IpcProcess, RuntimeFolderIsPrivateAndServiceNamesStayInIt)
{
    struct stat st;
    ASSERT_EQ(stat((m_Folder / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string error;
    EXPECT_TRUE(ServiceSocketPath("../elsewhere", &error).empty());
    EXPECT_TRUE(ServiceSocketPath(".hidden", &error).empty());
    chmod((m_Folder / "run").c_str(), 0755);
    EXPECT_TRUE(ServiceSocketPath("camera-service", &error).empty());
    EXPECT_NE(error.find("open to other users"), std::string::npos);
    chmod((m_Folder / "run").c_str(), 0700);
    // A second listener on a live socket is refused.
    EXPECT_EQ(SocketListener::Listen(
                  m_Path, [](std::shared_ptr<Connection>) {}, &error),
              nullptr);
}

// Polls `pred` until it holds, at most kLong.
template <class Pred> bool Eventually(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + kLong;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string ExecutableOf(pid_t pid)
{
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

TEST_F(IpcProcess, PeerIdentityComesFromTheKernelNotFromTheMessage)
{
    const pid_t child = Spawn("identity");
    std::shared_ptr<Connection> c = NextConnection();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(Eventually([&] { return c->Peer().identified; })); // at its first message
    EXPECT_EQ(c->Peer().pid, child);
    EXPECT_EQ(c->Peer().uid, geteuid());
    EXPECT_TRUE(IsTrustedPeer(c->Peer(), PEER_PATH));
    EXPECT_FALSE(IsTrustedPeer(c->Peer(), "/bin/sh"));

    // The body claims pid 1; what the receiver relies on is the connection's peer.
    long long claimed = 1;
    CFNumberRef one = CFNumberCreate(nullptr, kCFNumberLongLongType, &claimed);
    const void* keys[] = {CFSTR("pid")};
    const void* values[] = {one};
    CFDictionaryRef forged = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                &kCFTypeDictionaryValueCallBacks);
    Result r = c->Request(1, forged, kLong);
    CFRelease(forged);
    CFRelease(one);
    ASSERT_EQ(r.status, kOk);
    EXPECT_EQ(NumberAt(Dict(r), "pid"), child);
}

TEST_F(IpcProcess, AProgramThatLeavesItsSocketWithAChildAndRunsTheApplicationIsNotTakenForIt)
{
    // The "application" here is sleep; the program that connects is not it.
    const std::string application = fs::canonical("/bin/sleep").string();
    const std::string path = (m_Folder / "run" / "by-hand").string();
    Fd listening(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listening.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listening.Get(), 4), 0);

    // It connects, leaves the socket with a child and runs the application in its own place; the
    // connection is taken only after that, and then its child speaks.
    const pid_t child = SpawnWith({"fork-then-exec", path, application});
    ASSERT_TRUE(Eventually([&] { return ExecutableOf(child) == application; }));
    std::shared_ptr<Connection> c =
        Connection::Adopt(Fd(accept4(listening.Get(), nullptr, nullptr, SOCK_CLOEXEC)), nullptr);
    ASSERT_NE(c, nullptr);
    std::promise<void> hello;
    c->AddListener(99, [&](const Message&) { hello.set_value(); });
    c->Start({});
    ASSERT_EQ(hello.get_future().wait_for(kLong), std::future_status::ready);
    EXPECT_FALSE(IsTrustedPeer(c->Peer(), application));
    EXPECT_NE(c->Peer().pid, child);
    c->Close();
}

TEST_F(IpcProcess, AFirstMessageThatDoesNotSayWhoSentItLeavesThePeerUnknown)
{
    // Sent before the receiving end asked for credentials: the kernel attaches none, and the
    // process that made the socket (this one, a program the check would trust) is not taken for
    // the sender.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    Fd mine(pair[0]);
    Message hello;
    hello.type = 99;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Encode(hello, 0, bytes, nullptr));
    ASSERT_EQ(send(mine.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::shared_ptr<Connection> c = Connection::Adopt(Fd(pair[1]), nullptr);
    ASSERT_NE(c, nullptr);
    std::promise<void> heard;
    c->AddListener(99, [&](const Message&) { heard.set_value(); });
    c->Start({});
    ASSERT_EQ(heard.get_future().wait_for(kLong), std::future_status::ready);
    EXPECT_TRUE(c->Peer().identified);
    EXPECT_EQ(c->Peer().pid, 0);
    EXPECT_FALSE(IsTrustedPeer(c->Peer(), ExecutableOf(getpid())));
    c->Close();
}

TEST_F(IpcProcess, TheApplicationIsCheckedAgainForItsCommands)
{
    // This time the peer program itself is trusted; once identified it runs something else.
    const pid_t child = SpawnWith({"hello-then-exec", m_Path, fs::canonical("/bin/sleep").string()});
    std::shared_ptr<Connection> c = NextConnection();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(Eventually([&] { return c->Peer().identified; }));
    const PeerCredentials taken = c->Peer();
    EXPECT_EQ(taken.pid, child);
    EXPECT_TRUE(IsTrustedPeer(taken, PEER_PATH));
    EXPECT_TRUE(IsStillTrustedPeer(taken, child, PEER_PATH));
    // A message of another process, or a process that only has its pid, is not the application's.
    EXPECT_FALSE(IsStillTrustedPeer(taken, getpid(), PEER_PATH));
    PeerCredentials later = taken;
    later.startTime += 1;
    EXPECT_FALSE(IsStillTrustedPeer(later, child, PEER_PATH));

    ASSERT_TRUE(c->Notify(1, nullptr)); // go
    ASSERT_TRUE(Eventually([&] { return ExecutableOf(child) == fs::canonical("/bin/sleep").string(); }));
    EXPECT_TRUE(IsTrustedPeer(taken, PEER_PATH)); // as taken
    EXPECT_FALSE(IsStillTrustedPeer(taken, child, PEER_PATH));
}

TEST_F(IpcProcess, AConnectionThatSaysNothingIsClosed)
{
    test_support::RawClient talking(m_Path), silent(m_Path);
    ASSERT_TRUE(talking.Notify(99, nullptr));
    ASSERT_TRUE(silent.Connected());
    EXPECT_TRUE(silent.ClosedWithin(kLong));
    EXPECT_FALSE(talking.ClosedWithin(1s)); // the one that spoke stays
}

TEST_F(IpcProcess, AListenerOutOfDescriptorsClosesWhatItCannotServeAndServesAgainLater)
{
    const std::string path = (m_Folder / "run" / "crowded").string();
    test_support::Process server({PEER_PATH, "listen", path, "64"});
    ASSERT_EQ(test_support::WaitLine(server, "ready", kLong), "ready");
    // Clients that ask and stay take every descriptor it has; those it cannot take are closed at
    // once rather than left waiting.
    std::vector<test_support::RawClient> crowd;
    for (int i = 0; i < 80; ++i) {
        crowd.emplace_back(path);
        ASSERT_TRUE(crowd.back().Connected());
        crowd.back().Request(1, nullptr);
    }
    // Each client is looked at only once something came for it: its reply, or the end of its
    // connection (a reply is never read past while looking for the end).
    size_t served = 0, closed = 0;
    std::vector<size_t> waiting(crowd.size());
    for (size_t i = 0; i < waiting.size(); ++i)
        waiting[i] = i;
    const auto end = std::chrono::steady_clock::now() + kLong;
    while (!waiting.empty() && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> ready;
        for (size_t i : waiting)
            ready.push_back({crowd[i].Fd(), POLLIN, 0});
        if (poll(ready.data(), ready.size(), 100) <= 0)
            continue;
        std::vector<size_t> still;
        for (size_t k = 0; k < waiting.size(); ++k) {
            Message reply;
            if (!ready[k].revents)
                still.push_back(waiting[k]);
            else if (crowd[waiting[k]].Read(reply, 0ms))
                ++served;
            else if (crowd[waiting[k]].ClosedWithin(0ms))
                ++closed;
            else
                ADD_FAILURE() << "neither a reply nor the end";
        }
        waiting = std::move(still);
    }
    EXPECT_GT(served, 0u);
    EXPECT_EQ(served + closed, crowd.size()) << "left waiting: " << crowd.size() - served - closed;
    EXPECT_EQ(server.Wait(0ms), -1) << "the listener ended";

    crowd.clear();
    std::shared_ptr<Connection> again;
    ASSERT_TRUE(Eventually([&] {
        again = Connection::Connect(path, nullptr);
        if (!again)
            return false;
        again->Start({});
        return again->Request(1, nullptr, kLong).status == kOk;
    }));
}

TEST_F(IpcProcess, ASurfaceIsSentOnceAndItsReaderNeitherWritesItNorKeepsItsMakerFromReusingIt)
{
    Spawn("surface");
    std::shared_ptr<Connection> c = NextConnection();
    ASSERT_NE(c, nullptr);
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(
        CVPixelBufferCreate(nullptr, 64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &pb),
        kCVReturnSuccess);
    IOSurfaceRef surface = CVPixelBufferGetIOSurface(pb);
    auto* y = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(surface, 0));
    auto sender = std::make_shared<SurfaceSender>();
    SurfaceSender::ListenForReleases(sender, *c);
    for (uint8_t value : {0x11, 0x22, 0x44}) {
        SCOPED_TRACE(value);
        y[0] = value;
        CFMutableDictionaryRef body = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
        std::vector<int> fds;
        ASSERT_TRUE(sender->Attach(surface, body, fds));
        Result r = c->Request(2, body, kLong, fds);
        sender->Sent(r.status == kOk);
        CFRelease(body);
        ASSERT_EQ(r.status, kOk);
        // The descriptor travels with the first message only; the pixels are the same memory.
        EXPECT_EQ(NumberAt(Dict(r), "fds"), value == 0x11 ? 1 : 0);
        EXPECT_EQ(NumberAt(Dict(r), "first"), value);
        // The reader found no way to write to it, and what it tried changed nothing here.
        EXPECT_EQ(NumberAt(Dict(r), "writable"), 0);
        EXPECT_EQ(y[0], value);
        // While the reader holds the picture, its maker counts that use beside its own ...
        EXPECT_EQ(IOSurfaceGetUseCount(surface), 2);
        EXPECT_EQ(sender->Held(), 1u);
        // ... until the reader lets it go.
        ASSERT_EQ(c->Request(5, nullptr, kLong).status, kOk);
        EXPECT_TRUE(Eventually([&] { return IOSurfaceGetUseCount(surface) == 1; }));
        EXPECT_EQ(sender->Held(), 0u);
    }
    CVPixelBufferRelease(pb);
}

// A surface its owner let go, that no message holds, is forgotten at the next send, on both
// ends: its memory does not wait for the sender's capacity to push it out. Also when it went to
// several readers, each through a sender of its own that keeps it named for its reader.
TEST(Surfaces, ASurfaceNoOneHoldsIsForgottenAtTheNextSend)
{
    for (size_t readers : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(readers) + " readers");
        std::vector<std::unique_ptr<SurfaceSender>> senders;
        std::vector<std::unique_ptr<SurfaceReceiver>> receivers;
        for (size_t r = 0; r < readers; ++r) {
            senders.push_back(std::make_unique<SurfaceSender>());
            receivers.push_back(std::make_unique<SurfaceReceiver>());
        }
        auto send = [&](CVPixelBufferRef pb) {
            for (size_t r = 0; r < readers; ++r) {
                SurfaceSender& sender = *senders[r];
                CFMutableDictionaryRef body = CFDictionaryCreateMutable(
                    nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
                std::vector<int> fds;
                EXPECT_TRUE(sender.Attach(CVPixelBufferGetIOSurface(pb), body, fds));
                sender.Sent(true);
                std::vector<Fd> received;
                for (int fd : fds)
                    received.emplace_back(dup(fd));
                IOSurfaceRef surface = receivers[r]->Take(body, received);
                EXPECT_NE(surface, nullptr);
                if (surface) {
                    IOSurfaceDecrementUseCount(surface); // the receiver is done with the message's use
                    CFRelease(surface);
                }
                // ... and says so, as its connection would carry it.
                CFTypeRef ids[] = {CFDictionaryGetValue(body, CFSTR("pyxa.surface"))};
                CFTypeRef seqs[] = {CFDictionaryGetValue(body, CFSTR("pyxa.surface.seq"))};
                CFArrayRef idList = CFArrayCreate(nullptr, ids, 1, &kCFTypeArrayCallBacks);
                CFArrayRef seqList = CFArrayCreate(nullptr, seqs, 1, &kCFTypeArrayCallBacks);
                const void* keys[] = {CFSTR("ids"), CFSTR("seqs")};
                const void* values[] = {idList, seqList};
                CFDictionaryRef released =
                    CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks);
                sender.Released(released);
                CFRelease(released);
                CFRelease(idList);
                CFRelease(seqList);
                CFRelease(body);
            }
        };
        CVPixelBufferRef pictures[3] = {};
        for (CVPixelBufferRef& pb : pictures) {
            ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                          nullptr, &pb),
                      kCVReturnSuccess);
            send(pb);
        }
        for (auto& receiver : receivers)
            EXPECT_EQ(receiver->Count(), 3u);
        // The owner lets the first go; the second is still held by its owner.
        CVPixelBufferRelease(pictures[0]);
        send(pictures[2]);
        for (auto& receiver : receivers)
            EXPECT_EQ(receiver->Count(), 2u);
        CVPixelBufferRelease(pictures[1]);
        CVPixelBufferRelease(pictures[2]);
    }
}

// One end of a socketpair whose messages hand their surfaces to a receiver, and a raw other end.
struct SurfacePeer
{
    std::shared_ptr<Connection> connection;
    SurfaceReceiver receiver;
    std::mutex mutex;
    std::vector<IOSurfaceRef> taken;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool holdFirst = false;

    test_support::RawClient Start()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        connection = Connection::Adopt(Fd(sv[0]), nullptr);
        receiver.ReportTo(connection);
        connection->AddListener(0, [this](const Message& m) {
            if (holdFirst) {
                holdFirst = false;
                released.wait(); // the delivery thread is busy: what comes waits
            }
            if (IOSurfaceRef s = receiver.Take(m.Dictionary(), m.fds)) {
                IOSurfaceDecrementUseCount(s);
                std::lock_guard<std::mutex> lock(mutex);
                taken.push_back(s);
            }
        });
        connection->Start({});
        return test_support::RawClient(Fd(sv[1]));
    }
    ~SurfacePeer()
    {
        release.set_value();
        connection->Close();
        connection.reset();
        for (IOSurfaceRef s : taken)
            CFRelease(s);
    }
};

// A message that names a new surface with id `id`, its memory the descriptor that goes with it.
CFMutableDictionaryRef SurfaceMessage(long long id)
{
    CFMutableDictionaryRef body = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    const std::pair<CFStringRef, long long> entries[] = {
        {CFSTR("pyxa.surface"), id},
        {CFSTR("pyxa.surface.fd"), 0},
        {CFSTR("pyxa.surface.width"), 64},
        {CFSTR("pyxa.surface.height"), 48},
        {CFSTR("pyxa.surface.format"), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange}};
    for (const auto& [key, value] : entries) {
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberLongLongType, &value);
        CFDictionarySetValue(body, key, n);
        CFRelease(n);
    }
    return body;
}

TEST(IpcSurfaces, APeerThatSendsMoreSurfacesThanItMayIsDropped)
{
    SurfacePeer peer;
    test_support::RawClient greedy = peer.Start();
    std::vector<CVPixelBufferRef> buffers;
    for (long long id = 1; id <= static_cast<long long>(SurfaceReceiver::kMaxSurfaces) + 8; ++id) {
        CVPixelBufferRef pb = nullptr;
        ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                      nullptr, &pb),
                  kCVReturnSuccess);
        buffers.push_back(pb);
        CFMutableDictionaryRef body = SurfaceMessage(id); // never told to forget one
        greedy.Notify(7, body, {IOSurfaceGetFileDescriptor(CVPixelBufferGetIOSurface(pb))});
        CFRelease(body);
    }
    EXPECT_TRUE(greedy.ClosedWithin(kLong));
    EXPECT_LE(peer.receiver.Count(), SurfaceReceiver::kMaxSurfaces);
    for (CVPixelBufferRef pb : buffers)
        CVPixelBufferRelease(pb);
}

TEST(IpcSurfaces, APeerWhoseDescriptorsPileUpUnhandledIsDropped)
{
    SurfacePeer peer;
    peer.holdFirst = true;
    test_support::RawClient greedy = peer.Start();
    // While the first is being handled, many more come, each with a descriptor.
    int sent = 0;
    for (int i = 0; i < 400; ++i) {
        Fd spare(eventfd(0, EFD_CLOEXEC));
        sent += greedy.Notify(8, nullptr, {spare.Get()}) ? 1 : 0;
    }
    EXPECT_GT(sent, static_cast<int>(Connection::kMaxInboxDescriptors));
    EXPECT_TRUE(greedy.ClosedWithin(kLong));
}

TEST_F(IpcProcess, PeerKilledMidRequestGivesAnErrorNotAHang)
{
    const pid_t child = Spawn("hang");
    std::shared_ptr<Connection> c = NextConnection();
    ASSERT_NE(c, nullptr);
    std::promise<void> got;
    c->AddListener(4, [&](const Message&) { got.set_value(); });
    std::thread killer([&] {
        if (got.get_future().wait_for(kLong) == std::future_status::ready)
            kill(child, SIGKILL);
    });
    const Result r = c->Request(3, nullptr, 10 * kLong);
    killer.join();
    EXPECT_EQ(r.status, kPeerClosed);
    EXPECT_FALSE(c->IsOpen());
}

TEST_F(IpcProcess, PeerOfAnotherUserIsRefused)
{
    EXPECT_TRUE(IsSameUser(PeerCredentials{1, geteuid(), 0, {}}, geteuid()));
    EXPECT_FALSE(IsSameUser(PeerCredentials{1, geteuid() + 1, 0, {}}, geteuid()));
    if (geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    // The other user may reach the socket here (the runtime folder would stop it otherwise).
    chmod((m_Folder / "run").c_str(), 0711);
    chmod(m_Folder.c_str(), 0711);
    chmod(m_Path.c_str(), 0666);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        // The client refuses a server of another user too: connect by hand.
        const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_Path.c_str(), sizeof addr.sun_path - 1);
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            _exit(11);
        char byte;
        // The server closes the connection: end of file.
        _exit(recv(s, &byte, 1, 0) == 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::lock_guard<std::mutex> lock(m_Mutex);
    EXPECT_TRUE(m_Accepted.empty());
}

} // namespace
