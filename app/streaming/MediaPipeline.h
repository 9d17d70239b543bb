// The media side of one camera's stream, without Qt: the PVTP receiver and the clock probe while
// the camera streams, the decoders made for each stream description, the clock filter, both
// timelines and their counters. Decoded pictures and sound are placed on the host's time line and
// handed to the frame observer; the camera's picture records and the statistics snapshots go to
// the listener. Nothing else leaves it.
//
// Threads. Start, Stop, ResetForReconnection, ReleaseStreams and the destructor run on the
// owner's thread (the session's main thread). The receiver calls in on its receive and notifier
// threads, each decoder on its worker and output threads, the clock probe on its reading thread.
// The pipeline's own hold thread hands held video frames to the decoder when they fall due.
// SetLatency, SetHevc, ResetCounters, TakeBitrate and State may be called from any thread.
//
// Ordering and locks. The description lock serialises the description steps (the receiver's two
// threads may both run them); no decoder thread takes it, so a decoder is ended (its threads
// joined) while it is held. The hold lock guards the held video frames and is held while they are
// pushed, so that the receiver's thread and the hold thread cannot reorder them; it is taken after
// the description lock and before the video lock, and those three are the only locks held while
// another is taken. The video lock guards the description, the video decoder and the bit-rate
// counter; the audio lock the audio decoder; each timeline with its counters has its own lock, and
// the clock filter its own. No lock is held while the frame observer or the listener is called.
//
// Time. Host nanoseconds from the host-clock layer (CMachClock over mach_absolute_time), which a
// test drives through mach/mach_time_hook.h; the 960 kHz line starts at the configured base.
//
// Trust. The stream is outside input: a description that cannot be timed makes no decoders, and
// packets then go nowhere.
//
// Ownership. The frame observer and the listener must outlive the pipeline. The destructor ends
// the receiver, the decoders and the clock probe, joining their threads, so that no call follows
// it.
#pragma once

#include "streaming/ClockFilter.h"
#include "streaming/DecodeHold.h"
#include "streaming/MediaTimelines.h"
#include "streaming/StreamStatistics.h"
#include "streaming/StreamTiming.h"

#include "media/MachClock.h"
#include "media/RateMeters.h"
#include "media/SynchroPacketsManager.h"
#include "media/decoders/AudioDecoder.h"
#include "media/decoders/VideoDecoder.h"
#include "media/pvtp/MediaReceiver.h"
#include "media/sei/SeiRecords.h"

#include <CoreVideo/CoreVideo.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CUDPReceiver;

