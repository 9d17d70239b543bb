// The queue, worker thread and decompression session shared by the H.264 and H.265 decoders.
// A live camera sends no B-frames: each picture is due as its access unit arrives. A stream that
// has them still decodes, its pictures in display order, later by the reordering its parameter
// sets announce, and the pictures still held when a session ends (a new picture size, or the
// decoder going) come out first; a frame that gives no picture is reported dropped.
#pragma once

#include "media/decoders/VideoDecoder.h"

#include <VideoToolbox/VideoToolbox.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CVideoDecoderWorker
{
public:
    enum class ECodec
    {
        H264,
        H265
    };

    // Starts the worker. `lastDecoded` is the owning decoder's last decoded time stamp.
    CVideoDecoderWorker(ECodec codec, IVideoDecoderObserver* observer, std::atomic<uint64_t>& lastDecoded,
                        uint32_t frameRateNumerator, uint32_t frameRateDenominator, std::string threadName);
    // Stops and joins the worker; frames still queued are dropped without a report, pictures the
    // session already holds come out.
    ~CVideoDecoderWorker();
    CVideoDecoderWorker(const CVideoDecoderWorker&) = delete;
    CVideoDecoderWorker& operator=(const CVideoDecoderWorker&) = delete;

    void Push(const std::shared_ptr<CEncodedFrame>& frame);

    // Frames the queue holds at most (two seconds at the announced rate); when full, queued
    // frames are dropped up to the next key frame.
    size_t MaxQueued() const { return m_MaxQueued; }

private:
    struct SFrameContext;

    enum class EConfigured
    {
        Configured,      // the session (new or kept) takes the frame's parameter sets
        NoParameterSets, // the key frame does not carry all of them
        Unusable         // they do not make a format description
    };

    void Run();
    EConfigured Configure(const CEncodedFrame& frame);
    // Ends the session (if any) once the pictures it holds have come out.
    void EndSession();
    void CreateSession(CMFormatDescriptionRef description);
    void Decode(const std::shared_ptr<CEncodedFrame>& frame);
    static void OnOutput(void* decoder, void* frameContext, OSStatus status, VTDecodeInfoFlags infoFlags,
                         CVImageBufferRef imageBuffer, CMTime presentationTime, CMTime presentationDuration);

    const ECodec m_Codec;
    IVideoDecoderObserver* const m_Observer;
    std::atomic<uint64_t>& m_LastDecoded;
    const uint32_t m_FrameRateNumerator;
    const size_t m_MaxQueued;
    const std::string m_ThreadName;

    std::atomic<int32_t> m_Queued{0};
    std::atomic<int32_t> m_InFlight{0};
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::deque<std::shared_ptr<CEncodedFrame>> m_Queue;
    bool m_SkipToKeyFrame = false;
    bool m_Stop = false;

    // Worker-only state.
    VTDecompressionSessionRef m_Session = nullptr;
    CMFormatDescriptionRef m_Format = nullptr;
    bool m_SessionValid = false;
    std::vector<uint8_t> m_ParameterSets[3];

    std::thread m_Thread; // last: starts after everything above is ready
};
