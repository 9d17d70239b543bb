// The main queue on the Qt event loop: work queued from any thread runs on the application's
// thread, also inside a nested event loop.
#include <CoreFoundation/CoreFoundation.h>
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

// What a plug-in loaded into a Qt program schedules on the main run loop runs on Qt's thread,
// though nothing runs that run loop itself.
TEST(MainQueueQt, TheMainRunLoopsTimersFireInTheQtEventLoop)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    struct Fired
    {
        int count = 0;
        QThread* thread = nullptr;
    } fired;
    CFRunLoopTimerContext context{0, &fired, nullptr, nullptr, nullptr};
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
        nullptr, CFAbsoluteTimeGetCurrent() + 0.01, 0.01, 0, 0,
        [](CFRunLoopTimerRef, void* info) {
            auto* f = static_cast<Fired*>(info);
            f->thread = QThread::currentThread();
            if (++f->count == 3)
                QCoreApplication::exit(0);
        },
        &context);
    CFRunLoopAddTimer(CFRunLoopGetMain(), timer, kCFRunLoopCommonModes);
    QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(2); }); // a failure, not a hang
    EXPECT_EQ(app.exec(), 0);
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
    EXPECT_EQ(fired.count, 3);
    EXPECT_EQ(fired.thread, app.thread());
}

} // namespace
