/*
 * Records what a stream session emits and delivers, so that a test can wait for it and compare it
 * afterwards. AttachSession turns session signals into named entries with text arguments in a
 * CSignalRecorder. CSessionRecorder collects statistics texts, pictures and sounds under the mutex
 * `m`, and WaitFor sleeps on `cv` until a condition over them holds. The connections name no
 * receiver object, so their handlers run directly in the emitting thread, and a recorder must
 * outlive the session's last signal.
 */
#include "SessionRecorder.h"

#include "camera_sim/media/MediaEncoder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>

#include <mach/mach_time.h>

#include <thread>

namespace test_support {

namespace {

// Tells whether the caller runs in the application object's thread. Called from a handler below,
// it gives the thread that emitted the signal.
QString Where()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread() ? QStringLiteral("main")
                                                                              : QStringLiteral("other");
}

} // namespace

int64_t HostNowNs()
{
    mach_timebase_info_data_t base{};
    mach_timebase_info(&base);
    // Dividing first keeps the product from overflowing, at the cost of the remainder: with a
    // timebase of 125/3, 24,000,000 ticks become 8,000,000 and then 1,000,000,000 ns.
    return int64_t(mach_absolute_time() / base.denom * base.numer);
}

bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is checked before the deadline, so one that already holds succeeds even with a
    // timeout of 0. Events are processed here because slots queued to this thread would not run
    // while it merely slept.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void AttachSession(QStreamSession& s, CSignalRecorder& r)
{
    using S = QStreamSession;
    const auto n = [](auto v) { return QString::number(v); };
    // The texts follow the order of the signal's arguments, but unnamed parameters are left out:
    // here the first string and the frame rate, so a test cannot see those from the entry.
    QObject::connect(
        &s, &S::cameramanConnect,
        [&r, n](QString, uint w, uint h, int enc, uint max, uint min, uint audio, cameraman::SVideoFrameRate,
                bool all) {
            r.Add("cameramanConnect", {n(w), n(h), n(enc), n(max), n(min), n(audio), n(int(all))});
        });
    // The thread is added as the last text, after the format values, so a test can check where the
    // change was emitted.
    QObject::connect(&s, &S::cameramanChangeVideoFormat,
                     [&r, n](uint w, uint h, int enc, uint max, uint min, uint, cameraman::SVideoFrameRate) {
                         r.Add("cameramanChangeVideoFormat", {n(w), n(h), n(enc), n(max), n(min), Where()});
                     });
    QObject::connect(&s, &S::cameramanStartPvtpSession,
                     [&r] { r.Add("cameramanStartPvtpSession", {Where()}); });
    QObject::connect(&s, &S::cameramanStopPvtpSession,
                     [&r] { r.Add("cameramanStopPvtpSession", {Where()}); });
    QObject::connect(&s, &S::sessionConnected, [&r](QString name, std::shared_ptr<wireless::Device>) {
        r.Add("sessionConnected", {name});
    });
    QObject::connect(&s, &S::sessionDisconnected, [&r](QString name, QString error) {
        r.Add("sessionDisconnected", {name, error});
    });
    QObject::connect(&s, &S::sessionReconnecting,
                     [&r](QString name) { r.Add("sessionReconnecting", {name}); });
    QObject::connect(&s, &S::sessionError, [&r](QString name, QString err) {
        r.Add("sessionError", {name, err});
    });
    QObject::connect(&s, &S::sessionAuthorized,
                     [&r, n](QString id, int code, QString msg, QString, bool autoConnect) {
                         r.Add("sessionAuthorized", {id, n(code), msg, n(int(autoConnect))});
                     });
    QObject::connect(&s, &S::sessionShouldDisconnect,
                     [&r](QString id) { r.Add("sessionShouldDisconnect", {id}); });
    // The raw bytes become hex digits, two for each byte, so they can be compared as text.
    QObject::connect(&s, &S::sessionCertificate, [&r](QString name, QByteArray hash) {
        r.Add("sessionCertificate", {name, QString::fromLatin1(hash.toHex())});
    });
    QObject::connect(&s, &S::sessionVideoStarted,
                     [&r, n](QString fw, QString sn, qlonglong type, QString os) {
                         r.Add("sessionVideoStarted", {fw, sn, n(type), os});
                     });
    QObject::connect(&s, &S::sessionVideoStopped,
                     [&r, n](QString fw, QString sn, qlonglong type, QString os, qlonglong duration) {
                         r.Add("sessionVideoStopped", {fw, sn, n(type), os, n(duration)});
                     });
    QObject::connect(&s, &S::lensDataArrived, [&r, n](MftLensSei lens) {
        r.Add("lensDataArrived", {n(lens.focus1), n(lens.focus3), n(lens.zoom3), n(lens.flags)});
    });
    QObject::connect(&s, &S::cropDataArrived, [&r, n](Rectf crop) {
        r.Add("cropDataArrived", {n(crop.x), n(crop.y), n(crop.width), n(crop.height)});
    });
}

