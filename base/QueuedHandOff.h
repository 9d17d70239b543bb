// Calls handed to another thread through Qt's event queue, made visible to the thread checker.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define PYXA_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PYXA_THREAD_CHECKER 1
#endif
#endif

#ifdef PYXA_THREAD_CHECKER
#include <sanitizer/tsan_interface.h>

extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace base {

// Qt's event queue runs a queued call (a signal to an object of another thread, or invokeMethod
// with Qt::QueuedConnection) after what the posting thread did before posting it, but Qt is not
// built for the thread checker, which cannot see that order and reports races that are not there.
// So, in that build, the posting thread holds one of these while it posts: the key is released,
// and the copies Qt makes of the call and its arguments go unjudged. The queued call's first act,
// on the receiving thread, is Arrived(key). Hold it around the posting only: no slot may run in
// place while it lives, since the writes of that slot would go unjudged too.
class CQueuedHandOff
{
public:
#ifdef PYXA_THREAD_CHECKER
    explicit CQueuedHandOff(const void* key)
    {
        __tsan_release(const_cast<void*>(key));
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    ~CQueuedHandOff()
    {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    }
    static void Arrived(const void* key)
    {
        __tsan_acquire(const_cast<void*>(key));
    }
#else
    explicit CQueuedHandOff(const void*) {}
    static void Arrived(const void*) {}
#endif

    CQueuedHandOff(const CQueuedHandOff&) = delete;
    CQueuedHandOff& operator=(const CQueuedHandOff&) = delete;
};

} // namespace base
