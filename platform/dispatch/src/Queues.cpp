// Serial queues, the global pool, the main queue and the calls that submit work.
#include "Internal.h"

#include <dispatch/dispatch_binding.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pyxa_dispatch {

namespace {
// The queue whose item this thread is running, or null outside items. It is per thread, so it
// needs no lock.
thread_local Queue* t_current = nullptr;
} // namespace

// Keeping the previous queue lets scopes nest: a serial item that calls dispatch_sync on a global
// queue is back under its own queue afterwards.
CurrentQueueScope::CurrentQueueScope(Queue* queue) : m_Previous(t_current)
{
    t_current = queue;
}

CurrentQueueScope::~CurrentQueueScope()
{
    t_current = m_Previous;
}

Queue* CurrentQueue()
{
    return t_current;
}

bool Queue::IsCurrent() const
{
    return t_current == this;
}

Queue* AsQueue(dispatch_queue_t queue)
{
    if (!queue)
        Fatal("null dispatch queue");
    return static_cast<Queue*>(queue);
}

namespace {

// One worker thread that runs the queue's items in order. The worker keeps only the shared
// state, so the queue object may go away (even on the worker itself) while the thread ends.
class SerialQueue final : public Queue
{
public:
    explicit SerialQueue(std::string label) : Queue(std::move(label)), m_State(std::make_shared<State>())
    {
        // The thread shares ownership of the state but holds the queue only as a plain pointer. A
        // counted reference here would keep an idle queue alive for ever.
        m_Thread = std::thread([state = m_State, self = this, name = std::string(Label())] {
            NameThread(name.empty() ? "dispatch" : name);
            Run(*state, self);
        });
        // Set before the constructor returns, and so before any item can lead the worker into the
        // destructor.
        m_Worker = m_Thread.get_id();
    }

    ~SerialQueue() override
    {
        {
            std::lock_guard<std::mutex> lock(m_State->mutex);
            m_State->stop = true;
        }
        m_State->wake.notify_all();
        // The last reference may be dropped by the worker itself in Run. A thread cannot join
        // itself, so it is detached there and ends when it next sees stop. On other threads, join
        // waits for the worker to finish.
        if (std::this_thread::get_id() == m_Worker)
            m_Thread.detach();
        else
            m_Thread.join();
    }

    void Enqueue(std::function<void()> work) override
    {
        // Taken before the item becomes visible: the worker could otherwise run it and release the
        // queue before this reference was counted. Run gives it back after the item.
        dispatch_retain(this);
        {
            std::lock_guard<std::mutex> lock(m_State->mutex);
            m_State->items.push_back(std::move(work));
        }
        m_State->wake.notify_one();
    }

    void Suspend() override
    {
        // Takes effect between items: one that is already running finishes, and later ones stay
        // queued until the count is back to 0.
        std::lock_guard<std::mutex> lock(m_State->mutex);
        ++m_State->suspended;
    }

    void Resume() override
    {
        {
            std::lock_guard<std::mutex> lock(m_State->mutex);
            if (m_State->suspended == 0)
                Fatal("over-resume of a dispatch queue");
            --m_State->suspended;
        }
        m_State->wake.notify_one();
    }

private:
    // What the worker and the queue object share. The mutex guards the other fields, and the
    // worker's shared_ptr keeps it all valid after the queue is deleted.
    struct State
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> items;
        int suspended = 0;
        bool stop = false;
    };

    static void Run(State& state, SerialQueue* self)
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        for (;;) {
            state.wake.wait(lock,
                            [&] { return state.stop || (!state.items.empty() && state.suspended == 0); });
            if (state.stop)
                return;
            // The item leaves the deque before the lock is dropped and runs unlocked, so it may
            // submit to or suspend its own queue.
            std::function<void()> work = std::move(state.items.front());
            state.items.pop_front();
            lock.unlock();
            {
                CurrentQueueScope scope(self);
                work();
                // Destroys the item's captures while the thread still counts as running this
                // queue, and before the queue's reference is given up.
                work = nullptr;
            }
            // May destroy the queue; only the state is touched from here on.
            dispatch_release(self);
            // If the release destroyed the queue, stop is now set and the wait returns at once,
            // without touching self again.
            lock.lock();
        }
    }

    std::shared_ptr<State> m_State;
    std::thread m_Thread;
    std::thread::id m_Worker;
};

// The pool behind every global queue: a few threads, started as work arrives.
class Pool
{
public:
    static Pool& Get()
    {
        static Pool* pool = new Pool(); // never destroyed: its threads may run at exit
        return *pool;
    }

