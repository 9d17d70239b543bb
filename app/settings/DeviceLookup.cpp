#include "settings/DeviceLookup.h"

#include "base/QueuedHandOff.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// How long the application's end waits for a lookup in progress.
constexpr std::chrono::milliseconds c_EndWait(10000);

std::atomic<int> g_pending{0};

class CLookupThread
{
public:
    // Made on the main thread at the first lookup; ended by the application's end.
    static CLookupThread& Instance()
    {
        if (!s_instance)
            s_instance = new CLookupThread;
        return *s_instance;
    }
    static CLookupThread* IfMade() { return s_instance; }

    QObject* Worker() { return &m_worker; }

    // Whether the thread ended within the bound. A listing blocked in a device's driver must not
    // hold the application's end for ever: the thread is then left as it is (and never destroyed
    // while it runs).
    bool End(std::chrono::milliseconds bound)
    {
        m_thread.quit();
        return m_thread.wait(static_cast<unsigned long>(bound.count()));
    }

private:
    CLookupThread()
    {
        m_thread.setObjectName(QStringLiteral("Device lookup"));
        m_worker.moveToThread(&m_thread);
        m_thread.start();
        qAddPostRoutine([] { s_instance->End(c_EndWait); });
    }

    static CLookupThread* s_instance;
    QThread m_thread;
    QObject m_worker;
};

CLookupThread* CLookupThread::s_instance = nullptr;

} // namespace

int CDeviceLookup::Pending()
{
    return g_pending.load();
}

int CDeviceLookup::Finish(int status, std::chrono::milliseconds bound)
{
    CLookupThread* lookups = CLookupThread::IfMade();
    if (!lookups || lookups->End(bound))
        return status;
    // The process's exit would tear down the libraries the lookup is inside while it runs.
    std::fflush(nullptr);
    std::_Exit(status);
}

namespace {

// What the continuation carries back to the main thread. A continuation that never runs (the
// application ends first) is deleted there too: the hand-off arrived all the same, before the
// result it carries goes.
struct SHandBack
{
    const void* key;
    std::function<void()> done;
    std::shared_ptr<QPointer<QObject>> guard;
    SHandBack(const void* k, std::function<void()> d, std::shared_ptr<QPointer<QObject>> g)
        : key(k), done(std::move(d)), guard(std::move(g))
    {
    }
    SHandBack(SHandBack&&) = default;
    ~SHandBack() { base::CQueuedHandOff::Arrived(key); }
};

} // namespace

void CDeviceLookup::Post(QObject* receiver, std::function<std::function<void()>()> work)
{
    ++g_pending;
    // The guard is made, moved and read on the main thread only; the lookup thread just carries it.
    auto guard = std::make_shared<QPointer<QObject>>(receiver);
    // Both hand-offs go through Qt's event queue, which the thread checker cannot see; the guard's
    // address names them, as it lives until the continuation has run.
    const void* key = guard.get();
    QCoreApplication* app = QCoreApplication::instance();
    QObject* worker = CLookupThread::Instance().Worker();
    base::CQueuedHandOff handOff(key);
    QMetaObject::invokeMethod(
        worker,
        [app, key, work = std::move(work), guard = std::move(guard)]() mutable {
            base::CQueuedHandOff::Arrived(key);
            std::function<void()> done = work();
            base::CQueuedHandOff handBack(key);
            QMetaObject::invokeMethod(
                app,
                [back = SHandBack{key, std::move(done), std::move(guard)}] {
                    base::CQueuedHandOff::Arrived(back.key);
                    --g_pending;
                    if (!back.guard->isNull())
                        back.done();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}
