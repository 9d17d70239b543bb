// pyxa-test-crowd: many connections to one service from a program that is not the application,
// for the tests of the services' caps.
//
//   pyxa-test-crowd SOCKET COUNT silent|request|xpc-client
//
// Opens COUNT connections. "silent" sends nothing; "request" sends request 1 with an empty body on
// each (the audio server's hello; the camera service answers it with an error), "xpc-client" the
// assistant's client registration. It then prints "admitted A refused R" (a
// connection is admitted when its request is answered, and for a registration given a port) and
// keeps the connections open until its input ends.
#include "RawClient.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

CFDictionaryRef Registration()
{
    long long code = 3;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberLongLongType, &code);
    const void* keys[] = {CFSTR("message"), CFSTR("client")};
    const void* values[] = {n, kCFBooleanTrue};
    CFDictionaryRef d = CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks);
    CFRelease(n);
    return d;
}

long long PortOf(const pyxa_ipc::Message& m)
{
    CFDictionaryRef d = m.Dictionary();
    CFTypeRef v = d ? CFDictionaryGetValue(d, CFSTR("port")) : nullptr;
    long long port = 0;
    if (v && CFGetTypeID(v) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberLongLongType, &port);
    return port;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: pyxa-test-crowd SOCKET COUNT silent|request|xpc-client\n");
        return 2;
    }
    const std::string path = argv[1], kind = argv[3];
    const int count = std::atoi(argv[2]);
    std::vector<test_support::RawClient> crowd;
    for (int i = 0; i < count; ++i) {
        crowd.emplace_back(path);
        if (!crowd.back().Connected()) {
            std::fprintf(stderr, "pyxa-test-crowd: connection %d failed\n", i);
            return 1;
        }
        if (kind == "request") {
            CFDictionaryRef empty =
                CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
            crowd.back().Request(1, empty); // kHello
            CFRelease(empty);
        } else if (kind == "xpc-client") {
            CFDictionaryRef registration = Registration();
            crowd.back().Request(1, registration);
            CFRelease(registration);
        }
    }
    int admitted = 0, refused = 0;
    if (kind != "silent")
        for (test_support::RawClient& c : crowd) {
            pyxa_ipc::Message reply;
            const bool answered = c.Read(reply, 60s);
            if (answered && (kind != "xpc-client" || PortOf(reply) > 0))
                ++admitted;
            else
                ++refused;
        }
    std::printf("admitted %d refused %d\n", admitted, refused);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