    void Enqueue(Queue* queue, std::function<void()> work)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Items.push_back({queue, std::move(work)});
        // Threads are added only when none is idle and the limit is not reached; otherwise the
        // item stays in m_Items until a thread takes it. Pool threads never exit, so m_Threads
        // only grows.
        if (m_Idle == 0 && m_Threads < m_Max) {
            ++m_Threads;
            std::thread([this, n = m_Threads] {
                NameThread("dispatch-pool-" + std::to_string(n));
                Run();
            }).detach();
        }
        m_Wake.notify_one();
    }

private:
    // Between 2 and 8 threads: one core gives 2, sixteen give 8, and an unknown count, reported as
    // 0, gives 2.
    Pool() : m_Max(std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8)) {}

    void Run()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;) {
            // Changed only with the mutex held, so Enqueue reads a count that matches the threads
            // in the wait.
            ++m_Idle;
            m_Wake.wait(lock, [&] { return !m_Items.empty(); });
            --m_Idle;
            auto item = std::move(m_Items.front());
            m_Items.pop_front();
            lock.unlock();
            {
                // Threads are shared by the global queues, so each item carries its queue for the
                // label lookup. The plain pointer is enough because those queues are constant.
                CurrentQueueScope scope(item.first);
                item.second();
                item.second = nullptr;
            }
            lock.lock();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::deque<std::pair<Queue*, std::function<void()>>> m_Items;
    const int m_Max;
    int m_Threads = 0;
    int m_Idle = 0;
};

class GlobalQueue final : public Queue
{
public:
    explicit GlobalQueue(std::string label) : Queue(std::move(label)) { ObjectAccess::MakeConstant(this); }
    void Enqueue(std::function<void()> work) override { Pool::Get().Enqueue(this, std::move(work)); }
    bool IsCurrent() const override { return false; } // several threads run it at once
};

class MainQueue final : public Queue
{
public:
    MainQueue() : Queue("main") { ObjectAccess::MakeConstant(this); }

    static MainQueue& Get()
    {
        static MainQueue* queue = new MainQueue();
        return *queue;
    }

    void Enqueue(std::function<void()> work) override
    {
        MainQueueWake wake = nullptr;
        void* context = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Items.push_back(std::move(work));
            // One wake covers every item added until Drain clears the flag: three submissions in a
            // row call the loop once. With no loop bound, items wait for Bind or RunForever.
            if (!m_WakePending && !m_Bindings.empty()) {
                m_WakePending = true;
                // The map is ordered by priority, so its last entry is the highest: kQt (2) wins
                // over kRunLoop (1).
                wake = m_Bindings.rbegin()->second.first;
                context = m_Bindings.rbegin()->second.second;
            }
            // For RunForever, which waits on this condition and has no wake function.
            m_Added.notify_all();
        }
        // Called without the mutex, since a wake function may take locks of its own or come
        // straight back to this queue.
        if (wake)
            wake(context);
    }

    bool IsCurrent() const override
    {
        // The main thread outside any item also counts as current, because a dispatch_sync there
        // would block the very thread that has to drain the queue.
        return Queue::IsCurrent() || (CurrentQueue() == nullptr && IsMainThread());
    }

    void Bind(int priority, MainQueueWake wake, void* context)
    {
        bool wakeNow = false;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Bindings[priority] = {wake, context};
            // Only a binding that is now the highest is called. It is called even if a wake is
            // pending, as that one may have gone to the loop it replaces.
            if (!m_Items.empty() && m_Bindings.rbegin()->first == priority) {
                m_WakePending = true;
                wakeNow = true;
            }
        }
        if (wakeNow)
            wake(context);
    }

    int Binding()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Bindings.empty() ? 0 : m_Bindings.rbegin()->first;
    }

    void Unbind(int priority)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Bindings.erase(priority);
        // The next binding must hear of work that is already waiting.
        m_WakePending = false;
    }

    void Drain()
    {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_WakePending = false;
            // Takes the present items as one batch. What they submit goes to the next drain, so an
            // item that keeps resubmitting itself cannot hold the main loop here.
            batch.swap(m_Items);
        }
        CurrentQueueScope scope(this);
        for (auto& work : batch) {
            work();
            work = nullptr;
        }
        MainQueueWake wake = nullptr;
        void* context = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // Enqueue normally sends the wake for items added during the batch. This catches those
            // whose pending mark was cleared by Unbind while another loop is still bound.
            if (!m_Items.empty() && !m_WakePending && !m_Bindings.empty()) {
                m_WakePending = true;
                wake = m_Bindings.rbegin()->second.first;
                context = m_Bindings.rbegin()->second.second;
            }
        }
        if (wake)
            wake(context);
    }

    [[noreturn]] void RunForever()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_Mutex);
                // The lock covers only the wait: Drain locks the same mutex, which is not
                // recursive.
                m_Added.wait(lock, [&] { return !m_Items.empty(); });
            }
            Drain();
        }
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Added;
    std::deque<std::function<void()>> m_Items;
    std::map<int, std::pair<MainQueueWake, void*>> m_Bindings;
    bool m_WakePending = false;
};

