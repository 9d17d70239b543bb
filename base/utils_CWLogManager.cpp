#include "base/utils_CWLogManager.h"

#include <string>

#include "base/Assert.h"
#include "base/CMutexGuard.h"
#include "base/base_AppendStringToWideString.h"

namespace {

class CLogObserver final : public utils::CWLogManager::IObserver
{
public:
    constexpr CLogObserver() noexcept = default;
    void MakeRecord(logrec, const wchar_t*, unsigned long) override {}
    void Flush() override {}
};

// Both are constant-initialised, so a log call made while other translation units run their
// static initialisers finds the empty observer already in place.
CLogObserver g_EmptyLogObserver;
utils::CWLogManager::IObserver* g_pWLogObserver = &g_EmptyLogObserver;

// Created on first use and never destroyed: records logged from other static constructors or
// destructors, or by threads still running at exit, must still find a valid lock.
utils::CMutex& LoggerLock()
{
    static utils::CMutex* const s_lock = new utils::CMutex();
    return *s_lock;
}

// Makes sure the lock exists before the entry point, so that a failing pthread_mutex_init ends
// the program at start rather than at some later log call.
const bool g_LoggerLockReady = (LoggerLock(), true);

} // namespace

extern "C" void strnlog(logrec level, const char* text, unsigned long length)
{
    try {
        std::wstring wide;
        wide.reserve(length);
        if (text != nullptr)
            base::AppendStringToWideStringLenient(wide, text, length);
        utils::CAutoLock<utils::CMutex> lock(LoggerLock());
        g_pWLogObserver->MakeRecord(level, wide.c_str(), static_cast<unsigned long>(wide.size()));
    } catch (...) {
        // The log call is used from destructors, slots and C callbacks: a record that cannot be
        // delivered is dropped rather than taking its caller down.
    }
}

namespace utils {

CWLogManager::CWLogManager(IObserver* observer)
{
    PYXA_ASSERT(observer != nullptr);
    CAutoLock<CMutex> lock(LoggerLock());
    PYXA_ASSERT(g_pWLogObserver == &g_EmptyLogObserver);
    g_pWLogObserver = observer;
}

CWLogManager::~CWLogManager()
{
    CAutoLock<CMutex> lock(LoggerLock());
    g_pWLogObserver = &g_EmptyLogObserver;
}

} // namespace utils
