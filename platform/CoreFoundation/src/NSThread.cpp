/*
 * Runs a block on a detached std::thread, moving the state from new through executing to finished
 * and holding a reference to the object while the thread runs.
 */
#include <Foundation/NSThread.h>

#include <pthread.h>
#include <system_error>
#include <thread>

NSRef<NSThread> NSThread::threadWithBlock(std::function<void()> block)
{
    return NSRef<NSThread>::adopt(new NSThread(std::move(block)));
}

NSThread::NSThread(std::function<void()> block) : m_Block(std::move(block)) {}

bool NSThread::start()
{
    int expected = kNew;
    // Only the caller that moves the state out of kNew goes on, so a second start returns false,
    // even after the thread has finished.
    if (!m_State.compare_exchange_strong(expected, kExecuting))
        return false;
    retainObject(); // the thread's own reference, given up when main returns
    try {
        std::thread([this] {
            // Linux allows 16 bytes for a thread name with its terminator, hence 15.
            if (!m_Name.empty())
                pthread_setname_np(pthread_self(), m_Name.substr(0, 15).c_str());
            main();
            m_State.store(kFinished);
            releaseObject();
        }).detach();
    } catch (const std::system_error&) {
        m_State.store(kFinished);
        releaseObject();
        return false;
    }
    return true;
}

void NSThread::main()
{
    if (m_Block)
        m_Block();
}

CFTypeID NSThread::typeID() const
{
    static const CFTypeID id = _CFRuntimeRegisterType("NSThread");
    return id;
}

std::string NSThread::descriptionText() const
{
    return "<NSThread " + (m_Name.empty() ? std::string("(unnamed)") : m_Name) + ">";
}
