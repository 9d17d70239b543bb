// The receiving side of pvtp_bench, run in a child process of its own so that its CPU time is its
// own: the PVTP receiver, a libsrt live-mode receiver or plain UDP.
#pragma once

#include <cstdint>
#include <string>

#include "BenchClip.h"

namespace pvtpbench {

struct SChildArgs
{
    std::string system; // "pvtp", "srt" or "udp"
    uint16_t port = 0;  // where the sender (or the relay in front of it) listens
    uint32_t frames = 0;
    uint32_t giveUpMs = 123;    // every receiver's latency setting
    uint32_t setupMs = 5000;    // bound on the connection attempt
    int receiveBufferLimit = 0; // > 0: SO_RCVBUF requests are capped here, as a stock rmem_max does
};

// libsrt live mode as both ends of the SRT rows use it, with `latencyMs` as its latency.
int ApplySrtOptions(int socket, uint32_t latencyMs);

// Receives until standard input reaches its end (the parent closes it), then writes
// "RESULT <cpu ns> <frames>" and one "<ns> <size> <hash>" line per frame
// (ns 0: never delivered) to standard output. Returns the exit status.
int RunReceiver(const SChildArgs& args);

} // namespace pvtpbench
