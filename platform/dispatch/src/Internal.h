// Shared by the layer's sources only.
#pragma once

#include <dispatch/dispatch.h>

#include <string>

namespace pyxa_dispatch {

struct ObjectAccess
{
    static std::atomic<long>& RefCount(dispatch_object_s* o) { return o->m_RefCount; }
    static void MakeConstant(dispatch_object_s* o) { o->m_Constant = true; }
    static bool IsConstant(const dispatch_object_s* o) { return o->m_Constant; }
    static void* Context(dispatch_object_s* o) { return o->m_Context.load(std::memory_order_acquire); }
    static void SetContext(dispatch_object_s* o, void* c)
    {
        o->m_Context.store(c, std::memory_order_release);
    }
    static void Delete(dispatch_object_s* o) { delete o; }
};

// Stops the process on a broken caller contract, as the platform does.
[[noreturn]] void Fatal(const char* what);

uint64_t NowNs();

// Every queue kind.
class Queue : public dispatch_queue_s
{
public:
    explicit Queue(std::string label) : m_Label(std::move(label)) {}
    const char* Label() const { return m_Label.c_str(); }
    // Runs `work` on the queue later. The queue is kept alive until it has run.
    virtual void Enqueue(std::function<void()> work) = 0;
    // Whether the calling thread is running this queue's work right now.
    virtual bool IsCurrent() const;
    virtual void Suspend() {}
    virtual void Resume() {}

private:
    const std::string m_Label;
};

Queue* AsQueue(dispatch_queue_t queue);
// The queue whose work item the calling thread runs; null elsewhere.
Queue* CurrentQueue();
// Marks the calling thread as running `queue`'s work for the lifetime of the object.
class CurrentQueueScope
{
public:
    explicit CurrentQueueScope(Queue* queue);
    ~CurrentQueueScope();

private:
    Queue* m_Previous;
};

void NameThread(const std::string& name);

// Suspension and resumption of sources.
void SuspendSource(dispatch_source_t source);
void ResumeSource(dispatch_source_t source);
bool IsSource(dispatch_object_t object);

} // namespace pyxa_dispatch
