#pragma once

// Writes the report of a crash from inside the handler of the fatal signal.

#include "async_safe.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ucontext.h>

namespace crashpad {
namespace internal {

class CProcessMaps;

struct SReportConfig
{
    const char* newFolder = nullptr;          // ends with "/"
    const char* pendingFolder = nullptr;      // ends with "/"
    const char* const* annotations = nullptr; // "key=value"
    std::size_t annotationCount = 0;
    const char* const* attachments = nullptr; // files whose last lines go into the report
    std::size_t attachmentCount = 0;
};

struct SCrash
{
    int signal = 0;
    const siginfo_t* info = nullptr;
    const ucontext_t* context = nullptr;
};

// Writes a report into the new folder and moves it to the pending folder. Returns false when it
// could not be written; a report cut short by a failing write is still moved, as far as it got.
bool WriteCrashReport(const SReportConfig& config, const SCrash& crash);

// The body of a report (without opening or moving its file), for the writer above and tests.
void WriteReportBody(SafeWriter& out, const char* uuid, const SReportConfig& config, const SCrash& crash,
                     CProcessMaps& maps);

// How many bytes of each attachment's end a report keeps.
constexpr std::size_t c_attachmentTail = 8 * 1024;
// How many frames of the crashing thread's stack, and how far up its stack a scan may look.
constexpr int c_maxFrames = 64;
constexpr std::size_t c_maxScanBytes = 64 * 1024;

} // namespace internal
} // namespace crashpad
