// Foundation's thread class: a thread that runs a block (or an overriding `main`), can be asked
// to cancel, and tells whether it runs or has finished. A running thread holds a reference to its
// object, so the creator may release its own at any time.
#pragma once

#include <CoreFoundation/CFRuntime.h>

#include <atomic>
#include <functional>
#include <string>

class NSThread : public NSObject
{
public:
    // initWithBlock:
    static NSRef<NSThread> threadWithBlock(std::function<void()> block);

    // Starts the thread, which runs `main`; once. False when the system could not make a thread.
    virtual bool start();
    // Runs the block; subclasses override it to add work around it.
    virtual void main();

    // Only sets the flag that the body reads with isCancelled.
    void cancel() { m_Cancelled.store(true); }
    bool isCancelled() const { return m_Cancelled.load(); }
    bool isExecuting() const { return m_State.load() == kExecuting; }
    bool isFinished() const { return m_State.load() == kFinished; }
    // The name the thread gets when it starts (at most 15 bytes reach the system).
    void setName(std::string name) { m_Name = std::move(name); }

    CFTypeID typeID() const override;
    const char* className() const override { return "NSThread"; }
    std::string descriptionText() const override;

protected:
    explicit NSThread(std::function<void()> block);
    ~NSThread() override = default;

private:
    enum State
    {
        kNew,
        kExecuting,
        kFinished
    };
    std::function<void()> m_Block;
    std::string m_Name;
    std::atomic<bool> m_Cancelled{false};
    std::atomic<int> m_State{kNew};
};
