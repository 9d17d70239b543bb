// What the services' programs share in their main function: the option that names the
// application they trust, and the signals that end them.
//
// Threads: BlockStopSignals is called on the main thread before any other thread starts, so that
// every thread inherits the mask and the signals reach only the one that waits for them.
#pragma once

#include <csignal>
#include <initializer_list>
#include <pthread.h>
#include <string>

namespace pyxa_services {

// The option whose value is the executable of the application the service trusts.
constexpr const char* kTrustOption = "--trust";

// "--trust", or "--trusted-application", the name the camera services took it by before.
inline bool IsTrustOption(const std::string& argument)
{
    return argument == kTrustOption || argument == "--trusted-application";
}

// Blocks `signals` in this thread and in every thread it starts after, and ignores SIGPIPE, so
// that a peer gone shows as a failed write. Returns the set to wait for with sigwait.
inline sigset_t BlockStopSignals(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals)
        sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return set;
}

} // namespace pyxa_services