namespace streaming {

// Takes the decoded media, on the decoders' output threads and never under a pipeline lock.
// Implemented by the sessions manager.
class IFrameObserver
{
public:
    // One picture: its time on the 960 kHz line (camera clock) and its presentation time in host
    // nanoseconds, the latency included. The pixel buffer is valid during the call. The observer
    // writes the virtual camera's drop count into *dropCount.
    virtual void OnVideoFrame(const std::string& id, CVPixelBufferRef pixelBuffer, int64_t timestamp,
                              int64_t presentationNs, uint64_t* dropCount) = 0;
    // One block of interleaved stereo 32-bit floats: its first sample on the output sample line
    // plus the latency in samples, its start in host clock ticks, its frame and byte counts.
    virtual void OnAudioFrame(const std::string& id, int64_t sampleTime, uint64_t hostTime,
                              uint64_t frameCount, const float* samples, uint64_t byteCount) = 0;

protected:
    ~IFrameObserver() = default;
};

class CMediaPipeline : public IMediaReceiverObserver,
                       public IVideoDecoderObserver,
                       public IAudioDecoderObserver,
                       public SynchroPacketsManagerObserver
{
public:
    // What the pipeline reports besides the media; called on the thread that found it (receiver,
    // decoder output, clock probe), never under a pipeline lock.
    class IListener
    {
    public:
        // The camera's lens and crop records of each video packet (zero when it has none).
        virtual void OnPictureRecords(const MftLensSei& lens, const Rectf& crop) = 0;
        virtual void OnVideoStatistics(const SVideoSnapshot& snapshot) = 0;
        virtual void OnAudioStatistics(const SAudioSnapshot& snapshot) = 0;
        virtual void OnSyncStatistics(const SSyncSnapshot& snapshot) = 0;

    protected:
        ~IListener() = default;
    };

    struct SConfig
    {
        std::string name; // the camera's identifier, given to the frame observer
        std::string localAddress;
        std::string cameraAddress;
        int64_t clockBase = 0; // host nanoseconds
        int latencyMs = 0;     // stored as given, read clamped
        bool hevc = false;     // what the video statistics say the stream is
        IFrameObserver* frames = nullptr;
        IListener* listener = nullptr;
    };

    explicit CMediaPipeline(const SConfig& config);
    ~CMediaPipeline() override;
    CMediaPipeline(const CMediaPipeline&) = delete;
    CMediaPipeline& operator=(const CMediaPipeline&) = delete;

    // The camera's media session started: a receiver on its PVTP port and the clock probe on its
    // clock port. Either may fail alone (logged); the other still runs.
    void Start(uint16_t syncPort, uint32_t syncSessionId, uint16_t pvtpPort);
    // The camera's media session ended: receiver, probe and decoders go, the clock model and the
    // bit rate are cleared, and no picture or sound is expected until the next start.
    void Stop();
    // The control connection is being made again: as Stop, but the next packets start a stream.
    void ResetForReconnection();
    // The receiver and the decoders go (the owner's teardown).
    void ReleaseStreams();

    // Stored as given; read clamped to 99-1000 ms, for every frame and the next receiver.
    void SetLatency(int milliseconds) { m_Latency = milliseconds; }
    void SetHevc(bool hevc) { m_Hevc = hevc; }
    // The debug window's reset: every counter but the pictures before the first.
    void ResetCounters();
    // Kilobits per second, smoothed; clears the measurement.
    double TakeBitrate();

    // Video frames are handed to the decoder this many frame periods before they are due, plus
    // one for each picture the decoder itself holds back (frame threads, reordering). The virtual
    // camera may send a picture up to a period early and pulls its sink every half period; the
    // rest is for decoding and the way there, which took up to 50 ms (99th percentile) with two
    // cameras on a loaded machine.
    static constexpr int c_DecodeLeadPeriods = 4;

    // What the pipeline holds now (for diagnostics and tests).
    struct SState
    {
        bool receiver = false; // meaningful on the owner's thread only
        bool videoDecoder = false;
        bool audioDecoder = false;
        size_t heldVideoFrames = 0;
        int64_t pvtpSessionId = -1;
        SSyncCounters sync;
        uint32_t audioTolerance = 0;
    };
    SState State();

    // IMediaReceiverObserver: the receiver's threads.
    void mediaReceiverOnConnect(uint32_t codec, uint32_t videoNumerator, uint32_t videoDenominator,
                                uint32_t audioNumerator, uint32_t audioDenominator,
                                uint8_t channels) override;
    void mediaReceiverOnVideoPacket(CEncodedFrame& frame, uint32_t sessionId) override;
    void mediaReceiverOnAudioPacket(CEncodedFrame& frame, uint32_t sessionId) override;
    void mediaReceiverOnDidFailWithError(const std::string& text, int32_t code) override;
    void mediaReceiverOnStatistics(const MediaReceiverStatistics* statistics) override;

    // IAudioDecoderObserver: the audio decoder's threads.
    void audioDecoderOnStarted() override;
    void audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>& frame) override;
    void audioDecoderFailed(int code) override;

    // IVideoDecoderObserver: the video decoder's threads.
    void videoDecoderOnStarted(int32_t width, int32_t height, int32_t latency, int32_t reserved) override;
    void videoDecoderDidDecodeVideoFrame(const std::shared_ptr<CDecodedVideoFrameIOS>& frame,
                                         const std::pair<int64_t, int64_t>& counts) override;
    void videoDecoderDidDropFrame(int64_t timestamp) override;
    void videoDecoderFailed() override;

