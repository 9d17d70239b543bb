// udp_relay: a seeded lossy UDP relay between a client and a server, for manual trials.
//   udp_relay --server-port P [--listen-port L] [--seed S] [--loss R] [--burst ENTER,LEAVE]
//             [--delay MS] [--jitter MS] [--reorder R] [--duplicate R] [--bandwidth BITS]
//             [--seconds N]
// Addresses are IPv4 loopback unless --server/--listen say otherwise. Runs for N seconds
// (default 60) and prints the counters of both directions.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "relay/UdpRelay.h"

int main(int argc, char** argv)
{
    relay::SConfig config;
    relay::SImpairment im;
    int seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--server-port")
            config.serverPort = uint16_t(std::atoi(v));
        else if (k == "--listen-port")
            config.listenPort = uint16_t(std::atoi(v));
        else if (k == "--server")
            config.serverAddress = v;
        else if (k == "--listen")
            config.listenAddress = v;
        else if (k == "--seed")
            config.seed = std::strtoull(v, nullptr, 10);
        else if (k == "--loss")
            im.lossRate = std::atof(v);
        else if (k == "--burst")
            std::sscanf(v, "%lf,%lf", &im.burstEnter, &im.burstLeave);
        else if (k == "--delay")
            im.delayMs = uint32_t(std::atoi(v));
        else if (k == "--jitter")
            im.jitterMs = uint32_t(std::atoi(v));
        else if (k == "--reorder")
            im.reorderRate = std::atof(v);
        else if (k == "--duplicate")
            im.duplicateRate = std::atof(v);
        else if (k == "--bandwidth")
            im.bandwidthBitsPerSecond = std::strtoull(v, nullptr, 10);
        else if (k == "--seconds")
            seconds = std::atoi(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (!config.serverPort) {
        std::fprintf(stderr, "usage: udp_relay --server-port P [options]\n");
        return 2;
    }
    config.toServer = im;
    config.toClient = im;
    relay::CUdpRelay r(config);
    std::printf("relay listening on %s:%u\n", config.listenAddress.c_str(), r.Port());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    r.Stop();
    for (int d = 0; d < 2; ++d) {
        const auto c = r.Counters(relay::CUdpRelay::EDirection(d));
        std::printf("%s: received %llu dropped %llu tail-dropped %llu duplicated %llu forwarded %llu\n",
                    d == 0 ? "to server" : "to client", (unsigned long long)c.received,
                    (unsigned long long)c.dropped, (unsigned long long)c.tailDropped,
                    (unsigned long long)c.duplicated, (unsigned long long)c.forwarded);
    }
    return 0;
}
