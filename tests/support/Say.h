#pragma once

// How the test programs tell their test what happens: one line on standard output, whole and at
// once, from any thread.

#include <cstdio>
#include <mutex>
#include <string>

namespace test_support {

// Held while a line is written; a program that writes lines of its own takes it too.
inline std::mutex& OutputMutex()
{
    static std::mutex mutex;
    return mutex;
}

inline void Say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(OutputMutex());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace test_support
