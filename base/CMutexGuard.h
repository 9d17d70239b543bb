/*
 * Wraps a pthread mutex and adds a guard that locks in its constructor and unlocks in its
 * destructor, also when an exception leaves the scope. A failed init or lock throws, while a
 * failed unlock or destroy stops the process, because both run in destructors, which must not
 * throw. The mutex must outlive its guards, which keep only a reference.
 */
#pragma once

#include <pthread.h>

#include "base/Assert.h"
#include "base/ThreadUtils.h"

namespace utils {

// A plain POSIX mutex with default attributes (not recursive).
class CMutex
{
public:
    CMutex()
    {
        const int rc = pthread_mutex_init(&m_Mutex, nullptr);
        if (rc != 0)
            throw base::CErrnoException("pthread_mutex_init failed", rc);
    }
    ~CMutex()
    {
        const int rc = pthread_mutex_destroy(&m_Mutex);
        PYXA_ASSERT(rc == 0);
        static_cast<void>(rc);
    }
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void Lock()
    {
        const int rc = pthread_mutex_lock(&m_Mutex);
        if (rc != 0)
            throw base::CErrnoException("pthread_mutex_lock failed", rc);
    }
    void Unlock()
    {
        const int rc = pthread_mutex_unlock(&m_Mutex);
        PYXA_ASSERT(rc == 0);
        static_cast<void>(rc);
    }

    pthread_mutex_t* Native() { return &m_Mutex; }

private:
    pthread_mutex_t m_Mutex;
};

// Holds the lock for the lifetime of the guard.
template <class TMutex> class CAutoLock
{
public:
    // If Lock throws, the guard was never constructed, so no Unlock follows.
    explicit CAutoLock(TMutex& mutex) : m_Mutex(mutex) { m_Mutex.Lock(); }
    ~CAutoLock() { m_Mutex.Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    TMutex& m_Mutex;
};

} // namespace utils
