#pragma once

// A read-write lock and its two scope guards. Taking the lock can fail (the system's error is
// raised as base::CErrnoException); releasing or destroying it cannot, short of a broken program,
// which stops the process.

#include "base/CMutexGuard.h"

#include <pthread.h>

namespace utils {

class CShareableLock
{
public:
    CShareableLock();
    ~CShareableLock();
    CShareableLock(const CShareableLock&) = delete;
    CShareableLock& operator=(const CShareableLock&) = delete;

    void Lock();
    void LockShared();
    void Unlock();

private:
    pthread_rwlock_t m_Lock;
};

// utils::CAutoLock (base/CMutexGuard.h) holds it exclusive for its scope.

// Holds the lock shared for its scope.
class CAutoLockShared
{
public:
    explicit CAutoLockShared(CShareableLock& lock) : m_Lock(lock) { m_Lock.LockShared(); }
    ~CAutoLockShared() { m_Lock.Unlock(); }
    CAutoLockShared(const CAutoLockShared&) = delete;
    CAutoLockShared& operator=(const CAutoLockShared&) = delete;

private:
    CShareableLock& m_Lock;
};

} // namespace utils
