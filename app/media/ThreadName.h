// Names the calling thread. The system keeps 15 characters; longer names are cut for it.
#pragma once

#include <pthread.h>
#include <string>

inline void SetCurrentThreadName(const std::string& name)
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