    // SynchroPacketsManagerObserver: the clock probe's threads.
    void onSynchroInputError(uint16_t inputId, int err) override;
    void onSynchroInputDisconnected(uint16_t inputId) override;
    void onSynchroPacketReady(uint16_t inputId, uint64_t cameraTimestamp, const uint64_t& requestNs,
                              const uint64_t& arrivalNs) override;

private:
    // The stored stream description, and whether it can be timed.
    struct SDescription
    {
        bool usable = false;
        uint32_t codec = 0x34363248; // "H264"
        uint32_t videoNumerator = 1, videoDenominator = 1;
        uint32_t audioNumerator = 1, audioDenominator = 1;
        uint8_t channels = 1;
        SStreamTiming timing;
    };

    int Latency() const;
    int64_t NowNs() const { return int64_t(m_Clock.NowNs()); }
    void ClearBitrate();
    void ReleaseDecoders();
    void ReleaseDecodersLocked(); // holding m_DescriptionLock
    // Stream-description steps, on the receiver's threads, holding m_DescriptionLock.
    void ApplyDescription(const SDescription& description);
    void ApplyStoredDescription();
    void ResetTimelines();
    void ResetClock();
    // The held video frames: when they are released, relative to their capture instants.
    int64_t HoldWaitNs() const;
    int64_t CaptureHostNs(uint64_t timestamp);
    void PushHeldLocked(std::vector<CDecodeHold::FramePtr>& due); // holding m_HoldLock
    void ClearHold();
    void RunHold();

    const std::string m_Name;
    const std::string m_LocalAddress;
    const std::string m_CameraAddress;
    const int64_t m_ClockBase;
    IFrameObserver* const m_Frames;
    IListener* const m_Listener;
    CMachClock m_Clock;
    std::atomic<int> m_Latency;
    std::atomic<bool> m_Hevc;

    std::mutex m_DescriptionLock;
    std::mutex m_VideoLock; // description, video decoder, bit-rate counter
    SDescription m_Description;
    std::shared_ptr<IVideoDecoder> m_VideoDecoder;
    // The video stream's media session; -1: none yet (any announced 32-bit value is one).
    std::atomic<int64_t> m_PvtpSessionId{-1};
    CRateCounter m_BitRate;
    int64_t m_SmoothedBitrate = 0;
    std::mutex m_AudioLock; // audio decoder
    std::shared_ptr<AudioDecoderAAC2PCMIOS> m_AudioDecoder;
    int64_t m_WrongAudioSession = -1; // notifier thread: the audio session last said to be wrong
    std::atomic<bool> m_RecreateDecoders{false};
    std::shared_ptr<CUDPReceiver> m_Receiver; // owner's thread

    // Each timeline with its counters under its lock; taken by its decoder's output thread, by
    // resets and by ResetCounters, never together with another pipeline lock.
    std::mutex m_VideoTimelineLock;
    CVideoTimeline m_VideoTimeline;
    uint64_t m_OnDriver = 0; // written by the frame observer on the video output thread
    std::atomic<uint64_t> m_OnPvtp{0};
    std::mutex m_AudioTimelineLock;
    CAudioTimeline m_AudioTimeline;

    mutable std::mutex m_ClockLock;
    CClockFilter m_ClockFilter;

    std::mutex m_HoldLock;
    std::condition_variable m_HoldWake;
    CDecodeHold m_Hold;
    bool m_HoldStop = false;
    std::atomic<int64_t> m_FramePeriodNs{0};
    std::atomic<int> m_DecoderHeld{0}; // pictures the decoder held back at its last output
    std::thread m_HoldThread;

    // Last: made after, and ended before, everything its replies reach.
    std::unique_ptr<CSynchroPacketsManager> m_ClockProbe;
};

} // namespace streaming
