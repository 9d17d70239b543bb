#pragma once

#include "camera_sim/media/MediaEncoder.h"
#include "camera_sim/media/SyncMarks.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace camera_sim {
namespace media {

// The camera clock that the media follows: its time in nanoseconds at a host time, and how many
// of its nanoseconds pass per host nanosecond. Without one, time stamps count from 0 at the
// nominal rates.
struct SMediaClock
{
    std::function<int64_t(uint64_t hostNs)> cameraNs;
    double rate = 1.0;
};

// The camera's live media: encodes the test picture and the tone on a thread of its own, paced
// in real time, and hands each access unit and AAC packet to the sinks (the PVTP sender).
class CLiveMediaSource
{
public:
    using VideoSink = std::function<void(const SAccessUnit&)>;
    using AudioSink = std::function<void(const SAudioPacket&)>;

    // With a camera clock, time stamps count on it from its reading at Start, and the media is
    // paced by it, as a camera's own clock paces its sensor and microphone. With sync marks the
    // tone falls silent where the marked pictures were taken.
    CLiveMediaSource(const SVideoEncoderConfig& video, int audioRate, int audioChannels, VideoSink videoSink,
                     AudioSink audioSink, SMediaClock clock = {}, SSyncMarks marks = {});
    ~CLiveMediaSource();
    CLiveMediaSource(const CLiveMediaSource&) = delete;
    CLiveMediaSource& operator=(const CLiveMediaSource&) = delete;

    // The lens and crop records of each picture, as the camera holds them when it takes it; called
    // on the media thread. Set before Start; without it every picture carries the defaults.
    using Metadata = std::function<void(SLensRecord& lens, SCropRecord& crop)>;
    void SetMetadata(Metadata metadata) { m_Metadata = std::move(metadata); }

    void Start();
    // Stops after the access unit or packet in hand; the sinks are not called afterwards.
    void Stop();

    uint32_t VideoFramesSent() const { return m_VideoSent.load(); }
    uint32_t AudioPacketsSent() const { return m_AudioSent.load(); }
    const CAudioEncoder& Audio() const { return m_Audio; }

private:
    void Run();

    CVideoEncoder m_Video;
    CAudioEncoder m_Audio;
    VideoSink m_VideoSink;
    AudioSink m_AudioSink;
    Metadata m_Metadata;
    SMediaClock m_MediaClock;
    SSyncMarks m_Marks;
    std::atomic<uint32_t> m_VideoSent{0};
    std::atomic<uint32_t> m_AudioSent{0};
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Stop = false;
    std::thread m_Thread;
};

} // namespace media
} // namespace camera_sim
