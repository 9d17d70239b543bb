// What a service in the test's own process has mapped of a descriptor's memory: a test sees from
// it whether the service mapped something it was sent, and how.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace test_support {

// How many mappings of the memory behind `fd` this process has (with permissions `perms`, such
// as "r--s"; any when empty).
inline int Mappings(int fd, const std::string& perms = std::string())
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, p, offset, device;
        unsigned long inode = 0;
        if (fields >> range >> p >> offset >> device >> inode && inode == st.st_ino &&
            (perms.empty() || p == perms))
            ++count;
    }
    return count;
}

} // namespace test_support
