// The other process of the transport tests: connects to the socket it is given and plays one
// part.
//   identity  answers request 1 with its own pid, after a body that claims another pid
//   surface   answers each request 2 with the first byte of the surface it names, whether a
//             descriptor came with it, and writes 0x33 after it
//   hang      tells it got request 3 (notification 4), then never answers
#include <ipc/Connection.h>
#include <ipc/Surfaces.h>

#include <CoreVideo/CoreVideo.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

using namespace pyxa_ipc;

namespace {

CFNumberRef Number(long long v)
{
    return CFNumberCreate(nullptr, kCFNumberLongLongType, &v);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string mode = argv[1];
    std::string error;
    std::shared_ptr<Connection> c = Connection::Connect(argv[2], &error);
    if (!c)
        return 3;
    std::mutex mutex;
    std::condition_variable closed;
    bool done = false;
    SurfaceReceiver surfaces;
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
            auto* y = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(s, 0));
            CFMutableDictionaryRef body = CFDictionaryCreateMutable(
                nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            CFNumberRef first = Number(y[0]);
            CFNumberRef fdCount = Number(static_cast<long long>(r.message.fds.size()));
            CFNumberRef uses = Number(IOSurfaceGetUseCount(s));
            CFDictionarySetValue(body, CFSTR("first"), first);
            CFDictionarySetValue(body, CFSTR("fds"), fdCount);
            CFDictionarySetValue(body, CFSTR("uses"), uses);
            CFRelease(first);
            CFRelease(fdCount);
            CFRelease(uses);
            y[0] = 0x33;
            IOSurfaceDecrementUseCount(s); // the message's use ends here
            r.Reply(kOk, body);
            CFRelease(body);
            CFRelease(s);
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
