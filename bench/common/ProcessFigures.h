// What a process of the system costs, read from /proc while it runs.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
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

// Resident kilobytes of the picture surfaces a process maps, each surface counted once: a process
// that reads its own pictures back (the settings page's preview) maps some twice, and RssShmem
// counts every mapping.
inline long SurfaceKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::map<std::string, long> byInode;
    std::string inode;
    bool surface = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, node, name;
        if (line.find('-') < line.find(' ') && fields >> range >> perms >> offset >> device >> node) {
            std::getline(fields, name);
            surface = name.find("/memfd:pyxa-pixelbuffer") != std::string::npos;
            inode = node;
        } else if (surface && line.rfind("Rss:", 0) == 0) {
            long& kb = byInode[inode];
            kb = std::max(kb, std::atol(line.c_str() + 4));
        }
    }
    long total = 0;
    for (const auto& entry : byInode)
        total += entry.second;
    return total;
}

} // namespace bench
