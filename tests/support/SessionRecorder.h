#pragma once

// A stream session as its owner sees it, for tests and benchmarks: its control and life-cycle
// signals recorded with their arguments, and a frame observer that records what it hands on
// (pictures with the frame counter read back from them, sound blocks) and its statistics texts.

#include "support/ClientOnThread.h"

#include "streaming/QStreamSession.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// Host nanoseconds on the clock that the session and the camera_sim program read.
int64_t HostNowNs();

// Runs the calling thread's events until `done` holds or the time is up.
bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs);

// Records the session's signals (not the statistics) by name. Requests to the client carry
// "main" or "other" last: the thread they were emitted on. Passwords are not recorded.
void AttachSession(QStreamSession& session, CSignalRecorder& recorder);

class CSessionRecorder : public QStreamSession::IFrameObserver
{
public:
    struct SPicture
    {
        int64_t timestamp = 0;      // 960 kHz ticks, camera clock
        int64_t presentationNs = 0; // host
        int64_t deliveredNs = 0;    // host time of the call
        int width = 0, height = 0;
        int64_t counter = -1; // the frame counter drawn in the picture; -1 unreadable
    };
    struct SSound
    {
        int64_t sampleTime = 0;
        uint64_t hostTime = 0;
        uint64_t frames = 0;
        uint64_t bytes = 0;
        int64_t deliveredNs = 0;
    };

    // Also records the session's statistics texts.
    void Attach(QStreamSession& session);

    void OnVideoFrame(const std::string& id, CVPixelBufferRef pixelBuffer, int64_t timestamp,
                      int64_t presentationNs, uint64_t* dropCount) override;
    void OnAudioFrame(const std::string& id, int64_t sampleTime, uint64_t hostTime, uint64_t frameCount,
                      const float* samples, uint64_t byteCount) override;

    // Waits, bounded, until the predicate over the recorded state holds (called with m held).
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void Clear();

    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<SPicture> pictures;
    std::vector<SSound> sounds;
    std::vector<QString> audioStats;
    QString lastVideoStats, lastSyncStats;
    uint64_t videoStatsCount = 0, syncStatsCount = 0;
    std::string id;
};

// A number after "key=" in a statistics text; `fallback` when the key is missing.
double StatsValue(const QString& text, const QString& key, double fallback = 0);

} // namespace test_support
