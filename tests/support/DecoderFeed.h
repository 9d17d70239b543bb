/*
 * Holds one video and one audio decoder behind a mutex and hands them copies of the received
 * frames. Frames that come before Connect or after Reset find no decoder and are dropped. The
 * decoders report straight to the observers given at construction, which are not owned and must
 * outlive them. Observers must not call back into the feed during a push, because the mutex is not
 * recursive.
 */
#pragma once

// The stream session's decoder side as the end-to-end tests need it: decoders of the announced
// codec are made when the receiver connects, and received frames are pushed into them.

#include "media/decoders/AudioDecoder.h"
#include "media/decoders/VideoDecoder.h"
#include "media/pvtp/UDPReceiver.h"

#include <memory>
#include <mutex>
#include <string>

class CDecoderFeed
{
public:
    CDecoderFeed(IVideoDecoderObserver* video, IAudioDecoderObserver* audio, std::string logName)
        : m_VideoObserver(video), m_AudioObserver(audio), m_LogName(std::move(logName))
    {
    }
    ~CDecoderFeed() { Reset(); }

    void Connect(uint32_t codec, uint32_t videoNum, uint32_t videoDen, uint32_t audioNum, uint32_t audioDen,
                 uint8_t channels)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Another codec makes no video decoder and leaves m_Video as it was; audio is set up
        // whatever the codec.
        if (codec == pvtp::kCodecH264)
            m_Video = std::make_unique<CVideoDecoderH264IOS>(m_VideoObserver, videoNum, videoDen);
        else if (codec == pvtp::kCodecH265)
            m_Video = std::make_unique<CVideoDecoderH265IOS>(m_VideoObserver, videoNum, videoDen);
        m_Audio = std::make_unique<AudioDecoderAAC2PCMIOS>(m_AudioObserver, audioNum, audioDen, channels,
                                                           m_LogName);
    }
    void PushVideo(const CEncodedFrame& frame)
    {
        // The decoder takes a shared frame, while the receiver only lends a reference, hence the
        // copy. It is made before locking to keep the locked part short.
        auto copy =
            std::make_shared<CEncodedFrame>(frame.GetTimestamp(), frame.GetPayload(), frame.IsKeyFrame());
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Video)
            m_Video->PushFrame(copy);
    }
    void PushAudio(const CEncodedFrame& frame)
    {
        // Each audio frame is marked as a key frame.
        auto copy = std::make_shared<CEncodedFrame>(frame.GetTimestamp(), frame.GetPayload(), true);
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Audio)
            m_Audio->PushFrame(copy);
    }
    // Ends the decoders before their observers go.
    void Reset()
    {
        // A push under way on another thread finishes before the decoders are destroyed.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Video.reset();
        m_Audio.reset();
    }

private:
    IVideoDecoderObserver* m_VideoObserver;
    IAudioDecoderObserver* m_AudioObserver;
    const std::string m_LogName;
    std::mutex m_Mutex;
    std::unique_ptr<IVideoDecoder> m_Video;
    std::unique_ptr<AudioDecoderAAC2PCMIOS> m_Audio;
};
