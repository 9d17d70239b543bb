#include "camera_sim/media/LiveMediaSource.h"

#include <algorithm>
#include <chrono>

namespace camera_sim {
namespace media {

CLiveMediaSource::CLiveMediaSource(const SVideoEncoderConfig& video, int audioRate, int audioChannels,
                                   VideoSink videoSink, AudioSink audioSink)
    : m_Video(video), m_Audio(audioRate, audioChannels), m_VideoSink(std::move(videoSink)),
      m_AudioSink(std::move(audioSink))
{
}

CLiveMediaSource::~CLiveMediaSource()
{
    Stop();
}

void CLiveMediaSource::Start()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Thread.joinable() && !m_Stop)
        m_Thread = std::thread(&CLiveMediaSource::Run, this);
}

void CLiveMediaSource::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
        m_Thread.join();
}

void CLiveMediaSource::Run()
{
    using Clock = std::chrono::steady_clock;
    const SVideoEncoderConfig& config = m_Video.Config();
    const auto start = Clock::now();
    uint64_t frames = 0, packets = 0; // encoded so far
    for (;;) {
        // Both streams run from one clock: frame n is due at n/rate, packet m at m*1024/rate.
        const auto videoDue = start + std::chrono::nanoseconds(frames * 1000000000ull *
                                                               config.rateDenominator / config.rateNumerator);
        const auto audioDue = start + std::chrono::nanoseconds(packets * 1024ull * 1000000000ull /
                                                               uint64_t(m_Audio.SampleRate()));
        const auto due = std::min(videoDue, audioDue);
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            if (m_Wake.wait_until(lock, due, [this] { return m_Stop; }))
                return;
        }
        if (videoDue <= audioDue) {
            SAccessUnit au = m_Video.EncodeNext();
            ++frames;
            m_VideoSink(au);
            ++m_VideoSent;
        } else {
            ++packets;
            for (const SAudioPacket& packet : m_Audio.EncodeNext()) {
                m_AudioSink(packet);
                ++m_AudioSent;
            }
        }
    }
}

} // namespace media
} // namespace camera_sim
