// What a process of the system costs, read from /proc while it runs.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace bench {

// Processor seconds (user and system) a process has used so far; 0 once it is gone.
inline double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')'); // the name may hold spaces and parentheses
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) // state .. cmajflt
        fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Resident memory in kilobytes, and what it is made of: private memory, mapped files, and shared
// memory (the pictures' surfaces); zeros once the process is gone.
struct SResident
{
    long total = 0, anon = 0, file = 0, shmem = 0;
};

inline SResident Resident(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    SResident r;
    const std::pair<const char*, long*> keys[] = {
        {"VmRSS:", &r.total}, {"RssAnon:", &r.anon}, {"RssFile:", &r.file}, {"RssShmem:", &r.shmem}};
    while (std::getline(in, line))
        for (const auto& [key, value] : keys)
            if (line.rfind(key, 0) == 0)
                *value = std::atol(line.c_str() + std::strlen(key));
    return r;
}

} // namespace bench
