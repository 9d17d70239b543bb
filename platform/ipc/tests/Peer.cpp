// The other process of the transport tests: connects to the socket it is given, says hello
// (notification 99) as every client speaks first, and plays one part.
//   identity  answers request 1 with its own pid, after a body that claims another pid
//   surface   answers each request 2 with the first byte of the surface it names, whether a
//             descriptor came with it and whether it found a way to write to it (it tries), and
//             holds the picture until request 5
//   hang      tells it got request 3 (notification 4), then never answers
// Parts that take a program as a third argument:
//   hello-then-exec  says hello and, once told to, runs the program in its place, the socket
//                    left open
//   fork-then-exec   leaves the socket with a child and runs the program in its place; the child
//                    says hello once that has happened
//   listen           (the argument is a number) serves requests 1 on the socket with at most that
//                    many descriptors, answering kOk, until its input ends
#include <ipc/Connection.h>
#include <ipc/Surfaces.h>

#include <CoreVideo/CoreVideo.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <limits.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace pyxa_ipc;

namespace {

CFNumberRef Number(long long v)
{
    return CFNumberCreate(nullptr, kCFNumberLongLongType, &v);
}

constexpr uint32_t kHello = 99;

// Every way a reader has to write to a surface it was sent; true when one worked.
bool TryToWrite(IOSurfaceRef s)
{
    const int fd = IOSurfaceGetFileDescriptor(s);
    void* base = IOSurfaceGetBaseAddress(s);
    const size_t size = IOSurfaceGetAllocSize(s);
    bool any = mprotect(base, size, PROT_READ | PROT_WRITE) == 0;
    for (int f : {fd, open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC)}) {
        if (f < 0)
            continue;
        void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
        if (mapped != MAP_FAILED) {
            static_cast<uint8_t*>(mapped)[0] = 0x33;
            munmap(mapped, size);
            any = true;
        }
        const uint8_t byte = 0x33;
        any = any || pwrite(f, &byte, 1, 0) == 1 || ftruncate(f, 0) == 0;
        if (f != fd)
            close(f);
    }
    return any;
}

// A connected socket that stays open across exec.
int ConnectInherited(const char* path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    return fd;
}

bool SayHello(int fd)
{
    Message hello;
    hello.type = kHello;
    std::vector<uint8_t> bytes;
    return Encode(hello, 0, bytes, nullptr) && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0;
}

std::string ExecutableOf(pid_t pid)
{
    char target[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

int Listen(const char* path, int descriptors)
{
    rlimit limit{static_cast<rlim_t>(descriptors), static_cast<rlim_t>(descriptors)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 4;
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> served;
    std::string error;
    auto listener = SocketListener::Listen(
        path,
        [&](std::shared_ptr<Connection> c) {
            Connection::Handlers h;
            h.onRequest = [](IncomingRequest&& r) { r.Reply(kOk); };
            h.onClosed = [&, raw = c.get()] {
                std::lock_guard<std::mutex> lock(mutex);
                served.erase(
                    std::remove_if(served.begin(), served.end(),
                                   [&](const std::shared_ptr<Connection>& s) { return s.get() == raw; }),
                    served.end());
            };
            {
                std::lock_guard<std::mutex> lock(mutex);
                served.push_back(c);
            }
            c->Start(std::move(h));
        },
        &error);
    if (!listener)
        return 5;
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4) {
        const std::string mode = argv[1];
        if (mode == "listen")
            return Listen(argv[2], std::atoi(argv[3]));
        const int fd = ConnectInherited(argv[2]);
        if (fd < 0)
            return 3;
        if (mode == "hello-then-exec") {
            // Runs the program once told to (any message).
            char go[kHeaderSize];
            if (!SayHello(fd) || recv(fd, go, sizeof go, 0) <= 0)
                return 3;
        } else if (mode == "fork-then-exec") {
            const pid_t parent = getpid();
            if (fork() == 0) {
                for (int i = 0; i < 3000 && ExecutableOf(parent) != argv[3]; ++i)
                    usleep(10000);
                SayHello(fd);
                char byte;
                while (recv(fd, &byte, 1, 0) > 0) {
                }
                _exit(0);
            }
            close(fd); // only the child keeps it
        } else {
            return 2;
        }
        execl(argv[3], argv[3], "60", static_cast<char*>(nullptr));
        return 127;
    }
    if (argc != 3)
        return 2;
    const std::string mode = argv[1];
    std::string error;
    std::shared_ptr<Connection> c = Connection::Connect(argv[2], &error);
    if (!c || !c->Notify(kHello, nullptr))
        return 3;
    std::mutex mutex;
    std::condition_variable closed;
    bool done = false;
    SurfaceReceiver surfaces(c);
    std::vector<IOSurfaceRef> held;
    std::weak_ptr<Connection> weak = c;
    Connection::Handlers h;
    h.onClosed = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        closed.notify_all();
    };
    h.onRequest = [&, weak](IncomingRequest&& r) {
        if (mode == "identity" && r.message.type == 1) {
            CFMutableDictionaryRef body = CFDictionaryCreateMutable(
                nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            CFNumberRef pid = Number(getpid());
            CFDictionarySetValue(body, CFSTR("pid"), pid);
            CFRelease(pid);
            r.Reply(kOk, body);
            CFRelease(body);
        } else if (mode == "surface" && r.message.type == 2) {
            IOSurfaceRef s = surfaces.Take(r.message.Dictionary(), r.message.fds);
            if (!s) {
                r.Reply(-1);
                return;
            }
            const auto* y = static_cast<const uint8_t*>(IOSurfaceGetBaseAddressOfPlane(s, 0));
            CFMutableDictionaryRef body = CFDictionaryCreateMutable(
                nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            CFNumberRef first = Number(y[0]);
            CFNumberRef fdCount = Number(static_cast<long long>(r.message.fds.size()));
            CFNumberRef writable = Number(TryToWrite(s) ? 1 : 0);
            CFDictionarySetValue(body, CFSTR("first"), first);
            CFDictionarySetValue(body, CFSTR("fds"), fdCount);
            CFDictionarySetValue(body, CFSTR("writable"), writable);
            CFRelease(first);
            CFRelease(fdCount);
            CFRelease(writable);
            held.push_back(s); // with the message's use, until request 5
            r.Reply(kOk, body);
            CFRelease(body);
        } else if (mode == "surface" && r.message.type == 5) {
            for (IOSurfaceRef s : held) {
                IOSurfaceDecrementUseCount(s);
                CFRelease(s);
            }
            held.clear();
            r.Reply(kOk);
        } else if (mode == "hang" && r.message.type == 3) {
            if (auto conn = weak.lock())
                conn->Notify(4, nullptr);
            static IncomingRequest* kept = new IncomingRequest(std::move(r)); // never answered
            static_cast<void>(kept);
        }
    };
    c->Start(std::move(h));
    std::unique_lock<std::mutex> lock(mutex);
    closed.wait(lock, [&] { return done; });
    return 0;
}