void CSessionRecorder::Attach(QStreamSession& session)
{
    // Audio texts are all kept in order; for video and sync only the latest stays, with a count of
    // how many came.
    QObject::connect(&session, &QStreamSession::sessionAudioStats, [this](QString, QString text) {
        std::lock_guard<std::mutex> lock(m);
        audioStats.push_back(text);
        cv.notify_all();
    });
    QObject::connect(&session, &QStreamSession::sessionVideoStats, [this](QString, QString text) {
        std::lock_guard<std::mutex> lock(m);
        lastVideoStats = text;
        ++videoStatsCount;
    });
    QObject::connect(&session, &QStreamSession::sessionSyncStats, [this](QString, QString text) {
        std::lock_guard<std::mutex> lock(m);
        lastSyncStats = text;
        ++syncStatsCount;
        cv.notify_all();
    });
}

void CSessionRecorder::OnVideoFrame(const std::string& from, CVPixelBufferRef buffer, int64_t timestamp,
                                    int64_t presentationNs, uint64_t* dropCount)
{
    SPicture p;
    // Taken before the picture is examined and before the lock, so neither adds to the delivery
    // time.
    p.deliveredNs = HostNowNs();
    p.timestamp = timestamp;
    p.presentationNs = presentationNs;
    p.width = int(CVPixelBufferGetWidth(buffer));
    p.height = int(CVPixelBufferGetHeight(buffer));
    // The counter is read from the pixels of plane 0, which lets a test tell which source frame
    // arrived, whatever its timestamps say.
    p.counter = camera_sim::media::ReadFrameCounter(
        static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
        int(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)), p.width, p.height);
    // The caller may pass null; otherwise it is told that nothing was dropped.
    if (dropCount)
        *dropCount = 0;
    std::lock_guard<std::mutex> lock(m);
    id = from;
    pictures.push_back(p);
    cv.notify_all();
}

void CSessionRecorder::OnAudioFrame(const std::string& from, int64_t sampleTime, uint64_t hostTime,
                                    uint64_t frameCount, const float*, uint64_t byteCount)
{
    // The samples themselves are not kept, only their times and sizes.
    const SSound s{sampleTime, hostTime, frameCount, byteCount, HostNowNs()};
    std::lock_guard<std::mutex> lock(m);
    id = from;
    sounds.push_back(s);
    cv.notify_all();
}

bool CSessionRecorder::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m);
    // `done` runs with `m` held, so it can read the recorded lists directly but must not call
    // Clear or anything else that locks `m`, which would deadlock.
    return cv.wait_for(lock, timeout, done);
}

void CSessionRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(m);
    // The latest video and sync texts, their counts and `id` survive, so a test that waits for new
    // statistics has to compare with the count it saw before.
    pictures.clear();
    sounds.clear();
    audioStats.clear();
}

double StatsValue(const QString& text, const QString& key, double fallback)
{
    // The key must stand at the start or after a space, comma or bracket: in "maxdrift=3,
    // drift=-1.5ms" the key "drift" skips the first and gives -1.5. Group 1 is that separator,
    // group 2 the number; escaping lets a key contain characters that mean something in a pattern.
    const QRegularExpression re(QStringLiteral("(^|[\\s,(])") + QRegularExpression::escape(key) +
                                QStringLiteral("=(-?[0-9.e+]+)"));
    const QRegularExpressionMatch match = re.match(text);
    return match.hasMatch() ? match.captured(2).toDouble() : fallback;
}

} // namespace test_support