struct Attr
{
};
// Only its address is used, as a non-null attribute handle; queue creation ignores attributes.
const Attr g_Attr;

// Runs the work to its end before returning. For serial and main queues it submits a wrapper that
// sets a flag, then blocks until the flag is set, so items queued earlier run first.
void RunAndSignal(dispatch_queue_t queue, std::function<void()> work)
{
    Queue* q = AsQueue(queue);
    if (dynamic_cast<GlobalQueue*>(q)) {
        // As the platform does for concurrent queues: on the calling thread.
        CurrentQueueScope scope(q);
        work();
        return;
    }
    if (q->IsCurrent())
        Fatal("dispatch_sync on the queue that is running the caller");
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // Capturing locals by reference works because this frame stays until finished is set.
    q->Enqueue([&] {
        work();
        // The lock is held across the notify, so the waiter cannot return and destroy the
        // condition variable before the notify is done.
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return finished; });
}

} // namespace

void BindMainQueue(int priority, MainQueueWake wake, void* context)
{
    MainQueue::Get().Bind(priority, wake, context);
}

void UnbindMainQueue(int priority)
{
    MainQueue::Get().Unbind(priority);
}

int MainQueueBinding()
{
    return MainQueue::Get().Binding();
}

void DrainMainQueue()
{
    MainQueue::Get().Drain();
}

} // namespace pyxa_dispatch

using namespace pyxa_dispatch;

extern "C" {

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t)
{
    return new SerialQueue(label ? label : "");
}

dispatch_queue_t dispatch_queue_create_with_target(const char* label, dispatch_queue_attr_t attr,
                                                   dispatch_queue_t)
{
    return dispatch_queue_create(label, attr);
}

dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t, qos_class_t, int)
{
    return reinterpret_cast<dispatch_queue_attr_t>(&g_Attr);
}

dispatch_queue_attr_t dispatch_queue_attr_make_with_autorelease_frequency(dispatch_queue_attr_t,
                                                                          dispatch_autorelease_frequency_t)
{
    return reinterpret_cast<dispatch_queue_attr_t>(&g_Attr);
}

dispatch_queue_global_t dispatch_get_global_queue(long identifier, unsigned long)
{
    // Built once, on the first call, and never deleted. The switch below relies on this order.
    static GlobalQueue* const queues[] = {
        new GlobalQueue("global.user-interactive"), new GlobalQueue("global.user-initiated"),
        new GlobalQueue("global.default"), new GlobalQueue("global.utility"),
        new GlobalQueue("global.background")};
    // Accepts both quality-of-service classes and the older priorities, whose values do not
    // overlap. Priority 0, QOS_CLASS_DEFAULT and unknown identifiers get the default queue.
    switch (identifier) {
    case QOS_CLASS_USER_INTERACTIVE:
        return queues[0];
    case QOS_CLASS_USER_INITIATED:
    case DISPATCH_QUEUE_PRIORITY_HIGH:
        return queues[1];
    case QOS_CLASS_UTILITY:
    case DISPATCH_QUEUE_PRIORITY_LOW:
        return queues[3];
    case QOS_CLASS_BACKGROUND:
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND:
        return queues[4];
    default:
        return queues[2];
    }
}

dispatch_queue_main_t dispatch_get_main_queue(void)
{
    return &MainQueue::Get();
}

const char* dispatch_queue_get_label(dispatch_queue_t queue)
{
    if (queue == DISPATCH_CURRENT_QUEUE_LABEL) {
        Queue* current = CurrentQueue();
        // Outside an item the answer is "", even on the main thread.
        return current ? current->Label() : "";
    }
    return AsQueue(queue)->Label();
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block)
{
    if (!block)
        Fatal("dispatch_async without a block");
    AsQueue(queue)->Enqueue(std::move(block));
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work)
{
    if (!work)
        Fatal("dispatch_async_f without a function");
    // The context is passed on as a bare pointer, so it must stay valid until the work has run.
    AsQueue(queue)->Enqueue([context, work] { work(context); });
}

void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block)
{
    if (!block)
        Fatal("dispatch_sync without a block");
    RunAndSignal(queue, std::move(block));
}

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work)
{
    RunAndSignal(queue, [context, work] { work(context); });
}

void dispatch_main(void)
{
    MainQueue::Get().RunForever();
}

} // extern "C"
