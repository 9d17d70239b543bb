// Binds the main queue to the Qt event loop: work queued on the main queue runs on the thread of
// the QCoreApplication, inside its event loop (nested loops included). Linked as an object
// library, so that the binding is made whenever a QCoreApplication is built.
#include <dispatch/dispatch_binding.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <mutex>

namespace {

std::mutex g_Mutex;
bool g_Bound = false;

void Wake(void*)
{
    // Under the mutex, so that the application cannot go away between the check and the post.
    std::lock_guard<std::mutex> lock(g_Mutex);
    if (g_Bound)
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { pyxa_dispatch::DrainMainQueue(); }, Qt::QueuedConnection);
}

void Unbind()
{
    {
        std::lock_guard<std::mutex> lock(g_Mutex);
        g_Bound = false;
    }
    pyxa_dispatch::UnbindMainQueue(pyxa_dispatch::kQt);
}

void Bind()
{
    {
        std::lock_guard<std::mutex> lock(g_Mutex);
        g_Bound = true;
    }
    qAddPostRoutine(Unbind);
    pyxa_dispatch::BindMainQueue(pyxa_dispatch::kQt, Wake, nullptr);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(Bind)

bool pyxa_dispatch::IsMainQueueOnQt()
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    return g_Bound;
}
