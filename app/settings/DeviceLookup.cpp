#include "settings/DeviceLookup.h"

#include "base/QueuedHandOff.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <mutex>

namespace {

// How long the application's end waits for a lookup in progress.
constexpr unsigned long c_EndWaitMs = 10000;

std::atomic<int> g_pending{0};

class CLookupThread
{
public:
    static CLookupThread& Instance()
    {
        // Made on the main thread at the first lookup; ended by the application object's end.
        static CLookupThread* s_instance = new CLookupThread;
        return *s_instance;
    }

    QObject* Worker() { return &m_worker; }

private:
    CLookupThread()
    {
        m_thread.setObjectName(QStringLiteral("Device lookup"));
        m_worker.moveToThread(&m_thread);
        m_thread.start();
        qAddPostRoutine(&CLookupThread::End);
    }

    static void End()
    {
        CLookupThread& self = Instance();
        self.m_thread.quit();
        // A listing blocked in a device's driver must not hold the application's end for ever:
        // the thread is then left as it is (and never destroyed while it runs).
        self.m_thread.wait(c_EndWaitMs);
    }

    QThread m_thread;
    QObject m_worker;
};

} // namespace

int CDeviceLookup::Pending()
{
    return g_pending.load();
}

void CDeviceLookup::Post(QObject* receiver, std::function<void()> work, std::function<void()> done)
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
        [app, key, work = std::move(work), done = std::move(done), guard = std::move(guard)]() mutable {
            base::CQueuedHandOff::Arrived(key);
            work();
            base::CQueuedHandOff handBack(key);
            QMetaObject::invokeMethod(
                app,
                [key, done = std::move(done), guard = std::move(guard)] {
                    base::CQueuedHandOff::Arrived(key);
                    --g_pending;
                    if (!guard->isNull())
                        done();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}
