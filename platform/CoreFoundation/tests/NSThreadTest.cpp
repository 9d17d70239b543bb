#include <Foundation/NSThread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <pthread.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A subclass that adds work around the block, as the platform's subclasses do.
class Wrapped : public NSThread
{
public:
    static NSRef<Wrapped> Make(std::function<void()> block, std::promise<void>* after)
    {
        return NSRef<Wrapped>::adopt(new Wrapped(std::move(block), after));
    }
    void main() override
    {
        NSThread::main();
        m_After->set_value();
    }

private:
    Wrapped(std::function<void()> block, std::promise<void>* after)
        : NSThread(std::move(block)), m_After(after)
    {
    }
    std::promise<void>* m_After;
};

TEST(NSThread, RunsItsBlockOnANamedThreadThatOutlivesTheCreatorsReference)
{
    std::promise<std::string> name;
    std::promise<void> after;
    NSRef<Wrapped> t = Wrapped::Make(
        [&] {
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name.set_value(buffer);
        },
        &after);
    t->setName("pyxa-test-thread");
    EXPECT_FALSE(t->isExecuting());
    EXPECT_TRUE(t->start());
    EXPECT_FALSE(t->start()); // once
    t = nullptr;              // the running thread keeps the object
    auto f = name.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), "pyxa-test-threa"); // the system keeps 15 bytes
    EXPECT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
}

TEST(NSThread, CancelOnlySetsTheFlagTheBodyReads)
{
    std::promise<void> done;
    NSRef<NSThread> t;
    t = NSThread::threadWithBlock([&] {});
    NSThread* raw = t.get();
    NSRef<NSThread> worker = NSThread::threadWithBlock([&done, raw] {
        while (!raw->isCancelled())
            std::this_thread::sleep_for(1ms);
        done.set_value();
    });
    ASSERT_TRUE(worker->start());
    t->cancel();
    EXPECT_TRUE(t->isCancelled());
    EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    for (int i = 0; i < 3000 && !worker->isFinished(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(worker->isFinished());
}

} // namespace
