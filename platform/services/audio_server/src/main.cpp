// pyxa-audio-server: the audio server that hosts the audio driver (see AudioServer.h).
//
//   pyxa-audio-server [--plugins DIR] [--trust EXECUTABLE]... [--io-frames N]
//                     [--input-offset-frames N] [--client-deadline-cycles N] [--no-pulse]
//
// The plug-in folder defaults to $PYXA_AUDIO_PLUGIN_DIR, else the build tree's; trusted
// executables also come from $PYXA_TRUSTED_APPLICATION (paths separated by ':'). It serves
// until SIGINT or SIGTERM. --trusted-application is an older name of --trust.
#include "AudioServer.h"

#include <CoreFoundation/CoreFoundation.h>
#include <os/log.h>
#include <services/ServiceMain.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// Goes to standard error; main returns 2 after each call, while a server that fails to start gives
// 1.
void Usage()
{
    std::fprintf(stderr, "usage: pyxa-audio-server [--plugins DIR] [--trust EXECUTABLE]... [--io-frames N]\n"
                         "                         [--input-offset-frames N] [--client-deadline-cycles N]\n"
                         "                         [--no-pulse]\n");
}

// Takes `text` only if strtoul reads it to its end and the value lies within `low` and `high`,
// both included; otherwise `out` keeps its old value. With the limits 1 and 32, "12" is taken,
// "12x" stops at the x and "33" is out of range.
bool ParseCount(const char* text, uint32_t low, uint32_t high, uint32_t& out)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (!end || *end || value < low || value > high)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// Made in main before the waiting thread starts, signalled by that thread, and released once it
// has been joined.
CFRunLoopSourceRef g_Stop = nullptr;

// Runs on the main thread, as the run loop performs g_Stop, and makes CFRunLoopRun return.
void Stop(void*)
{
    CFRunLoopStop(CFRunLoopGetMain());
}

} // namespace

int main(int argc, char** argv)
{
    pyxa_audio_server::AudioServer::Options options;
    const char* folder = std::getenv("PYXA_AUDIO_PLUGIN_DIR");
    // A variable that is set but empty counts as unset.
    options.pluginFolder = folder && *folder ? folder : PYXA_DEFAULT_PLUGIN_DIR;
    if (const char* trusted = std::getenv("PYXA_TRUSTED_APPLICATION")) {
        std::string list = trusted;
        // "/a::/b" gives "/a" for 0 to 2, nothing for the empty piece at 3, and "/b" for 4 to 6. A
        // search that finds no further ':' is held to the list's size, so `start` then passes the
        // size and the loop ends.
        for (size_t start = 0; start <= list.size();) {
            const size_t end = std::min(list.find(':', start), list.size());
            if (end > start)
                options.trustedExecutables.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    // The command line is read after the environment: --plugins replaces the folder found there,
    // while trusted executables are added to those already listed.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value matches no branch that needs one and ends in the
        // usage text.
        const bool hasValue = i + 1 < argc;
        if (arg == "--plugins" && hasValue) {
            options.pluginFolder = argv[++i];
        } else if (pyxa_services::IsTrustOption(arg) && hasValue) {
            options.trustedExecutables.push_back(argv[++i]);
        } else if (arg == "--io-frames" && hasValue) {
            if (!ParseCount(argv[++i], 64, pyxa_coreaudio::protocol::kIOMaxFrames, options.io.frames)) {
                Usage();
                return 2;
            }
        } else if (arg == "--input-offset-frames" && hasValue) {
            if (!ParseCount(argv[++i], 0, 12288, options.io.inputOffsetFrames)) {
                Usage();
                return 2;
            }
        } else if (arg == "--client-deadline-cycles" && hasValue) {
            uint32_t cycles = 0;
            if (!ParseCount(argv[++i], 1, 32, cycles)) {
                Usage();
                return 2;
            }
            options.io.clientDeadlineCycles = cycles;
        } else if (arg == "--no-pulse") {
            options.pulseBridge = false;
        } else {
            Usage();
            return 2;
        }
    }
    if (options.trustedExecutables.empty())
        std::fprintf(stderr,
                     "pyxa-audio-server: no application trusted (--trust): commands will be refused\n");

    // Signals are taken by a thread of their own; every other thread blocks them.
    const sigset_t signals = pyxa_services::BlockStopSignals({SIGINT, SIGTERM});

    CFRunLoopRef mainLoop = CFRunLoopGetMain();
    CFRunLoopSourceContext context{};
    context.perform = Stop;
    g_Stop = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(mainLoop, g_Stop, kCFRunLoopDefaultMode);

    std::string error;
    std::unique_ptr<pyxa_audio_server::AudioServer> server =
        pyxa_audio_server::AudioServer::Start(options, &error);
    if (!server) {
        std::fprintf(stderr, "pyxa-audio-server: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "pyxa-audio-server: %zu driver(s) from %s, serving on %s\n", server->DriverCount(),
                 options.pluginFolder.c_str(), server->SocketPath().c_str());

    // Only hands the signal over, so the server is taken down on the main thread. The source stays
    // signalled until the loop performs it, so a signal that comes before CFRunLoopRun still ends
    // the run.
    std::thread waiter([&signals, mainLoop] {
        int which = 0;
        sigwait(&signals, &which);
        CFRunLoopSourceSignal(g_Stop);
        // Signalling a source does not wake a sleeping run loop; without this call the stop would
        // wait for some other event.
        CFRunLoopWakeUp(mainLoop);
    });
    // The main thread runs the main queue, where drivers announce their device lists.
    CFRunLoopRun();
    server.reset();
    waiter.join();
    // Only after the join, since the waiting thread uses g_Stop.
    CFRelease(g_Stop);
    return 0;
}
