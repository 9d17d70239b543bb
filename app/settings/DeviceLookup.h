#pragma once

// Device listings (Qt Multimedia with GStreamer and ALSA, the platform's camera and audio
// clients) and the format questions asked of the devices can take long: a tenth of a second in a
// release build, many seconds under a thread checker. The settings page's preview and meter ask
// them here. Lookups run one after another on a thread of their own, never on the main thread;
// each result is handed to its continuation on the main thread, and dropped there when the object
// that asked is gone by then. A lookup must not touch the asking object: it works on what it
// captured (a catalogue held by shared pointer, names copied).
//
// The thread starts with the first lookup and ends with the application object, or before with
// Finish; a lookup still blocked then is left behind rather than waited for without end.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

class CDeviceLookup
{
public:
    // Runs `work` on the lookup thread, then `done` with its result on the main thread, unless
    // `receiver` (an object of the main thread) was destroyed in between.
    template <class Result>
    static void Run(QObject* receiver, std::function<Result()> work, std::function<void(Result)> done)
    {
        // The result travels inside the continuation, so that only the thread holding it touches it.
        Post(receiver, [work = std::move(work), done = std::move(done)]() mutable -> std::function<void()> {
            return [done = std::move(done), result = work()]() mutable { done(std::move(result)); };
        });
    }

    // Lookups posted and not yet handed back; for tests.
    static int Pending();

    // For the program's end, after its event loop: ends the lookup thread and returns `status`.
    // When a lookup is still blocked after `bound`, the process ends at once with `status` instead,
    // so that its exit does not tear down the libraries under the lookup.
    static int Finish(int status, std::chrono::milliseconds bound = std::chrono::seconds(10));

private:
    // Runs `work` on the lookup thread; what it returns runs on the main thread.
    static void Post(QObject* receiver, std::function<std::function<void()>()> work);
};
