#include <cmio_wire/PacingTrace.h>

#include <mach/mach_time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace cmio_wire {
namespace {

struct STrace
{
    std::mutex mutex;
    FILE* file = nullptr;

    STrace()
    {
        const char* folder = std::getenv("PYXA_PACING_TRACE");
        if (!folder || !*folder)
            return;
        const std::string path = std::string(folder) + "/pacing-" + std::to_string(getpid()) + ".txt";
        file = std::fopen(path.c_str(), "ae");
    }
};

STrace& Trace()
{
    static STrace* trace = new STrace(); // never destroyed: marks may come while the process exits
    return *trace;
}

} // namespace

void PacingMark(const char* stage, int64_t presentationNs)
{
    STrace& t = Trace();
    if (!t.file)
        return;
    const uint64_t now = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
    std::lock_guard<std::mutex> lock(t.mutex);
    std::fprintf(t.file, "%s %lld %llu\n", stage, static_cast<long long>(presentationNs),
                 static_cast<unsigned long long>(now));
    std::fflush(t.file);
}

} // namespace cmio_wire
