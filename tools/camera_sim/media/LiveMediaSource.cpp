/*
 * Encodes the test picture and the tone in real time on one thread and passes the results to two
 * sinks. The thread works out when the next picture and the next audio block are due, sleeps until
 * the earlier one, encodes it, shifts its time stamp by the stream's base and calls the sink. The
 * stop flag, shared under the mutex, ends that sleep early.
 */
#include "camera_sim/media/LiveMediaSource.h"

#include <algorithm>
#include <chrono>

namespace camera_sim {
namespace media {

CLiveMediaSource::CLiveMediaSource(const SVideoEncoderConfig& video, int audioRate, int audioChannels,
                                   VideoSink videoSink, AudioSink audioSink, SMediaClock clock,
                                   SSyncMarks marks)
    : m_Video(video), m_Audio(audioRate, audioChannels), m_VideoSink(std::move(videoSink)),
      m_AudioSink(std::move(audioSink)), m_MediaClock(std::move(clock)), m_Marks(marks)
{
}

CLiveMediaSource::~CLiveMediaSource()
{
    Stop();
}

void CLiveMediaSource::Start()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // m_Stop is not reset, so a stopped source cannot be started again; a second Start while
    // running does nothing.
    if (!m_Thread.joinable() && !m_Stop)
        m_Thread = std::thread(&CLiveMediaSource::Run, this);
}

// Joins the media thread, so it must not be called from a sink or the metadata callback, which run
// on that thread.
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
    // On a camera clock the streams start at its reading and run at its rate.
    uint64_t videoBase = 0, audioBase = 0;
    double rate = 1.0;
    if (m_MediaClock.cameraNs) {
        const uint64_t hostNs =
            uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
        const int64_t cameraNs = std::max<int64_t>(0, m_MediaClock.cameraNs(hostNs));
        // Converts the reading to ticks: 2 s at a numerator of 30000 gives 60000. The product can
        // exceed 64 bits, hence the 128-bit step.
        videoBase = uint64_t(static_cast<unsigned __int128>(cameraNs) * config.rateNumerator / 1000000000u);
        audioBase =
            uint64_t(static_cast<unsigned __int128>(cameraNs) * uint64_t(m_Audio.SampleRate()) / 1000000000u);
        if (m_MediaClock.rate > 0.5 && m_MediaClock.rate < 2.0)
            rate = m_MediaClock.rate;
    }
    if (m_Marks.everyPictures) {
        const CSyncMarks marks(m_Marks, config.rateNumerator, config.rateDenominator,
                               uint32_t(m_Audio.SampleRate()), videoBase);
        // The encoder's stamps count from 0 but the marks count on the camera clock, so the base
        // is added first.
        m_Audio.SetSilence([marks, audioBase](uint64_t stamp) { return marks.Silent(audioBase + stamp); });
    }
    const auto hostTime = [start, rate](long double cameraNs) {
        return start + std::chrono::nanoseconds(static_cast<int64_t>(cameraNs / rate));
    };
    uint64_t frames = 0, packets = 0; // taken (encoded or skipped) so far
    for (;;) {
        // Both streams run from one clock: frame n is due at n/rate, packet m at m*1024/rate.
        const auto videoDue =
            hostTime(static_cast<long double>(frames) * 1e9L * config.rateDenominator / config.rateNumerator);
        const auto audioDue =
            hostTime(static_cast<long double>(packets) * 1024.0L * 1e9L / m_Audio.SampleRate());
        const auto due = std::min(videoDue, audioDue);
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            if (m_Wake.wait_until(lock, due, [this] { return m_Stop; }))
                return;
        }
        // On a tie, as at the very start, the picture goes first.
        if (videoDue <= audioDue) {
            // A camera whose encoder falls behind drops pictures rather than sending old ones.
            const long double framePeriodNs = 1e9L * config.rateDenominator / config.rateNumerator;
            const long double behindNs =
                static_cast<long double>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - videoDue).count()) *
                rate;
            if (behindNs >= framePeriodNs) {
                // At 30 pictures a second, 80 ms late is 2.4 periods: two pictures are skipped and
                // the third is encoded.
                const uint64_t skipped = static_cast<uint64_t>(behindNs / framePeriodNs);
                m_Video.Skip(static_cast<uint32_t>(skipped));
                // Key frames keep to the sensor's time, not to the count of pictures encoded.
                const uint64_t interval = uint64_t(std::max(1, config.keyInterval));
                // With an interval of 30, skipping 3 from picture 28 leads to 31; 31/30 differs
                // from 28/30, so 31 becomes the key frame in place of the skipped 30.
                if ((frames + skipped) / interval != frames / interval)
                    m_Video.ForceKeyFrame();
                frames += skipped;
            }
            if (m_Metadata) {
                SLensRecord lens;
                SCropRecord crop;
                m_Metadata(lens, crop);
                m_Video.SetLens(lens);
                m_Video.SetCrop(crop);
            }
            SAccessUnit au = m_Video.EncodeNext();
            au.timestamp += videoBase;
            ++frames;
            m_VideoSink(au);
            ++m_VideoSent;
        } else {
            // Counts blocks of 1024 samples for the pacing, however many packets the encoder
            // returns for one.
            ++packets;
            for (SAudioPacket& packet : m_Audio.EncodeNext()) {
                packet.timestamp += audioBase;
                m_AudioSink(packet);
                ++m_AudioSent;
            }
        }
    }
}

} // namespace media
} // namespace camera_sim
