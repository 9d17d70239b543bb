// Names the calling thread, for debuggers, profilers and crash reports. The system keeps 15
// characters; longer names are cut for it. Every thread that the media code starts names itself
// through this.
#pragma once

#include <pthread.h>
#include <string>

inline void SetCurrentThreadName(const std::string& name)
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
