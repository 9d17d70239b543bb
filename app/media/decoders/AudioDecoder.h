// The AAC audio decoder: encoded packets in, interleaved 32-bit float PCM blocks out, on a worker
// thread of its own.
#pragma once

#include "media/LogEntity.h"
#include "media/MediaFrames.h"

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class IAudioDecoderObserver
{
public:
    virtual ~IAudioDecoderObserver() = default;
    virtual void audioDecoderOnStarted() = 0;
    // Called on the decoder's worker thread.
    virtual void audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>& frame) = 0;
    virtual void audioDecoderFailed(int code) = 0;
};

class IAudioDecoder : private ILogEntity
{
public:
    IAudioDecoder(const std::string& name, const std::string& kind) : ILogEntity(name, kind) {}
    ~IAudioDecoder() override = default;
    virtual void PushFrame(const std::shared_ptr<CEncodedFrame>& frame) = 0;

protected:
    using ILogEntity::GetName;
    using ILogEntity::GetPrefix;
};

class AudioDecoderAAC2PCM : public IAudioDecoder
{
public:
    AudioDecoderAAC2PCM(IAudioDecoderObserver* observer, uint32_t rateNumerator, uint32_t rateDenominator,
                        uint32_t channels, const std::string& name, const std::string& kind);
    void PushFrame(const std::shared_ptr<CEncodedFrame>&) override {}

    const AudioStreamBasicDescription& GetStreamDescription() const { return m_Description; }

protected:
    AudioStreamBasicDescription m_Description{};
    IAudioDecoderObserver* const m_Observer;
    const uint32_t m_RateNumerator;
};

class AVAudioConverter;
class AVAudioPCMBuffer;
class AVAudioCompressedBuffer;
class AVAudioFormat;

class AudioDecoderAAC2PCMIOS : public AudioDecoderAAC2PCM
{
public:
    // A description the decoder cannot work with (rate or channel count 0) is refused: the
    // decoder then writes an error line, starts no worker and ignores the frames pushed to it.
    AudioDecoderAAC2PCMIOS(IAudioDecoderObserver* observer, uint32_t rateNumerator, uint32_t rateDenominator,
                           uint32_t channels, const std::string& name);
    ~AudioDecoderAAC2PCMIOS() override;

    void PushFrame(const std::shared_ptr<CEncodedFrame>& frame) override;

    // Packets larger than the converter's 4096-byte input buffer, skipped.
    uint64_t GetOversizedPacketCount() const { return m_Oversized.load(); }
    // Frames given up because the worker fell more than two seconds behind.
    uint64_t GetBacklogDropCount() const { return m_BacklogDrops.load(); }
    // The description as completed by Core Media at worker start.
    AudioStreamBasicDescription GetCompletedStreamDescription();

private:
    void Run();

    AudioStreamBasicDescription m_Completed{};
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::deque<std::shared_ptr<CEncodedFrame>> m_Queue;
    bool m_Stop = false;
    size_t m_MaxQueued = 0;
    std::atomic<uint64_t> m_Oversized{0};
    std::atomic<uint64_t> m_BacklogDrops{0};
    std::thread m_Thread;
};
