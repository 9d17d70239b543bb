/*
 * Wraps a pthread read-write lock, turning failures to create or take it into exceptions.
 */
#include "utils_CShareableLock.h"

#include "base/Assert.h"
#include "base/ThreadUtils.h"

namespace utils {

CShareableLock::CShareableLock()
{
    // pthread functions return their error code instead of setting errno, so rc is what goes into
    // the exception.
    if (const int rc = pthread_rwlock_init(&m_Lock, nullptr))
        throw base::CErrnoException("pthread_rwlock_init failed", rc);
}

CShareableLock::~CShareableLock()
{
    const int rc = pthread_rwlock_destroy(&m_Lock);
    PYXA_ASSERT(rc == 0);
}

void CShareableLock::Lock()
{
    if (const int rc = pthread_rwlock_wrlock(&m_Lock))
        throw base::CErrnoException("pthread_rwlock_wrlock failed", rc);
}

void CShareableLock::LockShared()
{
    if (const int rc = pthread_rwlock_rdlock(&m_Lock))
        throw base::CErrnoException("pthread_rwlock_rdlock failed", rc);
}

void CShareableLock::Unlock()
{
    const int rc = pthread_rwlock_unlock(&m_Lock);
    // CAutoLockShared calls this from its destructor, where a throw would end the program anyway.
    PYXA_ASSERT(rc == 0);
}

} // namespace utils
