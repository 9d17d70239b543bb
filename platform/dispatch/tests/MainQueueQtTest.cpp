// The main queue on the Qt event loop: work queued from any thread runs on the application's
// thread, also inside a nested event loop.
#include <dispatch/dispatch.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(MainQueueQt, WorkFromOtherThreadsRunsOnTheQtMainThreadInANestedLoop)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    QEventLoop nested;
    QTimer::singleShot(20000, &nested, [&] { nested.exit(2); }); // a failure, not a hang
    QThread* ranOn = nullptr;
    int order = 0, first = 0, second = 0;
    std::thread worker([&] {
        dispatch_async(dispatch_get_main_queue(), [&] { first = ++order; });
        dispatch_async(dispatch_get_main_queue(), [&] {
            second = ++order;
            ranOn = QThread::currentThread();
            nested.exit(0);
        });
    });
    EXPECT_EQ(nested.exec(), 0);
    worker.join();
    EXPECT_EQ(ranOn, app.thread());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

} // namespace
